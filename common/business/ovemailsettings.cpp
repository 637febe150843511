/*
 * Converts mail settings to and from name-value pairs, and suggests settings for an address from a
 * table of mail domains. The two converters mirror each other around the port: 0 is written as the
 * real number and a default number is read back as 0. A suggestion runs from the address check to
 * the domain and then to the table, one process-wide object that is filled on demand and used only
 * with its mutex held.
 */
#include "business/ovemailsettings.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QVariantMap>

#include "business/ovbusinessresources.h"
#include "foundation/ovjson.h"
#include "foundation/ovlog.h"

namespace {

const char kEmailPattern[] = "\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,4}\\b";

const QLatin1String kEmailFrom("EMAIL_FROM");
const QLatin1String kEmailHost("EMAIL_HOST");
const QLatin1String kEmailPort("EMAIL_PORT");
const QLatin1String kEmailUser("EMAIL_HOST_USER");
const QLatin1String kEmailPassword("EMAIL_HOST_PASSWORD");
const QLatin1String kEmailUseTls("EMAIL_USE_TLS");
const QLatin1String kEmailUseSsl("EMAIL_USE_SSL");
const QLatin1String kEmailSimple("EMAIL_SIMPLE");
const QLatin1String kEmailTimeout("EMAIL_TIMEOUT");
const QLatin1String kEmailSignature("EMAIL_SIGNATURE");

// The mail server always gets this time-out, whatever the settings hold.
constexpr int kWrittenTimeout = 20;

const QLatin1String kPresetsResource(":/smtp.json");

// The preset table by mail domain: read once, on the first lookup that can
// open its file.
struct Presets
{
    QMutex mutex;
    // True once a file was opened, even if its text was then malformed, so a bad table is not
    // parsed again on each lookup.
    bool loaded = false;
    QString pathForTest;
    QHash<QString, OvSmtpPreset> byDomain;
};

Presets &presets()
{
    static Presets instance;
    return instance;
}

// Writes the preset only after every check has passed, so on false it is untouched.
bool readPreset(const QVariant &value, OvSmtpPreset *preset)
{
    if (value.userType() != QMetaType::QVariantMap)
        return false;
    const QVariantMap fields = value.toMap();
    const QVariant server = fields.value(QStringLiteral("server"));
    const QVariant type = fields.value(QStringLiteral("connectionType"));
    const QVariant port = fields.value(QStringLiteral("port"));
    if (!server.isValid() || !type.isValid() || !port.isValid())
        return false;
    if (server.userType() == QMetaType::QVariantMap || server.userType() == QMetaType::QVariantList
        || !server.canConvert<QString>())
        return false;
    // The type must have arrived as a whole number; a text such as "2" is refused here, while the
    // port check below accepts one such as "587".
    if (type.userType() != QMetaType::LongLong && type.userType() != QMetaType::ULongLong)
        return false;
    bool portOk = false;
    const int portNumber = port.toInt(&portOk);
    if (!portOk)
        return false;
    preset->server = server.toString();
    preset->connectionType = OvEmailSettings::ConnectionType(type.toInt());
    preset->port = portNumber;
    return true;
}

// Fills the table from the JSON text; false, with the table left empty, when
// the text or any member is malformed.
bool parsePresets(const QByteArray &text, QHash<QString, OvSmtpPreset> *table)
{
    QVariant json;
    if (!OvJson::parseJson(text, &json) || json.userType() != QMetaType::QVariantMap)
        return false;
    const QVariantMap domains = json.toMap();
    // Collected aside and assigned at the end, so one bad member leaves the caller's table as it
    // was.
    QHash<QString, OvSmtpPreset> result;
    for (auto it = domains.constBegin(); it != domains.constEnd(); ++it) {
        OvSmtpPreset preset;
        if (!readPreset(it.value(), &preset))
            return false;
        result.insert(it.key(), preset);
    }
    *table = result;
    return true;
}

// The caller must hold the table's mutex.
void loadPresetsLocked(Presets &table)
{
    if (table.loaded)
        return;
    ovInitBusinessResources();
    QFile file(table.pathForTest.isEmpty() ? QString(kPresetsResource) : table.pathForTest);
    // The loaded flag stays false here, so the next lookup tries the file again.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    table.loaded = true;
    if (!parsePresets(file.readAll(), &table.byDomain))
        qWarning("Smtp Presets file could not be parsed!");
}

} // namespace

int OvEmailSettings::defaultPort(ConnectionType connectionType)
{
    switch (connectionType) {
    case Ssl: return 465;
    case Tls: return 587;
    default: return 25;
    }
}

bool isValidEmailAddress(const QString &address)
{
    // Anchored, so the whole text must match and two addresses in one string fail; the pattern
    // lists capitals only, hence the upper-casing below.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QLatin1String(kEmailPattern)));
    return pattern.match(address.trimmed().toUpper()).hasMatch();
}

OvKvPairList emailSettingsToKvPairs(const OvEmailSettings &settings)
{
    // With port 0 and Tls, 587 is written, so whoever reads the pairs needs no rule for 0.
    const int port = settings.port != 0 ? settings.port : OvEmailSettings::defaultPort(settings.connectionType);
    return {
        OvKvPair(kEmailHost, settings.server),
        OvKvPair(kEmailPort, port),
        OvKvPair(kEmailUser, settings.user),
        OvKvPair(kEmailFrom, settings.user),
        OvKvPair(kEmailPassword, settings.password),
        OvKvPair(kEmailUseTls, settings.connectionType == OvEmailSettings::Tls),
        OvKvPair(kEmailUseSsl, settings.connectionType == OvEmailSettings::Ssl),
        OvKvPair(kEmailSimple, settings.simple),
        OvKvPair(kEmailTimeout, kWrittenTimeout),
        OvKvPair(kEmailSignature, settings.signature),
    };
}

OvEmailSettings emailSettingsFromKvPairs(const OvKvPairList &pairs)
{
    // A missing pair leaves its default and a repeated one overrides the earlier; EMAIL_FROM and
    // EMAIL_TIMEOUT are not read, so the timeout stays 20.
    OvEmailSettings settings;
    bool tls = false;
    bool ssl = false;
    const QString trueText = QStringLiteral("True");
    for (const OvKvPair &pair: pairs) {
        const QString &name = pair.name();
        if (name == kEmailHost)
            settings.server = pair.value();
        else if (name == kEmailPort)
            settings.port = pair.value().toInt();
        else if (name == kEmailUser)
            settings.user = pair.value();
        else if (name == kEmailPassword)
            settings.password = pair.value();
        else if (name == kEmailUseTls)
            tls = pair.value() == trueText;
        else if (name == kEmailUseSsl)
            ssl = pair.value() == trueText;
        else if (name == kEmailSimple)
            settings.simple = pair.value() == trueText;
        else if (name == kEmailSignature)
            settings.signature = pair.value();
    }
    // Decided after the loop because it needs both flags and the pairs may come in any order. The
    // port test must follow it: 587 with Tls becomes 0, but 587 with Ssl stays 587.
    settings.connectionType = tls ? OvEmailSettings::Tls : ssl ? OvEmailSettings::Ssl : OvEmailSettings::Unsecure;
    if (settings.port == OvEmailSettings::defaultPort(settings.connectionType))
        settings.port = 0;
    return settings;
}

OvSmtpPreset smtpPresetFor(const QString &address)
{
    if (!isValidEmailAddress(address))
        return OvSmtpPreset();
    const QString domain = address.mid(address.indexOf(QLatin1Char('@')) + 1).trimmed();
    Presets &table = presets();
    QMutexLocker lock(&table.mutex);
    loadPresetsLocked(table);
    return table.byDomain.value(domain);
}

OvEmailSettings defaultEmailSettingsFor(const QString &address)
{
    const OvSmtpPreset preset = smtpPresetFor(address);
    OvEmailSettings settings;
    settings.server = preset.server;
    settings.connectionType = preset.connectionType;
    settings.port = preset.port;
    return settings;
}

void ovSetSmtpPresetsPathForTest(const QString &path)
{
    Presets &table = presets();
    QMutexLocker lock(&table.mutex);
    table.pathForTest = path;
    // The flag is reset to force a new read, and the entries are cleared so that a file that
    // cannot be opened does not leave the old ones answering.
    table.loaded = false;
    table.byDomain.clear();
}

QDebug operator<<(QDebug debug, const OvEmailSettings &settings)
{
    // Restores the caller's spacing at the end of the scope, as nospace() below changes the
    // stream.
    QDebugStateSaver saver(debug);
    // An empty password prints as a pair of quotes, so the output still tells whether one is set.
    debug.nospace() << "OvEmailSettings(server=" << settings.server << ", user=" << settings.user
                    << ", password=" << (settings.password.isEmpty() ? "\"\"" : "***")
                    << ", connectionType=" << int(settings.connectionType) << ", port=" << settings.port
                    << ", timeout=" << settings.timeout << ", simple=" << settings.simple << ')';
    return debug;
}
