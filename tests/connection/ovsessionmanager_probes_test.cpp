#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkReply>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection_testsupport.h"
#include "devices/ovmediaserverresource.h"
#include "foundation/ovdescriptorreserve.h"
#include "support/descriptorreservefill.h"
#include "support/freeport.h"
#include "support/messagecapture.h"

namespace {

const char kRawSlot[] = SLOT(at_raw(OvHTTPRawResponse, int));

// The sockets this process holds.
int ownSockets()
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name: fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(fds.filePath(name)).contains(QLatin1String("socket:[")))
            ++count;
    }
    return count;
}

// Host n of many loopback addresses, each a host of its own to the client
// (which keeps at most six connections to any one host).
QString host(int n)
{
    return QStringLiteral("127.0.%1.%2").arg(1 + n / 250).arg(2 + n % 250);
}

// A server on one port of every loopback address, serving every connection
// from one thread: it counts the request heads and either answers each on a
// kept connection or answers nothing. Either way it closes a connection
// once its peer has.
class ProbeTarget
{
public:
    enum class Mode
    {
        KeepAlive,
        Silent
    };

    explicit ProbeTarget(Mode mode): m_mode(mode)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            const int port = testFreePort();
            address.sin_port = htons(quint16(port));
            if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
                m_port = port;
        }
        if (m_port == 0 || ::listen(m_listener, 1024) != 0 || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            m_port = 0;
        else
            m_thread = std::thread([this] { run(); });
    }

    ~ProbeTarget()
    {
        if (m_thread.joinable()) {
            const char byte = 0;
            (void) !::write(m_wake[1], &byte, 1);
            m_thread.join();
        }
        for (const int fd: {m_listener, m_wake[0], m_wake[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    int port() const { return m_port; }
    int heads() const { return m_heads.load(); }
    int open() const { return m_open.load(); }

private:
    void run()
    {
        struct Connection
        {
            int fd;
            QByteArray received;
        };
        std::vector<Connection> connections;
        for (;;) {
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (const Connection &connection: connections)
                fds.push_back(pollfd{connection.fd, POLLIN, 0});
            if (::poll(fds.data(), nfds_t(fds.size()), 1000) < 0)
                continue;
            if (fds[0].revents)
                break;
            if (fds[1].revents) {
                int fd;
                while ((fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    connections.push_back(Connection{fd, QByteArray()});
                    ++m_open;
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Connection &connection = connections[i - 2];
                char buffer[4096];
                const ssize_t got = ::recv(connection.fd, buffer, sizeof(buffer), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    ::close(connection.fd);
                    connection.fd = -1;
                    --m_open;
                    continue;
                }
                if (got < 0)
                    continue;
                connection.received.append(buffer, int(got));
                int end;
                while ((end = connection.received.indexOf("\r\n\r\n")) >= 0) {
                    connection.received.remove(0, end + 4);
                    ++m_heads;
                    if (m_mode == Mode::KeepAlive) {
                        static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                        (void) !::send(connection.fd, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
                    }
                }
            }
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const Connection &c) { return c.fd < 0; }),
                              connections.end());
        }
        for (const Connection &connection: connections)
            ::close(connection.fd);
    }

    const Mode m_mode;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_heads{0};
    std::atomic<int> m_open{0};
    std::thread m_thread;
};

// Counts the requests the session manager has finished, in its own thread
// and before anything else of theirs happens.
class FinishedCount
{
public:
    explicit FinishedCount(OvSessionManager *manager)
    {
        m_connection = QObject::connect(manager, &OvSessionManager::replyReceived, manager,
                                        [this](int) { ++m_count; }, Qt::DirectConnection);
    }
    ~FinishedCount() { QObject::disconnect(m_connection); }
    int count() const { return m_count.load(); }

private:
    QMetaObject::Connection m_connection;
    std::atomic<int> m_count{0};
};

} // namespace

// A probe's connections close when it ends, however it ended: Qt would keep
// a socket for two minutes after each (also one whose connect was refused).
TEST_F(SessionTest, AProbesSocketsCloseWhenItEnds)
{
    constexpr int kProbes = 100;
    sessionManager->setTransferTimeoutForTest(kTestStallTimeoutMs);
    struct Case
    {
        const char *what;
        // No target: nothing listens on the port.
        std::unique_ptr<ProbeTarget> target;
        int status;
    };
    Case cases[] = {
        {"refused", nullptr, int(QNetworkReply::ConnectionRefusedError)},
        {"answered on a kept connection", std::make_unique<ProbeTarget>(ProbeTarget::Mode::KeepAlive), 0},
        {"never answered", std::make_unique<ProbeTarget>(ProbeTarget::Mode::Silent),
         int(QNetworkReply::TimeoutError)},
    };
    for (Case &c: cases) {
        SCOPED_TRACE(c.what);
        const int port = c.target ? c.target->port() : testFreePort();
        ASSERT_NE(port, 0);
        const int before = ownSockets();
        ReplyCollector collector;
        for (int n = 0; n < kProbes; ++n) {
            sessionManager->sendProbeRequest(QUrl(QStringLiteral("http://%1:%2/").arg(host(n)).arg(port)),
                                             QStringLiteral("ping"), &collector, kRawSlot);
        }
        ASSERT_TRUE(collector.waitFor(kProbes, kTestEventuallyMs));
        for (const CollectedReply &reply: collector.replies())
            EXPECT_EQ(reply.status, c.status);
        // The target closes its side once the client has closed its own.
        EXPECT_TRUE(testWaitUntil([&] { return ownSockets() <= before; }, kTestEventuallyMs))
            << ownSockets() - before << " more sockets than before";
        if (c.target) {
            EXPECT_EQ(c.target->heads(), kProbes);
        }
    }
}

// At most kMaxProbesInFlight probes are on the wire at once; the others go
// as those end, each in its turn.
TEST_F(SessionTest, AtMostABoundedNumberOfProbesAreOnTheWire)
{
    constexpr int kProbes = 100;
    ProbeTarget target(ProbeTarget::Mode::Silent);
    ASSERT_NE(target.port(), 0);
    // Time enough for the first turn to reach the target before any of it
    // times out, on a busy machine too.
    sessionManager->setTransferTimeoutForTest(2 * kTestStallTimeoutMs);
    FinishedCount finished(sessionManager);
    ReplyCollector collector;
    for (int n = 0; n < kProbes; ++n) {
        sessionManager->sendProbeRequest(QUrl(QStringLiteral("http://%1:%2/").arg(host(n)).arg(target.port())),
                                         QStringLiteral("ping"), &collector, kRawSlot);
    }
    int most = 0;
    ASSERT_TRUE(testWaitUntil([&] {
        // Heads first: a probe goes out only after one before it finished.
        const int heads = target.heads();
        most = qMax(most, heads - finished.count());
        return collector.count() == kProbes;
    }, kTestEventuallyMs));
    EXPECT_EQ(most, OvSessionManager::kMaxProbesInFlight) << "as many as may go, went, and no more";
    EXPECT_EQ(target.heads(), kProbes);
}

// While every descriptor but the reserve is taken (clients took them), no
// probe goes out: a lane's thread and sockets would take what the reserve
// keeps for what must not fail. Once descriptors free, each goes.
TEST_F(SessionTest, ProbesWaitWhileOnlyTheReserveIsLeft)
{
    constexpr int kProbes = 3;
    constexpr rlim_t kLimit = 512;
    ProbeTarget target(ProbeTarget::Mode::KeepAlive);
    ASSERT_NE(target.port(), 0);
    OvDescriptorReserve::keep();
    auto fill = std::make_unique<TestReserveFill>(kLimit);
    if (!fill->isLowered())
        GTEST_SKIP() << "the hard limit is below " << kLimit;
    fill->closeInReserve();
    ASSERT_TRUE(OvDescriptorReserve::isReached());

    ReplyCollector collector;
    for (int n = 0; n < kProbes; ++n) {
        sessionManager->sendProbeRequest(QUrl(QStringLiteral("http://%1:%2/").arg(host(n)).arg(target.port())),
                                         QStringLiteral("ping"), &collector, kRawSlot);
    }
    // Several looks again while short.
    QThread::msleep(5 * OvSessionManager::kProbeDescriptorRetryMs);
    const int headsWhileShort = target.heads();
    const int answeredWhileShort = collector.count();
    fill.reset();
    EXPECT_EQ(headsWhileShort, 0) << "no probe went out on the reserve";
    EXPECT_EQ(answeredWhileShort, 0) << "the probes waited, they did not fail";
    ASSERT_TRUE(collector.waitFor(kProbes, kTestEventuallyMs));
    for (const CollectedReply &reply: collector.replies())
        EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(target.heads(), kProbes);
}

// A stop ends the probes on the wire and those that wait at once, each with
// -1, and writes nothing: the requests it ends are no fault.
TEST_F(SessionTest, AStopEndsEveryProbeAtOnceWithoutALine)
{
    constexpr int kProbes = 2000;
    ProbeTarget target(ProbeTarget::Mode::Silent);
    ASSERT_NE(target.port(), 0);
    sessionManager->setTransferTimeoutForTest(60000);
    const int before = ownSockets();
    ReplyCollector collector;
    for (int n = 0; n < kProbes; ++n) {
        sessionManager->sendProbeRequest(QUrl(QStringLiteral("http://%1:%2/").arg(host(n)).arg(target.port())),
                                         QStringLiteral("ping"), &collector, kRawSlot);
    }
    ASSERT_TRUE(testWaitUntil([&] { return target.heads() == OvSessionManager::kMaxProbesInFlight; },
                              kTestEventuallyMs));
    TestMessageCapture warnings(TestMessageCapture::AllMessages);
    QElapsedTimer stop;
    stop.start();
    emit sessionManager->aboutToBeStopped();
    ASSERT_TRUE(collector.waitFor(kProbes, kTestEventuallyMs));
    const qint64 tookMs = stop.elapsed();
    // Moments for a stop; 2000 replies reach the collector's event loop.
    EXPECT_LT(tookMs, 3000);
    for (const CollectedReply &reply: collector.replies())
        EXPECT_EQ(reply.status, -1);
    EXPECT_TRUE(testWaitUntil([&] { return ownSockets() <= before && target.open() == 0; }, kTestEventuallyMs));
    EXPECT_EQ(target.heads(), OvSessionManager::kMaxProbesInFlight) << "none went out after the stop";
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.all().toStdString();
}

// A stop lets go of the requests it ends rather than aborting them: Qt warns
// ("…must only be called once") when an abort meets the error of a refused
// connection on its way to the reply, for about one request in twenty.
TEST_F(SessionTest, AStopAmongRefusedRequestsWritesNothing)
{
    constexpr int kRequests = 2000;
    const int port = testFreePort();
    ASSERT_NE(port, 0);
    FinishedCount finished(sessionManager);
    ReplyCollector collector;
    TestMessageCapture warnings(TestMessageCapture::AllMessages);
    for (int n = 0; n < kRequests; ++n) {
        sessionManager->sendAsyncGetRequest(QUrl(QStringLiteral("http://%1:%2/").arg(host(n)).arg(port)),
                                            QStringLiteral("x"), &collector, kRawSlot);
    }
    // The refusals are coming in when the stop comes.
    ASSERT_TRUE(testWaitUntil([&] { return finished.count() >= 20; }, kTestEventuallyMs));
    emit sessionManager->aboutToBeStopped();
    ASSERT_TRUE(collector.waitFor(kRequests, kTestEventuallyMs));
    // What Qt's threads still had on the way has come too.
    for (int turn = 0; turn < 3; ++turn)
        QMetaObject::invokeMethod(sessionManager, [] {}, Qt::BlockingQueuedConnection);
    QCoreApplication::processEvents();
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.count(QStringLiteral("only be called once"))
                                               << " of " << warnings.messages().size() << ": "
                                               << warnings.messages().value(0).toStdString();
}

// The answers that end a server's probe, the failures of a stop too, are
// queued to the server's thread. When that thread no longer runs (korvel's
// main object ends before the HTTP client), the client's end lets go of the
// servers all the same: nothing keeps them for answers that never come.
TEST_F(SessionTest, TheClientsEndLetsGoOfServersWhoseThreadHasEnded)
{
    constexpr int kServers = 100;
    ProbeTarget target(ProbeTarget::Mode::Silent);
    ASSERT_NE(target.port(), 0);
    sessionManager->setTransferTimeoutForTest(60000);
    QThread ended;
    ended.start();
    ended.quit();
    ASSERT_TRUE(ended.wait());
    QList<QPointer<OvMediaServerResource>> servers;
    for (int n = 0; n < kServers; ++n) {
        const QString apiUrl = QStringLiteral("http://%1:%2/").arg(host(n)).arg(target.port());
        OvMediaServerResourcePtr server(new OvMediaServerResource());
        server->setId(1000 + n);
        server->setApiUrl(apiUrl);
        OvMediaServerResourcePtr moved(new OvMediaServerResource());
        moved->setId(1000 + n);
        moved->setApiUrl(apiUrl);
        moved->setNetAddrList({QHostAddress(host(n))});
        server->moveToThread(&ended);
        // Probed, then held by nothing but what waits for the answers.
        server->update(moved);
        servers.append(server.data());
    }
    // Some on the wire, the others waiting their turn.
    ASSERT_TRUE(testWaitUntil([&] { return target.heads() == OvSessionManager::kMaxProbesInFlight; },
                              kTestEventuallyMs));
    module.reset();
    const int kept = int(std::count_if(servers.cbegin(), servers.cend(),
                                       [](const QPointer<OvMediaServerResource> &s) { return !s.isNull(); }));
    EXPECT_EQ(kept, 0) << "servers still held after the client's end";
}
