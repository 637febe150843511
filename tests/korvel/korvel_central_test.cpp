#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtNetwork/QHostInfo>

#include <fstream>

#include <sys/inotify.h>
#include <unistd.h>

#include "korvel_central_fixture.h"
#include "connection/ovcompatibilitychecker.h"
#include "ovmain.h"
#include "support/waituntil.h"

namespace {

const QByteArray kBasic = "Basic " + QByteArray("admin:Pw-8f3Zq!").toBase64();

bool refused(const QByteArray &answer)
{
    return answer.isEmpty();
}

TEST_F(KorvelAgainstCentral, LogsInLoadsAndRelaysToTheLoadedServerOnly)
{
    KorvelFakeMediaServer other(QStringLiteral("127.0.0.3"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(other.isListening());
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForObject("businessRule", 1));

    // Log-in, types, resources, rules: in this order, each once.
    QList<QByteArray> order;
    for (const FakeCentralRequest &request: installation->central().requests()) {
        if (request.path.startsWith("/api/") && request.objectName() != "time")
            order.append(request.method + ' ' + request.path);
    }
    EXPECT_EQ(order, (QList<QByteArray>{"GET /api/connect/", "GET /api/resourceType/", "GET /api/resource/",
                                        "GET /api/businessRule/"}));
    for (const FakeCentralRequest &request: installation->central().requests()) {
        SCOPED_TRACE(request.path.constData());
        EXPECT_EQ(request.header("Authorization"), kBasic);
        if (request.objectName() == "time")
            continue;
        EXPECT_EQ(request.header("X-Halvern-AuthKey"), QByteArray(kAuthKey));
        if (request.path.startsWith("/api/")) {
            EXPECT_TRUE(request.rawQuery.startsWith("format=pb&guid=")) << request.rawQuery.constData();
        }
    }
    EXPECT_TRUE(logText().contains("Connect to vantrel server https://admin@localhost:"
                                   + QByteArray::number(installation->central().port())));

    // The loaded server is a target, the path and query kept as sent; other
    // hosts are not, and nobody connects to them.
    ASSERT_TRUE(waitUntilRelayed());
    EXPECT_TRUE(relay(mediaServerTarget(), "/api/x?y=1").startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(mediaServer->waitForHead(2000).startsWith("GET /api/x?y=1 HTTP/1.1\r\n"));
    EXPECT_TRUE(refused(relay("127.0.0.3:" + QByteArray::number(other.port()), "/api/x")));
    EXPECT_EQ(other.connectionCount(), 0);
    // Once a server is known, 127.0.0.1 is a target on the ports the
    // installation names: the central server's and those of the servers'
    // URLs. Other services of this host that listen on loopback only (here
    // the recorder and a service of its own) stay out of reach, and so does
    // korvel's own port; each refusal is a warning naming client and target.
    KorvelFakeMediaServer loopbackOnly(QStringLiteral("127.0.0.1"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(loopbackOnly.isListening());
    const QByteArray unnamed = "127.0.0.1:" + QByteArray::number(loopbackOnly.port());
    const QByteArray recorder = "127.0.0.1:" + QByteArray::number(installation->proxyRecorder().port());
    const int recorderConnections = installation->proxyRecorder().connectionCount();
    for (const QByteArray &target: QList<QByteArray>{unnamed, recorder, "127.0.0.1:" + QByteArray::number(port)}) {
        SCOPED_TRACE(target.constData());
        EXPECT_TRUE(refused(relay(target, "/x")));
    }
    EXPECT_EQ(loopbackOnly.connectionCount(), 0);
    EXPECT_EQ(installation->proxyRecorder().connectionCount(), recorderConnections);
    static const QRegularExpression refusal(QStringLiteral(
        "\\(WARNING\\): Refused to relay 127\\.0\\.0\\.1:\\d+ to 127\\.0\\.0\\.1:(\\d+): "));
    QSet<int> refusedPorts;
    EXPECT_TRUE(waitForLog([&](const QByteArray &log) {
        QRegularExpressionMatchIterator it = refusal.globalMatch(QString::fromUtf8(log));
        while (it.hasNext())
            refusedPorts.insert(it.next().captured(1).toInt());
        return refusedPorts.size() == 3;
    })) << logText().constData();

    KorvelFakeMediaServer atApiPort(QStringLiteral("127.0.0.1"), KorvelFakeMediaServer::Mode::ReplyOnce,
                                    mediaServer->port());
    if (atApiPort.isListening()) {
        EXPECT_TRUE(relay("127.0.0.1:" + QByteArray::number(mediaServer->port()), "/x").startsWith("HTTP/1.1 200"));
        EXPECT_EQ(atApiPort.connectionCount(), 1);
    }
    // The central server speaks TLS: the relayed plain head fails its
    // handshake, which shows that the relay reached it.
    relay("127.0.0.1:" + QByteArray::number(installation->central().port()), "/x");
    EXPECT_TRUE(testWaitUntil([this] { return installation->central().failedHandshakes() == 1; }, kProgressMs));

    EXPECT_GE(terminate(first), 0);
}

TEST_F(KorvelAgainstCentral, AHealthyStartAndStopAreToldAtInfoOnTheConsoleToo)
{
    // As a system service runs: no session runtime folder.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    // Several starts: the first log-in must not race the HTTP client's start.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        QFile::remove(logPath());
        // The fake's clock is the time of its load: korvel would warn of a
        // clock that lags by the earlier runs.
        installation->setLoad(standardLoad());
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(waitForLogCount("(INFO): The resources are in: 1 media servers, 1 cameras", 1));
        if (run == 0) {
            ASSERT_TRUE(installation->waitForStream(1));
            EXPECT_TRUE(waitForLogCount("(INFO): The event stream of the central server is open", 1));
        }
        ASSERT_TRUE(waitForLogCount("(INFO): The business rules are in: 0 rules", 1));
        EXPECT_GE(terminate(first), 0);

        const QByteArray log = logText();
        const QByteArray console = errorText(first);
        EXPECT_FALSE(log.contains("(WARNING)")) << log.constData();
        EXPECT_TRUE(log.contains("(INFO): Marrowick Korvel stopping"));
        EXPECT_TRUE(log.contains("(INFO): Marrowick Korvel stopped"));
        // The console carries the log's lines, with their time, at its level.
        static const QRegularExpression connectLine(
            QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d Thread [0-9a-f]+ \\(INFO\\): Connect to vantrel server https://admin@localhost:"));
        EXPECT_TRUE(connectLine.match(QString::fromUtf8(console)).hasMatch()) << console.constData();
        EXPECT_TRUE(console.contains("(INFO): Marrowick Korvel stopped"));
        for (const char *noise: {"(WARNING)", "(DEBUG)", "DESTOYING", "XDG_RUNTIME_DIR", "pleaseStop() called"})
            EXPECT_FALSE(console.contains(noise)) << noise << "\n" << console.constData();
    }
}

// A central server that takes a request and never answers: a stop ends
// korvel at once, not when the request times out.
TEST_F(KorvelAgainstCentral, StopsPromptlyWhileARequestGetsNoAnswer)
{
    for (const char *object: {"connect", "resourceType", "resource", "businessRule"}) {
        SCOPED_TRACE(object);
        QFile::remove(logPath());
        installation->setLoad(standardLoad());
        installation->central().clearRequests();
        installation->central().setReply(object, FakeCentralReply::stall());
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(waitForObject(object, 1));
        QThread::msleep(300); // the request is on its way and waits
        const qint64 took = terminate(first);
        EXPECT_GE(took, 0);
        EXPECT_LE(took, 3000) << "about a second, with room for a busy machine";
        // The request the stop ended is no failure of the central server's.
        EXPECT_FALSE(logText().contains("(WARNING)")) << logText().constData();
    }
}

TEST_F(KorvelAgainstCentral, VersionGate)
{
    environment.insert(QStringLiteral("KORVEL_RETRY_REPORT_MS"), QStringLiteral("2500"));
    auto rows = [](int count, bool withVtsRow) {
        QList<OvCompatibilityItem> items;
        if (withVtsRow)
            items.append(OvCompatibilityItem(QStringLiteral("2.0"), QStringLiteral("VTS"), QStringLiteral("2.1")));
        for (int i = 0; items.size() < count; ++i)
            items.append(OvCompatibilityItem(QStringLiteral("9.%1").arg(i), QStringLiteral("Other"), QStringLiteral("9.9")));
        return items;
    };
    const struct
    {
        const char *name;
        QList<OvCompatibilityItem> items;
        bool accepted;
    } cases[] = {
        {"2.0 without rows", {}, false},
        {"27 distinct rows with (2.0, VTS, 2.1)", rows(27, true), true},
        {"the same row among 26", rows(26, true), false},
        {"27 rows, but 26 distinct", rows(26, true) << OvCompatibilityItem(QStringLiteral("9.0"), QStringLiteral("Other"), QStringLiteral("9.9")), false},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        installation->central().clearRequests();
        KorvelFakeLoad load = standardLoad();
        load.version = "2.0.3.1";
        load.compatibilityItems = c.items;
        installation->setLoad(load);
        launch(first, {QStringLiteral("-e")});
        if (c.accepted) {
            EXPECT_TRUE(waitForObject("resourceType", 1));
            EXPECT_TRUE(waitUntilRelayed());
            EXPECT_FALSE(logText().contains("Incompatible"));
        } else {
            // The connect phase repeats once a second, told as a retry loop
            // (the count every 2.5 s here); the refusal once, then its count,
            // and the phase's INFO line once.
            const QByteArray error = "(ERROR): Incompatible Vantrel version detected! Giving up. Vantrel 2.0.3.1, Korvel 2.1.0.5225.";
            ASSERT_TRUE(waitForLogCount(error + " (", 1)) << logText().constData();
            EXPECT_EQ(logText().count(error + "\r\n"), 1) << logText().constData();
            expectLinesApart(error, 2500);
            EXPECT_GE(installation->central().requestsFor("connect").size(), 2);
            EXPECT_EQ(logText().count("Connect to vantrel server"), 1) << logText().constData();
            EXPECT_TRUE(installation->central().requestsFor("resourceType").isEmpty());

            // The central server is updated: its return at INFO, with the
            // count.
            installation->setLoad(standardLoad());
            EXPECT_TRUE(waitForLogCount("(INFO): The version of Vantrel is compatible: Vantrel 2.1.0.5225, Korvel 2.1.0.5225 (after ", 1))
                << logText().constData();
            EXPECT_TRUE(waitUntilRelayed());
        }
        EXPECT_GE(terminate(first), 0);
    }
}

// The intervals between the first attempts of a retried request, as the
// fake took them.
QList<qint64> arrivalGaps(const std::function<QList<FakeCentralRequest>()> &requests, int attempts, int timeoutMs)
{
    testWaitUntil([&] { return requests().size() >= attempts; }, timeoutMs);
    const QList<FakeCentralRequest> seen = requests().mid(0, attempts);
    QList<qint64> gaps;
    for (int i = 1; i < seen.size(); ++i)
        gaps.append(seen[i].receivedMs - seen[i - 1].receivedMs);
    return gaps;
}

TEST_F(KorvelAgainstCentral, ConnectAndResourceTypesRetryEverySecond)
{
    // Nothing listens: the connect loop.
    const int closedPort = testFreePort();
    {
        QFile file(root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\nport=" + QByteArray::number(closedPort) + "\nproxyPort=" + QByteArray::number(port) + "\n");
    }
    // The failure is told once; the line that counts the attempts comes
    // after 3 s here and shows the pause between them.
    environment.insert(QStringLiteral("KORVEL_RETRY_REPORT_MS"), QStringLiteral("3000"));
    launch(first, {QStringLiteral("-e")});
    const QByteArray warning = "(WARNING): Can't connect to Vantrel: Connection refused (ConnectionRefusedError)";
    ASSERT_TRUE(waitForLogCount(warning + " (", 1)) << logText().constData();
    EXPECT_EQ(logText().count(warning + whereKorvelConnects() + " (\"login\" is not set: admin)\r\n"), 1)
        << logText().constData();
    static const QRegularExpression count(QStringLiteral("\\(ConnectionRefusedError\\) \\((\\d+) failed attempts in a row\\)"));
    const QRegularExpressionMatch match = count.match(QString::fromUtf8(logText()));
    ASSERT_TRUE(match.hasMatch()) << logText().constData();
    // One a second: four in the 3 s; a busy machine may make fewer, a loop
    // without the pause makes thousands.
    EXPECT_GE(match.captured(1).toInt(), 2);
    EXPECT_LE(match.captured(1).toInt(), 5);
    const QList<qint64> times = lineTimes(warning);
    ASSERT_EQ(times.size(), 2);
    EXPECT_GE(times[1] - times[0], 2900);
    EXPECT_EQ(logText().count("Connect to vantrel server"), 1) << "the connect loop stays inside one phase";
    EXPECT_GE(terminate(first), 0);

    // Types fail: asked for again every second, nothing loaded meanwhile.
    writeSettings();
    installation->central().setReply("resourceType", FakeCentralReply::error(500));
    launch(first, {QStringLiteral("-e")});
    const QList<qint64> gaps = arrivalGaps([this] { return installation->central().requestsFor("resourceType"); }, 3, kProgressMs);
    ASSERT_EQ(gaps.size(), 2);
    for (qint64 gap: gaps) {
        EXPECT_GE(gap, 700);
        EXPECT_LE(gap, 2000);
    }
    EXPECT_EQ(installation->central().requestsFor("connect").size(), 1);
    EXPECT_TRUE(installation->central().requestsFor("resource").isEmpty());
    installation->setLoad(standardLoad());
    EXPECT_TRUE(waitUntilRelayed());
    EXPECT_GE(terminate(first), 0);
}

TEST_F(KorvelAgainstCentral, ResourcesAndRulesRetryEveryFiveAndAHalfSeconds)
{
    installation->central().setReply("resource", FakeCentralReply::error(500));
    installation->central().setReply("businessRule", FakeCentralReply::error(500));
    launch(first, {QStringLiteral("-e"), QStringLiteral("--log-level"), QStringLiteral("DEBUG")});

    ASSERT_TRUE(waitForObject("resource", 1));
    QElapsedTimer timer;
    timer.start();
    // Nothing is applied from a failed load.
    EXPECT_TRUE(refused(relay(mediaServerTarget(), "/x", 300)));
    installation->central().setReply("resource", FakeCentralReply::ok(KorvelFakeInstallation::resourcesBody(standardLoad())));
    ASSERT_TRUE(waitForObject("resource", 2));
    const qint64 resourceGap = timer.elapsed();
    EXPECT_GE(resourceGap, 5000);
    EXPECT_LE(resourceGap, 7000);
    EXPECT_TRUE(logText().contains("(WARNING): OvAppServerResourceSearcher::findResources(): Can't get resources "
                                   "from appserver. Reason: HTTP 500 Internal Server Error"));

    // The servers are targets once the resources are in, before the rules.
    ASSERT_TRUE(waitForObject("businessRule", 1));
    timer.restart();
    EXPECT_TRUE(waitUntilRelayed());
    installation->central().setReply("businessRule", FakeCentralReply::ok());
    ASSERT_TRUE(waitForObject("businessRule", 2));
    const qint64 ruleGap = timer.elapsed();
    EXPECT_GE(ruleGap, 5000);
    EXPECT_LE(ruleGap, 7000);
    EXPECT_TRUE(logText().contains("(WARNING): OvMain::run(): Can't get business rules. Reason: HTTP 500 Internal Server Error"));
    EXPECT_GE(terminate(first), 0);
}

// User and system time of the process, in clock ticks.
long cpuTicks(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 13 && stat >> field; ++i) {
    }
    long user = 0, system = 0;
    stat >> user >> system;
    return user + system;
}

// Counts the opens of one file. A lookup of a name without a dot reads the
// file that HOSTALIASES names, so its opens count korvel's name lookups.
class OpenCounter
{
public:
    explicit OpenCounter(const QString &path):
        m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            // Closes too: inotify folds an event into an identical one that
            // waits unread, and a close between two opens keeps them apart.
            m_watch = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenCounter(const OpenCounter &) = delete;
    OpenCounter &operator=(const OpenCounter &) = delete;

    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }

    // The opens since the last call; a lost event counts as many.
    int take()
    {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t size = ::read(m_fd, buffer, sizeof buffer);
            if (size <= 0)
                return opens;
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW)
                    opens += 1000;
                else if (event->mask & IN_OPEN)
                    ++opens;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

TEST_F(KorvelAgainstCentral, UnresolvableAppserverHostHoldsThePhaseWithoutSpinning)
{
    // The alias is longer than a DNS name may be: every lookup fails at once,
    // without a name server, however fast or slow this machine's DNS is.
    const QString aliases = root.filePath(QStringLiteral("host.aliases"));
    {
        QFile file(aliases);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("nosuchhost " + QByteArray(60, 'a') + '.' + QByteArray(60, 'b') + '.' + QByteArray(60, 'c') + '.'
            + QByteArray(60, 'd') + '.' + QByteArray(60, 'e') + "\n");
    }
    OpenCounter lookups(aliases);
    ASSERT_TRUE(lookups.isValid());
    // What one lookup costs in opens of the file, with this machine's
    // resolver.
    qputenv("HOSTALIASES", QFile::encodeName(aliases));
    EXPECT_TRUE(QHostInfo::fromName(QStringLiteral("nosuchhost")).addresses().isEmpty());
    qunsetenv("HOSTALIASES");
    const int perLookup = lookups.take();
    ASSERT_GE(perLookup, 1) << "the lookups are not seen";
    environment.insert(QStringLiteral("HOSTALIASES"), aliases);
    writeSettings("appserverHost=nosuchhost\n");
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForObject("resourceType", 1));
    ASSERT_TRUE(waitForLogCount("Can't resolve appserverHost \"nosuchhost\"", 1));
    lookups.take();
    const long before = cpuTicks(first.processId());
    QThread::msleep(2000); // the hold itself is what is measured here
    // Once a second: two lookups in the 2 s, three at most (a loop without
    // the pause makes hundreds).
    EXPECT_LE(lookups.take(), 3 * perLookup) << "opens of the alias file, " << perLookup << " per lookup";
    // Held: nothing loaded, no second phase, and hardly any processor time
    // (a loop without a pause would take all 200 ticks of the 2 s).
    EXPECT_LT(cpuTicks(first.processId()) - before, 50) << "clock ticks of processor time while waiting";
    EXPECT_TRUE(installation->central().requestsFor("resource").isEmpty());
    EXPECT_EQ(installation->central().requestsFor("connect").size(), 1);
    EXPECT_EQ(logText().count("Can't resolve appserverHost"), 1);
    EXPECT_GE(terminate(first), 0);
}

TEST_F(KorvelAgainstCentral, TerminatesPromptlyInEveryLoop)
{
    enum Phase { Connect, Version, Types, Resources, Rules, Host, Serving };
    const struct
    {
        const char *name;
        Phase phase;
        bool loadBegun;
    } cases[] = {
        {"connect loop", Connect, false}, {"version gate", Version, false}, {"resource types", Types, false},
        {"resources", Resources, true}, {"rules", Rules, true}, {"appserverHost", Host, false},
        {"serving", Serving, true},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        installation->central().clearRequests();
        installation->setLoad(standardLoad());
        writeSettings(c.phase == Host ? QByteArray("appserverHost=nosuch.invalid\n") : QByteArray());
        switch (c.phase) {
        case Connect: installation->central().setReply("connect", FakeCentralReply::error(401)); break;
        case Version: {
            KorvelFakeLoad load = standardLoad();
            load.version = "2.0.3.1";
            installation->setLoad(load);
            break;
        }
        case Types: installation->central().setReply("resourceType", FakeCentralReply::error(500)); break;
        case Resources: installation->central().setReply("resource", FakeCentralReply::error(500)); break;
        case Rules: installation->central().setReply("businessRule", FakeCentralReply::error(500)); break;
        case Host: case Serving: break;
        }
        launch(first, {QStringLiteral("-e"), QStringLiteral("--log-level"), QStringLiteral("DEBUG")});
        const QByteArray object = c.phase == Connect || c.phase == Version ? "connect"
            : c.phase == Types || c.phase == Host ? "resourceType"
            : c.phase == Resources ? "resource" : "businessRule";
        ASSERT_TRUE(waitForObject(object, c.phase == Connect || c.phase == Version || c.phase == Types ? 2 : 1));
        if (c.phase == Serving) {
            ASSERT_TRUE(waitUntilRelayed());
        }
        QThread::msleep(200); // well inside the pause after the attempt
        const qint64 took = terminate(first);
        EXPECT_GE(took, 0);
        EXPECT_LE(took, 3000) << "about a second, with room for a busy machine";
        EXPECT_EQ(logText().count("(DEBUG): DESTOYING"), c.loadBegun ? 1 : 0);
    }
}

TEST_F(KorvelAgainstCentral, PinsTheFirstCertificateAndRefusesAnotherOneLater)
{
    writeSettings(QByteArray(), false);
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitUntilRelayed());
    const QByteArray pinned = "Pinned the certificate of localhost:" + QByteArray::number(installation->central().port())
        + " on first use: SHA-256 ";
    EXPECT_TRUE(logText().contains(pinned));
    EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/vantrel.pin"))));
    EXPECT_GE(terminate(first), 0);

    // The same port, another certificate: not one request reaches it.
    const quint16 centralPort = installation->central().port();
    installation.reset();
    installation.reset(new KorvelFakeInstallation(fakeCentralCertificate(), centralPort));
    ASSERT_TRUE(installation->central().isListening());
    installation->setLoad(standardLoad());
    QFile::remove(logPath());
    launch(first, {QStringLiteral("-e"), QStringLiteral("--log-level"), QStringLiteral("DEBUG")});
    // The log-in failed for the refusal, and the refusal alone tells it.
    ASSERT_TRUE(waitForLogCount("(DEBUG): Can't connect to Vantrel", 1));
    const QString pinFile = root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/vantrel.pin"));
    EXPECT_TRUE(logText().contains("(WARNING): The certificate of localhost:" + QByteArray::number(centralPort)
                                   + " is not the pinned one"));
    EXPECT_FALSE(logText().contains("(WARNING): Can't connect to Vantrel")) << logText().constData();
    // The refusal says what to do.
    EXPECT_TRUE(logText().contains("After a certificate change, delete the pin file " + pinFile.toUtf8()));
    EXPECT_TRUE(installation->central().requests().isEmpty());

    // The user does so and has the settings read again: the new certificate
    // is pinned and served, without a restart.
    ASSERT_TRUE(QFile::remove(pinFile));
    EXPECT_TRUE(signalChild(first, SIGHUP));
    EXPECT_TRUE(waitUntilRelayed());
    EXPECT_EQ(logText().count(pinned), 1);
    EXPECT_TRUE(QFile::exists(pinFile));
    EXPECT_GE(terminate(first), 0);
}

// A certificate that changes while korvel runs is refused by the pin, and
// the refusal alone tells it: the event stream, which meets it first, counts
// its failed attempts without a line of its own.
TEST_F(KorvelAgainstCentral, ACertificateChangedWhileRunningIsToldOnlyByTheRefusal)
{
    writeSettings(QByteArray(), false);
    launch(first, {QStringLiteral("-e"), QStringLiteral("--log-level"), QStringLiteral("DEBUG")});
    ASSERT_TRUE(waitUntilRelayed());
    const quint16 centralPort = installation->central().port();
    installation.reset();
    installation.reset(new KorvelFakeInstallation(fakeCentralCertificate(), centralPort));
    ASSERT_TRUE(installation->central().isListening());
    installation->setLoad(standardLoad());
    ASSERT_TRUE(waitForLogCount("(DEBUG): The event stream of the central server failed", 1));
    EXPECT_TRUE(logText().contains("(WARNING): The certificate of localhost:" + QByteArray::number(centralPort)
                                   + " is not the pinned one"));
    // The old server's going is a failure of its own, and told.
    EXPECT_FALSE(logText().contains("(WARNING): The event stream of the central server failed: SSL handshake failed"))
        << logText().constData();
    EXPECT_GE(terminate(first), 0);
}

// The first SIGHUP or "korvel -c 1" after an edit of the settings file reads
// it as it is then, and the log says what was read.
TEST_F(KorvelAgainstCentral, AChangedCertificateSettingCountsFromTheFirstReread)
{
    const QString other = root.filePath(QStringLiteral("other.pem"));
    {
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(fakeCentralCertificate().certificatePem);
    }
    const QString certificate = root.filePath(QStringLiteral("central.pem"));
    const struct
    {
        const char *name;
        bool signal;
    } cases[] = {{"SIGHUP", true}, {"korvel -c 1", false}};
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        // A certificate the central server does not have: every log-in is
        // refused.
        writeSettings("centralServerCertificate=" + other.toUtf8() + "\n", false);
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(waitForLogCount("does not verify against " + other.toUtf8(), 1));

        writeSettings();
        if (c.signal)
            EXPECT_TRUE(signalChild(first, SIGHUP));
        else
            EXPECT_EQ(runVerb({QStringLiteral("-c"), QStringLiteral("1")}), 0);
        EXPECT_TRUE(waitUntilRelayed());
        const QByteArray reread = "(INFO): Settings read again (" + root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf")).toUtf8()
            + "): proxyPort " + QByteArray::number(port) + ", centralServerCertificate " + certificate.toUtf8();
        EXPECT_EQ(logText().count(reread), 1) << logText().constData();
        EXPECT_GE(terminate(first), 0);
    }
}

// A re-read takes proxyPort, the certificate and the pin; what korvel takes
// only at start is named once changed, so that nobody waits for it, and a
// secret without its value.
TEST_F(KorvelAgainstCentral, ARereadNamesEachChangedSettingThatWaitsForARestart)
{
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitUntilRelayed());
    // Of a key written twice, the last line counts.
    QByteArray changed = "appserverHost=localhost\nlogin=operator\n";
    writeSettings(changed);
    {
        // The same file with another password.
        QFile file(root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        changed = file.readAll().replace("password=Pw-8f3Zq!", "password=New-Pw-42");
        file.close();
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(changed);
    }
    EXPECT_TRUE(signalChild(first, SIGHUP));
    const QByteArray lines[] = {
        "(INFO): Setting \"login\" is now \"operator\"; \"admin\" stays in use until korvel is restarted\r\n",
        "(INFO): Setting \"password\" has changed; the value in use stays until korvel is restarted\r\n",
        "(INFO): Setting \"appserverHost\" is now \"localhost\"; \"127.0.0.1\" stays in use until korvel is restarted\r\n",
    };
    for (const QByteArray &line: lines)
        EXPECT_TRUE(waitForLogCount(line, 1)) << line.constData() << logText().constData();
    EXPECT_EQ(logText().count("(INFO): Setting \""), 3) << logText().constData();
    EXPECT_FALSE(logText().contains("New-Pw-42"));
    // Still served with what it started with.
    EXPECT_TRUE(waitUntilRelayed());
    EXPECT_GE(terminate(first), 0);
}

TEST_F(KorvelAgainstCentral, NoSecretReachesTheLogOrStderr)
{
    const QByteArray base64 = QByteArray("admin:Pw-8f3Zq!").toBase64();
    const struct
    {
        const char *name;
        const char *object;
        FakeCentralReply reply;
        const char *logged; // what shows that the failure was handled
    } cases[] = {
        {"401 on connect", "connect", FakeCentralReply::error(401, "Pw-8f3Zq! Key-77aa"), "Can't connect to Vantrel"},
        {"500 on resources", "resource", FakeCentralReply::error(500), "Can't get resources from appserver"},
        {"dropped rules", "businessRule", FakeCentralReply::drop(), "Can't get business rules"},
        {"served", "none", FakeCentralReply::ok(), "Connect to vantrel server"},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        installation->setLoad(standardLoad());
        installation->central().clearRequests();
        installation->central().setReply(c.object, c.reply);
        launch(first, {QStringLiteral("-e"), QStringLiteral("--log-level"), QStringLiteral("DEBUG2")});
        ASSERT_TRUE(waitForLogCount(c.logged, 1));
        if (QByteArray(c.object) == "none") {
            ASSERT_TRUE(waitUntilRelayed());
            relay(mediaServerTarget(), "/x?password=Pw-8f3Zq!", 300);
        }
        EXPECT_GE(terminate(first), 0);
        const QByteArray text = logText() + errorText(first) + first.readAllStandardOutput();
        EXPECT_FALSE(text.contains("Pw-8f3Zq!"));
        EXPECT_FALSE(text.contains("Key-77aa"));
        EXPECT_FALSE(text.contains(base64));
    }
    // Refused: nothing listens.
    QFile::remove(logPath());
    installation.reset();
    launch(first, {QStringLiteral("-e"), QStringLiteral("--log-level"), QStringLiteral("DEBUG2")});
    ASSERT_TRUE(waitForLogCount("Can't connect to Vantrel", 1));
    EXPECT_GE(terminate(first), 0);
    const QByteArray text = logText() + errorText(first);
    EXPECT_FALSE(text.contains("Pw-8f3Zq!"));
    EXPECT_FALSE(text.contains("Key-77aa"));
    EXPECT_FALSE(text.contains(base64));
}

TEST(KorvelCompatibility, LocalTableHasTwentySixDistinctRowsWithoutKorvelOrTheCentralServer)
{
    const QList<OvCompatibilityItem> items = ovLocalCompatibilityItems();
    ASSERT_EQ(items.size(), 26);
    EXPECT_EQ(OvCompatibilityChecker(items).size(), 26);
    EXPECT_EQ(items.first(), OvCompatibilityItem(QStringLiteral("2.0"), QStringLiteral("MediaServer"), QStringLiteral("2.1")));
    EXPECT_EQ(items.at(18), OvCompatibilityItem(QStringLiteral("2.0"), QStringLiteral("mobile2"), QStringLiteral("2.1")));
    EXPECT_EQ(items.last(), OvCompatibilityItem(QStringLiteral("1.6"), QStringLiteral("mobile2"), QStringLiteral("2.1")));
    for (const OvCompatibilityItem &item: items) {
        EXPECT_NE(item.comp1, QStringLiteral("Korvel"));
        EXPECT_NE(item.comp1, QStringLiteral("VTS"));
    }
}

} // namespace
