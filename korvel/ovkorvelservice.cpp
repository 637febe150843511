#include "ovkorvelservice.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QThreadPool>

#include <csignal>
#include <cstdio>
#include <memory>

#include "business/ovbusinesseventconnector.h"
#include "business/ovemailbranding.h"
#include "business/ovexternalbusinesseventhandler.h"
#include "connection/ovcentralservertlspolicy.h"
#include "connection/ovsessionmanager.h"
#include "devices/ovcameraconnections.h"
#include "discovery/ovinstallhostprobe.h"
#include "foundation/ovallocatorthresholds.h"
#include "foundation/ovcommandlineparser.h"
#include "foundation/ovcommonmodule.h"
#include "foundation/ovlog.h"
#include "foundation/ovlogconsole.h"
#include "foundation/ovlogcounts.h"
#include "foundation/ovretrylog.h"
#include "ovkorvelsettings.h"
#include "ovtestenvironment.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovtcpconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"
#include "ovsignalpipe.h"

const char *const kOvKorvelVersion = "2.1.0.5225";

namespace {

constexpr quint32 kLogFileSize = 10485760;
constexpr quint8 kLogBackupCount = 5;

void setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Marrowick"));
    QCoreApplication::setApplicationName(ovServiceName());
    QCoreApplication::setApplicationVersion(QLatin1String(kOvKorvelVersion));
}

QString dataLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

bool openLog()
{
    QDir().mkpath(dataLocation() + QStringLiteral("/log"));
    return OvLog::instance()->create(dataLocation() + QStringLiteral("/log/korvel"), kLogFileSize, kLogBackupCount, OV_LOG_DEBUG);
}

QString pinFilePath()
{
    return dataLocation() + QStringLiteral("/vantrel.pin");
}

// How the central server's certificate is trusted: the PEM file of the
// setting "centralServerCertificate", else the certificate pinned on first
// use in the data folder.
void configureCentralServerTls()
{
    OvCentralServerTlsPolicy::configure(ovCentralServerCertificate(), pinFilePath());
}

// Says which settings files korvel reads; one that is there but cannot be
// read ends korvel (status 1) before anything reads the store, which would
// take the defaults in its place without a word.
bool reportSettingsFiles()
{
    QStringList files;
    QString error;
    if (!ovCheckSettingsFiles(&files, &error)) {
        OV_LOG(QStringLiteral("Can't read the settings file ") + error, OV_LOG_ERROR);
        QCoreApplication::exit(1);
        return false;
    }
    if (files.isEmpty()) {
        OV_LOG(QStringLiteral("No settings file ") + ovSettingsFiles().value(0)
                   + QStringLiteral(": every setting has its default"),
               OV_LOG_INFO);
    } else {
        OV_LOG(QStringLiteral("Settings read from ") + files.join(QStringLiteral(", ")), OV_LOG_INFO);
    }
    return true;
}

// Takes "--log-level <name>" out of argv, so the service verbs and Qt see
// only what is theirs. Errors go to the standard error stream.
QString takeLogLevel(int &argc, char **argv)
{
    QString level;
    OvCommandLineParser parser;
    parser.addParameter(&level, "--log-level", nullptr, QString());
    parser.parse(argc, argv, stderr);
    return level;
}

// The tests shorten the deadlines of a request head and body through the
// environment; only shorter than the default is taken.
void applyDeadlinesForTest()
{
    const int head = ovTestSettingFromEnvironment("KORVEL_HEAD_DEADLINE_MS", 100,
        OvTCPConnectionProcessor::defaultHeadDeadlineMs - 1, 0);
    if (head > 0)
        OvTCPConnectionProcessor::setHeadDeadlineMsForTest(head);
    const int body = ovTestSettingFromEnvironment("KORVEL_BODY_DEADLINE_MS", 100,
        OvTCPConnectionProcessor::defaultBodyDeadlineMs - 1, 0);
    if (body > 0)
        OvTCPConnectionProcessor::setBodyDeadlineMsForTest(body);
    // The line that counts a failure repeating comes once a minute.
    const int repeats = ovTestSettingFromEnvironment("KORVEL_RETRY_REPORT_MS", 100, OvRetryLog::kRepeatIntervalMs - 1, 0);
    if (repeats > 0)
        OvRetryLog::setDefaultRepeatIntervalMs(repeats);
    // The waits of the port that a stop or a move ends (the accepting
    // thread's, a relay's for a descriptor or a connect) are stretched, so
    // that one that misses its wake shows.
    const int acceptingWait = ovTestSettingFromEnvironment("KORVEL_ACCEPTING_WAIT_MS", 1000, 60000, 0);
    if (acceptingWait > 0)
        OvRoomPolicy::setAcceptingWaitMsForTest(acceptingWait);
}

// The business event connector, before any camera exists, and the "onEvent"
// REST handler. The connector is left without a thread for the main
// object's worker to pull in (OvConnectorThread).
void installBusinessEventSources()
{
    auto *connector = new OvBusinessEventConnector();
    OvBusinessEventConnector::initStaticInstance(connector);
    ovSetBusinessEventConnector(connector);
    connector->moveToThread(nullptr);
    OvRestConnectionProcessor::registerHandler(QStringLiteral("onEvent"), std::make_unique<OvExternalBusinessEventHandler>());
    ovSetEmailBranding(ovMailBranding());
}

} // namespace

QString ovServiceName()
{
    return QStringLiteral("Marrowick Korvel");
}

OvStartupResult ovStartup(int &argc, char **argv)
{
    // Large request bodies and event blocks are given back once freed.
    ovHoldAllocatorThresholds();
    setApplicationIdentity();
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    ::signal(SIGPIPE, SIG_IGN);

    if (!openLog()) {
        std::fprintf(stderr, "%s: can't open the log file %s\n", qPrintable(ovServiceName()),
            qPrintable(OvLog::logFileName()));
        // The teardown's messages go where the log's would: nowhere.
        ovInstallLogOnlyMessageHandler();
        QCoreApplication::exit(1);
        return OvStartupResult::LogNotOpened;
    }
    applyDeadlinesForTest();

    // The console (a foreground run, or a service manager's journal) gets
    // the log's own lines at its level; Qt's messages reach it that way too.
    ovCopyLogToStandardError(true);
    initLog(takeLogLevel(argc, argv));
    OV_LOG(ovServiceName() + QStringLiteral(" started"), OV_LOG_ALWAYS);
    OV_LOG(QStringLiteral("Software version: ") + QLatin1String(kOvKorvelVersion), OV_LOG_ALWAYS);
    OV_LOG(QStringLiteral("binary path: ") + QFile::decodeName(argv[0]), OV_LOG_ALWAYS);
    // Whoever reads this on the console learns where the rest goes.
    OV_LOG(QStringLiteral("Log file: ") + OvLog::logFileName(), OV_LOG_INFO);

    ovInstallLogOnlyMessageHandler();

    if (!reportSettingsFiles())
        return OvStartupResult::SettingsNotReadable;
    configureCentralServerTls();
    installBusinessEventSources();
    return OvStartupResult::Ready;
}

OvKorvelService::OvKorvelService(int argc, char **argv):
    OvService<OvSingleCoreApplication>(argc, argv, ovServiceName()),
    m_main(argc, argv),
    m_argc(argc),
    m_argv(argv)
{
}

OvKorvelService::~OvKorvelService() = default;

void OvKorvelService::start()
{
    // The layers above install their services behind the interfaces of the
    // lower ones first.
    ovInstallHostProbe();

    // Before the common module: an instance that ends here starts none of
    // its threads (one that had yet to run would find no application).
    if (!application()->lockError().isEmpty()) {
        setApplicationIdentity();
        std::fprintf(stderr, "%s: can't take the instance lock: %s\n", qPrintable(ovServiceName()),
            qPrintable(application()->lockError()));
        QCoreApplication::exit(1);
        return;
    }
    if (application()->isRunning()) {
        // The log file is the running instance's: nothing goes into it.
        std::fprintf(stderr, "%s\n", "Proxy server already started");
        QCoreApplication::exit(1);
        return;
    }

    // Shared meta types, compiled-in resources and the HTTP client thread;
    // executeApplication() deletes it before the application object.
    m_module.reset(new OvCommonModule(m_argc, m_argv));

    // Signals only write into a pipe; stop and command 1 then run here, in the
    // application's thread, where quitting the loop is safe. Once the stop
    // has begun they change nothing.
    m_signals = new OvSignalPipe({SIGINT, SIGTERM, SIGABRT, SIGHUP}, application());
    QObject::connect(m_signals, &OvSignalPipe::signalReceived, application(), [this](int number) {
        if (m_stopping)
            return;
        if (number == SIGHUP)
            processCommand(1);
        else
            stop();
    });

    // Started after a failed log too: the start-up has asked the application
    // to end (with exit code 1), and the teardown stops it. Settings that
    // cannot be read start nothing: the defaults would bind the default port
    // and log in with the default credentials.
    if (ovStartup(m_argc, m_argv) != OvStartupResult::SettingsNotReadable)
        m_main.start(QThread::InheritPriority);
}

void OvKorvelService::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    OV_LOG(ovServiceName() + QStringLiteral(" stopping"), OV_LOG_INFO);
    QCoreApplication::quit();
}

void OvKorvelService::processCommand(int code)
{
    if (code != 1) {
        OvService<OvSingleCoreApplication>::processCommand(code);
        return;
    }
    QStringList files;
    QString error;
    if (!ovCheckSettingsFiles(&files, &error)) {
        OV_LOG(QStringLiteral("Can't read the settings file ") + error
                   + QStringLiteral("; the settings read before stay"),
               OV_LOG_WARNING);
        application()->setReply(QStringLiteral("can't read the settings file ") + error);
        return;
    }
    // What follows reads the files as they are now, not as the store last
    // saw them.
    ovReadSettingsAgain();
    // The pin file too: after a certificate change the user deletes it, and
    // the next request pins the new certificate.
    configureCentralServerTls();
    const int port = ovProxyPort();
    const QString certificate = ovCentralServerCertificate();
    OV_LOG(QStringLiteral("Settings read again (%1): proxyPort %2, centralServerCertificate %3")
               .arg(files.isEmpty() ? QStringLiteral("no settings file, the defaults") : files.join(QStringLiteral(", ")),
                    QString::number(port),
                    certificate.isEmpty() ? QStringLiteral("none, certificates pinned in ") + pinFilePath() : certificate),
           OV_LOG_INFO);
    // The rest is taken at start only: an operator who mended it must know
    // that it waits for a restart.
    for (const QString &line: ovSettingsAwaitingRestart())
        OV_LOG(line, OV_LOG_INFO);
    if (OvUniversalTcpListener *listener = m_main.listener()) {
        // The port in use keeps the listener and its connections, and drops
        // a move to a busy port that an earlier read asked for: the listener
        // always heads for the port read last.
        if (port != listener->getPort())
            OV_LOG(QStringLiteral("Moving the listener to port %1").arg(port), OV_LOG_INFO);
        listener->updatePort(port);
    }
}

QString OvKorvelService::serviceVersion() const
{
    return QLatin1String(kOvKorvelVersion);
}

QList<OvServiceBase::ProgramOption> OvKorvelService::programOptions() const
{
    return {{QStringLiteral("--log-level"), QStringLiteral("LEVEL"),
             QStringLiteral("ALWAYS, ERROR, WARNING, INFO (the default), DEBUG or DEBUG2")}};
}

int OvKorvelService::executeApplication()
{
    const int result = OvService<OvSingleCoreApplication>::executeApplication();
    m_main.teardown();
    // A synchronous request still running in Qt's global thread pool (the
    // clock's) must end now, not at its transfer time-out.
    if (OvSessionManager *sessions = OvSessionManager::instance())
        emit sessions->aboutToBeStopped();
    // The HTTP client goes while the application object exists: once that
    // starts to go, no event reaches the client's thread, and its end (the
    // requests a stop cut short, the access manager, what they hold) would
    // never run. The clock's request, released above, ends first: it uses
    // the client.
    QThreadPool::globalInstance()->waitForDone();
    m_module.reset();
    // What the retry loops still count is told before the last line, not
    // after it as the loops go.
    OvLogCounts::writeHeldNow();
    if (m_signals)
        OV_LOG(ovServiceName() + QStringLiteral(" stopped"), OV_LOG_INFO);
    return result;
}
