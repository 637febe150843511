#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <set>

#include "connection/ovobjectthreadpuller.h"
#include "connection_testsupport.h"
#include "support/messagecapture.h"
#include "support/testhelperprocess.h"

namespace {

const char kRawSlot[] = SLOT(at_raw(OvHTTPRawResponse, int));

OvHTTPRawResponse rawOf(const CollectedReply &reply)
{
    return reply.value.value<OvHTTPRawResponse>();
}

} // namespace

TEST(OvSessionManagerUrl, PathQueryAndUserInformation)
{
    const QUrl base(QStringLiteral("https://admin:Pw-8f3Zq!@central.example:7001/some/path?x=1#f"));
    const OvRequestParamList params{{QStringLiteral("format"), QStringLiteral("pb")},
                                    {QStringLiteral("guid"), QString()}};
    const QUrl url = OvSessionManager::createApiUrl(base, QStringLiteral("camera"), params);
    EXPECT_EQ(url.path(), QStringLiteral("/api/camera/")) << "the base URL's path is dropped";
    EXPECT_EQ(url.query(QUrl::FullyEncoded), QStringLiteral("format=pb&guid="));
    EXPECT_EQ(url.host(), QStringLiteral("central.example"));
    EXPECT_EQ(url.port(), 7001);
    EXPECT_EQ(url.userName(), QStringLiteral("admin"));
    EXPECT_EQ(url.password(), QStringLiteral("Pw-8f3Zq!"));
    EXPECT_FALSE(url.hasFragment());

    EXPECT_EQ(OvSessionManager::createApiUrl(base, QStringLiteral("ptz/move"), {}).path(),
              QStringLiteral("/api/ptz/move/"));
    EXPECT_EQ(OvSessionManager::createApiUrl(base, QString(), {}).path(), QStringLiteral("/api//"));
    EXPECT_FALSE(OvSessionManager::createApiUrl(base, QStringLiteral("x"), {}).hasQuery());

    // What a server decodes is what the caller gave.
    const QString awkward = QStringLiteral("a+b&c=d;e:f#g%h i%41");
    const QUrl withAwkward =
        OvSessionManager::createApiUrl(base, QStringLiteral("x"), {{QStringLiteral("k=&+"), awkward}});
    const QUrlQuery decoded(withAwkward.query(QUrl::FullyEncoded));
    ASSERT_EQ(decoded.queryItems(QUrl::FullyDecoded).size(), 1);
    EXPECT_EQ(decoded.queryItems(QUrl::FullyDecoded)[0].first, QStringLiteral("k=&+"));
    EXPECT_EQ(decoded.queryItems(QUrl::FullyDecoded)[0].second, awkward);
    EXPECT_FALSE(withAwkward.query(QUrl::FullyEncoded).contains(QLatin1Char('+'))) << "'+' would read as a blank";
}

TEST(OvSessionManagerErrorText, CutAndScrubbed)
{
    struct Case
    {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"Error transferring https://admin:Pw-8f3Zq!@localhost:7001/api/connect/ - server replied: Unauthorized",
         "Unauthorized"},
        {"Connection refused", "Connection refused"},
        {"@first: kept whole", "@first: kept whole"},
        {"Error transferring http://10.0.0.5:7001/api/manualCamera/add/?user=u&password=secret - server replied: "
         "Not Found",
         "Error transferring http://10.0.0.5:7001/api/manualCamera/add/ - server replied: Not Found"},
        // A query runs on to Qt's own words after it, blanks and all, or to
        // the end.
        {"Host http://u@10.0.0.5/x?p=1 gone", "//10.0.0.5/x"},
        {"Error transferring http://10.0.0.5:7001/api/manualCamera/add/?user=u&password=hunter two secret&port=80 - "
         "server replied: Not Found",
         "Error transferring http://10.0.0.5:7001/api/manualCamera/add/ - server replied: Not Found"},
        {"Error transferring http://10.0.0.5/x?password=a - server replied: b - server replied: Not Found",
         "Error transferring http://10.0.0.5/x - server replied: Not Found"},
        {"Error opening http://10.0.0.5/x#frag with blanks", "Error opening http://10.0.0.5/x"},
    };
    for (const Case &c: cases)
        EXPECT_EQ(OvSessionManager::cleanErrorText(QLatin1String(c.text)), QLatin1String(c.expected)) << c.text;
}

TEST(OvSessionManagerErrorText, ErrorNames)
{
    EXPECT_EQ(OvSessionManager::errorName(0), QStringLiteral("NoError"));
    EXPECT_EQ(OvSessionManager::errorName(QNetworkReply::ContentNotFoundError), QStringLiteral("ContentNotFoundError"));
    EXPECT_EQ(OvSessionManager::errorName(12345), QString());
}

TEST(OvSessionManagerHandles, FirstRequestsOfAProcessGetOneAndTwo)
{
    EXPECT_EQ(runTestHelper("ovconnection_handles_helper"), QByteArray("1\n2\n"));
}

TEST_F(UnstartedSessionTest, HandlesAreUniqueAcrossThreads)
{
    const QUrl url(QStringLiteral("http://127.0.0.1:9"));
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<int> handles(kThreads * kEach);
    TestMessageCapture quiet;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([&, t] {
            for (int i = 0; i < kEach; ++i)
                handles[t * kEach + i] = sessionManager->sendAsyncGetRequest(url, QStringLiteral("x"), nullptr, nullptr);
        }));
        threads.back()->start();
    }
    for (auto &thread: threads)
        thread->wait();
    const std::set<int> distinct(handles.begin(), handles.end());
    EXPECT_EQ(distinct.size(), handles.size());
    EXPECT_GE(*distinct.begin(), 1);
}

TEST_F(UnstartedSessionTest, NotReadyRequestsFailWithMinusOne)
{
    TestMessageCapture warnings;
    OvHTTPRawResponse response;
    EXPECT_EQ(sessionManager->sendSyncGetRequest(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("x"),
                                                 response),
              -1);
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.errorString, QByteArray("Network client is not ready yet."));

    ReplyCollector collector;
    const int handle = sessionManager->sendAsyncGetRequest(QUrl(QStringLiteral("http://127.0.0.1:9")),
                                                           QStringLiteral("x"), &collector, kRawSlot);
    EXPECT_EQ(collector.count(), 0) << "never before the call has returned";
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().handle, handle);
    EXPECT_EQ(collector.last().status, -1);
    EXPECT_EQ(rawOf(collector.last()).errorString, QByteArray("Network client is not ready yet."));
    EXPECT_TRUE(warnings.contains(QStringLiteral("doSendAsyncGetRequest is called, while accessManager = 0")));
}

TEST_F(SessionTest, UnknownOperationFinishesWithMinusOne)
{
    TestMessageCapture warnings;
    ReplyCollector collector;
    sessionManager->sendAsyncRequest(7, QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("x"), {}, {},
                                     QByteArray(), &collector, kRawSlot);
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().status, -1);
    EXPECT_EQ(rawOf(collector.last()).errorString, QByteArray("Unknown HTTP operation '7'."));
    EXPECT_TRUE(warnings.contains(QStringLiteral("Unknown HTTP operation '7'.")));
}

TEST_F(SessionTest, AuthorizationAndContentTypeHeaders)
{
    FakeCentralServer fake;
    ASSERT_TRUE(fake.isListening());
    struct Case
    {
        QUrl url;
        OvRequestHeaderList headers;
        const char *authorization;
        const char *contentType;
    };
    QUrl noUser = fake.url();
    noUser.setUserInfo(QString());
    const Case cases[] = {
        {fake.url(), {}, "Basic YWRtaW46UHctOGYzWnEh", "text/xml"},
        {fake.url(QStringLiteral("admin"), QString()), {}, "Basic YWRtaW46", "text/xml"},
        {noUser, {}, "Basic", "text/xml"},
        {fake.url(),
         {{QStringLiteral("Content-Type"), QStringLiteral("application/data")},
          {QStringLiteral("Authorization"), QStringLiteral("Basic forged")}},
         "Basic YWRtaW46UHctOGYzWnEh", "application/data"},
    };
    for (const Case &c: cases) {
        fake.clearRequests();
        OvHTTPRawResponse response;
        EXPECT_EQ(sessionManager->sendSyncGetRequest(c.url, QStringLiteral("camera"), c.headers, {}, response), 0)
            << response.errorString.constData();
        ASSERT_EQ(fake.requests().size(), 1);
        const FakeCentralRequest request = fake.requests().first();
        EXPECT_EQ(request.header("Authorization"), QByteArray(c.authorization)) << c.authorization;
        EXPECT_EQ(request.headerCount("Authorization"), 1);
        EXPECT_EQ(request.header("Content-Type"), QByteArray(c.contentType));
        EXPECT_EQ(request.path, QByteArray("/api/camera/"));
    }
}

TEST_F(SessionTest, DeleteCarriesOnlyTheId)
{
    FakeCentralServer fake;
    ReplyCollector collector;
    sessionManager->sendAsyncDeleteRequest(fake.url(), QStringLiteral("camera"), 42, &collector, kRawSlot);
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().status, 0);
    ASSERT_EQ(fake.requests().size(), 1);
    EXPECT_EQ(fake.requests()[0].method, QByteArray("DELETE"));
    EXPECT_EQ(fake.requests()[0].rawQuery, QByteArray("id=42"));
}

TEST_F(SessionTest, RawReplyCarriesStatusHeadersAndBody)
{
    FakeCentralServer fake;
    fake.setReply("camera", FakeCentralReply::ok("body", {{"X-One", "1"}, {"X-Two", "2"}}));
    fake.setReply("missing", FakeCentralReply::error(404, "nope"));
    OvHTTPRawResponse response;
    EXPECT_EQ(sessionManager->sendSyncGetRequest(fake.url(), QStringLiteral("camera"), response), 0);
    EXPECT_EQ(response.msgBody, QByteArray("body"));
    ASSERT_GE(response.headers.size(), 2);
    EXPECT_EQ(response.headers[0], qMakePair(QByteArray("X-One"), QByteArray("1")));
    EXPECT_EQ(response.headers[1], qMakePair(QByteArray("X-Two"), QByteArray("2")));

    EXPECT_EQ(sessionManager->sendSyncGetRequest(fake.url(), QStringLiteral("missing"), response),
              int(QNetworkReply::ContentNotFoundError));
    EXPECT_EQ(response.msgBody, QByteArray("nope")) << "the body that came with the error";
    EXPECT_FALSE(response.errorString.contains("Pw-8f3Zq!"));
}

TEST_F(SessionTest, StalledRequestsEndAtTheTransferTimeOut)
{
    FakeCentralServer fake;
    fake.setDefaultReply(FakeCentralReply::stall());
    sessionManager->setTransferTimeoutForTest(kTestStallTimeoutMs);
    ReplyCollector collector;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 3; ++i)
        sessionManager->sendAsyncGetRequest(fake.url(), QStringLiteral("x"), &collector, kRawSlot);
    OvHTTPRawResponse response;
    EXPECT_EQ(sessionManager->sendSyncGetRequest(fake.url(), QStringLiteral("y"), response),
              int(QNetworkReply::TimeoutError));
    ASSERT_TRUE(collector.waitFor(3, 10000));
    for (const CollectedReply &reply: collector.replies())
        EXPECT_EQ(reply.status, int(QNetworkReply::TimeoutError));
    EXPECT_LT(timer.elapsed(), 15000);
}

TEST_F(SessionTest, ReplyThatKeepsComingOutlastsTheTransferTimeOut)
{
    // Plain HTTP from this thread: the head, then one byte of the body every
    // 150 ms, 1.2 s in all against a time-out of 600 ms without progress.
    const QByteArray body("abcdefgh");
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QPointer<QTcpSocket> peer;
    QTimer trickle;
    int sent = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&] {
            if (!peer->readAll().contains("\r\n\r\n") || trickle.isActive())
                return;
            peer->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
            trickle.start(150);
        });
    });
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        if (peer && sent < body.size())
            peer->write(body.mid(sent++, 1));
    });
    sessionManager->setTransferTimeoutForTest(600);
    ReplyCollector collector;
    sessionManager->sendAsyncGetRequest(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())),
                                        QStringLiteral("x"), &collector, kRawSlot);
    ASSERT_TRUE(collector.waitFor(1, 10000));
    EXPECT_EQ(collector.last().status, 0);
    EXPECT_EQ(rawOf(collector.last()).msgBody, body);
}

TEST_F(SessionTest, OversizedReplyIsCutOff)
{
    FakeCentralServer fake;
    fake.setDefaultReply(FakeCentralReply::ok(QByteArray(100000, 'x')));
    OvSessionManager::setMaxReplySizeForTest(1000);
    OvHTTPRawResponse response;
    const int status = sessionManager->sendSyncGetRequest(fake.url(), QStringLiteral("x"), response);
    OvSessionManager::setMaxReplySizeForTest(0);
    EXPECT_EQ(status, int(QNetworkReply::UnknownContentError));
    EXPECT_TRUE(response.msgBody.isEmpty());
}

TEST_F(SessionTest, SyncCallFromTheClientThreadIsRefused)
{
    TestMessageCapture warnings;
    int status = 0;
    QMetaObject::invokeMethod(
        sessionManager,
        [&] {
            OvHTTPRawResponse response;
            status = sessionManager->sendSyncGetRequest(QUrl(QStringLiteral("http://127.0.0.1:9")),
                                                        QStringLiteral("x"), response);
        },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(warnings.contains(QStringLiteral("would wait for itself")));
}

TEST_F(SessionTest, StopEndsOutstandingRequests)
{
    FakeCentralServer fake;
    fake.setDefaultReply(FakeCentralReply::stall());
    sessionManager->setTransferTimeoutForTest(60000);
    ReplyCollector collector;
    sessionManager->sendAsyncGetRequest(fake.url(), QStringLiteral("x"), &collector, kRawSlot);
    ASSERT_TRUE(fake.waitForRequests(1));
    emit sessionManager->aboutToBeStopped();
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().status, -1);
    EXPECT_FALSE(sessionManager->isReady());
    OvHTTPRawResponse response;
    EXPECT_EQ(sessionManager->sendSyncGetRequest(fake.url(), QStringLiteral("x"), response), -1);
}

// A request that meets the stop in the manager's thread (asked for just
// before it) ends as stopped, with no warning: nothing went wrong.
TEST_F(SessionTest, ARequestThatMeetsTheStopEndsWithoutAWarning)
{
    FakeCentralServer fake;
    TestMessageCapture warnings;
    ReplyCollector collector;
    emit sessionManager->aboutToBeStopped();
    ASSERT_TRUE(testWaitUntil([&] { return !sessionManager->isReady(); }, kTestEventuallyMs));
    sessionManager->sendAsyncGetRequest(fake.url(), QStringLiteral("x"), &collector, kRawSlot);
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().status, -1);
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join(QStringLiteral(" | ")).toStdString();
}

// A thread that makes one synchronous GET of "y" and keeps its status.
// However the test ends, it is joined before it goes (a QThread destroyed
// while it runs ends the program): a stop releases it if it still waits.
class SyncCaller
{
public:
    SyncCaller(OvSessionManager *manager, const QUrl &url):
        m_thread(QThread::create([this, manager, url] {
            OvHTTPRawResponse response;
            m_status = manager->sendSyncGetRequest(url, QStringLiteral("y"), response);
        }))
    {
        m_thread->start();
    }

    ~SyncCaller()
    {
        if (m_thread->isFinished())
            return;
        if (OvSessionManager *manager = OvSessionManager::instance())
            emit manager->aboutToBeStopped();
        // One that nothing releases any more is left behind, not destroyed.
        if (!m_thread->wait(kTestEventuallyMs))
            m_thread.release();
    }

    bool waitForEnd() { return m_thread->wait(kTestEventuallyMs); }
    int status() const { return m_status.load(); }

private:
    std::atomic<int> m_status{0};
    std::unique_ptr<QThread> m_thread;
};

// A stop releases a waiting synchronous caller at once, even while the
// client's thread is busy elsewhere (at exit the application waits for the
// thread pool that such a caller runs on).
TEST_F(SessionTest, StopReleasesASyncCallerWhileTheClientThreadIsBusy)
{
    FakeCentralServer fake;
    fake.setDefaultReply(FakeCentralReply::stall());
    sessionManager->setTransferTimeoutForTest(60000);
    SyncCaller caller(sessionManager, fake.url());
    ASSERT_TRUE(fake.waitForRequests(1, kTestEventuallyMs));

    // The client's thread waits at the gate until the test is done with it.
    // The gate is shared: the thread may reach it only after the test has
    // ended.
    const auto gate = std::make_shared<QMutex>();
    gate->lock();
    QMetaObject::invokeMethod(sessionManager, [gate] { QMutexLocker hold(gate.get()); }, Qt::QueuedConnection);
    emit sessionManager->aboutToBeStopped();
    EXPECT_TRUE(caller.waitForEnd());
    EXPECT_EQ(caller.status(), -1);
    OvHTTPRawResponse response;
    EXPECT_EQ(sessionManager->sendSyncGetRequest(fake.url(), QStringLiteral("x"), response), -1);
    gate->unlock();
}

// A stop may end a synchronous call while its caller is still making it:
// the client's thread then deletes what the call left there, and the caller
// may not touch it any more.
TEST_F(SessionTest, AStopWhileASyncCallIsBeingMadeEndsTheCall)
{
    FakeCentralServer fake;
    fake.setDefaultReply(FakeCentralReply::stall());
    TestMessageCapture quiet;
    OvSessionManager *manager = sessionManager;
    OvSessionManager::setSyncCallRegisteredHookForTest([manager] {
        emit manager->aboutToBeStopped();
        // Turns of the client's thread: the access manager goes, then what
        // waited for its answer.
        for (int turn = 0; turn < 3; ++turn)
            QMetaObject::invokeMethod(manager, [] {}, Qt::BlockingQueuedConnection);
    });
    struct Unhook
    {
        ~Unhook() { OvSessionManager::setSyncCallRegisteredHookForTest(nullptr); }
    } unhook;
    OvHTTPRawResponse response;
    EXPECT_EQ(sessionManager->sendSyncGetRequest(fake.url(), QStringLiteral("y"), response), -1);
    EXPECT_EQ(response.errorString, QByteArray("Network client was stopped."));
}

TEST_F(SessionTest, DestructionReleasesEveryOutstandingRequest)
{
    FakeCentralServer fake;
    fake.setDefaultReply(FakeCentralReply::stall());
    sessionManager->setTransferTimeoutForTest(60000);
    ReplyCollector collector;
    for (int i = 0; i < 3; ++i)
        sessionManager->sendAsyncGetRequest(fake.url(), QStringLiteral("x"), &collector, kRawSlot);
    SyncCaller caller(sessionManager, fake.url());
    ASSERT_TRUE(fake.waitForRequests(4, kTestEventuallyMs));

    module.reset();
    EXPECT_TRUE(caller.waitForEnd());
    EXPECT_EQ(caller.status(), -1);
    ASSERT_TRUE(collector.waitFor(3));
    for (const CollectedReply &reply: collector.replies())
        EXPECT_EQ(reply.status, -1);
}

TEST(OvDeleteLater, WarnsAndWaitsForAnEventLoop)
{
    TestMessageCapture messages;
    ovDeleteLater(nullptr);
    EXPECT_TRUE(messages.contains(QStringLiteral("Unexpected null parameter 'object'.")));

    QThread thread;
    QPointer<QObject> object(new QObject());
    object->moveToThread(&thread);
    ovDeleteLater(object);
    EXPECT_TRUE(messages.contains(QStringLiteral("No event loop is running in thread QThread@")));
    EXPECT_FALSE(object.isNull()) << "kept until an event loop runs there";
    thread.start();
    EXPECT_TRUE(testWaitUntil([&] { return object.isNull(); }));
    thread.quit();
    thread.wait();
}

TEST(OvObjectThreadPuller, PullsIntoTheCallingThread)
{
    OvObjectThreadPuller puller;
    QSignalSpy pulled(&puller, &OvObjectThreadPuller::pulled);

    QObject here;
    EXPECT_TRUE(puller.pull(&here));
    EXPECT_EQ(pulled.count(), 0) << "reported from the event loop";
    ASSERT_TRUE(waitForSignals(pulled, 1));

    QThread thread;
    thread.start();
    ASSERT_TRUE(testWaitUntil([&] { return ovHasEventLoop(&thread); }));
    auto *object = new QObject();
    object->moveToThread(&thread);
    ASSERT_TRUE(puller.pull(object));
    puller.wait(object);
    EXPECT_EQ(object->thread(), QThread::currentThread());
    ASSERT_TRUE(waitForSignals(pulled, 2));
    EXPECT_EQ(pulled.at(1).at(0).value<QObject *>(), object);
    delete object;
    thread.quit();
    thread.wait();

    TestMessageCapture warnings;
    EXPECT_FALSE(puller.pull(nullptr));
    EXPECT_TRUE(warnings.contains(QStringLiteral("Unexpected null parameter 'object'.")));
}
