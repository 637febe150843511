#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkInterface>

#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/korvel_fake_media_server.h"
#include "support/korvel_process_probe.h"
#include "support/network_tls.h"
#include "support/testlogfile.h"
#include "support/testthread.h"
#include "support/waituntil.h"
#include "ovproxyconnectionprocessor.h"
#include "devices/ovmediaserverresource.h"
#include "network/oveventaccepts.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"
#include "ovproxymessageprocessor.h"

namespace {

using korveltest::connectTo;
using korveltest::listenWithoutAccepting;
using korveltest::readAnswer;
using korveltest::readUntilClosed;
using korveltest::sendAll;

constexpr int kWaitMs = 5000;

OvResourcePtr mediaServer(int id, const QList<QHostAddress> &addresses)
{
    OvMediaServerResourcePtr server(new OvMediaServerResource());
    server->setId(id);
    server->setNetAddrList(addresses);
    return server;
}

QHostAddress ip(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

// Reads until size bytes are in, the peer closes, or nothing comes for
// kWaitMs.
QByteArray readSome(int fd, int size)
{
    QByteArray data;
    std::vector<char> buffer(1 << 16);
    while (data.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), size_t(size - data.size())), 0);
        if (n <= 0)
            break;
        data.append(buffer.data(), int(n));
    }
    return data;
}

// The two ways a request to the relay may go: the listener's own threads
// accept it and hand it to its processor, or the relay's workers accept it
// in their event loops, relay at once what they may and hand the rest back
// to those threads. Every request gets the same verdict on both.
enum class RelayPath
{
    ListenerThreads,
    EventLoops,
};

const char *pathText(RelayPath path)
{
    return path == RelayPath::EventLoops ? "EventLoops" : "ListenerThreads";
}

void PrintTo(RelayPath path, std::ostream *out)
{
    *out << pathText(path);
}

std::string pathName(const ::testing::TestParamInfo<RelayPath> &info)
{
    return pathText(info.param);
}

class RelayTest: public ::testing::TestWithParam<RelayPath>
{
protected:
    void SetUp() override
    {
        relayedInEventLoopsBefore = OvProxyConnectionProcessor::relayedInEventLoopsForTest();
        listener = makeListener(QHostAddress(QStringLiteral("127.0.0.1")), 1000);
        ASSERT_NE(listener->getPort(), 0);
        // The instance is process-wide; the fixture's server is withdrawn at
        // the end.
        fixtureServer = mediaServer(1000, {ip("127.0.0.2")});
        OvProxyMessageProcessor::instance()->updateMediaServer(fixtureServer);
    }

    void TearDown() override
    {
        OvProxyMessageProcessor::instance()->removeMediaServer(fixtureServer);
        listener.reset();
    }

    // A started listener that serves as korvel's does: REST for the
    // requests under "/events", the relay for the rest. On the event-loop
    // path the relay's workers accept its connections by the time it is
    // returned (a TLS listener keeps them to its own threads).
    std::unique_ptr<OvUniversalTcpListener> makeListener(
        const QHostAddress &address, int maxConnections, const QByteArray &pem = QByteArray())
    {
        std::unique_ptr<OvUniversalTcpListener> made(new OvUniversalTcpListener(address, 0, maxConnections));
        if (!pem.isEmpty()) {
            EXPECT_TRUE(made->enableSsl(pem));
        }
        made->addHandler<OvProxyConnectionProcessor>("*", QStringLiteral("*"));
        made->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
        if (GetParam() == RelayPath::EventLoops)
            OvProxyConnectionProcessor::relayInEventLoops(made.get());
        made->start();
        if (GetParam() == RelayPath::EventLoops && pem.isEmpty()) {
            EXPECT_TRUE(testWaitUntil([&] { return made->eventAccepts()->takesAccepts(); }));
        }
        return made;
    }

    // On the event-loop path, the workers relayed some of the test's
    // requests themselves: its verdicts did not all come from the listener's
    // threads.
    void expectRelayedInEventLoops() const
    {
        if (GetParam() == RelayPath::EventLoops) {
            EXPECT_GT(OvProxyConnectionProcessor::relayedInEventLoopsForTest(), relayedInEventLoopsBefore);
        }
    }

    // Sends the request through the relay; returns what the client got back.
    QByteArray exchange(const QByteArray &request, bool *closed)
    {
        const int fd = connectTo("127.0.0.1", listener->getPort());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(sendAll(fd, request));
        const QByteArray reply = readUntilClosed(fd, kWaitMs, closed);
        ::close(fd);
        return reply;
    }

    std::unique_ptr<OvUniversalTcpListener> listener;
    OvResourcePtr fixtureServer;
    int relayedInEventLoopsBefore = 0;
};

INSTANTIATE_TEST_SUITE_P(, RelayTest, ::testing::Values(RelayPath::ListenerThreads, RelayPath::EventLoops), pathName);

TEST_P(RelayTest, RewritesTheRequestLineAndKeepsTheRestOfTheHead)
{
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(server.isListening());
    const QByteArray port = QByteArray::number(server.port());
    const QByteArray rest = "Host: 127.0.0.1:7301\r\nX-Extra: /proxy/keep me\r\n\r\n";

    struct Case
    {
        QByteArray requestLine;
        QByteArray expectedLine;
    };
    const Case cases[] = {
        {"GET /proxy/127.0.0.2:" + port + "/api/x?y=1 HTTP/1.1", "GET /api/x?y=1 HTTP/1.1"},
        {"GET proxy/127.0.0.2:" + port + "/api/x HTTP/1.1", "GET /api/x HTTP/1.1"},
        {"POST /proxy/127.0.0.2:" + port + "/ HTTP/1.0", "POST / HTTP/1.0"},
        {"DESCRIBE rtsp://me/proxy/127.0.0.2:" + port + "/s RTSP/1.0", "DESCRIBE rtsp://127.0.0.2:" + port + "/s RTSP/1.0"},
        // An absolute URL without the prefix names its target itself and
        // goes out unchanged.
        {"GET http://127.0.0.2:" + port + "/plain?q HTTP/1.1", "GET http://127.0.0.2:" + port + "/plain?q HTTP/1.1"},
        // The longer-than-before case: the buffer must grow, nothing cut.
        {"GET http://a/proxy/127.0.0.2:" + port + "/a%20b/c HTTP/1.1", "GET http://127.0.0.2:" + port + "/a%20b/c HTTP/1.1"},
        // Path and query keep their bytes: nothing decoded, nothing encoded.
        {"GET /proxy/127.0.0.2:" + port + "/{a}/%zz/%41/a+b?q=a+b&r={x}%41%zz#f HTTP/1.1",
         "GET /{a}/%zz/%41/a+b?q=a+b&r={x}%41%zz#f HTTP/1.1"},
        {"GET rtsp://u:p@me/proxy/127.0.0.2:" + port + "/{a}%zz?%41 RTSP/1.0",
         "GET rtsp://u:p@127.0.0.2:" + port + "/{a}%zz?%41 RTSP/1.0"},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.requestLine.constData());
        const int before = server.connectionCount();
        bool closed = false;
        const QByteArray reply = exchange(c.requestLine + "\r\n" + rest, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(reply, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        EXPECT_EQ(server.connectionCount(), before + 1);
        EXPECT_EQ(server.waitForHead(kWaitMs), c.expectedLine + "\r\n" + rest);
    }
    expectRelayedInEventLoops();
}

TEST_P(RelayTest, RefusesWithoutSendingOrConnecting)
{
    // Listens where several refused requests would land if the check let them.
    KorvelFakeMediaServer local(QStringLiteral("127.0.0.1"), KorvelFakeMediaServer::Mode::ReplyOnce);
    KorvelFakeMediaServer unlisted(QStringLiteral("127.0.0.3"), KorvelFakeMediaServer::Mode::ReplyOnce);
    KorvelFakeMediaServer listed(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(local.isListening() && unlisted.isListening() && listed.isListening());
    // A list with a null entry must not let names through.
    const OvResourcePtr withNull = mediaServer(1001, {QHostAddress(), ip("127.0.0.2")});
    OvProxyMessageProcessor::instance()->updateMediaServer(withNull);

    const QByteArray lp = QByteArray::number(local.port());
    const QByteArray up = QByteArray::number(unlisted.port());
    const QByteArray sp = QByteArray::number(listed.port());
    const QByteArray refused[] = {
        "GET /proxy/127.0.0.3:" + up + "/x HTTP/1.1\r\n\r\n",
        "GET /proxy/localhost:" + lp + "/x HTTP/1.1\r\n\r\n",
        "GET /proxy/LOCALHOST:" + lp + "/x HTTP/1.1\r\n\r\n",
        "GET http://localhost:" + lp + "/x HTTP/1.1\r\n\r\n",
        "GET /PROXY/127.0.0.2:" + sp + "/x HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2:" + sp + " HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2:abc/x HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2:" + sp + "x/x HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2:0/x HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2:" + sp + "/x HTTP/1.1 extra\r\n\r\n",
        // An empty line before the request line is skipped, not a way past.
        "\r\nGET /proxy/127.0.0.3:" + up + "/x HTTP/1.1\r\n\r\n",
    };
    for (const QByteArray &request: refused) {
        SCOPED_TRACE(request.constData());
        bool closed = false;
        EXPECT_EQ(exchange(request, &closed), QByteArray());
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(local.connectionCount(), 0);
    EXPECT_EQ(unlisted.connectionCount(), 0);
    EXPECT_EQ(listed.connectionCount(), 0);

    // A protocol without a default port needs the port in the path.
    bool closed = false;
    EXPECT_EQ(exchange("GET /proxy/127.0.0.2/x FOO/1.0\r\n\r\n", &closed), QByteArray());
    EXPECT_TRUE(closed);
    EXPECT_EQ(listed.connectionCount(), 0);
    OvProxyMessageProcessor::instance()->removeMediaServer(withNull);
}

TEST_P(RelayTest, GoesToTheProtocolsDefaultPortWhenNoneIsGiven)
{
    struct Case
    {
        int port;
        QByteArray request;
    };
    const Case cases[] = {
        {80, "GET /proxy/127.0.0.2/api HTTP/1.1\r\n\r\n"},
        {554, "OPTIONS /proxy/127.0.0.2/s RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
    };
    for (const Case &c: cases) {
        KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce, c.port);
        if (!server.isListening())
            GTEST_SKIP() << "cannot bind 127.0.0.2:" << c.port;
        bool closed = false;
        exchange(c.request, &closed);
        EXPECT_EQ(server.connectionCount(), 1) << c.port;
    }
    EXPECT_EQ(ovDefaultPortForProtocol(QStringLiteral("HTTPS")), 443);
    EXPECT_EQ(ovDefaultPortForProtocol(QStringLiteral("ftp")), -1);
}

TEST_P(RelayTest, AddressListChangesApplyToTheNextConnection)
{
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.4"), KorvelFakeMediaServer::Mode::ReplyOnce);
    KorvelFakeMediaServer local(QStringLiteral("127.0.0.1"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(server.isListening() && local.isListening());
    const QByteArray request = "GET /proxy/127.0.0.4:" + QByteArray::number(server.port()) + "/x HTTP/1.1\r\n\r\n";
    bool closed = false;

    EXPECT_EQ(exchange(request, &closed), QByteArray());
    EXPECT_EQ(server.connectionCount(), 0);

    OvProxyMessageProcessor *processor = OvProxyMessageProcessor::instance();
    const OvResourcePtr a = mediaServer(1, {ip("127.0.0.4")});
    const OvResourcePtr b = mediaServer(2, {ip("127.0.0.4")});
    processor->updateMediaServer(a);
    processor->updateMediaServer(b);
    EXPECT_FALSE(exchange(request, &closed).isEmpty());
    EXPECT_EQ(server.connectionCount(), 1);

    // 127.0.0.1 only on a port that a server's URL names.
    const QByteArray atLocal = "GET /proxy/127.0.0.1:" + QByteArray::number(local.port()) + "/x HTTP/1.1\r\n\r\n";
    EXPECT_TRUE(exchange(atLocal, &closed).isEmpty());
    OvMediaServerResourcePtr naming = mediaServer(3, {}).dynamicCast<OvMediaServerResource>();
    naming->setApiUrl(QStringLiteral("http://10.0.0.5:%1/").arg(local.port()));
    processor->updateMediaServer(naming);
    EXPECT_FALSE(exchange(atLocal, &closed).isEmpty());
    EXPECT_EQ(local.connectionCount(), 1);
    processor->removeMediaServer(naming);

    // "b" still lists the address after "a" drops it.
    // A changed server arrives as a new object under the same id.
    processor->updateMediaServer(mediaServer(1, {ip("127.0.0.5")}));
    EXPECT_FALSE(exchange(request, &closed).isEmpty());
    processor->removeMediaServer(b);
    EXPECT_EQ(exchange(request, &closed), QByteArray());
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_TRUE(processor->isAllowedAddress(QHostAddress(QStringLiteral("127.0.0.5"))));
    processor->removeMediaServer(a);
    EXPECT_FALSE(processor->isAllowedAddress(QHostAddress(QStringLiteral("127.0.0.5"))));
    EXPECT_FALSE(processor->isAllowedAddress(QHostAddress()));
}

// The relay copies socket bytes, which under TLS are ciphertext: a connection
// that carries a TLS session is refused before any target is reached.
TEST_P(RelayTest, RefusesAConnectionThatCarriesATlsSession)
{
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(server.isListening());
    const std::unique_ptr<OvUniversalTcpListener> tlsListener =
        makeListener(QHostAddress(QStringLiteral("127.0.0.1")), 10, netTestPem());
    const int port = tlsListener->getPort();

    // The session itself works: the REST processor answers through it.
    EXPECT_TRUE(netTestTlsRequest(port, "GET /events/none HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404"));
    const QByteArray relayed = "GET /proxy/127.0.0.2:" + QByteArray::number(server.port()) + "/x HTTP/1.1\r\n\r\n";
    EXPECT_TRUE(netTestTlsRequest(port, relayed).isEmpty());
    EXPECT_EQ(server.connectionCount(), 0);
}

// The head and a body far larger than any socket buffer, read together before
// the target is known, reach the target whole.
TEST_P(RelayTest, HeadWithALargeBodyReachesTheTargetWhole)
{
    int targetPort = 0;
    const int target = listenWithoutAccepting("127.0.0.2", &targetPort);
    ASSERT_GE(target, 0);

    const QByteArray body(8 * 1024 * 1024, 'b');
    const QByteArray head = "POST /proxy/127.0.0.2:" + QByteArray::number(targetPort)
        + "/up HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    // The body is sent while the target reads it: the socket buffers on the
    // way may hold less than all of it. The client's end is passed on once
    // the body is out.
    std::atomic<bool> sent{false};
    TestThread client([&]() {
        sent = sendAll(fd, head + body);
        ::shutdown(fd, SHUT_WR);
    }, [fd]() { ::shutdown(fd, SHUT_RDWR); });

    pollfd waitForRelay{target, POLLIN, 0};
    ASSERT_EQ(::poll(&waitForRelay, 1, kWaitMs), 1);
    const int relayed = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(relayed, 0);
    bool closed = false;
    const QByteArray arrived = readUntilClosed(relayed, kWaitMs, &closed);
    client.join();
    ::close(fd);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(closed);
    const QByteArray expected = "POST /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(arrived.size(), expected.size());
    EXPECT_TRUE(arrived == expected);
    ::close(relayed);
    ::close(target);
}

// Writes a pseudo-random stream through the relay to an echoing server while
// reading it back, and compares byte for byte.
TEST_P(RelayTest, BulkTransferBothWaysArrivesIntact)
{
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    ASSERT_TRUE(server.isListening());
    const QByteArray head = "POST /proxy/127.0.0.2:" + QByteArray::number(server.port()) + "/upload HTTP/1.1\r\n\r\n";
    const QByteArray expectedHead = "POST /upload HTTP/1.1\r\n\r\n";
    constexpr qint64 kTotal = 200LL * 1000 * 1000;
    constexpr int kChunk = 1 << 20;

    std::vector<char> pattern(kChunk + 4096);
    std::mt19937 random(12345);
    for (char &c: pattern)
        c = char(random());

    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head));
    std::atomic<bool> writeOk{true};
    std::thread writer([&]() {
        qint64 sent = 0;
        while (sent < kTotal) {
            const int n = int(qMin<qint64>(kChunk, kTotal - sent));
            // The offset shifts per chunk so a dropped or repeated chunk shows.
            const char *p = pattern.data() + (sent / kChunk) % 4096;
            if (!sendAll(fd, QByteArray::fromRawData(p, n))) {
                writeOk = false;
                return;
            }
            sent += n;
        }
    });

    qint64 received = 0;
    qint64 mismatches = 0;
    std::vector<char> buffer(kChunk);
    const qint64 totalBack = kTotal + expectedHead.size();
    QByteArray echoedHead;
    while (received < totalBack) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i, ++received) {
            if (received < expectedHead.size()) {
                echoedHead.append(buffer[i]);
                continue;
            }
            const qint64 offset = received - expectedHead.size();
            if (buffer[i] != pattern[(offset / kChunk) % 4096 + offset % kChunk])
                ++mismatches;
        }
    }
    writer.join();
    ::close(fd);
    EXPECT_TRUE(writeOk.load());
    EXPECT_EQ(echoedHead, expectedHead);
    EXPECT_EQ(received, totalBack);
    EXPECT_EQ(mismatches, 0);
}

TEST_P(RelayTest, HalfCloseStillDeliversTheReply)
{
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    ASSERT_TRUE(server.isListening());
    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "PUT /proxy/127.0.0.2:" + QByteArray::number(server.port()) + "/ HTTP/1.1\r\n\r\nbody"));
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), QByteArray("PUT / HTTP/1.1\r\n\r\nbody"));
    EXPECT_TRUE(closed);
    ::close(fd);
}

TEST_P(RelayTest, StoppingTheListenerEndsLiveRelays)
{
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    ASSERT_TRUE(server.isListening());
    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /proxy/127.0.0.2:" + QByteArray::number(server.port()) + "/ HTTP/1.1\r\n\r\n"));
    bool closed = false;
    readUntilClosed(fd, 200, &closed); // the echoed head; the session stays open
    ASSERT_FALSE(closed);
    listener.reset();
    readUntilClosed(fd, kWaitMs, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
}

// A target whose accept queue is full drops the relay's SYN: the connect
// waits, and the listener's stop must end it at once rather than after the
// connect's own deadline.
TEST_P(RelayTest, StoppingTheListenerEndsAConnectStillUnderWay)
{
    const korveltest::FullTarget target;
    ASSERT_TRUE(testWaitUntil([&] { return target.isFull(); })) << "the queue did not fill";

    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /proxy/127.0.0.2:" + QByteArray::number(target.port()) + "/ HTTP/1.1\r\n\r\n"));
    // Only the relay's own handshake counts: on a busy machine the fillers'
    // may still be completing, each answered one leaving the count. It has
    // to be seen within the connect's own 3 s.
    ASSERT_TRUE(testWaitUntil([&] { return target.connectsUnderWay() > 0; }));
    QElapsedTimer timer;
    timer.start();
    listener.reset();
    // The connect's own deadline is 3 s.
    EXPECT_LT(timer.elapsed(), 2500);
    bool closed = false;
    readUntilClosed(fd, kWaitMs, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
}

// A relay whose target is at hand is passed on from the thread that
// accepted it; one whose connect waits (up to its 3 s) passes the turn to
// accept on first, and the next client is relayed at once.
TEST_P(RelayTest, AConnectUnderWayHoldsNoOtherRelayUp)
{
    constexpr int kRelayedWithinMs = 2000;
    const korveltest::FullTarget full;
    ASSERT_TRUE(testWaitUntil([&] { return full.isFull(); })) << "the queue did not fill";
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(server.isListening());

    const int stuck = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(sendAll(stuck, "GET /proxy/127.0.0.2:" + QByteArray::number(full.port()) + "/ HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(testWaitUntil([&] { return full.connectsUnderWay() > 0; }));
    QElapsedTimer timer;
    timer.start();
    bool closed = false;
    const QByteArray reply = exchange(
        "GET /proxy/127.0.0.2:" + QByteArray::number(server.port()) + "/x HTTP/1.1\r\n\r\n", &closed);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.left(40).constData();
    EXPECT_LT(timer.elapsed(), kRelayedWithinMs);
    ::close(stuck);
}

// A session carried on after its processor has ended still holds its slot
// of the listener's limit, and the listener's stop still ends it at once.
TEST_P(RelayTest, CarriedSessionsCountAgainstTheLimitAndEndWithTheListener)
{
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    ASSERT_TRUE(server.isListening());
    constexpr int kLimit = 3;
    listener = makeListener(QHostAddress(QStringLiteral("127.0.0.1")), kLimit);
    const QByteArray head = "GET /proxy/127.0.0.2:" + QByteArray::number(server.port()) + "/ HTTP/1.1\r\n\r\n";
    // The echoed head shows that the session is carried by now.
    const QByteArray echoedHead = "GET / HTTP/1.1\r\n\r\n";
    auto openSession = [&]() {
        const int fd = connectTo("127.0.0.1", listener->getPort());
        EXPECT_TRUE(sendAll(fd, head));
        EXPECT_EQ(readSome(fd, echoedHead.size()), echoedHead);
        return fd;
    };
    // Once the processors that handed them on are gone, only the sessions
    // hold the slots.
    std::vector<int> sessions;
    for (int i = 0; i < kLimit; ++i) {
        sessions.push_back(openSession());
        ASSERT_TRUE(testWaitUntil([&] { return listener->connectionCount() == i + 1; }));
    }

    // One more waits, neither served nor closed, until a slot frees.
    bool closed = false;
    const int waiting = connectTo("127.0.0.1", listener->getPort());
    ASSERT_TRUE(sendAll(waiting, head));
    EXPECT_EQ(readUntilClosed(waiting, 500, &closed), QByteArray());
    EXPECT_FALSE(closed);
    EXPECT_EQ(server.connectionCount(), kLimit);

    // A session that ends gives its slot back.
    ::close(sessions.back());
    sessions.pop_back();
    EXPECT_EQ(readSome(waiting, echoedHead.size()), echoedHead);
    sessions.push_back(waiting);

    QElapsedTimer timer;
    timer.start();
    listener.reset();
    EXPECT_LT(timer.elapsed(), 3000);
    for (int fd: sessions) {
        closed = false;
        readUntilClosed(fd, kWaitMs, &closed);
        EXPECT_TRUE(closed);
        ::close(fd);
    }
}

// A direction that moved a bulk burst in large reads goes back to small
// messages without losing, repeating or reordering a byte.
TEST_P(RelayTest, SmallMessagesAfterABulkBurstArriveInOrder)
{
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    ASSERT_TRUE(server.isListening());
    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "PUT /proxy/127.0.0.2:" + QByteArray::number(server.port()) + "/ HTTP/1.1\r\n\r\n"));
    const QByteArray expectedHead = "PUT / HTTP/1.1\r\n\r\n";
    std::string burst(8 << 20, '\0');
    std::mt19937 random(7);
    for (char &c: burst)
        c = char(random());
    std::thread writer([&]() { sendAll(fd, QByteArray::fromRawData(burst.data(), int(burst.size()))); });
    const int total = expectedHead.size() + int(burst.size());
    const QByteArray back = readSome(fd, total);
    writer.join();
    ASSERT_EQ(back.size(), total);
    EXPECT_TRUE(back.startsWith(expectedHead));
    EXPECT_TRUE(back.mid(expectedHead.size()) == QByteArray::fromStdString(burst));

    for (int i = 0; i < 50; ++i) {
        const QByteArray message = "message " + QByteArray::number(i) + QByteArray(i % 7, '.');
        ASSERT_TRUE(sendAll(fd, message));
        ASSERT_EQ(readSome(fd, message.size()), message);
    }
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), QByteArray());
    EXPECT_TRUE(closed);
    ::close(fd);
}

// Holds every free descriptor number below a bound, so that the sockets
// opened next get numbers above it; gives them back, and the descriptor
// limit as it was, however the test ends.
class LowDescriptorsHeld
{
public:
    explicit LowDescriptorsHeld(int below):
        m_below(below)
    {
        m_limitRead = ::getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
    }
    ~LowDescriptorsHeld()
    {
        for (int fd: m_held)
            ::close(fd);
        if (m_limitRead)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

    // Raises the limit to at least count (given back with the rest); false
    // when it cannot.
    bool allow(rlim_t count) { return m_limitRead && korveltest::raiseDescriptorLimitTo(int(count)); }
    // Takes the numbers below the bound that are free now; one that another
    // thread of the process gives back later is taken by the next call.
    void takeFree()
    {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            if (fd >= m_below) {
                ::close(fd);
                return;
            }
            m_held.push_back(fd);
        }
    }

private:
    const int m_below;
    rlimit m_saved = {};
    bool m_limitRead = false;
    std::vector<int> m_held;
};

// The relay waits on descriptor numbers of any size (no fixed-size set).
TEST_P(RelayTest, RelaysOnDescriptorsAbove1023)
{
    LowDescriptorsHeld low(1100);
    if (!low.allow(1400))
        GTEST_SKIP() << "cannot open enough descriptors";
    low.takeFree();
    KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    ASSERT_TRUE(server.isListening());
    // Other threads of the process (the listener's, Qt's) may hold a low
    // number for a moment: taken again right before the relay's sockets
    // are made.
    low.takeFree();
    bool closed = false;
    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 1024);
    ASSERT_TRUE(sendAll(fd, "PUT /proxy/127.0.0.2:" + QByteArray::number(server.port()) + "/ HTTP/1.1\r\n\r\nbody"));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), QByteArray("PUT / HTTP/1.1\r\n\r\nbody"));
    EXPECT_TRUE(closed);
    ::close(fd);
}

// A client that aborts while the target takes nothing more must not leave its
// relay thread spinning on the dead side until the target drains.
TEST_P(RelayTest, AbortedClientBeforeAStalledTargetCostsNoCpu)
{
    // A target that never accepts: its backlog takes the connection and its
    // receive buffer fills, then nothing moves.
    int targetPort = 0;
    const int target = listenWithoutAccepting("127.0.0.2", &targetPort);
    ASSERT_GE(target, 0);

    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "PUT /proxy/127.0.0.2:" + QByteArray::number(targetPort) + "/ HTTP/1.1\r\n\r\n"));
    // Fills every buffer on the way, until the client cannot send for a while.
    const QByteArray block(1 << 16, 'b');
    for (int i = 0; i < 4096; ++i) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) <= 0)
            break;
        if (::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
            break;
    }
    // Abort: the relay's client side now reports a hang-up and an error.
    const linger abort = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);

    auto cpuMs = []() {
        rusage usage = {};
        ::getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    };
    const double before = cpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the window in which a spin would show
    EXPECT_LT(cpuMs() - before, 150.0);
    ::close(target);
}

} // namespace

// A request for the relay's own port on any address of this host would come
// back to the relay, once per nested piece: it is refused before any
// connection is made, even where a server's URL names it. Another port of
// 127.0.0.1 that a URL names stays a target.
TEST_P(RelayTest, RefusesItsOwnPortOnEveryLocalAddress)
{
    const std::unique_ptr<OvUniversalTcpListener> own = makeListener(QHostAddress::AnyIPv4, 100);
    const QByteArray ownPort = QByteArray::number(own->getPort());
    KorvelFakeMediaServer other(QStringLiteral("127.0.0.1"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(other.isListening());

    QList<QHostAddress> hostAddresses;
    for (const QHostAddress &a: QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            hostAddresses << a;
    }
    const OvMediaServerResourcePtr local = mediaServer(1002, hostAddresses).dynamicCast<OvMediaServerResource>();
    local->setUrl(QStringLiteral("http://127.0.0.1:%1/").arg(own->getPort()));
    local->setApiUrl(QStringLiteral("http://127.0.0.1:%1/").arg(other.port()));
    OvProxyMessageProcessor::instance()->updateMediaServer(local);

    QList<QByteArray> targets{"127.0.0.1", "127.0.0.2"};
    for (const QHostAddress &a: hostAddresses)
        targets << a.toString().toLatin1();
    for (const QByteArray &host: targets) {
        SCOPED_TRACE(host.constData());
        QByteArray nested;
        for (int i = 0; i < 50; ++i)
            nested += "/proxy/" + host + ":" + ownPort;
        // Each piece that came back to the relay would relay one more,
        // silently, and the last, with no piece left, names no target.
        TestLogFile log;
        const int fd = connectTo("127.0.0.1", own->getPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET " + nested + "/x HTTP/1.1\r\n\r\n"));
        bool closed = false;
        EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), QByteArray());
        EXPECT_TRUE(closed);
        ::close(fd);
        EXPECT_EQ(log.count(QStringLiteral(": the relay's own port")), 1);
        EXPECT_EQ(log.count(QStringLiteral("names no target")), 0);
    }

    bool closed = false;
    const int fd = connectTo("127.0.0.1", own->getPort());
    ASSERT_TRUE(sendAll(fd, "GET /proxy/127.0.0.1:" + QByteArray::number(other.port()) + "/x HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(readUntilClosed(fd, kWaitMs, &closed).isEmpty());
    ::close(fd);
    OvProxyMessageProcessor::instance()->removeMediaServer(local);
}

// A body far above the request limit goes through as it comes: the relay
// decides on the head alone.
TEST_P(RelayTest, LargeUploadArrivesByteForByte)
{
    int targetPort = 0;
    const int target = listenWithoutAccepting("127.0.0.2", &targetPort);
    ASSERT_GE(target, 0);
    constexpr qint64 kBody = 64LL * 1024 * 1024;
    auto patternByte = [](qint64 i) { return char((i * 7 + i / 4099) & 0xff); };

    std::atomic<qint64> matched{0};
    std::atomic<bool> headOk{false};
    TestThread reader([&] {
        pollfd p{target, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1)
            return;
        const int fd = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
        const QByteArray head = "POST /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(kBody) + "\r\n\r\n";
        QByteArray got;
        std::vector<char> buffer(1 << 20);
        qint64 bodyAt = 0;
        for (;;) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, kWaitMs) != 1)
                break;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            ssize_t i = 0;
            for (; i < n && got.size() < head.size(); ++i)
                got.append(buffer[size_t(i)]);
            if (got.size() == head.size())
                headOk = got == head;
            for (; i < n; ++i, ++bodyAt) {
                if (buffer[size_t(i)] == patternByte(bodyAt))
                    ++matched;
            }
        }
        ::close(fd);
    });

    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /proxy/127.0.0.2:" + QByteArray::number(targetPort) + "/up HTTP/1.1\r\nContent-Length: "
        + QByteArray::number(kBody) + "\r\n\r\n"));
    QByteArray block(1 << 20, '\0');
    bool sent = true;
    for (qint64 offset = 0; offset < kBody && sent; offset += block.size()) {
        for (int i = 0; i < block.size(); ++i)
            block[i] = patternByte(offset + i);
        sent = sendAll(fd, block);
    }
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    ::close(target);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(headOk.load());
    EXPECT_EQ(matched.load(), kBody);
}

// A target that ends its side and then resets while the client keeps
// sending: the failed write ends the session (the client is let go), and no
// SIGPIPE reaches this process, which for the test does not ignore it
// (earlier tests of the same run may have set it aside).
TEST_P(RelayTest, TargetThatResetsMidTransferEndsTheSessionWithoutSigpipe)
{
    struct sigaction deadly = {};
    deadly.sa_handler = SIG_DFL;
    sigemptyset(&deadly.sa_mask);
    struct sigaction before = {};
    ASSERT_EQ(::sigaction(SIGPIPE, &deadly, &before), 0);
    struct Restore
    {
        const struct sigaction &action;
        ~Restore() { ::sigaction(SIGPIPE, &action, nullptr); }
    } restore{before};

    int targetPort = 0;
    const int target = listenWithoutAccepting("127.0.0.2", &targetPort);
    ASSERT_GE(target, 0);
    TestThread resetter([&] {
        pollfd p{target, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1)
            return;
        const int fd = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
        char buffer[65536];
        // Some of the upload, then FIN, some more, then a reset.
        for (int i = 0; i < 8; ++i)
            ::recv(fd, buffer, sizeof(buffer), 0);
        ::shutdown(fd, SHUT_WR);
        for (int i = 0; i < 8; ++i)
            ::recv(fd, buffer, sizeof(buffer), 0);
        const linger reset = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd);
    });

    const int fd = connectTo("127.0.0.1", listener->getPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "PUT /proxy/127.0.0.2:" + QByteArray::number(targetPort) + "/ HTTP/1.1\r\n\r\n"));
    const QByteArray block(1 << 16, 'u');
    bool ended = false;
    QElapsedTimer timer;
    timer.start();
    while (!ended && timer.elapsed() < kWaitMs) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) < 0)
            break;
        if (p.revents & (POLLERR | POLLHUP)) {
            ended = true;
            break;
        }
        if ((p.revents & POLLOUT) && ::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL | MSG_DONTWAIT) < 0
            && errno != EAGAIN) {
            ended = true;
        }
    }
    resetter.join();
    ::close(fd);
    ::close(target);
    EXPECT_TRUE(ended) << "the relay kept taking the upload after its target was gone";
}

namespace {

// Echoes a POST's body and counts the requests that ask for "smuggled",
// which only a body read as a request of its own could make.
class FramingHandler: public OvRestRequestHandler
{
public:
    int executeGet(const QString &, const OvRequestParamList &params, QByteArray &result, QByteArray &) override
    {
        note(params);
        result = "got";
        return 200;
    }
    int executePost(const QString &, const OvRequestParamList &params, const QByteArray &body, QByteArray &result,
        QByteArray &) override
    {
        note(params);
        result = body;
        return 200;
    }
    static std::atomic<int> smuggled;

private:
    static void note(const OvRequestParamList &params)
    {
        for (const auto &param: params)
            smuggled += param.first == QLatin1String("smuggled") ? 1 : 0;
    }
};
std::atomic<int> FramingHandler::smuggled{0};

// "/events/framing", for the process (the REST handlers are process-wide).
void registerFramingHandler()
{
    static const bool registered = [] {
        OvRestConnectionProcessor::registerHandler(QStringLiteral("framing"), std::make_unique<FramingHandler>());
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

// A request's framing is read one way only. The REST processor decodes
// bodies of a stated length alone: it answers a chunked body 501 and a head
// that could be read two ways 400, and closes, so that no request hidden in
// a body is ever served. The relay passes bodies on as they come, so a
// chunked upload goes through unchanged; it refuses, before any target is
// reached, what it and its target could read differently.
TEST_P(RelayTest, RequestFramingIsReadOneWayOnly)
{
    registerFramingHandler();
    int targetPort = 0;
    const int target = listenWithoutAccepting("127.0.0.2", &targetPort);
    ASSERT_GE(target, 0);

    const QByteArray hidden = "GET /events/framing?smuggled=1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    const QByteArray chunked = "5\r\nhello\r\n0\r\n\r\n" + hidden;
    struct Case
    {
        const char *name;
        QByteArray fields;
        QByteArray body;
        // 200: served; otherwise the status of the refusal.
        int restCode;
        bool relayed;
        QByteArray version;
    };
    const Case cases[] = {
        {"a length", "Content-Length: 5\r\n", "hello", 200, true, "HTTP/1.1"},
        {"no body", "", "", 200, true, "HTTP/1.1"},
        {"a length of 0", "Content-Length: 0\r\n", "", 200, true, "HTTP/1.1"},
        {"leading zeros and blanks", "content-length: \t005 \r\n", "hello", 200, true, "HTTP/1.1"},
        {"two equal lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200, true, "HTTP/1.1"},
        {"two lengths that differ", "Content-Length: 5\r\nContent-Length: 50\r\n", "hello" + hidden, 400, false,
         "HTTP/1.1"},
        {"a list of lengths", "Content-Length: 5, 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a negative length", "Content-Length: -1\r\n", hidden, 400, false, "HTTP/1.1"},
        {"a length past 64 bits", "Content-Length: 18446744073709551621\r\n", hidden, 400, false, "HTTP/1.1"},
        {"a hexadecimal length", "Content-Length: 0x5\r\n", hidden, 400, false, "HTTP/1.1"},
        {"a signed length", "Content-Length: +5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"an empty length", "Content-Length:\r\n", hidden, 400, false, "HTTP/1.1"},
        {"a NUL in the length", QByteArray("Content-Length: 5\0\r\n", 20), "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a folded length", "Content-Length:\r\n 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a folded field", "X-A: b\r\n\tContent-Length: 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a blank before the colon", "Content-Length : 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a bare carriage return before a length", "X-A: b\r Content-Length: 5\r\n", "hello" + hidden, 400, false,
         "HTTP/1.1"},
        // Or takes it for a blank, and then reads the rest of the value as
        // the value (RFC 9112, section 2.2).
        {"a bare carriage return inside a value", "X-A: b\rc\r\nContent-Length: 5\r\n", "hello" + hidden, 400, false,
         "HTTP/1.1"},
        {"a bare carriage return between fields", "X-A: 1\rX-B: 2\r\nContent-Length: 5\r\n", "hello" + hidden, 400,
         false, "HTTP/1.1"},
        {"a bare carriage return and a form feed", "X-A: 1\r\x0c" "Content-Length: 52\r\nContent-Length: 5\r\n",
         "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a bare carriage return in a name", "X\rA: 1\r\nContent-Length: 5\r\n", "hello" + hidden, 400, false,
         "HTTP/1.1"},
        // Which host a request is for would be the reader's choice.
        {"a Host", "Host: a\r\nContent-Length: 5\r\n", "hello", 200, true, "HTTP/1.1"},
        {"two Host fields", "Host: a\r\nHost: b\r\nContent-Length: 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"two Host fields spelt apart", "host: a\r\nHOST: a\r\nContent-Length: 5\r\n", "hello" + hidden, 400, false,
         "HTTP/1.1"},
        {"a blank before the colon of a Host", "Host: a\r\nHost : b\r\nContent-Length: 5\r\n", "hello" + hidden, 400,
         false, "HTTP/1.1"},
        {"a blank before the colon of any field", "X-A : b\r\nContent-Length: 5\r\n", "hello" + hidden, 400, false,
         "HTTP/1.1"},
        // A reader that ends a line at a carriage return alone sees the head
        // end here, and the length as the start of the next request.
        {"a bare carriage return that ends a line", "X-A: b\r\r\nContent-Length: 5\r\n", "hello" + hidden, 400,
         false, "HTTP/1.1"},
        // Lines another reader may take for a length this one never sees.
        {"a vertical tab before the colon", "Content-Length\v: 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a form feed before the colon", "Content-Length\f: 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a name with a byte past ASCII", "Content-Length\xa0: 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a coding whose name is no token", "Transfer-Encoding\v: chunked\r\nContent-Length: 5\r\n",
         "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a line without a colon", "Content-Length 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a field without a name", ": 5\r\n", "hello" + hidden, 400, false, "HTTP/1.1"},
        {"a name of token characters", "X-A_b.c~!#$%&'*+^`|: 1\r\nContent-Length: 5\r\n", "hello", 200, true,
         "HTTP/1.1"},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunked, 501, true, "HTTP/1.1"},
        {"chunked in capitals", "transfer-encoding: CHUNKED\r\n", chunked, 501, true, "HTTP/1.1"},
        {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, 501, true, "HTTP/1.1"},
        {"chunked in a second field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked, 501, true,
         "HTTP/1.1"},
        {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", chunked, 400, false, "HTTP/1.1"},
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked, 400, false, "HTTP/1.1"},
        {"a coding other than chunked", "Transfer-Encoding: identity\r\n", chunked, 400, false, "HTTP/1.1"},
        {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked, 400, false,
         "HTTP/1.1"},
        {"a length beside chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked, 400, false,
         "HTTP/1.1"},
        {"a blank before the coding's colon", "Transfer-Encoding : chunked\r\n", chunked, 400, false, "HTTP/1.1"},
        {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunked, 400, false, "HTTP/1.0"},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        FramingHandler::smuggled = 0;
        const QByteArray rest = c.fields + "\r\n" + c.body;

        int fd = connectTo("127.0.0.1", listener->getPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "POST /events/framing " + c.version + "\r\nConnection: keep-alive\r\n" + rest));
        const QByteArray answer = readAnswer(fd, kWaitMs);
        EXPECT_TRUE(answer.startsWith(c.version + ' ' + QByteArray::number(c.restCode)))
            << answer.left(60).constData();
        if (c.restCode == 200) {
            EXPECT_TRUE(answer.endsWith("\r\n\r\n" + (c.body.isEmpty() ? QByteArray() : c.body)));
        } else {
            bool closed = false;
            EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), QByteArray());
            EXPECT_TRUE(closed);
            EXPECT_EQ(FramingHandler::smuggled.load(), 0);
        }
        ::close(fd);

        fd = connectTo("127.0.0.1", listener->getPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "POST /proxy/127.0.0.2:" + QByteArray::number(targetPort) + "/up " + c.version + "\r\n"
            + rest));
        ::shutdown(fd, SHUT_WR);
        bool closed = false;
        if (c.relayed) {
            pollfd waitForRelay{target, POLLIN, 0};
            ASSERT_EQ(::poll(&waitForRelay, 1, kWaitMs), 1);
            const int relayed = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(relayed, 0);
            EXPECT_EQ(readUntilClosed(relayed, kWaitMs, &closed), "POST /up " + c.version + "\r\n" + rest);
            EXPECT_TRUE(closed);
            ::close(relayed);
        } else {
            EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), QByteArray());
            EXPECT_TRUE(closed);
            pollfd noConnection{target, POLLIN, 0};
            EXPECT_EQ(::poll(&noConnection, 1, 0), 0);
        }
        ::close(fd);
    }
    ::close(target);
    expectRelayedInEventLoops();
}

// A request line that is not a method, a target and a version parted by
// single spaces gets one verdict, whatever else its head says and whether
// its connection is new or kept alive: the REST processor answers 400 before
// it looks at the framing or waits for a body, and the relay closes without
// an answer, telling that the line names no target.
TEST_P(RelayTest, AnUnreadableRequestLineHasOneVerdictOnEveryPath)
{
    registerFramingHandler();
    int targetPort = 0;
    const int target = listenWithoutAccepting("127.0.0.2", &targetPort);
    ASSERT_GE(target, 0);
    const QByteArray chunked = "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";

    struct Case
    {
        const char *name;
        // The request line, with "%" where the target goes.
        QByteArray line;
        QByteArray rest;
    };
    const Case cases[] = {
        {"two spaces before the version", "POST %  HTTP/1.1", "Content-Length: 5\r\n\r\nhello"},
        {"two spaces before the target", "POST  % HTTP/1.1", "\r\n"},
        {"a space before the method", " GET % HTTP/1.1", "\r\n"},
        {"a fourth piece", "GET % HTTP/1.1 z", "\r\n"},
        {"a space after the version, chunked", "POST % HTTP/1.1 ", chunked},
        {"a space after HTTP/1.0, chunked", "POST % HTTP/1.0 ", chunked},
        {"a space after the version, framing refused", "POST % HTTP/1.1 ", "Content-Length: 5, 5\r\n\r\nhello"},
        // Neither a "100 Continue" nor a wait for the body.
        {"two spaces, a body asked for", "POST %  HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
    };
    TestLogFile log;
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        QByteArray line = c.line;
        const QByteArray request = line.replace("%", "/events/framing") + "\r\n" + c.rest;
        for (const bool keptAlive: {false, true}) {
            SCOPED_TRACE(keptAlive ? "kept alive" : "new connection");
            const int fd = connectTo("127.0.0.1", listener->getPort());
            ASSERT_GE(fd, 0);
            if (keptAlive) {
                ASSERT_TRUE(sendAll(fd, "GET /events/framing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
                ASSERT_TRUE(readAnswer(fd, kWaitMs).startsWith("HTTP/1.1 200"));
            }
            ASSERT_TRUE(sendAll(fd, request));
            bool closed = false;
            const QByteArray answer = readUntilClosed(fd, kWaitMs, &closed);
            ::close(fd);
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 ")) << answer.left(60).constData();
            EXPECT_TRUE(closed);
        }

        line = c.line;
        const int fd = connectTo("127.0.0.1", listener->getPort());
        ASSERT_GE(fd, 0);
        const int before = log.count(QStringLiteral(": its request line names no target to relay to"));
        ASSERT_TRUE(sendAll(fd, line.replace("%", "/proxy/127.0.0.2:" + QByteArray::number(targetPort) + "/up") + "\r\n"
            + c.rest));
        bool closed = false;
        EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), QByteArray());
        EXPECT_TRUE(closed);
        ::close(fd);
        pollfd noConnection{target, POLLIN, 0};
        EXPECT_EQ(::poll(&noConnection, 1, 0), 0);
        EXPECT_EQ(log.count(QStringLiteral(": its request line names no target to relay to")), before + 1);
    }
    ::close(target);
}

// What the listener decides before any processor has a request stands on
// every path, whatever allowed target the request names: a head of more
// fields than a head may have is answered 431, and a request whose path the
// REST processor serves is served there.
TEST_P(RelayTest, TheListenersVerdictComesBeforeTheRelays)
{
    registerFramingHandler();
    int targetPort = 0;
    const int target = listenWithoutAccepting("127.0.0.2", &targetPort);
    ASSERT_GE(target, 0);
    const QByteArray at = "127.0.0.2:" + QByteArray::number(targetPort);
    QByteArray fields;
    for (int i = 0; i < OvTCPConnectionProcessor::maxHeadFields; ++i)
        fields += "X-F" + QByteArray::number(i) + ": v\r\n";

    struct Case
    {
        const char *name;
        QByteArray head;
        // The status of the answer, or 0: relayed as relayedHead.
        int code;
        QByteArray relayedHead;
    };
    const Case cases[] = {
        {"as many fields as a head may have", "GET /proxy/" + at + "/x HTTP/1.1\r\n" + fields + "\r\n", 0,
         "GET /x HTTP/1.1\r\n" + fields + "\r\n"},
        {"one field more", "GET /proxy/" + at + "/x HTTP/1.1\r\n" + fields + "X-F: v\r\n\r\n", 431, {}},
        {"an absolute URL of the REST path", "GET http://" + at + "/events/framing HTTP/1.1\r\n\r\n", 200, {}},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo("127.0.0.1", listener->getPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.head));
        ::shutdown(fd, SHUT_WR);
        bool closed = false;
        if (c.code == 0) {
            pollfd waitForRelay{target, POLLIN, 0};
            ASSERT_EQ(::poll(&waitForRelay, 1, kWaitMs), 1);
            const int relayed = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(relayed, 0);
            EXPECT_EQ(readUntilClosed(relayed, kWaitMs, &closed), c.relayedHead);
            EXPECT_TRUE(closed);
            ::close(relayed);
            closed = false;
            EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), QByteArray());
        } else {
            const QByteArray answer = readUntilClosed(fd, kWaitMs, &closed);
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray::number(c.code) + ' '))
                << answer.left(60).constData();
            pollfd noConnection{target, POLLIN, 0};
            EXPECT_EQ(::poll(&noConnection, 1, 0), 0);
        }
        EXPECT_TRUE(closed);
        ::close(fd);
    }
    ::close(target);
    expectRelayedInEventLoops();
}

// A request whose line names nothing to relay to is closed with a warning
// naming the client; a malformed target gives no more than that.
TEST_P(RelayTest, RequestThatNamesNoTargetIsClosedWithAWarning)
{
    TestLogFile log;
    const QByteArray requests[] = {
        "GET / HTTP/1.1\r\n\r\n",
        "GET /PROXY/127.0.0.2:80/x HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2:8o/x HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2:1:2/x HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2/x HTTP/1.1 extra\r\n\r\n",
        // Refused by the REST processor too (RFC 9112, section 3).
        "GET /proxy/127.0.0.2/x HTTP/1.1 \r\n\r\n",
        " /proxy/127.0.0.2/x HTTP/1.1\r\n\r\n",
        "GET /proxy/127.0.0.2/x \r\n\r\n",
    };
    for (const QByteArray &request: requests) {
        SCOPED_TRACE(request.constData());
        bool closed = false;
        EXPECT_EQ(exchange(request, &closed), QByteArray());
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(log.count(QStringLiteral("Could not relay a request from 127.0.0.1:")), int(std::size(requests)));
    EXPECT_EQ(log.count(QStringLiteral(": its request line names no target to relay to")), int(std::size(requests)));
}
