#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutexLocker>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include "nettestsupport.h"
#include "support/freeport.h"
#include "foundation/ovretrylog.h"
#include "support/testlogfile.h"
#include "support/testthread.h"
#include "support/waituntil.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/ovuniversaltcplistener.h"

namespace {

const QByteArray bigBody(4 * 1024 * 1024, 'b');

class RecordingHandler: public OvRestRequestHandler
{
public:
    int executeGet(const QString &path, const OvRequestParamList &params, QByteArray &result,
        QByteArray &contentType) override
    {
        QMutexLocker lock(&mutex);
        lastPath = path;
        lastParams = params;
        result = "<ok/>";
        return 200;
    }
    int executePost(const QString &path, const OvRequestParamList &params, const QByteArray &body,
        QByteArray &result, QByteArray &contentType) override
    {
        QMutexLocker lock(&mutex);
        lastPath = path;
        lastBody = body;
        result = "posted:" + body;
        contentType = "text/plain";
        return 200;
    }

    static QMutex mutex;
    static QString lastPath;
    static OvRequestParamList lastParams;
    static QByteArray lastBody;
};
QMutex RecordingHandler::mutex;
QString RecordingHandler::lastPath;
OvRequestParamList RecordingHandler::lastParams;
QByteArray RecordingHandler::lastBody;

class BigHandler: public OvRestRequestHandler
{
public:
    int executeGet(const QString &, const OvRequestParamList &, QByteArray &result, QByteArray &) override
    {
        result = bigBody;
        return 200;
    }
    int executePost(const QString &, const OvRequestParamList &, const QByteArray &, QByteArray &result,
        QByteArray &) override
    {
        return 500;
    }
    QString description() const override { return QStringLiteral("a large body"); }
};

void registerTestHandlers()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    OvRestConnectionProcessor::registerHandler(QStringLiteral("onEvent"), std::make_unique<RecordingHandler>());
    OvRestConnectionProcessor::registerHandler(QStringLiteral("api/big"), std::make_unique<BigHandler>());
}

// The listener in the shape the relay uses: everything to the "*" entry,
// HTTP under "events" to the REST processor.
std::unique_ptr<OvUniversalTcpListener> startListener(int port = 0, int maxConnections = 1000)
{
    registerTestHandlers();
    auto listener = std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), port, maxConnections);
    listener->addHandler<NetTestProbeProcessor>("*", QStringLiteral("*"));
    listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
    listener->start();
    return listener;
}

QByteArray gunzip(const QByteArray &data)
{
    z_stream stream = {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return QByteArray();
    QByteArray out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof(buffer);
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, int(sizeof(buffer) - stream.avail_out));
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray("<corrupt>");
}

} // namespace

TEST(RestProcessor, GetReachesHandlerWithParametersAndClosesWithoutKeepAlive)
{
    auto listener = startListener();
    NetTestClient client(listener->getPort());
    ASSERT_TRUE(client.send("GET /events/onEvent?res_id=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    const NetTestResponse r = client.readResponse();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
    EXPECT_EQ(r.field("Content-Type"), QByteArray("application/xml"));
    EXPECT_EQ(r.body, QByteArray("<ok/>"));
    // HTTP/1.1 keeps a connection by default: the close is said.
    EXPECT_EQ(r.field("Connection"), QByteArray("close"));
    EXPECT_TRUE(client.closedWithoutData());

    QMutexLocker lock(&RecordingHandler::mutex);
    EXPECT_EQ(RecordingHandler::lastPath, QStringLiteral("/events/onEvent"));
    ASSERT_EQ(RecordingHandler::lastParams.size(), 1);
    EXPECT_EQ(RecordingHandler::lastParams[0].first, QStringLiteral("res_id"));
    EXPECT_EQ(RecordingHandler::lastParams[0].second, QStringLiteral("1"));
}

TEST(RestProcessor, NotFoundAnswers)
{
    auto listener = startListener();
    TestLogFile log;

    const NetTestResponse list = netTestRequest(listener->getPort(), "GET /events HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(list.complete);
    EXPECT_EQ(list.statusLine, QByteArray("HTTP/1.1 404 Not Found"));
    EXPECT_EQ(list.field("Content-Type"), QByteArray("text/html"));
    EXPECT_TRUE(list.body.contains("<b>Requested method is absent. Allowed methods:</b>"));
    EXPECT_TRUE(list.body.contains("<TR><TD>api/big<TD>a large body</TD></TD></TR>\n"));
    EXPECT_FALSE(list.body.contains("onEvent"));
    EXPECT_EQ(log.count(QStringLiteral("Unknown REST path")), 1);

    const NetTestResponse put = netTestRequest(listener->getPort(), "PUT /events/onEvent HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(put.complete);
    EXPECT_EQ(put.code(), 404);
    EXPECT_EQ(put.field("Content-Type"), QByteArray("text/plain"));
    EXPECT_EQ(put.body, QByteArray("Invalid HTTP method"));
    EXPECT_EQ(log.count(QStringLiteral("Unknown REST method PUT")), 1);

    // The warning shows the method as it came, and marks where it is cut.
    const QByteArray methods[] = {"pUt%1", QByteArray(40, 'M')};
    for (const QByteArray &method: methods)
        EXPECT_EQ(netTestRequest(listener->getPort(), method + " /events/onEvent HTTP/1.1\r\n\r\n").code(), 404);
    EXPECT_EQ(log.count(QStringLiteral("Unknown REST method pUt%1")), 1) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Unknown REST method ") + QString(32, QLatin1Char('M')) + QStringLiteral("...")), 1);
}

TEST(RestProcessor, GzipAndKeepAliveServeSeveralRequestsOnOneConnection)
{
    auto listener = startListener();
    NetTestClient client(listener->getPort());
    const QByteArray request =
        "GET /events/api/big HTTP/1.1\r\nConnection: keep-alive\r\nAccept-Encoding: deflate, GZIP\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    const NetTestResponse first = client.readResponse();
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.field("Connection"), QByteArray("Keep-Alive"));
    EXPECT_EQ(first.field("Keep-Alive"), QByteArray("timeout=60"));
    EXPECT_EQ(first.field("Content-Encoding"), QByteArray("gzip"));
    EXPECT_EQ(first.body.left(10), QByteArray::fromHex("1f8b08010000000002ff"));
    EXPECT_EQ(first.body.size(), first.field("Content-Length").toInt());
    EXPECT_TRUE(gunzip(first.body) == bigBody);

    // The same socket carries a second request.
    ASSERT_TRUE(client.send("GET /events/onEvent?a=2 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"));
    const NetTestResponse second = client.readResponse();
    ASSERT_TRUE(second.complete);
    EXPECT_EQ(second.body, QByteArray("<ok/>"));
    EXPECT_TRUE(second.field("Content-Encoding").isEmpty());
}

TEST(RestProcessor, GzipBodyExpandsWithStandardTool)
{
    const QByteArray plain = QByteArray("<events>") + QByteArray(5000, 'e') + "</events>\n";
    const QByteArray packed = OvRestConnectionProcessor::gzipCompress(plain);
    ASSERT_EQ(packed.left(10), QByteArray::fromHex("1f8b08010000000002ff"));
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc")});
    ASSERT_TRUE(gzip.waitForStarted(5000));
    gzip.write(packed);
    gzip.closeWriteChannel();
    ASSERT_TRUE(gzip.waitForFinished(5000));
    EXPECT_EQ(gzip.exitCode(), 0);
    EXPECT_TRUE(gzip.readAllStandardOutput() == plain);
    EXPECT_TRUE(gunzip(OvRestConnectionProcessor::gzipCompress(QByteArray())).isEmpty());
}

TEST(RestProcessor, PipelinedRequestsAreNeitherGluedNorLost)
{
    auto listener = startListener();
    NetTestClient client(listener->getPort());
    ASSERT_TRUE(client.send("POST /events/onEvent HTTP/1.1\r\nConnection: keep-alive\r\ncontent-length: 5\r\n\r\n"
                            "helloGET /events/onEvent?n=2 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    const NetTestResponse first = client.readResponse();
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.body, QByteArray("posted:hello"));
    EXPECT_EQ(first.field("Content-Type"), QByteArray("text/plain"));
    const NetTestResponse second = client.readResponse();
    ASSERT_TRUE(second.complete);
    EXPECT_EQ(second.body, QByteArray("<ok/>"));
    QMutexLocker lock(&RecordingHandler::mutex);
    ASSERT_EQ(RecordingHandler::lastParams.size(), 1);
    EXPECT_EQ(RecordingHandler::lastParams[0].second, QStringLiteral("2"));
}

// A client that asks before it sends its body is told to go on at once; a
// refusal is the final answer in its place. An HTTP/1.0 client, and one
// whose request has no body, get no interim answer.
TEST(RestProcessor, ExpectContinueIsAnsweredBeforeTheBody)
{
    auto listener = startListener();
    struct Case
    {
        const char *name;
        QByteArray version;
        QByteArray fields;
        // The first answer; the final one follows the body.
        QByteArray first;
    };
    const Case cases[] = {
        {"asked", "HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 5\r\n", "HTTP/1.1 100 Continue"},
        {"asked in capitals", "HTTP/1.1", "EXPECT: 100-Continue\r\nContent-Length: 5\r\n", "HTTP/1.1 100 Continue"},
        {"no body", "HTTP/1.1", "Expect: 100-continue\r\n", "HTTP/1.1 200 OK"},
        {"a body above the cap", "HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 16000000\r\n", "HTTP/1.1 413"},
        {"HTTP/1.0", "HTTP/1.0", "Expect: 100-continue\r\nContent-Length: 5\r\n", QByteArray()},
        {"not asked", "HTTP/1.1", "Content-Length: 5\r\n", QByteArray()},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        NetTestClient client(listener->getPort());
        ASSERT_TRUE(client.send("POST /events/onEvent " + c.version + "\r\n" + c.fields + "\r\n"));
        if (c.first.isEmpty()) {
            // Nothing comes before the body.
            pollfd p{client.socket().handle(), POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 300), 0);
        } else {
            const NetTestResponse first = client.readResponse();
            EXPECT_EQ(first.statusLine, c.first);
            if (!first.statusLine.endsWith("Continue"))
                continue;
        }
        ASSERT_TRUE(client.send("hello"));
        const NetTestResponse last = client.readResponse();
        EXPECT_EQ(last.code(), 200);
        EXPECT_EQ(last.body, QByteArray("posted:hello"));
    }
}

TEST(RestProcessor, CredentialsGiveUnauthorizedPage)
{
    auto listener = startListener();
    listener->setAuth("user", "secret");
    const QByteArray token = QByteArray("user:secret").toBase64();

    struct Case
    {
        QByteArray authorization;
        bool passes;
    };
    const Case cases[] = {
        {QByteArray(), false},
        {"Basic", false},
        {"Digest " + token, false},
        {"Basic " + QByteArray("user:other").toBase64(), false},
        {"Basic " + token.left(token.size() - 1), false},
        {"Basic " + token, true},
        {"BASIC " + token, true},
    };
    for (const Case &c: cases) {
        QByteArray request = "GET /events/onEvent HTTP/1.1\r\n";
        if (!c.authorization.isNull())
            request += "Authorization: " + c.authorization + "\r\n";
        request += "\r\n";
        const NetTestResponse r = netTestRequest(listener->getPort(), request);
        ASSERT_TRUE(r.complete) << c.authorization.constData();
        if (c.passes) {
            EXPECT_EQ(r.code(), 200) << c.authorization.constData();
            continue;
        }
        EXPECT_EQ(r.statusLine, QByteArray("HTTP/1.1 401")) << c.authorization.constData();
        EXPECT_EQ(r.field("WWW-Authenticate"), QByteArray("Basic realm=\"Secure Area\""));
        EXPECT_EQ(r.field("Content-Type"), QByteArray("text/html"));
        EXPECT_EQ(r.body, ovUnauthorizedPageBody);
    }
}

TEST(RestProcessor, UnauthorizedPageIsOneLineOf310Bytes)
{
    EXPECT_EQ(ovUnauthorizedPageBody.size(), 310);
    EXPECT_FALSE(ovUnauthorizedPageBody.contains('\n'));
    EXPECT_TRUE(ovUnauthorizedPageBody.contains("<BODY><H1>401 Unauthorized.</H1></BODY>"));
}

TEST(RestProcessor, ParseDateTime)
{
    EXPECT_EQ(OvRestRequestHandler::parseDateTime(QStringLiteral(" NOW ")), std::numeric_limits<qint64>::max());
    EXPECT_EQ(OvRestRequestHandler::parseDateTime(QStringLiteral("1500")), 1500);
    EXPECT_EQ(OvRestRequestHandler::parseDateTime(QStringLiteral("-1500")), -1500);
    const qint64 base = OvRestRequestHandler::parseDateTime(QStringLiteral("2024-01-02T03:04:05"));
    EXPECT_EQ(OvRestRequestHandler::parseDateTime(QStringLiteral("2024-01-02T03:04:05.123000")), base + 123000);
}

TEST(UniversalListener, RoutesByProtocolAndPath)
{
    auto listener = startListener();
    const int port = listener->getPort();

    const NetTestResponse rtsp = netTestRequest(port, "DESCRIBE rtsp://127.0.0.1/events RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(rtsp.complete);
    EXPECT_EQ(rtsp.statusLine, QByteArray("RTSP/1.0 200 OK"));
    EXPECT_EQ(rtsp.field("Content-Length"), QByteArray("0"));
    EXPECT_EQ(NetTestProbeProcessor::lastSeen().protocol, QByteArray("RTSP"));

    const NetTestResponse proxy = netTestRequest(port, "POST /proxy/10.0.0.1/api HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(proxy.complete);
    EXPECT_EQ(proxy.statusLine, QByteArray("HTTP/1.0 200 OK"));

    // The REST processor answers unknown paths with its handler list page.
    for (const QByteArray &line: {QByteArray("GET /eventsx HTTP/1.1"), QByteArray("get /events/onEvent http/1.1")}) {
        const NetTestResponse r = netTestRequest(port, line + "\r\n\r\n");
        ASSERT_TRUE(r.complete) << line.constData();
        EXPECT_TRUE(r.code() == 404 || r.code() == 200) << line.constData();
        EXPECT_TRUE(r.field("Content-Type") == "text/html" || r.body == "<ok/>") << line.constData();
    }
}

// The accepting thread reads a head that has come already itself; a
// connection that makes it wait (nothing sent yet, half a head, a refusal
// that waits for its peer to close) passes the turn to accept on first. Each
// of those waits lasts seconds; a client behind them is answered at once.
TEST(UniversalListener, AConnectionThatWaitsHoldsNoOtherUp)
{
    constexpr int kAnsweredWithinMs = 2000;
    struct Case
    {
        const char *name;
        QByteArray sent;
    };
    const Case cases[] = {
        {"nothing sent", QByteArray()},
        {"half a head", "GET /x HTTP/1.1\r\nHost: "},
        {"a head refused whole", "GET /x HTTP/1.1\r\n" + QByteArray("X: x\r\n").repeated(200) + "\r\n"},
    };
    auto listener = startListener();
    const int port = listener->getPort();
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<NetTestClient>> waiting;
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(std::make_unique<NetTestClient>(port));
            ASSERT_TRUE(c.sent.isEmpty() || waiting.back()->send(c.sent));
        }
        // Taken in by now, or soon after the next one.
        QThread::msleep(100);
        QElapsedTimer timer;
        timer.start();
        const NetTestResponse answer = netTestRequest(port, "GET /x HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(answer.complete);
        EXPECT_LT(timer.elapsed(), kAnsweredWithinMs);
    }
}

TEST(UniversalListener, IncompleteRequestLineClosesWithNothingSent)
{
    auto listener = startListener();
    TestLogFile log;
    NetTestClient client(listener->getPort());
    ASSERT_TRUE(client.send("GET /events\r\n\r\n"));
    EXPECT_TRUE(client.closedWithoutData());
    EXPECT_EQ(log.count(QStringLiteral("Request line from 127.0.0.1 holds no method, target and version; closing")), 1);
}

// The answer speaks the request's HTTP/1.x; a version that reads as no
// number is refused with 400, another major version with 505, both in
// HTTP/1.1.
TEST(RestProcessor, AnswersInTheRequestsVersionOrRefusesIt)
{
    auto listener = startListener();
    struct Case
    {
        QByteArray version;
        QByteArray statusLine;
    };
    const Case cases[] = {
        {"HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"HTTP/1.0", "HTTP/1.0 404 Not Found"},
        {"http/1.1", "HTTP/1.1 404 Not Found"},
        {"HTTP/x.y", "HTTP/1.1 400"},
        {"HTTP/1.", "HTTP/1.1 400"},
        {"HTTP/1.1.1", "HTTP/1.1 400"},
        {"HTTP/-1.1", "HTTP/1.1 400"},
        {"HTTP/2.0", "HTTP/1.1 505"},
        {"HTTP/0.9", "HTTP/1.1 505"},
    };
    for (const Case &c: cases) {
        NetTestClient client(listener->getPort());
        ASSERT_TRUE(client.send("GET /events/none " + c.version + "\r\nConnection: keep-alive\r\n\r\n"));
        const NetTestResponse r = client.readResponse();
        EXPECT_EQ(r.statusLine.toStdString(), c.statusLine.toStdString()) << c.version.constData();
        // A refused version ends the connection.
        if (!c.statusLine.endsWith("Not Found")) {
            EXPECT_TRUE(client.closedWithoutData()) << c.version.constData();
        }
    }
}

TEST(UniversalListener, OversizedHeadIsAnsweredAndClosed)
{
    auto listener = startListener();
    TestLogFile log;
    NetTestClient client(listener->getPort());
    const QByteArray filler(1024 * 1024, 'a');
    bool sending = client.send("GET /events/onEvent HTTP/1.1\r\nX-Filler: ");
    for (int i = 0; i < 16 && sending; ++i)
        sending = client.send(filler);
    ::shutdown(client.socket().handle(), SHUT_WR);
    const NetTestResponse r = client.readResponse();
    EXPECT_EQ(r.statusLine, QByteArray("HTTP/1.1 431"));
    EXPECT_TRUE(client.closedWithoutData());
    EXPECT_EQ(log.count(QStringLiteral("Too large HTTP client request. Ignoring")), 1);
}

TEST(UniversalListener, ParsesFieldsAndCutsBodyAtItsLength)
{
    auto listener = startListener();
    const NetTestResponse r = netTestRequest(listener->getPort(),
        "SET_PARAMETER rtsp://h/x RTSP/1.0\r\nTime: 12:30:45\r\nX-Content-Length: 99\r\nA: 1\r\nA: 2\r\n"
        "Content-Length: 4\r\n\r\nbody");
    ASSERT_TRUE(r.complete);
    const NetTestProbeProcessor::Seen seen = NetTestProbeProcessor::lastSeen();
    EXPECT_EQ(seen.method, QStringLiteral("SET_PARAMETER"));
    EXPECT_EQ(seen.body, QByteArray("body"));
    ASSERT_EQ(seen.fields.size(), 5);
    EXPECT_EQ(seen.fields[0].second, QStringLiteral("12:30:45"));
    EXPECT_EQ(seen.fields[2].second, QStringLiteral("1"));
    EXPECT_EQ(seen.fields[3].second, QStringLiteral("2"));
}

TEST(TcpListener, ConnectionsAboveTheLimitWaitUntilSlotsFree)
{
    // The clients trickle a head, so that none times out while a busy
    // machine (a sanitized build among many tests) takes seconds to start a
    // thousand processors; the head deadline outlasts that.
    HeadDeadline deadline(60000);
    auto listener = startListener(0, 1000);
    const int port = listener->getPort();
    TestLogFile log;

    std::vector<std::unique_ptr<TCPSocket>> clients;
    QElapsedTimer timer;
    timer.start();
    const char head[] = "GET /events/onEvent HTTP/1.1\r\nX-Pad: ";
    for (int i = 0; i < 1010; ++i) {
        clients.emplace_back(new TCPSocket());
        ASSERT_TRUE(clients.back()->connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000)) << i;
        ASSERT_EQ(::send(clients.back()->handle(), head, sizeof(head) - 1, MSG_NOSIGNAL), ssize_t(sizeof(head) - 1));
    }
    EXPECT_LT(timer.elapsed(), 3000);
    struct Trickler
    {
        std::atomic<bool> on{true};
        std::thread thread;
        void stop()
        {
            on = false;
            if (thread.joinable())
                thread.join();
        }
        ~Trickler() { stop(); }
    } trickler;
    trickler.thread = std::thread([&] {
        while (trickler.on.load()) {
            for (auto &c: clients)
                ::send(c->handle(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && trickler.on.load(); ++i)
                QThread::msleep(100);
        }
    });

    auto closedNow = [&](TCPSocket &s, int waitMs) {
        pollfd p{s.handle(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return false;
        char byte;
        return s.recv(&byte, 1) == 0;
    };
    // The ten beyond the limit wait in the listen queue rather than being
    // served or closed: half a second on, the thousand are still served and
    // no client has heard anything.
    // A sanitized build on two busy cores takes 4-7 s to start the thousand
    // (666 in 10 s were seen at -j 16): the wait is 5 times that, within the
    // head deadline.
    ASSERT_TRUE(testWaitUntil([&] { return listener->connectionCount() == 1000; }, 35000))
        << listener->connectionCount();
    int most = 0;
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 500) {
        most = qMax(most, listener->connectionCount());
        QThread::msleep(20);
    }
    EXPECT_EQ(most, 1000);
    EXPECT_EQ(listener->connectionCount(), 1000);
    int heard = 0;
    for (auto &c: clients) {
        pollfd p{c->handle(), POLLIN, 0};
        heard += ::poll(&p, 1, 0) > 0 ? 1 : 0;
    }
    EXPECT_EQ(heard, 0) << "clients answered or closed";
    EXPECT_EQ(log.count(QStringLiteral("All 1000 connection slots are taken")), 1);
    trickler.stop();

    // Once the first ones have gone, the waiting ones are served and meet
    // the head deadline in turn: a pause within it does not end a head, so
    // they find a shorter one when they are taken in.
    OvTCPConnectionProcessor::setHeadDeadlineMsForTest(1000);
    const size_t served = 1000;
    for (size_t i = 0; i < served; ++i)
        clients[i].reset();
    for (size_t i = served; i < clients.size(); ++i) {
        EXPECT_TRUE(closedNow(*clients[i], 15000)) << i;
    }
    clients.clear();
    NetTestResponse r;
    testWaitUntil([&] {
        r = netTestRequest(port, "GET /events/onEvent HTTP/1.1\r\n\r\n");
        return r.complete;
    }, 10000);
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(log.count(QStringLiteral("Connection slots free again")), 1);
}

TEST(TcpListener, SurvivesResetsAndClientsThatLeaveDuringTheReply)
{
    auto listener = startListener();
    const int port = listener->getPort();
    ASSERT_EQ(netTestRequest(port, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
    const int baseline = netTestThreadCount();

    for (int i = 0; i < 300; ++i) {
        TCPSocket s;
        ASSERT_TRUE(s.connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000));
        s.send(QByteArray("GET /events/onEvent HTTP/1.1\r\nHost: "));
        const linger reset{1, 0};
        ::setsockopt(s.handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    for (int i = 0; i < 300; ++i) {
        TCPSocket s;
        ASSERT_TRUE(s.connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000));
        s.send(QByteArray("GET /events/api/big HTTP/1.1\r\n\r\n"));
        char some[1024];
        s.setReadTimeOut(2000);
        s.recv(some, sizeof(some));
    }

    EXPECT_TRUE(testWaitUntil([&] { return netTestThreadCount() <= baseline; }, 10000))
        << netTestThreadCount() << " threads, " << baseline << " before";
    EXPECT_EQ(netTestRequest(port, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
}

// A move asked for and done are news, not warnings; the lines name the port
// in use when they are written.
TEST(TcpListener, UpdatePortMovesTheListener)
{
    auto listener = startListener();
    TestLogFile log(OV_LOG_INFO);
    ASSERT_TRUE(log.isValid());
    for (int move = 0; move < 2; ++move) {
        SCOPED_TRACE(move);
        const int oldPort = listener->getPort();
        const int newPort = testFreePort();
        listener->updatePort(newPort);
        ASSERT_TRUE(testWaitUntil([&] { return listener->getPort() == newPort; }, 10000));
        EXPECT_EQ(netTestRequest(newPort, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
        TCPSocket old;
        EXPECT_FALSE(old.connect(QStringLiteral("127.0.0.1"), (unsigned short) oldPort, 1000));
        const QString where = QStringLiteral("TCPListener (127.0.0.1:%1). ").arg(oldPort);
        EXPECT_EQ(log.count(QStringLiteral("(INFO): ") + where + QStringLiteral("Switching port to: %1\r\n").arg(newPort)), 1)
            << log.text().toStdString();
        EXPECT_EQ(log.count(QStringLiteral("(INFO): ") + where + QStringLiteral("Switched to port %1\r\n").arg(newPort)), 1)
            << log.text().toStdString();
    }
    EXPECT_EQ(log.count(QStringLiteral("(WARNING)")), 0) << log.text().toStdString();
}

// A move to a busy port that is taken back is dropped: the count of its
// failures, written just before, says that the port is no longer tried.
// After an earlier move every line names the port in use.
TEST(TcpListener, TheCountOfADroppedMoveSaysItIsNoLongerTried)
{
    auto listener = startListener();
    const int startPort = listener->getPort();
    const int port = testFreePort();
    listener->updatePort(port);
    ASSERT_TRUE(testWaitUntil([&] { return listener->getPort() == port; }, 10000));
    TCPServerSocket occupier(QStringLiteral("127.0.0.1"), 0, 5, true);
    ASSERT_FALSE(occupier.failed());
    const int busyPort = occupier.getLocalPort();
    const QString where = QStringLiteral("TCPListener (127.0.0.1:%1). ").arg(port);
    const QString dropped = QStringLiteral("(INFO): ") + where
        + QStringLiteral("The move to port %1 is dropped, staying on port %2\r\n").arg(busyPort).arg(port);
    TestLogFile log(OV_LOG_INFO);
    ASSERT_TRUE(log.isValid());
    listener->updatePort(busyPort);
    // The bind is tried once a second; only the first failure is told at
    // once, the second is counted.
    ASSERT_TRUE(testWaitUntil([&] { return listener->failedBindsForTest() >= 2; }, 10000)) << log.text().toStdString();
    listener->updatePort(port);
    ASSERT_TRUE(testWaitUntil([&] { return log.contains(dropped); }, 10000)) << log.text().toStdString();
    const QStringList lines = log.text().split(QStringLiteral("\r\n"));
    const int at = lines.indexOf(QRegularExpression(QStringLiteral(".*The move to port .* is dropped.*")));
    ASSERT_GE(at, 1);
    const QString count = lines[at - 1];
    EXPECT_TRUE(count.contains(QStringLiteral("(WARNING): ") + where
                               + QStringLiteral("Bind failed: ")))
        << count.toStdString();
    EXPECT_TRUE(count.contains(QStringLiteral(". Still listening on port %1; port %2 is no longer tried (")
                                   .arg(port).arg(busyPort)))
        << count.toStdString();
    EXPECT_TRUE(count.contains(QStringLiteral("failed attempts in a row)"))) << count.toStdString();
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("127.0.0.1:%1)").arg(startPort)))
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(listener->getPort(), port);
}

// A port taken at start is one failure, told once.
TEST(TcpListener, APortTakenAtStartIsOneLine)
{
    TCPServerSocket occupier(QStringLiteral("127.0.0.1"), 0, 5, true);
    ASSERT_FALSE(occupier.failed());
    const int taken = occupier.getLocalPort();
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    NetTestMessageLog messages;
    {
        OvUniversalTcpListener listener(QHostAddress(QStringLiteral("127.0.0.1")), taken, 10);
        EXPECT_EQ(listener.getPort(), 0);
    }
    const QString text = log.text() + messages.messages().join(QLatin1Char('\n'));
    EXPECT_EQ(text.count(QString::number(taken)), 1) << text.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): TCPListener (127.0.0.1:%1). Initial bind failed: ").arg(taken)), 1)
        << text.toStdString();
}

TEST(TcpListener, BusyPortIsRetriedUntilTheMoveSucceeds)
{
    auto listener = startListener();
    const int oldPort = listener->getPort();
    auto occupier = std::make_unique<TCPServerSocket>(QStringLiteral("127.0.0.1"), 0, 5, true);
    ASSERT_FALSE(occupier->failed());
    const int busyPort = occupier->getLocalPort();
    TestLogFile log(OV_LOG_INFO);
    ASSERT_TRUE(log.isValid());
    // The line that counts the failed binds comes every 1.5 s here.
    OvRetryLog::setDefaultRepeatIntervalMs(1500);
    NetTestClient live(oldPort);
    ASSERT_TRUE(live.send("GET /events/onEvent HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(live.readResponse().complete);
    listener->updatePort(busyPort);
    // While the new port is busy the old one goes on serving, its live
    // connections included. The failure is told once while it repeats, and
    // then counted once an interval, not with each attempt.
    ASSERT_TRUE(testWaitUntil([&] { return log.count(QStringLiteral("failed attempts in a row)")) >= 2; }, 15000))
        << log.text().toStdString();
    OvRetryLog::setDefaultRepeatIntervalMs(OvRetryLog::kRepeatIntervalMs);
    const QList<qint64> times = log.lineTimesMs(QStringLiteral("Bind failed"));
    ASSERT_GE(times.size(), 3);
    for (int i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 1350) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Still listening on port %1; port %2 is tried again").arg(oldPort).arg(busyPort)),
        log.count(QStringLiteral("Bind failed"))) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("is tried again every second\r\n")), 1) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Switching port to: %1").arg(busyPort)), 1) << log.text().toStdString();
    EXPECT_EQ(listener->getPort(), oldPort);
    EXPECT_EQ(netTestRequest(oldPort, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
    ASSERT_TRUE(live.send("GET /events/onEvent HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(live.readResponse().complete);

    occupier.reset();
    ASSERT_TRUE(testWaitUntil([&] { return listener->getPort() == busyPort; }, 10000));
    EXPECT_EQ(netTestRequest(busyPort, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
    EXPECT_TRUE(testWaitUntil([&] { return log.contains(QStringLiteral("(INFO): TCPListener (127.0.0.1:%1). Switched to port %2 (after ").arg(oldPort).arg(busyPort)); }, 5000))
        << log.text().toStdString();
}

TEST(TcpListener, MoveToThePortInUseKeepsLiveConnections)
{
    auto listener = startListener();
    const int port = listener->getPort();
    NetTestClient live(port);
    ASSERT_TRUE(live.send("GET /events/onEvent HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(live.readResponse().complete);
    listener->updatePort(port);
    // A request on a fresh connection passes through the loop's next turns.
    EXPECT_EQ(netTestRequest(port, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
    ASSERT_TRUE(live.send("GET /events/onEvent HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(live.readResponse().complete);
}

// The listening descriptor of this process bound to port; -1 when none.
int listeningDescriptor(int port)
{
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof(listening);
        sockaddr_in address = {};
        socklen_t addressSize = sizeof(address);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &addressSize) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

// A move, and a rebind after the accept failed, end the old socket's
// connections after they have let go of the port's lock: a stop or another
// move asked meanwhile returns at once, though a leased connection takes its
// time to end (up to OvRoomPolicy::leaseEndWaitMs).
TEST(TcpListener, AStopOrAMoveReturnsAtOnceWhileAMoveEndsTheConnections)
{
    constexpr int kBoundMs = 1000;
    static_assert(OvRoomPolicy::leaseEndWaitMs >= 5 * kBoundMs, "a stop that waits for the lease must show");
    struct Case
    {
        const char *name;
        bool rebind;
        bool stop;
    };
    const Case cases[] = {
        {"a move, then a stop", false, true},
        {"a move, then another move", false, false},
        {"a rebind, then a stop", true, true},
        {"a rebind, then a move", true, false},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        auto listener = startListener();
        std::atomic<bool> asked{false};
        auto lease = listener->room().leaseConnection([&asked] { asked = true; });
        if (c.rebind) {
            // The accept fails on the shut listening socket, and the loop
            // binds the port again.
            const int fd = listeningDescriptor(listener->getPort());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
        } else {
            listener->updatePort(testFreePort());
        }
        ASSERT_TRUE(testWaitUntil([&] { return asked.load(); }, 10000));
        const int last = testFreePort();
        QElapsedTimer timer;
        timer.start();
        if (c.stop)
            listener->pleaseStop();
        else
            listener->updatePort(last);
        EXPECT_LE(timer.elapsed(), kBoundMs);
        lease.reset();
        if (!c.stop) {
            EXPECT_TRUE(testWaitUntil([&] { return listener->getPort() == last; }, 10000));
            EXPECT_EQ(netTestRequest(last, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
        }
    }
}

// A port taken at start is bound again once a second; a stop or a move ends
// the pause between the tries at once.
TEST(TcpListener, AStopOrAMoveEndsThePauseBeforeABindIsTriedAgain)
{
    constexpr int kEndMs = 300;
    // Far beyond the bound: a pause that missed the stop or the move holds
    // it for seconds.
    struct Stretched
    {
        Stretched() { OvRoomPolicy::setAcceptingWaitMsForTest(10000); }
        ~Stretched() { OvRoomPolicy::setAcceptingWaitMsForTest(0); }
    } stretched;
    for (const bool move: {false, true}) {
        SCOPED_TRACE(move ? "move" : "stop");
        TCPServerSocket occupier(QStringLiteral("127.0.0.1"), 0, 5, true);
        ASSERT_FALSE(occupier.failed());
        TestLogFile log;
        ASSERT_TRUE(log.isValid());
        auto listener = startListener(occupier.getLocalPort());
        ASSERT_EQ(listener->getPort(), 0);
        // The loop's first try comes right after: the pause follows it.
        ASSERT_TRUE(testWaitUntil([&] { return log.contains(QStringLiteral("Entered OvTcpListener::run")); }, 10000));
        const int newPort = testFreePort();
        QElapsedTimer timer;
        timer.start();
        if (move) {
            listener->updatePort(newPort);
            EXPECT_TRUE(testWaitUntil([&] { return listener->getPort() == newPort; }, 10 * kEndMs));
        } else {
            listener->stop();
        }
        EXPECT_LE(timer.elapsed(), kEndMs);
        if (move) {
            EXPECT_EQ(netTestRequest(newPort, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
        }
    }
}

TEST(TcpListener, RestartRightAfterStopBindsAtOnce)
{
    int port;
    {
        auto listener = startListener();
        port = listener->getPort();
        ASSERT_EQ(netTestRequest(port, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
        listener->stop();
    }
    NetTestMessageLog log;
    auto again = startListener(port);
    EXPECT_EQ(again->getPort(), port);
    EXPECT_EQ(log.count(QStringLiteral("Can't start TCP listener")), 0);
    EXPECT_EQ(netTestRequest(port, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
}

TEST(TcpListener, StopEndsBlockedProcessors)
{
    auto listener = startListener();
    NetTestClient idle(listener->getPort(), 10000);
    ASSERT_TRUE(idle.send("GET /events/onEvent HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(idle.readResponse().complete);
    QElapsedTimer timer;
    timer.start();
    listener->stop();
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(idle.closedWithoutData());
}

namespace {

// Stands for a relayed request whose target's socket found no descriptor:
// it waits in the room policy for one, far longer than any stop may take.
class DescriptorWaiter: public OvTCPConnectionProcessor
{
public:
    DescriptorWaiter(OvAcceptedConnection &&connection, OvTcpListener *owner):
        OvTCPConnectionProcessor(std::move(connection), owner)
    {
    }
    ~DescriptorWaiter() override { stop(); }

    static constexpr int kWaitMs = 120000;
    static std::atomic<int> waiting;
    static std::atomic<int> gaveUp;

protected:
    void run() override
    {
        ++waiting;
        const bool freed = privateData()->owner->room().freeDescriptor(*this, kWaitMs);
        --waiting;
        if (!freed)
            ++gaveUp;
    }
};
std::atomic<int> DescriptorWaiter::waiting{0};
std::atomic<int> DescriptorWaiter::gaveUp{0};

// Deletes the listener in a thread of its own; false when that has not
// ended within boundMs, and the listener is then left to that thread: a
// stop that hangs fails this test alone.
bool deletedWithin(std::unique_ptr<OvUniversalTcpListener> listener, int boundMs)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([released = listener.release(), done] {
        delete released;
        done->store(true);
    }).detach();
    return testWaitUntil([&] { return done->load(); }, boundMs);
}

} // namespace

// A processor that waits for a descriptor ends its wait at the listener's
// stop or port move, which stops it: the stop neither waits for the wait's
// own bound nor for a lock that the waiting thread needs to get out. The
// wait is one of nothing to close (a descriptor), or of a connection closed
// for room that has not ended yet (room).
TEST(RoomPolicy, AStopOrAMoveEndsAWaitForADescriptor)
{
    // From the stop or the move: far below the wait's own bound. Setting
    // the wait up may take longer on a busy machine.
    constexpr int kEndMs = 300;
    constexpr int kSetUpMs = 20000;
    struct Case
    {
        const char *name;
        bool move;
        bool closingForRoom;
    };
    const Case cases[] = {
        {"stop, nothing to close", false, false},
        {"move, nothing to close", true, false},
        {"stop, a connection closed for room", false, true},
        {"move, a connection closed for room", true, true},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        DescriptorWaiter::waiting = 0;
        DescriptorWaiter::gaveUp = 0;
        registerTestHandlers();
        auto listener = std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), 0, 100);
        listener->addHandler<DescriptorWaiter>("*", QStringLiteral("*"));
        listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
        listener->start();

        // A session closed for room that takes its time to end: it ends
        // once the waiter has given up.
        std::atomic<int> leaseStops{0};
        std::unique_ptr<OvConnectionLease> lease;
        std::atomic<bool> testEnds{false};
        if (c.closingForRoom) {
            lease = listener->room().leaseConnection([&leaseStops] { ++leaseStops; });
            lease->setClosableForRoomAfter(1);
            QThread::msleep(20);
        }
        TestThread leaseHolder([&] {
            if (!lease)
                return;
            while (DescriptorWaiter::gaveUp.load() == 0 && !testEnds.load())
                QThread::msleep(5);
            lease.reset();
        }, [&testEnds] { testEnds = true; });

        NetTestClient client(listener->getPort());
        ASSERT_TRUE(client.send("GET /proxy/127.0.0.2/x HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(testWaitUntil([] { return DescriptorWaiter::waiting.load() == 1; }, kSetUpMs));
        if (c.closingForRoom) {
            ASSERT_TRUE(testWaitUntil([&] { return leaseStops.load() == 1; }, kSetUpMs));
        }

        if (c.move) {
            const int newPort = testFreePort();
            QElapsedTimer moving;
            moving.start();
            listener->updatePort(newPort);
            EXPECT_TRUE(testWaitUntil([&] { return listener->getPort() == newPort; }, kEndMs));
            EXPECT_TRUE(testWaitUntil([] { return DescriptorWaiter::gaveUp.load() == 1; }, kEndMs));
            EXPECT_LE(moving.elapsed(), kEndMs);
            EXPECT_EQ(DescriptorWaiter::waiting.load(), 0);
            EXPECT_TRUE(client.closedWithoutData());
            EXPECT_EQ(netTestRequest(newPort, "GET /events/onEvent HTTP/1.1\r\n\r\n").code(), 200);
        }
        EXPECT_TRUE(deletedWithin(std::move(listener), kEndMs));
        EXPECT_EQ(DescriptorWaiter::gaveUp.load(), 1);
    }
}

namespace {

// A connection waiting between requests whose thread, once asked to stop,
// ends only when the test lets it: a thread starved on a busy machine.
class SlowToEndIdle: public OvTCPConnectionProcessor
{
public:
    SlowToEndIdle(OvAcceptedConnection &&connection, OvTcpListener *owner):
        OvTCPConnectionProcessor(std::move(connection), owner)
    {
    }
    ~SlowToEndIdle() override { stop(); }

    // Counts each connection once: its destructor asks again.
    void pleaseStop() override
    {
        if (!m_asked.exchange(true))
            ++stops;
        OvTCPConnectionProcessor::pleaseStop();
    }

    static std::atomic<int> idle;
    static std::atomic<int> stops;
    static std::atomic<int> ended;
    static std::atomic<bool> mayEnd;

protected:
    void run() override
    {
        OvConnectionRoom &room = privateData()->owner->room();
        room.noteIdleConnection(this, 0);
        ++idle;
        QElapsedTimer waited;
        waited.start();
        while (!(needToStop() && mayEnd.load()) && waited.elapsed() < 30000)
            QThread::msleep(2);
        room.noteBusyConnection(this);
        ++ended;
    }

private:
    std::atomic<bool> m_asked{false};
};
std::atomic<int> SlowToEndIdle::idle{0};
std::atomic<int> SlowToEndIdle::stops{0};
std::atomic<int> SlowToEndIdle::ended{0};
std::atomic<bool> SlowToEndIdle::mayEnd{false};

// Needs one descriptor more, four times over, as a relay whose target's
// socket finds none would; the third and fourth tries wait for the test.
class RoomSeeker: public OvTCPConnectionProcessor
{
public:
    RoomSeeker(OvAcceptedConnection &&connection, OvTcpListener *owner):
        OvTCPConnectionProcessor(std::move(connection), owner)
    {
    }
    ~RoomSeeker() override { stop(); }

    static std::atomic<int> tries;
    static std::atomic<bool> goOn;

protected:
    void run() override
    {
        OvConnectionRoom &room = privateData()->owner->room();
        for (int i = 0; i < 4 && !needToStop(); ++i) {
            if (i == 2) {
                while (!goOn.load() && !needToStop())
                    QThread::msleep(2);
            }
            room.freeDescriptor(*this, 50);
            ++tries;
        }
    }
};
std::atomic<int> RoomSeeker::tries{0};
std::atomic<bool> RoomSeeker::goOn{false};

} // namespace

// A connection closed for room gives its descriptor back only once its
// thread has ended and it is deleted. Until then a new need waits for that
// room rather than closing a second connection, however long the thread
// takes; once it is gone, room is made again.
TEST(RoomPolicy, AConnectionClosedForRoomIsWaitedForNotJoinedByAnother)
{
    SlowToEndIdle::idle = 0;
    SlowToEndIdle::stops = 0;
    SlowToEndIdle::ended = 0;
    SlowToEndIdle::mayEnd = false;
    RoomSeeker::tries = 0;
    RoomSeeker::goOn = false;
    auto listener = std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), 0, 100);
    listener->addHandler<SlowToEndIdle>("HTTP", QStringLiteral("idle"));
    listener->addHandler<RoomSeeker>("HTTP", QStringLiteral("room"));
    listener->start();

    NetTestClient first(listener->getPort());
    ASSERT_TRUE(first.send("GET /idle HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(testWaitUntil([] { return SlowToEndIdle::idle.load() == 1; }));
    NetTestClient second(listener->getPort());
    ASSERT_TRUE(second.send("GET /idle HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(testWaitUntil([] { return SlowToEndIdle::idle.load() == 2; }));

    NetTestClient seeker(listener->getPort());
    ASSERT_TRUE(seeker.send("GET /room HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(testWaitUntil([] { return RoomSeeker::tries.load() == 2; }));
    // The first try closed the longest idle; the second found it on its way.
    EXPECT_EQ(SlowToEndIdle::stops.load(), 1);
    EXPECT_TRUE(first.closedWithoutData());

    SlowToEndIdle::mayEnd = true;
    ASSERT_TRUE(testWaitUntil([] { return SlowToEndIdle::ended.load() == 1; }));
    RoomSeeker::goOn = true;
    // The third try deletes the ended one; the fourth closes the next.
    ASSERT_TRUE(testWaitUntil([] { return RoomSeeker::tries.load() == 4; }));
    EXPECT_EQ(SlowToEndIdle::stops.load(), 2);
    EXPECT_TRUE(deletedWithin(std::move(listener), 10000));
}

namespace {

// Stands for a relayed request: served on the accepting thread, it tells
// the listener before its long step (the connect to a slow target), as the
// relay does. A processor with a step holds it until the test ends it; one
// that waits for the next connection first holds the turn until the test
// has connected that one.
class LongStepServer: public OvTCPConnectionProcessor
{
public:
    LongStepServer(OvAcceptedConnection &&connection, OvTcpListener *owner):
        OvTCPConnectionProcessor(std::move(connection), owner)
    {
    }
    ~LongStepServer() override { stop(); }

    bool servesOnAcceptingThread() const override { return true; }

    struct Plan
    {
        std::atomic<int> started{0};
        // Of each processor, by the order it started in: whether it held
        // the turn as it began to serve (its head had come by then), and
        // whether it still did once it had told the listener.
        QMutex turnsMutex;
        std::vector<std::pair<bool, bool>> turns;
        // The next one to start takes a step; it waits for nextConnected
        // before it when waitsForNext is set.
        std::atomic<bool> takesStep{false};
        std::atomic<bool> waitsForNext{false};
        std::atomic<bool> nextConnected{false};
        std::atomic<bool> stepsEnd{false};
        // Without a step: while chained is set, one that has told the
        // listener counts in told and then holds the turn until its
        // number (by start) is below mayEnd, so that the next one comes
        // after it has told, and is accepted with its head in.
        std::atomic<bool> chained{false};
        std::atomic<int> told{0};
        std::atomic<int> mayEnd{0};
    };
    static Plan *plan;

protected:
    void run() override
    {
        OvTcpListener *owner = privateData()->owner;
        const bool step = plan->takesStep.exchange(false);
        const bool waitFirst = step && plan->waitsForNext.exchange(false);
        const bool heldBefore = owner->acceptingTurnHeldHere();
        owner->releaseAcceptingTurnUnderLoad();
        {
            QMutexLocker lock(&plan->turnsMutex);
            plan->turns.emplace_back(heldBefore, owner->acceptingTurnHeldHere());
        }
        const int number = plan->started++;
        if (!step) {
            owner->releaseAcceptingTurnIfConnectionsWait();
            ++plan->told;
            while (plan->chained.load() && plan->mayEnd.load() <= number && !needToStop())
                QThread::msleep(1);
            return;
        }
        // Held on purpose with the turn: the next client connects meanwhile.
        while (waitFirst && !plan->nextConnected.load() && !needToStop())
            QThread::msleep(1);
        owner->releaseAcceptingTurnIfConnectionsWait();
        while (!plan->stepsEnd.load() && !needToStop())
            QThread::msleep(1);
    }
};
LongStepServer::Plan *LongStepServer::plan = nullptr;

// A client whose head comes with the last step of its handshake: a
// connecting socket with TCP_DEFER_ACCEPT holds its final ACK back until
// its first bytes go (at most for the delayed ACK's 200 ms), so that the
// listener cannot accept it before the head is in, however soon a thread
// waiting in the accept runs after the connect. Null when it cannot connect
// or send.
std::unique_ptr<TCPSocket> connectWithHeadInHandshake(int port, const QByteArray &head)
{
    auto socket = std::make_unique<TCPSocket>();
    const int defer = 1;
    if (::setsockopt(socket->handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer) != 0
        || !socket->connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000)
        || socket->send(head) != head.size() || !socket->setReadTimeOut(5000))
        return nullptr;
    return socket;
}

} // namespace

// A connection served on the accepting thread keeps the turn while it needs
// no wait. Once connections come while others are served, the turn passes on
// before a long step: a connection that waits is accepted at once, and so,
// once that has happened, is one that comes during the step of one that
// found none waiting when it began. When they come one at a time again, the
// accepting thread keeps the turn as it serves them, although another waits
// for it: no thread is woken for each.
TEST(TcpListener, ConnectionsThatComeWhileOthersAreServedNeedNotWaitForThem)
{
    // The good path takes milliseconds; a step without the turn passed on
    // lasts until the test ends it.
    constexpr int kAcceptedWithinMs = 5000;
    constexpr int kOneAtATime = 40;
    // By then the connections that overlapped are long forgotten.
    constexpr int kLastOnes = 20;
    LongStepServer::Plan plan;
    LongStepServer::plan = &plan;
    registerTestHandlers();
    auto listener = std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), 0, 100);
    listener->addHandler<LongStepServer>("*", QStringLiteral("*"));
    listener->start();
    const int port = listener->getPort();
    const QByteArray head = "GET /x HTTP/1.1\r\n\r\n";

    // A connection that waits while the one before holds the turn.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int before = plan.started.load();
        plan.stepsEnd = false;
        plan.nextConnected = false;
        plan.waitsForNext = true;
        plan.takesStep = true;
        NetTestClient stepping(port);
        ASSERT_TRUE(stepping.send(head));
        ASSERT_TRUE(testWaitUntil([&] { return plan.started.load() == before + 1; }, kAcceptedWithinMs));
        NetTestClient next(port);
        ASSERT_TRUE(next.send(head));
        plan.nextConnected = true;
        EXPECT_TRUE(testWaitUntil([&] { return plan.started.load() == before + 2; }, kAcceptedWithinMs));
        plan.stepsEnd = true;
        EXPECT_TRUE(stepping.closedWithoutData());
        EXPECT_TRUE(next.closedWithoutData());
    }

    // None waits as the step begins; one comes during it.
    {
        // The last step's thread closes its client before it is back to
        // wait for the turn: with no thread waiting the turn rightly stays
        // with the step, and the one that comes during it would wait.
        ASSERT_TRUE(testWaitUntil([&] { return listener->threadsWaitingForTurnForTest() > 0; }, kAcceptedWithinMs));
        const int before = plan.started.load();
        plan.stepsEnd = false;
        plan.takesStep = true;
        // Accepted before its head is in, it would pass the turn on to wait
        // for the head, whatever the load.
        std::unique_ptr<TCPSocket> stepping = connectWithHeadInHandshake(port, head);
        ASSERT_TRUE(stepping);
        ASSERT_TRUE(testWaitUntil([&] { return plan.started.load() == before + 1; }, kAcceptedWithinMs));
        NetTestClient during(port);
        ASSERT_TRUE(during.send(head));
        EXPECT_TRUE(testWaitUntil([&] { return plan.started.load() == before + 2; }, kAcceptedWithinMs));
        plan.stepsEnd = true;
        char byte;
        EXPECT_EQ(stepping->recv(&byte, 1), 0);
        EXPECT_TRUE(during.closedWithoutData());
    }

    // One at a time again: each comes once the one before has told the
    // listener, and with its head in before it can be accepted: where the
    // turn has passed on, a thread waits in the accept as it connects.
    const int before = plan.started.load();
    const int toldBefore = plan.told.load();
    plan.mayEnd = before;
    plan.chained = true;
    std::vector<std::unique_ptr<TCPSocket>> clients;
    for (int i = 0; i < kOneAtATime; ++i) {
        ASSERT_TRUE(testWaitUntil([&] { return plan.told.load() >= toldBefore + i; }, kAcceptedWithinMs));
        clients.push_back(connectWithHeadInHandshake(port, head));
        ASSERT_TRUE(clients.back());
        plan.mayEnd = before + i;
        ASSERT_TRUE(testWaitUntil([&] { return plan.started.load() == before + i + 1; }, kAcceptedWithinMs));
    }
    plan.chained = false;
    for (const auto &client: clients) {
        char byte;
        EXPECT_EQ(client->recv(&byte, 1), 0);
    }
    {
        // A head sent later than the delayed ACK (a client thread that a
        // busy machine held that long) came after its accept: the turn
        // passed on before its processor began.
        QMutexLocker lock(&plan.turnsMutex);
        int held = 0;
        for (auto turn = plan.turns.end() - kLastOnes; turn != plan.turns.end(); ++turn) {
            held += turn->first ? 1 : 0;
            EXPECT_TRUE(!turn->first || turn->second);
        }
        EXPECT_GE(held, kLastOnes / 2);
    }
    listener.reset();
    LongStepServer::plan = nullptr;
}

// A lease taken before its connection is accepted leaves the accepting
// thread its one slot, and one that a stop reached before it was armed
// says so as it is armed: its holder ends the connection.
TEST(RoomPolicy, LeasesForConnectionsNotYetAcceptedLeaveTheLastSlotAndHearAStop)
{
    OvRoomPolicy room(3);
    std::unique_ptr<OvConnectionLease> first = room.tryLeaseConnection();
    std::unique_ptr<OvConnectionLease> second = room.tryLeaseConnection();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(room.tryLeaseConnection());
    EXPECT_EQ(room.connectionCount(), 2);
    second.reset();
    EXPECT_TRUE(room.tryLeaseConnection());

    std::atomic<int> stops{0};
    EXPECT_TRUE(first->arm([&stops] { ++stops; }, nullptr));
    std::unique_ptr<OvConnectionLease> unarmed = room.tryLeaseConnection();
    ASSERT_TRUE(unarmed);
    TestThread stopper([&room] { room.stopAll(); });
    ASSERT_TRUE(testWaitUntil([&] { return stops.load() == 1 && unarmed->stopped(); }, 5000));
    EXPECT_FALSE(unarmed->arm([&stops] { ++stops; }, nullptr));
    first.reset();
    unarmed.reset();
    stopper.join();
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(room.connectionCount(), 0);
}
