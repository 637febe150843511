/*
 * Turns command line arguments into typed values and leaves the arguments it does not know to the
 * caller. addParameter gives each parameter an index shared by m_parameters and m_values, and
 * m_indexByName leads from its names to that index. parse finds an argument's parameter by name,
 * picks and converts its value, stores it for value() and may pass it to the parameter's handler.
 * Parameters therefore have to be added before parse runs.
 */
#include "ovcommandlineparser.h"

#include <QtCore/QStringList>
#include <QtCore/QTextStream>

#include "ovlog.h"

OvMetaHandler::~OvMetaHandler() = default;

OvCommandLineParameter::OvCommandLineParameter(int type, const QString &longName,
                                               const QString &shortName, const QString &description,
                                               const QVariant &impliedValue)
{
    init(nullptr, nullptr, type, longName, shortName, description, impliedValue);
}

OvCommandLineParameter::OvCommandLineParameter(int type, const char *longName, const char *shortName,
                                               const QString &description,
                                               const QVariant &impliedValue)
{
    init(nullptr, nullptr, type, QLatin1String(longName), QLatin1String(shortName), description,
         impliedValue);
}

void OvCommandLineParameter::init(void *target, OvMetaHandler *handler, int type,
                                  const QString &longName, const QString &shortName,
                                  const QString &description, const QVariant &impliedValue)
{
    m_target = target;
    m_handler.reset(handler);
    m_type = type;
    m_longName = longName;
    m_shortName = shortName;
    m_description = description;

    // This marker type means that the caller chose no implied value. A bool then gets true, so its
    // name alone switches it on; another type gets none, and parse takes the next argument. An
    // invalid QVariant passed explicitly leaves even a bool without one.
    if (impliedValue.userType() == qMetaTypeId<OvCommandLineDefaultImpliedValue>()) {
        m_impliedValue = type == QMetaType::Bool ? QVariant(true) : QVariant();
        return;
    }
    m_impliedValue = impliedValue;
    if (!m_impliedValue.isValid())
        return;
    // canConvert compares only the types, while convert can still fail on the content, such as the
    // text "abc" for an int. Either way the parameter is left with no implied value and needs one
    // on the command line.
    if (!m_impliedValue.canConvert(type) || !m_impliedValue.convert(type)) {
        ovWarning(QStringLiteral("Type of the implied value of command line parameter '%1' does not "
                                 "match parameter's type.")
                      .arg(longName));
        m_impliedValue = QVariant();
    }
}

void OvCommandLineParser::addParameter(const OvCommandLineParameter &parameter)
{
    const int index = m_parameters.size();
    m_parameters.append(parameter);
    m_values.append(QVariant());
    if (!parameter.longName().isEmpty())
        addName(index, parameter.longName());
    if (!parameter.shortName().isEmpty())
        addName(index, parameter.shortName());
}

void OvCommandLineParser::addParameter(int type, const QString &longName, const QString &shortName,
                                       const QString &description, const QVariant &impliedValue)
{
    addParameter(OvCommandLineParameter(type, longName, shortName, description, impliedValue));
}

void OvCommandLineParser::addParameter(int type, const char *longName, const char *shortName,
                                       const QString &description, const QVariant &impliedValue)
{
    addParameter(OvCommandLineParameter(type, longName, shortName, description, impliedValue));
}

void OvCommandLineParser::addName(int index, const QString &name)
{
    const auto it = m_indexByName.constFind(name);
    // A parameter whose long and short names are equal reaches this twice with one index, which is
    // no conflict. A name held by another parameter stays with that earlier one.
    if (it == m_indexByName.constEnd() || it.value() == index) {
        m_indexByName.insert(name, index);
        return;
    }
    ovWarning(QStringLiteral("Given parameter name '%1' is already registered with this command line "
                             "parser. This may lead to unexpected behavior when parsing command line.")
                  .arg(name));
}

QVariant OvCommandLineParser::value(const QString &name, const QVariant &defaultValue) const
{
    const auto it = m_indexByName.constFind(name);
    if (it == m_indexByName.constEnd())
        return defaultValue;
    // For a registered name this is the invalid QVariant from addParameter until parse stores a
    // value; defaultValue answers only unregistered names.
    return m_values.at(it.value());
}

QVariant OvCommandLineParser::value(const char *name, const QVariant &defaultValue) const
{
    return value(QString::fromLatin1(name), defaultValue);
}

// Compacts argv in place: kept never passes i, so no unread entry is overwritten. With an int
// parameter "--port" that has no implied value, {"app", "--port", "80", "x"} stores 80 and leaves
// {"app", "x"} with argc 2.
bool OvCommandLineParser::parse(int &argc, char **argv, QTextStream *errorStream)
{
    if (argc < 1) {
        argc = 0;
        return true;
    }

    bool result = true;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        const QString argument = QString::fromLatin1(argv[i]);
        const QStringList fields = argument.split(QLatin1Char('='));
        const QString &name = fields.first();

        const auto it = m_indexByName.constFind(name);
        if (it == m_indexByName.constEnd()) {
            argv[kept++] = argv[i];
            continue;
        }
        const int index = it.value();
        const OvCommandLineParameter &parameter = m_parameters.at(index);

        QVariant raw;
        // Text after "=" comes first, then the implied value, then the next argument. A parameter
        // with an implied value thus never consumes the next argument: in "--flag false" the word
        // "false" is looked up as a name of its own.
        if (fields.size() > 1) {
            raw = fields.at(1);
        } else if (parameter.impliedValue().isValid()) {
            raw = parameter.impliedValue();
        } else if (i + 1 < argc) {
            raw = QString::fromLatin1(argv[++i]);
        } else {
            if (errorStream)
                *errorStream << tr("No value provided for the '%1' argument.").arg(name) << Qt::endl;
            result = false;
        }

        // Converted in a copy, because a failed convert does not keep the old value, and raw is
        // still needed for the message and for m_values.
        QVariant value = raw;
        if (!value.convert(parameter.type())) {
            value = raw;
            if (errorStream) {
                *errorStream << tr("Invalid value for '%1' argument - expected %2, provided '%3'.")
                                    .arg(name, QLatin1String(QMetaType::typeName(parameter.type())),
                                         raw.toString())
                             << Qt::endl;
            }
            result = false;
        }

        m_values[index] = value;
        // result covers the whole run: after a failure, later values are still stored but no
        // longer assigned to their targets.
        if (result && parameter.target() && parameter.metaHandler())
            parameter.metaHandler()->assign(value.constData(), parameter.target());
    }
    argc = kept;
    return result;
}

bool OvCommandLineParser::parse(int &argc, char **argv, FILE *errorFile)
{
    // The cast selects the QTextStream overload; a bare nullptr would fit both.
    if (!errorFile)
        return parse(argc, argv, static_cast<QTextStream *>(nullptr));
    QTextStream stream(errorFile, QIODevice::WriteOnly);
    return parse(argc, argv, &stream);
}

void OvCommandLineParser::print(QTextStream &stream) const
{
    int shortWidth = 0;
    int longWidth = 0;
    for (const OvCommandLineParameter &parameter: m_parameters) {
        shortWidth = qMax(shortWidth, parameter.shortName().size());
        longWidth = qMax(longWidth, parameter.longName().size());
    }
    const QTextStream::FieldAlignment oldAlignment = stream.fieldAlignment();
    stream.setFieldAlignment(QTextStream::AlignRight);
    for (const OvCommandLineParameter &parameter: m_parameters) {
        // The extra column separates the two names: with a longest long name of 6 characters the
        // field is 7 wide. Without long names the field is 0 and takes no space. The width returns
        // to 0 before the description, which would otherwise be padded too.
        stream << qSetFieldWidth(shortWidth) << parameter.shortName()
               << qSetFieldWidth(longWidth == 0 ? 0 : longWidth + 1) << parameter.longName()
               << qSetFieldWidth(0) << ' ' << parameter.description() << Qt::endl;
    }
    stream.setFieldAlignment(oldAlignment);
}

// The three containers are emptied together, since the stored indexes are meaningful only for the
// current lists.
void OvCommandLineParser::clear()
{
    m_parameters.clear();
    m_values.clear();
    m_indexByName.clear();
}
