/*
 * Runs an asynchronous HTTP client against small servers in the test process and checks the
 * requests it sends, the signals it raises and the state it ends in. A test scripts the server's
 * replies, starts a request through a probe that owns the client, blocks until the client reports
 * its end, and only then compares what was recorded. The probe's handlers run in the client's I/O
 * thread while the test waits in its own, so the shared records are guarded by a mutex and the end
 * is handed over through a semaphore.
 */
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <memory>

#include "foundation/ovsemaphore.h"
#include "support/http_test_server.h"
#include "support/testlogfile.h"
#include "network/aioservice.h"
#include "network/asynchttpclient.h"

using jv_http::AsyncHttpClient;

namespace {

// Owns one client, records its signals (connected directly, so they run in
// the I/O thread as a plain receiver would) and waits for done.
class ClientProbe
{
public:
    // With readBody false the client is never asked for the body, so the test sees only what
    // arrived along with the head. The handlers capture this probe by bare pointer, so it has to
    // outlive their last call.
    explicit ClientProbe(bool readBody = true):
        client(new AsyncHttpClient())
    {
        QObject::connect(client, &AsyncHttpClient::tcpConnectionEstablished, client,
            [this](AsyncHttpClient *) { record("connected"); }, Qt::DirectConnection);
        QObject::connect(client, &AsyncHttpClient::responseReceived, client,
            [this, readBody](AsyncHttpClient *c) {
                record("response");
                if (const jv_http::Response *r = c->response())
                    statusCode = r->statusLine.statusCode;
                if (readBody)
                    c->beginMessageBodyRead();
            },
            Qt::DirectConnection);
        // Pieces are appended as they come. The tests' exact comparison of the body therefore also
        // shows that no fetch hands out the same bytes twice.
        QObject::connect(client, &AsyncHttpClient::someMessageBodyAvailable, client,
            [this](AsyncHttpClient *c) {
                record("body");
                QMutexLocker lock(&mutex);
                body += c->fetchMessageBodyBuffer();
            },
            Qt::DirectConnection);
        // The last fetch picks up bytes that no body signal announced, such as a short body that
        // came in one segment with the head.
        QObject::connect(client, &AsyncHttpClient::done, client,
            [this](AsyncHttpClient *c) {
                {
                    // The inner block gives the mutex back before record() takes it again; QMutex
                    // is not recursive, so holding it across that call would deadlock.
                    QMutexLocker lock(&mutex);
                    body += c->fetchMessageBodyBuffer();
                    finalState = c->state();
                }
                record("done");
                // Released last, so that a test woken by it finds the state, the body and the
                // "done" entry already stored.
                doneSemaphore.release();
            },
            Qt::DirectConnection);
    }

    ~ClientProbe()
    {
        // Cancelled before the probe's members go, since the handlers write to them. The client is
        // then released rather than deleted.
        client->cancel();
        client->release();
    }

    // Takes one permit for one finished request, so a probe can run a second request and wait
    // again. False means that the time ran out.
    bool waitDone(int timeoutMs = 5000) { return doneSemaphore.tryAcquire(1, timeoutMs); }

    QStringList signalsSeen()
    {
        QMutexLocker lock(&mutex);
        return seen;
    }

    AsyncHttpClient *client;
    QMutex mutex;
    QStringList seen;
    QByteArray body;
    // Written without the mutex; reading it is sound only after waitDone() has returned true. It
    // stays 0 when no response came.
    int statusCode = 0;
    AsyncHttpClient::State finalState = AsyncHttpClient::sInit;
    OvSemaphore doneSemaphore;

private:
    // Locks the mutex itself, so a caller must not hold it.
    void record(const char *name)
    {
        QMutexLocker lock(&mutex);
        seen << QString::fromLatin1(name);
    }
};

// Finds the first line that starts with the name and a colon, in any letter case. Splitting at
// '\n' leaves a '\r' at the end, which trimmed() removes. Empty when there is no such header.
QByteArray headerLine(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line: head.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.trimmed();
    }
    return QByteArray();
}

} // namespace

TEST(AsyncHttpClient, ContentLengthBodyInSameSegmentAndRequestHead)
{
    HttpTestServer server({HttpTestReply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/xml\r\n\r\nhello")});
    ClientProbe probe(false);
    probe.client->setUserAgent(QStringLiteral("probe/1"));
    ASSERT_TRUE(probe.client->doGet(QUrl(server.url(QStringLiteral("/desc.xml?a=1&b=2")))));
    ASSERT_TRUE(probe.waitDone());
    EXPECT_EQ(probe.finalState, AsyncHttpClient::sDone);
    EXPECT_EQ(probe.body, QByteArray("hello"));
    EXPECT_EQ(probe.signalsSeen(), (QStringList{"connected", "response", "done"}));
    EXPECT_EQ(probe.client->contentType(), QByteArray("text/xml"));

    ASSERT_EQ(server.heads().size(), 1);
    // The whole head is compared, so an added, missing or reordered header fails the test.
    const QByteArray expected = "GET /desc.xml?a=1&b=2 HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: identity\r\nHost: 127.0.0.1:"
        + QByteArray::number(server.port()) + "\r\nUser-Agent: probe/1\r\n\r\n";
    EXPECT_EQ(server.heads().at(0), expected);
}

TEST(AsyncHttpClient, ChunkedBodyAndBodyEndedByClose)
{
    // Chunk sizes are hexadecimal: 5 for "Hello" and 1A, which is 26, for the alphabet, 31 bytes
    // in all. The other reply gives neither length nor chunks, so only the closing of the
    // connection ends its body.
    const QByteArray chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nHello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n");
    const QByteArray byClose("HTTP/1.1 200 OK\r\n\r\nfirst part and the rest");
    struct Case
    {
        QByteArray reply;
        QByteArray body;
    };
    for (const Case &c: {Case{chunked, "Helloabcdefghijklmnopqrstuvwxyz"}, Case{byClose, "first part and the rest"}}) {
        HttpTestServer server({HttpTestReply(c.reply)});
        ClientProbe probe;
        ASSERT_TRUE(probe.client->doGet(QUrl(server.url())));
        ASSERT_TRUE(probe.waitDone());
        EXPECT_EQ(probe.finalState, AsyncHttpClient::sDone);
        EXPECT_EQ(probe.body, c.body);
        EXPECT_EQ(server.heads().value(0).left(16), QByteArray("GET / HTTP/1.1\r\n"));
    }
}

TEST(AsyncHttpClient, RequestTargetStaysEncoded)
{
    HttpTestServer server;
    ClientProbe probe;
    ASSERT_TRUE(probe.client->doGet(QUrl(server.url(QStringLiteral("/a%20b/c?q=%26x#frag")))));
    ASSERT_TRUE(probe.waitDone());
    // The escapes must reach the server untouched: a decoded %26 would become a '&' and split the
    // query in two. The fragment is not sent.
    EXPECT_EQ(server.heads().value(0).left(server.heads().value(0).indexOf("\r\n")),
        QByteArray("GET /a%20b/c?q=%26x HTTP/1.1"));
}

TEST(AsyncHttpClient, SilentServerFailsAfterTimeOutAndCancelledClientStaysQuiet)
{
    HttpTestReply silent;
    silent.neverAnswer = true;
    HttpTestServer server({silent});
    ClientProbe waiting;
    ClientProbe cancelled;
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(cancelled.client->doGet(QUrl(server.url())));
    ASSERT_TRUE(waiting.client->doGet(QUrl(server.url())));
    // Both requests have arrived before the cancel, so it meets a client that is already waiting
    // for its answer.
    ASSERT_TRUE(server.waitForRequests(2));
    cancelled.client->cancel();
    const AsyncHttpClient::State stateAtCancel = cancelled.client->state();

    ASSERT_TRUE(waiting.waitDone(10000));
    // The lower bound shows that the time-out ended the request, not an early error.
    EXPECT_GE(timer.elapsed(), 2500);
    EXPECT_EQ(waiting.finalState, AsyncHttpClient::sFailed);
    // The cancelled client's time-out was due at the same moment.
    EXPECT_FALSE(cancelled.waitDone(300));
    EXPECT_EQ(cancelled.signalsSeen(), QStringList{"connected"});
    EXPECT_EQ(cancelled.client->state(), stateAtCancel);
}

TEST(AsyncHttpClient, SilentServerDuringBodyFailsAfterTimeOut)
{
    // Four of the 100 promised bytes come and the connection stays open, so only the time-out can
    // end the read. The bytes received are still delivered.
    HttpTestReply partial(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"));
    partial.closeAfterReply = false;
    HttpTestServer server({partial});
    ClientProbe probe;
    ASSERT_TRUE(probe.client->doGet(QUrl(server.url())));
    ASSERT_TRUE(probe.waitDone(10000));
    EXPECT_EQ(probe.finalState, AsyncHttpClient::sFailed);
    EXPECT_EQ(probe.body, QByteArray("some"));
}

TEST(AsyncHttpClient, DigestChallengeGivesOneRetryAndSecondUnauthorisedIsDelivered)
{
    // The nonce holds a comma and an equals sign inside its quotes, which breaks a parser that
    // splits at every comma. Of the two qop values offered, the client must choose auth.
    const QByteArray challenge("HTTP/1.1 401 \r\nWWW-Authenticate: Digest realm=\"cams\", nonce=\"n,1=\", qop=\"auth,auth-int\"\r\n"
                               "Content-Length: 0\r\n\r\n");
    HttpTestServer server({HttpTestReply(challenge)});
    ClientProbe probe;
    probe.client->setUserName(QStringLiteral("admin"));
    probe.client->setUserPassword(QStringLiteral("secret"));
    ASSERT_TRUE(probe.client->doGet(QUrl(server.url(QStringLiteral("/cgi?x=1")))));
    ASSERT_TRUE(probe.waitDone());
    EXPECT_EQ(probe.finalState, AsyncHttpClient::sDone);
    EXPECT_EQ(probe.statusCode, 401);
    // Two connections but one response: the first 401 is answered by the retry and not shown to
    // the receiver, the second is delivered.
    EXPECT_EQ(probe.signalsSeen(), (QStringList{"connected", "connected", "response", "done"}));

    const QList<QByteArray> heads = server.heads();
    ASSERT_EQ(heads.size(), 2);
    EXPECT_EQ(server.connectionCount(), 2);
    // Basic credentials go out with the first request, before any challenge.
    EXPECT_EQ(headerLine(heads[0], "Authorization"), QByteArray("Authorization: Basic ") + QByteArray("admin:secret").toBase64());
    const QByteArray digest = headerLine(heads[1], "Authorization");
    EXPECT_TRUE(digest.startsWith("Authorization: Digest cnonce=\"")) << digest.constData();
    EXPECT_TRUE(digest.contains(",nc=\"00000001\",nonce=\"n,1=\",qop=\"auth\",realm=\"cams\",response=\"")) << digest.constData();
    EXPECT_TRUE(digest.contains(",uri=\"/cgi?x=1\",username=\"admin\"")) << digest.constData();
}

TEST(AsyncHttpClient, BasicChallengeIsDeliveredWithoutRetry)
{
    HttpTestServer server({HttpTestReply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n")});
    ClientProbe probe;
    probe.client->setUserName(QStringLiteral("admin"));
    ASSERT_TRUE(probe.client->doGet(QUrl(server.url())));
    ASSERT_TRUE(probe.waitDone());
    EXPECT_EQ(probe.statusCode, 401);
    EXPECT_EQ(server.heads().size(), 1);
}

// One client asks two servers in turn. Clearing the user name in between must remove the
// Authorization header, and Host must name the second server's port.
TEST(AsyncHttpClient, EveryRequestIsBuiltAfresh)
{
    HttpTestServer first;
    HttpTestServer second;
    ClientProbe probe;
    probe.client->setUserName(QStringLiteral("admin"));
    ASSERT_TRUE(probe.client->doGet(QUrl(first.url())));
    ASSERT_TRUE(probe.waitDone());
    probe.client->setUserName(QString());
    ASSERT_TRUE(probe.client->doGet(QUrl(second.url(QStringLiteral("/other")))));
    ASSERT_TRUE(probe.waitDone());
    ASSERT_EQ(second.heads().size(), 1);
    EXPECT_FALSE(headerLine(first.heads().value(0), "Authorization").isEmpty());
    EXPECT_TRUE(headerLine(second.heads().at(0), "Authorization").isEmpty());
    EXPECT_EQ(headerLine(second.heads().at(0), "Host"), "Host: 127.0.0.1:" + QByteArray::number(second.port()));
}

// A URL's own text goes into the log as it stands: the "%2" of an encoded
// slash, or the "%1" of an address's scope, is not filled with the fields
// that follow it.
TEST(AsyncHttpClient, LogLinesHoldTheUrlAsItStands)
{
    TestLogFile log(OV_LOG_DEBUG);
    ASSERT_TRUE(log.isValid());
    HttpTestServer server;
    const QUrl encoded(server.url(QStringLiteral("/a%2Fb")));
    const struct
    {
        QUrl url;
        QString line;
    } cases[] = {
        {encoded, QStringLiteral("Http response from %1 has been successfully read. Status line: 200(OK)")
                      .arg(encoded.toString(QUrl::RemovePassword))},
        {QUrl(QStringLiteral("http://[::1%251]:1/")), QStringLiteral("Failed to perform async connect to ::1%1:1. ")},
    };
    for (const auto &c: cases) {
        ClientProbe probe;
        // A request may fail at once, and then there is no end to wait for; the log line is
        // expected either way.
        if (probe.client->doGet(c.url)) {
            EXPECT_TRUE(probe.waitDone()) << c.url.toString().toStdString();
        }
        EXPECT_TRUE(log.contains(c.line)) << c.line.toStdString() << "\n" << log.text().right(1000).toStdString();
    }
}

TEST(AsyncHttpClient, RefusedConnectionFailsAndBodyReadNeedsAResponse)
{
    // Listening on port 0 yields a free port, and the server's end at the close of the block
    // leaves it refusing connections.
    quint16 closedPort = 0;
    {
        QTcpServer probeServer;
        ASSERT_TRUE(probeServer.listen(QHostAddress::LocalHost, 0));
        closedPort = probeServer.serverPort();
    }
    ClientProbe probe;
    // Refused while no request has been made; after the failed request below, the same call
    // returns true.
    EXPECT_FALSE(probe.client->beginMessageBodyRead());
    ASSERT_TRUE(probe.client->doGet(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort))));
    ASSERT_TRUE(probe.waitDone());
    EXPECT_EQ(probe.finalState, AsyncHttpClient::sFailed);
    EXPECT_EQ(probe.signalsSeen(), QStringList{"done"});
    EXPECT_TRUE(probe.client->beginMessageBodyRead());
    EXPECT_EQ(AsyncHttpClient::stateName(AsyncHttpClient::sReadingMessageBody), QStringLiteral("readingMessageBody"));
}

// A request whose answer cannot be watched for ends with an error at once
// instead of waiting for ever.
TEST(AsyncHttpClient, FailedWatchForTheAnswerEndsTheRequest)
{
    HttpTestServer server;
    ClientProbe probe;
    // Only watches for reading are refused, so the connection is still established and the failure
    // comes at the wait for the answer.
    aio::AIOService::instance()->refuseWatchesForTest(aio::read);
    const bool started = probe.client->doGet(QUrl(server.url(QStringLiteral("/x"))));
    // Two seconds is less than the silent server's time-out takes, so an end within it cannot be
    // that time-out.
    const bool done = started && probe.waitDone(2000);
    // Restored before the assertions: a failed ASSERT leaves the test at once, and the shared
    // service would go on refusing watches in the tests that follow.
    aio::AIOService::instance()->refuseWatchesForTest(0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(done);
    EXPECT_EQ(probe.finalState, AsyncHttpClient::sFailed);
    EXPECT_EQ(probe.signalsSeen(), (QStringList{"connected", "done"}));
}
