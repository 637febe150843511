// Peers that send too much, too slowly, or read nothing: every wait on them
// ends, every buffer they fill stops at its cap, and nothing they send is
// written to the log unmasked.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QThread>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "nettestsupport.h"
#include "support/testlogfile.h"
#include "support/waituntil.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/ovuniversaltcplistener.h"

namespace {

constexpr int kHeadCap = OvTCPConnectionProcessor::maxHeadSize;

// Answers every GET and POST with the body it got.
class EchoHandler: public OvRestRequestHandler
{
public:
    int executeGet(const QString &, const OvRequestParamList &, QByteArray &result, QByteArray &) override
    {
        result = "got";
        return 200;
    }
    int executePost(const QString &, const OvRequestParamList &, const QByteArray &body, QByteArray &result,
        QByteArray &) override
    {
        result = body;
        return 200;
    }
};

std::unique_ptr<OvUniversalTcpListener> startListener()
{
    static const bool registered = [] {
        OvRestConnectionProcessor::registerHandler(QStringLiteral("slowpeer"), std::make_unique<EchoHandler>());
        return true;
    }();
    Q_UNUSED(registered);
    auto listener = std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), 0, 100);
    listener->addHandler<NetTestProbeProcessor>("*", QStringLiteral("*"));
    listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
    listener->start();
    return listener;
}

// A head of exactly size bytes, its terminator included.
QByteArray headOfSize(const QByteArray &requestLine, int size, const QByteArray &extraFields = QByteArray())
{
    QByteArray head = requestLine + "\r\n" + extraFields + "X-Fill: ";
    head += QByteArray(size - head.size() - 4, 'f');
    head += "\r\n\r\n";
    return head;
}

// True when the server closes within timeoutMs; whatever it sends first is
// read and dropped.
bool closedWithin(TCPSocket &socket, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    char buffer[4096];
    while (timer.elapsed() < timeoutMs) {
        pollfd p{socket.handle(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(socket.handle(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

} // namespace

// A head over the cap, in size or in fields, is answered 431 before the
// connection ends, whichever processor it was for, and on a kept-alive
// connection as on a new one.
TEST(SlowPeer, HeadsUpToTheCapAreServedLongerOnesAnsweredAndClosedWithOneWarning)
{
    auto listener = startListener();
    QByteArray fields;
    for (int i = 0; i < OvTCPConnectionProcessor::maxHeadFields; ++i)
        fields += "X-F" + QByteArray::number(i) + ": v\r\n";
    struct Case
    {
        const char *name;
        QByteArray head;
        bool keptAliveFirst;
        bool served;
        const char *warning;
    };
    const Case cases[] = {
        {"rest, at the cap", headOfSize("GET /events/slowpeer HTTP/1.1", kHeadCap), false, true, nullptr},
        {"rest, one byte over", headOfSize("GET /events/slowpeer HTTP/1.1", kHeadCap + 1), false, false,
         "Too large HTTP client request. Ignoring"},
        {"rest, kept alive, one byte over", headOfSize("GET /events/slowpeer HTTP/1.1", kHeadCap + 1), true, false,
         "Too large HTTP client request. Ignoring"},
        {"other, at the cap", headOfSize("GET /other HTTP/1.1", kHeadCap), false, true, nullptr},
        {"other, one byte over", headOfSize("GET /other HTTP/1.1", kHeadCap + 1), false, false,
         "Too large HTTP client request. Ignoring"},
        {"rest, the most fields", "GET /events/slowpeer HTTP/1.1\r\n" + fields + "\r\n", false, true, nullptr},
        {"rest, one field over", "GET /events/slowpeer HTTP/1.1\r\n" + fields + "A: b\r\n\r\n", false, false,
         "has more than 128 fields; closing"},
        {"rest, kept alive, one field over", "GET /events/slowpeer HTTP/1.1\r\n" + fields + "A: b\r\n\r\n", true,
         false, "has more than 128 fields; closing"},
        {"other, one field over", "GET /other HTTP/1.1\r\n" + fields + "A: b\r\n\r\n", false, false,
         "has more than 128 fields; closing"},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        TestLogFile log;
        NetTestClient client(listener->getPort());
        if (c.keptAliveFirst) {
            ASSERT_TRUE(client.send("GET /events/slowpeer HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
            ASSERT_EQ(client.readResponse().code(), 200);
        }
        ASSERT_TRUE(client.send(c.head));
        const NetTestResponse r = client.readResponse();
        if (c.served) {
            EXPECT_EQ(r.code(), 200);
            EXPECT_EQ(log.count(QStringLiteral("Too large HTTP client request")), 0);
            continue;
        }
        EXPECT_EQ(r.statusLine, QByteArray("HTTP/1.1 431"));
        EXPECT_EQ(r.field("Connection"), QByteArray("close"));
        EXPECT_TRUE(client.closedWithoutData());
        EXPECT_EQ(log.count(QString::fromLatin1(c.warning)), 1);
    }
}

// A kept-alive connection whose next head is too large must end at once,
// not try again and again on what it already holds.
TEST(SlowPeer, OversizedHeadOnAKeptAliveConnectionEndsItWithOneWarning)
{
    auto listener = startListener();
    TestLogFile log;
    NetTestClient client(listener->getPort());
    ASSERT_TRUE(client.send("GET /events/slowpeer HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_EQ(client.readResponse().code(), 200);

    bool sending = client.send("GET /events/slowpeer HTTP/1.1\r\nX-Fill: ");
    const QByteArray filler(64 * 1024, 'f');
    for (int i = 0; i < 16 && sending; ++i)
        sending = client.send(filler);
    EXPECT_TRUE(closedWithin(client.socket(), 3000));
    EXPECT_EQ(log.count(QStringLiteral("Too large HTTP client request. Ignoring")), 1);
}

TEST(SlowPeer, HeadDeadlineRunsFromTheFirstByteWhateverTheTrickle)
{
    HeadDeadline deadline(300);
    auto listener = startListener();
    const QByteArray trickled = "GET /events/slowpeer HTTP/1.1\r\nX-Slow: " + QByteArray(200, 's') + "\r\n\r\n";
    struct Case
    {
        const char *name;
        bool keepAliveFirst;
    };
    for (const Case &c: {Case{"first head", false}, Case{"head after a kept-alive request", true}}) {
        SCOPED_TRACE(c.name);
        NetTestClient client(listener->getPort());
        if (c.keepAliveFirst) {
            ASSERT_TRUE(client.send("GET /events/slowpeer HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
            ASSERT_EQ(client.readResponse().code(), 200);
        }
        // Each byte comes well within the 5 s read time-out.
        bool closed = false;
        for (int i = 0; i < trickled.size() && !closed; ++i) {
            client.send(trickled.mid(i, 1));
            closed = closedWithin(client.socket(), 40);
        }
        EXPECT_TRUE(closed) << "the whole head went in";
    }

    // Silence before the first byte is the read time-out's business, not the
    // deadline's: a head that then comes at once is served.
    NetTestClient idle(listener->getPort());
    ASSERT_TRUE(idle.send("GET /events/slowpeer HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_EQ(idle.readResponse().code(), 200);
    QThread::msleep(500);
    ASSERT_TRUE(idle.send("GET /events/slowpeer HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(idle.readResponse().code(), 200);
}

// The listener hands over once the head is in; the REST processor reads the
// body that comes after it.
TEST(SlowPeer, RestBodyThatFollowsTheHeadLaterArrivesWhole)
{
    auto listener = startListener();
    NetTestClient client(listener->getPort());
    ASSERT_TRUE(client.send("POST /events/slowpeer HTTP/1.1\r\nContent-Length: 9\r\n\r\n"));
    QThread::msleep(100);
    ASSERT_TRUE(client.send("late body"));
    const NetTestResponse r = client.readResponse();
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.body, QByteArray("late body"));
}

// A request refused with its head is answered before the connection ends,
// while its peer is still sending the body: what comes is read and dropped
// until the peer has read the answer and gone, since a close with bytes
// unread would reset the connection and lose the answer.
TEST(SlowPeer, RefusedRequestsAreAnsweredWhileTheirBodyStillComes)
{
    auto listener = startListener();
    const QByteArray head = "POST /events/slowpeer HTTP/1.1\r\n";
    // Four bodies on their way fill the reserve of bodies held at once.
    std::vector<std::unique_ptr<NetTestClient>> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<NetTestClient>(listener->getPort()));
        ASSERT_TRUE(holders.back()->send(head + "Content-Length: 15000000\r\n\r\nbody"));
    }
    ASSERT_TRUE(testWaitUntil([] { return OvTCPConnectionProcessor::bodiesHeldForTest() == 4 * 15000000; }));
    struct Case
    {
        const char *name;
        QByteArray fields;
        int bodySize;
        int code;
    };
    const Case cases[] = {
        {"no room for the body", "Content-Length: 15000000\r\n", 15000000, 503},
        {"a body above the cap", "Content-Length: 16000000\r\n", 8000000, 413},
        {"a chunked body", "Transfer-Encoding: chunked\r\n", 8000000, 501},
        {"lengths that differ", "Content-Length: 8000000\r\nContent-Length: 10\r\n", 8000000, 400},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        NetTestClient client(listener->getPort());
        EXPECT_TRUE(client.send(head + c.fields + "\r\n" + QByteArray(c.bodySize, 'b')));
        const NetTestResponse r = client.readResponse();
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.field("Connection"), QByteArray("close"));
        EXPECT_TRUE(client.closedWithoutData());
    }
}

TEST(SlowPeer, RequestsReachTheLogOnlyAtDebug2AndWithTheirSecretsHidden)
{
    auto listener = startListener();
    const QByteArray request =
        "GET http://me:pass1@h/events/slowpeer?user=u&password=pass2&Password=pass3 HTTP/1.1\r\n"
        "Authorization: Basic cGFzczQ=\r\n"
        "AUTHORIZATION: Basic cGFzczU=\r\n"
        "Proxy-Authorization: Basic cGFzczY=\r\n"
        "Cookie: session=pass7\r\n"
        "Content-Length: 10\r\n"
        "X-Evil: a\x1b[2Jforged\r\n\r\n"
        "body-pass8";
    // Refused for its carriage return, and logged all the same.
    const QByteArray refused = "GET /events/slowpeer HTTP/1.1\r\nCookie: a=pass9\r\nX-Evil: a\rforged\r\n\r\n";
    for (OvLogLevel level: {OV_LOG_INFO, OV_LOG_DEBUG2}) {
        TestLogFile logFile(level);
        ASSERT_TRUE(logFile.isValid());
        NetTestMessageLog messages;
        ASSERT_EQ(netTestRequest(listener->getPort(), request).code(), 200);
        ASSERT_EQ(netTestRequest(listener->getPort(), refused).code(), 400);
        const QString text = logFile.text();
        for (int i = 1; i <= 9; ++i)
            EXPECT_FALSE(text.contains(QStringLiteral("pass%1").arg(i))) << i << "\n" << text.toStdString();
        EXPECT_FALSE(messages.messages().join(QLatin1Char('\n')).contains(QLatin1String("slowpeer")));
        if (level == OV_LOG_INFO) {
            EXPECT_FALSE(text.contains(QLatin1String("Client request from")));
            continue;
        }
        EXPECT_EQ(text.count(QLatin1String("Client request from 127.0.0.1")), 2);
        EXPECT_TRUE(text.contains(QLatin1String("?user=u&password=<hidden>&Password=<hidden> HTTP/1.1\\r\\n")));
        EXPECT_TRUE(text.contains(QLatin1String("http://<hidden>@h/")));
        EXPECT_EQ(text.count(QLatin1String(": <hidden>\\r\\n")), 5);
        EXPECT_TRUE(text.contains(QLatin1String("X-Evil: a\\x1b[2Jforged")));
        EXPECT_TRUE(text.contains(QLatin1String("X-Evil: a\\rforged")));
        EXPECT_TRUE(text.contains(QLatin1String("(10 bytes of body)")));
    }
}

namespace {

// Runs readRequest in its own thread and tells its kernel thread id.
class ReadingProcessor: public OvTCPConnectionProcessor
{
public:
    using OvTCPConnectionProcessor::OvTCPConnectionProcessor;
    ~ReadingProcessor() override { stop(); }

    std::atomic<long> threadId{0};
    std::atomic<int> result{-1};

protected:
    void run() override
    {
        threadId = long(::syscall(SYS_gettid));
        result = readRequest() ? 1 : 0;
    }
};

// A connected pair on loopback: the server's end as an accepted socket.
struct ConnectedPair
{
    ConnectedPair():
        server(QStringLiteral("127.0.0.1"), 0, 1, true)
    {
        client.connect(QStringLiteral("127.0.0.1"), server.getLocalPort(), 3000);
        for (int i = 0; i < 20 && !accepted; ++i)
            accepted = server.accept();
    }

    TCPServerSocket server;
    TCPSocket client;
    std::unique_ptr<TCPSocket> accepted;
};

void ignoreSignal(int) {}

// The system call the thread is blocked in, from /proc; -1 when unknown.
long blockedSyscall(long threadId)
{
    QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(threadId));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long number = file.readAll().split(' ').value(0).toLong(&ok);
    return ok ? number : -1;
}

} // namespace

TEST(SlowPeer, SignalDuringABlockedReadRestartsIt)
{
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    ConnectedPair pair;
    ASSERT_TRUE(pair.accepted);
    ReadingProcessor processor(OvAcceptedConnection(std::move(pair.accepted)), nullptr);
    processor.start();
    ASSERT_TRUE(testWaitUntil([&] { return processor.threadId.load() != 0; }));
    const long tid = processor.threadId;
    if (!testWaitUntil([&] { return blockedSyscall(tid) == SYS_recvfrom; }, 3000))
        GTEST_SKIP() << "cannot see where the thread blocks";
    for (int i = 0; i < 3; ++i) {
        ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
        ASSERT_TRUE(testWaitUntil([&] { return processor.result.load() != -1 || blockedSyscall(tid) == SYS_recvfrom; }));
    }
    ASSERT_GT(pair.client.send(QByteArray("GET / HTTP/1.1\r\n\r\n")), 0);
    EXPECT_TRUE(processor.wait(5000));
    EXPECT_EQ(processor.result.load(), 1);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(SlowPeer, SendDataFailsWhenAStopLeavesBytesUnsent)
{
    ConnectedPair pair;
    ASSERT_TRUE(pair.accepted);
    ReadingProcessor processor(OvAcceptedConnection(std::move(pair.accepted)), nullptr);
    EXPECT_TRUE(processor.sendData(QByteArray("before")));
    // The stop request alone: the socket is still open.
    processor.OvLongRunnable::pleaseStop();
    EXPECT_FALSE(processor.sendData(QByteArray("after")));
    EXPECT_FALSE(processor.sendChunk(QByteArray("after")));
}

TEST(SlowPeer, ChunkLargerThanTheSocketBuffersGoesOutWhole)
{
    ConnectedPair pair;
    ASSERT_TRUE(pair.accepted);
    // A slow reader and a short write time-out: one send takes only part.
    pair.accepted->setSendBufferSize(4096);
    pair.accepted->setWriteTimeOut(100);
    ReadingProcessor processor(OvAcceptedConnection(std::move(pair.accepted)), nullptr);
    const QByteArray chunk(2 * 1024 * 1024, 'c');
    const QByteArray expected = QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    QByteArray received;
    std::thread reader([&] {
        pair.client.setReadTimeOut(5000);
        char buffer[16384];
        while (received.size() < expected.size()) {
            const int n = pair.client.recv(buffer, sizeof(buffer));
            if (n <= 0)
                return;
            received.append(buffer, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_TRUE(processor.sendChunk(chunk));
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}
