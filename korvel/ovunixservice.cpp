/*
 * Turns a command line into one service action: run the program in the foreground, pass a request
 * to an instance already running, or print text. exec() parses first and starts nothing if that
 * fails; runVerb() then picks the path. A request leaves one process through sendToRunning() and
 * reaches the other as messageReceived, where at_messageReceived() calls the virtual handler. A
 * handler refuses by setting a reply, which the sender turns into exit status 1. runForeground()
 * creates and destroys the application object, so code that uses application() must run between
 * those two points.
 */
#include "ovunixservice.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kControlTimeOutMs = 5000;

struct VerbName
{
    const char *word;
    const char *shortForm;
};

// The long word (also accepted with one or two leading dashes) and its
// one-letter dash form.
constexpr VerbName kVerbs[] = {
    {"install", "-i"}, {"uninstall", "-u"}, {"exec", "-e"}, {"terminate", "-t"}, {"pause", "-p"},
    {"resume", "-r"}, {"command", "-c"}, {"help", "-h"}, {"version", "-v"},
};

// Maps the accepted spellings to the long word, so "-t", "-terminate" and "--terminate" give
// "terminate". Anything else gives an empty string, which parseCommandLine() then tries as a
// program option.
QString verbOf(const QString &argument)
{
    for (const VerbName &verb: kVerbs) {
        const QString word = QLatin1String(verb.word);
        if (argument == word || argument == QLatin1String(verb.shortForm) || argument == QLatin1Char('-') + word
            || argument == QStringLiteral("--") + word) {
            return word;
        }
    }
    return QString();
}

void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

struct OvServiceBase::Private
{
    int argc = 0;
    char **argv = nullptr;
    QString name;
    QString description;
    // Declared last and so destroyed first: an application that holds argc by reference, as
    // QCoreApplication does, must not outlive the argc above.
    std::unique_ptr<OvSingleCoreApplication> application;
};

OvServiceBase::OvServiceBase(int argc, char **argv, const QString &name):
    d(new Private)
{
    d->argc = argc;
    d->argv = argv;
    d->name = name;
    d->description = name;
}

// Defaulted here because unique_ptr can delete Private only where the struct is complete; the
// header just declares it.
OvServiceBase::~OvServiceBase() = default;

QString OvServiceBase::serviceName() const
{
    return d->name;
}

QString OvServiceBase::serviceDescription() const
{
    return d->description;
}

void OvServiceBase::setServiceDescription(const QString &description)
{
    d->description = description;
}

// The running instance and the process that sends to it must arrive at the same id, so it depends
// on the name alone: "Tarvo Svc 2" gives "tarvo-svc-2". Names that differ only in case or
// punctuation marks share an id.
QString OvServiceBase::serviceId(const QString &name)
{
    QString id;
    for (QChar c: name.toLower())
        id += c.isLetterOrNumber() ? c : QLatin1Char('-');
    return id;
}

OvSingleCoreApplication *OvServiceBase::application() const
{
    return d->application.get();
}

void OvServiceBase::setApplication(std::unique_ptr<OvSingleCoreApplication> &&application)
{
    d->application = std::move(application);
}

// Ends the loop that executeApplication() runs, after which runForeground() destroys the
// application and returns the exit status.
void OvServiceBase::stop()
{
    QCoreApplication::quit();
}

// The reply is something other than "ok", so sendToRunning() in the asking process prints it and
// returns 1.
void OvServiceBase::pause()
{
    application()->setReply(QStringLiteral("the service does not support pause"));
}

void OvServiceBase::resume()
{
    application()->setReply(QStringLiteral("the service does not support resume"));
}

void OvServiceBase::processCommand(int code)
{
    application()->setReply(QStringLiteral("the service does not support command %1").arg(code));
}

int OvServiceBase::executeApplication()
{
    return d->application->exec();
}

QStringList OvServiceBase::parseCommandLine(QString *error) const
{
    // The first verb found decides; a "command" takes the next argument.
    QStringList verb;
    const QList<ProgramOption> options = programOptions();
    for (int i = 1; i < d->argc; ++i) {
        const QString argument = QString::fromLocal8Bit(d->argv[i]);
        const QString word = verbOf(argument);
        if (!word.isEmpty()) {
            // Later verbs are accepted but ignored: "-t -p" terminates.
            if (verb.isEmpty()) {
                verb << word;
                // The code is taken unchecked, so it is not tested as a verb or an option here;
                // runVerb() checks that it is a number.
                if (word == QLatin1String("command") && i + 1 < d->argc)
                    verb << QString::fromLocal8Bit(d->argv[++i]);
            }
            continue;
        }
        // Cutting at the first "=" gives the name for both forms. Option names are compared with
        // their dashes: "--port=80" looks up "--port".
        const QString name = argument.section(QLatin1Char('='), 0, 0);
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&name](const ProgramOption &o) { return o.name == name; });
        if (option == options.end()) {
            *error = QStringLiteral("unknown option \"%1\"").arg(argument);
            return QStringList();
        }
        if (argument.contains(QLatin1Char('='))) {
            if (argument.section(QLatin1Char('='), 1).isEmpty()) {
                *error = QStringLiteral("the option %1 needs a value").arg(name);
                return QStringList();
            }
            continue;
        }
        // A next argument with a leading dash counts as a missing value, so a value such as -5 has
        // to be written as --name=-5.
        if (i + 1 >= d->argc || QString::fromLocal8Bit(d->argv[i + 1]).startsWith(QLatin1Char('-'))) {
            *error = QStringLiteral("the option %1 needs a value (%2)").arg(name, option->valueName);
            return QStringList();
        }
        // Steps over the value, so one that spells a verb, as in "--mode exec", is not taken for a
        // verb.
        ++i;
    }
    return verb;
}

int OvServiceBase::exec()
{
    QString error;
    const QStringList verb = parseCommandLine(&error);
    // The error decides, not the list: an empty list without an error means that no verb was
    // given, which runs in the foreground.
    if (!error.isEmpty()) {
        const QString program = d->argc > 0 ? QFileInfo(QString::fromLocal8Bit(d->argv[0])).fileName() : d->name;
        printLine(stderr, QStringLiteral("%1: %2; \"%1 -h\" lists the options.").arg(program, error));
        return 2;
    }
    return runVerb(verb);
}

int OvServiceBase::runVerb(const QStringList &verb)
{
    const QString word = verb.value(0);
    const QString program = d->argc > 0 ? QFileInfo(QString::fromLocal8Bit(d->argv[0])).fileName() : d->name;
    if (word.isEmpty() || word == QLatin1String("exec"))
        return runForeground();
    if (word == QLatin1String("terminate") || word == QLatin1String("pause") || word == QLatin1String("resume"))
        return sendToRunning(word);
    if (word == QLatin1String("command")) {
        bool ok = false;
        const int code = verb.value(1).toInt(&ok);
        if (!ok) {
            printLine(stderr, QStringLiteral("%1: command needs a numeric code").arg(program));
            return 2;
        }
        // Sends the parsed number, not the typed text: "007" travels as "command 7", the two words
        // at_messageReceived() expects.
        return sendToRunning(QStringLiteral("command %1").arg(code));
    }
    if (word == QLatin1String("install") || word == QLatin1String("uninstall")) {
        printLine(stderr, QStringLiteral("%1: on this platform the system's service manager runs \"%2\"; "
                                         "%3 it there with the command line \"%4 -e\".")
                              .arg(program, d->name, word, QString::fromLocal8Bit(d->argv[0])));
        return 1;
    }
    const auto optionsHelp = [this]() {
        QString text;
        for (const ProgramOption &option: programOptions()) {
            const QString head = option.name + QLatin1Char(' ') + option.valueName;
            text += QStringLiteral("\n  %1 %2").arg(head, -18).arg(option.description);
        }
        return text;
    };
    if (word == QLatin1String("version")) {
        // trimmed() drops the space left over when serviceVersion() is empty.
        printLine(stdout, QStringLiteral("%1 %2").arg(d->name, serviceVersion()).trimmed());
        return 0;
    }
    printLine(stdout, QStringLiteral(
        "%1 - %2\n"
        "Usage: %3 [-e | -t | -p | -r | -c N | -i | -u | -h | -v] [program options]\n"
        "  -e, exec           run in the foreground (the default)\n"
        "  -t, terminate      stop the running instance\n"
        "  -p, pause          pause the running instance\n"
        "  -r, resume         resume the running instance\n"
        "  -c, command N      send command code N to the running instance\n"
        "  -i, install        the system's service manager installs the service\n"
        "  -u, uninstall      the system's service manager removes the service\n"
        "  -h, help           this text\n"
        "  -v, version        the version%4").arg(d->name, d->description, program, optionsHelp()));
    return 0;
}

int OvServiceBase::runForeground()
{
    createApplication(d->argc, d->argv);
    QObject::connect(d->application.get(), &OvSingleCoreApplication::messageReceived, d->application.get(),
        [this](const QString &message) { at_messageReceived(message); });
    // The zero timer fires once the event loop runs, so a start() that calls stop() does end the
    // loop; a quit() before exec() would have no effect.
    QTimer::singleShot(0, d->application.get(), [this]() { start(); });
    const int result = executeApplication();
    d->application.reset();
    return result;
}

int OvServiceBase::sendToRunning(const QString &message)
{
    QString reply;
    if (!OvSingleCoreApplication::sendMessage(serviceId(d->name), message, kControlTimeOutMs, &reply)) {
        printLine(stderr, QStringLiteral("The service %1 could not be reached.").arg(d->name));
        return 1;
    }
    if (reply != QLatin1String("ok")) {
        printLine(stderr, QStringLiteral("The service %1 refused \"%2\": %3").arg(d->name, message, reply));
        return 1;
    }
    return 0;
}

void OvServiceBase::at_messageReceived(const QString &message)
{
    const QStringList words = message.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString word = words.value(0);
    if (word == QLatin1String("terminate")) {
        stop();
    } else if (word == QLatin1String("pause")) {
        pause();
    } else if (word == QLatin1String("resume")) {
        resume();
    } else if (word == QLatin1String("command") && words.size() == 2) {
        bool ok = false;
        const int code = words[1].toInt(&ok);
        if (ok)
            processCommand(code);
        else
            application()->setReply(QStringLiteral("bad command code"));
    } else {
        // Also reached by "command" with no code or with more than one word after it.
        application()->setReply(QStringLiteral("unknown request"));
    }
}
