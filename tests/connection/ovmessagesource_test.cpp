#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>

#include <malloc.h>

#include <gtest/gtest.h>

#include <memory>

#include "connection/connection_eventblocks.h"
#include "connection/ovcentralservertlspolicy.h"
#include "connection/ovconnectionmetatypes.h"
#include "connection/ovmessagesource.h"
#include "foundation/ovlogcounts.h"
#include "foundation/ovretrylog.h"
#include "support/connection_fakecentralserver.h"
#include "support/messagecapture.h"
#include "support/testlogfile.h"
#include "support/waituntil.h"

namespace {

const QString kPassword = QStringLiteral("Pw-8f3Zq!");
const QByteArray kQuery("version=2.1.0.5225&format=pb");

// Waits the given time while the event loop runs; for checking that nothing
// happens.
void runEventLoopFor(int ms)
{
    testWaitUntil([] { return false; }, ms);
}

class MessageSource: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ovRegisterConnectionMetaTypes();
        OvCentralServerTlsPolicy::configure(QString(), QString());
        fake.reset(new FakeCentralServer());
        ASSERT_TRUE(fake->isListening());
    }

    void TearDown() override
    {
        source.reset();
        fake.reset();
        OvCentralServerTlsPolicy::configure(QString(), QString());
    }

    QUrl eventUrl() const
    {
        QUrl url = fake->url(QStringLiteral("admin"), kPassword);
        url.setPath(QStringLiteral("/events/"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("version"), QStringLiteral("2.1.0.5225"));
        query.addQueryItem(QStringLiteral("format"), QStringLiteral("pb"));
        url.setQuery(query);
        return url;
    }

    // A started source whose signals are written to the log, in order:
    // "opened <seq>", "received <type> <seq>", "closed <reason>", "reset",
    // "reopened".
    // Pacing short enough for a test, in the proportions of the real one.
    static OvMessageSource::Pacing fastPacing()
    {
        OvMessageSource::Pacing pacing;
        pacing.minAttemptGapMs = 100;
        pacing.firstBackoffMs = 100;
        pacing.maxBackoffMs = 400;
        pacing.settleMs = 500;
        pacing.healthyMs = 1500;
        return pacing;
    }

    void start(int reconnectTimeoutMs = 3000, bool startNow = true,
               const OvMessageSource::Pacing &pacing = fastPacing())
    {
        source.reset(new OvMessageSource(eventUrl(), reconnectTimeoutMs));
        closedAt.invalidate();
        source->setClockForTest([this] { return fakeNow; });
        source->setPacingForTest(pacing);
        QObject::connect(source.get(), &OvMessageSource::connectionOpened, [this](const OvMessage &m) {
            log << QStringLiteral("opened %1").arg(m.seqNumber);
            lastMessage = m;
        });
        QObject::connect(source.get(), &OvMessageSource::messageReceived, [this](const OvMessage &m) {
            log << QStringLiteral("received %1 %2").arg(m.messageType).arg(m.seqNumber);
            lastMessage = m;
            chunksAtMessage = fake->eventChunksWritten();
        });
        QObject::connect(source.get(), &OvMessageSource::connectionClosed, [this](const QString &reason) {
            log << QStringLiteral("closed ") + reason;
            if (!closedAt.isValid())
                closedAt.start();
            closedMs.append(FakeCentralRequest::clockMs());
        });
        QObject::connect(source.get(), &OvMessageSource::connectionReset, [this] { log << QStringLiteral("reset"); });
        QObject::connect(source.get(), &OvMessageSource::streamReopened, [this] { log << QStringLiteral("reopened"); });
        if (startNow)
            source->startRequest();
    }

    // The bound of a wait for the source's progress: each attempt is a TLS
    // connection of its own behind a back-off pause, which a sanitized build
    // on a busy machine makes take seconds. Waits end once the condition
    // holds.
    static constexpr int kProgressMs = 30000;

    bool waitForLog(int count, int timeoutMs = kProgressMs)
    {
        return testWaitUntil([&] { return log.size() >= count; }, timeoutMs);
    }

    bool waitForPosts(int count, int timeoutMs = kProgressMs) { return fake->waitForEventRequests(count, timeoutMs); }

    // The gaps between the arrivals of the next count event requests, as the
    // fake took them.
    QList<qint64> postGaps(int count, int timeoutMs = 15000)
    {
        const int first = fake->eventRequests().size();
        waitForPosts(first + count, timeoutMs);
        const QList<FakeCentralRequest> requests = fake->eventRequests().mid(first, count);
        QList<qint64> gaps;
        for (int i = 1; i < requests.size(); ++i)
            gaps.append(requests[i].receivedMs - requests[i - 1].receivedMs);
        return gaps;
    }

    std::string logText() const { return log.join(QStringLiteral(" | ")).toStdString(); }

    std::unique_ptr<FakeCentralServer> fake;
    std::unique_ptr<OvMessageSource> source;
    QStringList log;
    OvMessage lastMessage;
    int chunksAtMessage = -1;
    // Since the first connectionClosed of the source.
    QElapsedTimer closedAt;
    // When each connectionClosed came, on the clock of the fake's requests.
    QList<qint64> closedMs;
    qint64 fakeNow = 1000;
};

} // namespace

TEST_F(MessageSource, RequestIsAnEmptyPostWithBasicAndTheKeyOnlyWhenSet)
{
    start();
    ASSERT_TRUE(waitForPosts(1));
    source.reset();

    source.reset(new OvMessageSource(eventUrl(), 3000));
    source->setAuthKey(QStringLiteral("Key-77aa"));
    source->startRequest();
    ASSERT_TRUE(waitForPosts(2));

    const QList<FakeCentralRequest> posts = fake->eventRequests();
    const QByteArray basic = "Basic " + QByteArray("admin:Pw-8f3Zq!").toBase64();
    for (const FakeCentralRequest &post: posts) {
        EXPECT_EQ(post.method, QByteArray("POST"));
        EXPECT_EQ(post.path, QByteArray("/events/"));
        EXPECT_EQ(post.rawQuery, kQuery);
        EXPECT_TRUE(post.body.isEmpty());
        EXPECT_EQ(post.header("Authorization"), basic);
    }
    EXPECT_EQ(posts[0].headerCount("X-Halvern-AuthKey"), 0);
    EXPECT_EQ(posts[1].header("X-Halvern-AuthKey"), QByteArray("Key-77aa"));
}

TEST_F(MessageSource, BlockWrittenInThreePiecesGivesOneMessageAfterTheThird)
{
    start();
    ASSERT_TRUE(waitForPosts(1));
    const QByteArray block = statusBlock(17, 0, 40);
    const int half = 4 + (block.size() - 4) / 2;
    fake->writeEvent(block.left(2));
    fake->writeEvent(block.mid(2, half - 2), 30);
    fake->writeEvent(block.mid(half), 30);
    ASSERT_TRUE(waitForLog(1)) << logText();
    runEventLoopFor(50);
    EXPECT_EQ(log, QStringList{QStringLiteral("received 4 40")});
    EXPECT_EQ(chunksAtMessage, 3);
    EXPECT_EQ(lastMessage.resourceId, 17);
    EXPECT_EQ(lastMessage.resourceStatus, 0);
}

TEST_F(MessageSource, BlocksArriveInOrderWhateverTheWrites)
{
    start();
    ASSERT_TRUE(waitForPosts(1));
    const QByteArray three = statusBlock(1, 2, 11) + statusBlock(2, 2, 12) + statusBlock(3, 2, 13);
    fake->writeEvent(three);
    for (char byte: three)
        fake->writeEvent(QByteArray(1, byte));
    ASSERT_TRUE(waitForLog(6)) << logText();
    EXPECT_EQ(log, (QStringList{"received 4 11", "received 4 12", "received 4 13", "received 4 11", "received 4 12",
                                "received 4 13"}));
}

TEST_F(MessageSource, InitialOpensPingIsSilentOthersAreReceived)
{
    start();
    ASSERT_TRUE(waitForPosts(1));
    fake->writeEvent(initialBlock(500) + pingBlock(501) + statusBlock(17, 0, 502));
    ASSERT_TRUE(waitForLog(2)) << logText();
    runEventLoopFor(30);
    EXPECT_EQ(log, (QStringList{"opened 500", "received 4 502"}));
}

TEST_F(MessageSource, ZeroLengthBlockIsLoggedAndTheBlocksBehindItAreEmitted)
{
    TestMessageCapture capture;
    start();
    ASSERT_TRUE(waitForPosts(1));
    fake->writeEvent(eventBlock(QByteArray()) + statusBlock(1, 2, 3) + statusBlock(2, 2, 4));
    ASSERT_TRUE(waitForLog(2)) << logText();
    EXPECT_EQ(log, (QStringList{"received 4 3", "received 4 4"}));
    EXPECT_EQ(capture.count(QStringLiteral("Error parsing PB block: 0 bytes.")), 1) << capture.all().toStdString();
}

TEST_F(MessageSource, InitialNumbersMustFollowOnTheirStream)
{
    TestMessageCapture capture;
    start(60000);
    ASSERT_TRUE(waitForPosts(1));
    // Pushes take numbers too.
    fake->writeEvent(initialBlock(500) + statusBlock(17, 0, 501) + initialBlock(502));
    fake->writeEvent(initialBlock(505));
    ASSERT_TRUE(waitForLog(4)) << logText();
    EXPECT_EQ(log, (QStringList{"opened 500", "received 4 501", "opened 502", "reset", "opened 505"}));
    EXPECT_EQ(capture.count(QStringLiteral("One or more event are lost")), 1);
    EXPECT_TRUE(capture.contains(QStringLiteral("OvMessageSource::httpReadyRead(): One or more event are lost. "
                                                "Emitting connectionReset(). Expected: 503. Got: 505")))
        << capture.all().toStdString();
}

// A new stream after any break is announced before its first block, whatever
// number its Initial carries: the numbers show nothing across a break (the
// central server may have restarted, and pushes take numbers too).
TEST_F(MessageSource, EveryReopenedStreamIsToldWhateverItsNumber)
{
    enum class Break { NormalEnd, Error, Silence };
    const struct
    {
        const char *name;
        Break how;
        quint32 next;
    } cases[] = {
        {"a normal end, the number that follows", Break::NormalEnd, 701},
        {"a normal end, a gap", Break::NormalEnd, 705},
        {"an error, a lower number", Break::Error, 3},
        {"a silence, 1", Break::Silence, 1},
        {"a silence, another number", Break::Silence, 0},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        fake->clearRequests();
        TestMessageCapture capture;
        start(100);
        ASSERT_TRUE(waitForPosts(1));
        fake->writeEvent(initialBlock(700));
        ASSERT_TRUE(waitForLog(1));
        switch (c.how) {
        case Break::NormalEnd:
            fake->endEventStream();
            break;
        case Break::Error:
            fake->abortEventStream();
            break;
        case Break::Silence:
            fakeNow += OvMessageSource::kSilenceLimitMs + 1;
            source->onPingTimer();
            break;
        }
        ASSERT_TRUE(waitForPosts(2));
        fake->writeEvent(initialBlock(c.next) + statusBlock(17, 0, c.next + 1));
        ASSERT_TRUE(testWaitUntil([&] { return log.last().startsWith(QStringLiteral("received")); })) << logText();
        const int reopened = log.indexOf(QStringLiteral("reopened"));
        EXPECT_GE(reopened, 0) << logText();
        EXPECT_EQ(log.indexOf(QStringLiteral("opened %1").arg(c.next)), reopened + 1) << logText();
        EXPECT_EQ(log.count(QStringLiteral("reopened")), 1) << logText();
        EXPECT_FALSE(log.contains(QStringLiteral("reset"))) << logText();
        EXPECT_FALSE(capture.contains(QStringLiteral("One or more event are lost")));
        source.reset();
    }
}

// Blocks that came at once are handed out in slices of the thread's time:
// its event loop (a stop among what it does) has turns in between, the order
// holds, and a stream that ends behind them loses none of them.
TEST_F(MessageSource, ABurstIsHandedOutInOrderWithTurnsOfTheEventLoopBetween)
{
    struct Case
    {
        const char *name;
        bool endBehind;
    };
    const Case cases[] = {{"the stream goes on", false}, {"the stream ends behind the burst", true}};
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const int posts = fake->eventRequests().size();
        start(60000);
        ASSERT_TRUE(waitForPosts(posts + 1));
        int turns = 0;
        QTimer turn;
        QObject::connect(&turn, &QTimer::timeout, [&turns] { ++turns; });
        turn.start(0);
        QList<int> turnAtMessage;
        // Each message costs the thread 2 ms: the burst takes 400 ms.
        QObject::connect(source.get(), &OvMessageSource::messageReceived, [&] {
            turnAtMessage.append(turns);
            QThread::msleep(2);
        });
        constexpr int kBlocks = 200;
        QByteArray burst;
        QStringList expected;
        for (int n = 0; n < kBlocks; ++n) {
            burst += statusBlock(n + 1, 2, quint32(11 + n));
            expected << QStringLiteral("received 4 %1").arg(11 + n);
        }
        fake->writeEvent(burst);
        if (c.endBehind) {
            fake->endEventStream();
            expected << QStringLiteral("closed OK");
        }
        ASSERT_TRUE(waitForLog(expected.size())) << logText();
        EXPECT_EQ(log, expected);
        ASSERT_EQ(turnAtMessage.size(), kBlocks);
        // A slice is 50 ms: the loop had several turns within the burst.
        EXPECT_GE(turnAtMessage.last() - turnAtMessage.first(), 3);
        source.reset();
    }
}

// A stop among a burst hands out nothing more: neither the blocks that came
// nor, for a stream that ended behind them, that end as one to try again
// after. A start after the stop follows the stream as before.
TEST_F(MessageSource, AStopDuringABurstHandsOutNothingMoreAndStartsNothing)
{
    struct Case
    {
        const char *name;
        bool endBehind;
    };
    const Case cases[] = {{"the stream goes on", false}, {"the stream ends behind the burst", true}};
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const int posts = fake->eventRequests().size();
        start(100);
        ASSERT_TRUE(waitForPosts(posts + 1));
        int received = 0;
        int receivedAtStop = -1;
        // Each message costs the thread 2 ms; the stop comes from the event
        // loop between two slices, as a stop does.
        QObject::connect(source.get(), &OvMessageSource::messageReceived, [&] {
            QThread::msleep(2);
            if (++received == 60) {
                QTimer::singleShot(0, source.get(), [&] {
                    receivedAtStop = received;
                    source->doStop();
                });
            }
        });
        constexpr int kBlocks = 200;
        QByteArray burst;
        for (int n = 0; n < kBlocks; ++n)
            burst += statusBlock(n + 1, 2, quint32(11 + n));
        fake->writeEvent(burst);
        if (c.endBehind)
            fake->endEventStream();
        ASSERT_TRUE(testWaitUntil([&] { return receivedAtStop >= 0; }, kProgressMs)) << logText();
        runEventLoopFor(500);
        EXPECT_EQ(received, receivedAtStop);
        const QStringList closed = log.filter(QStringLiteral("closed "));
        ASSERT_EQ(closed.size(), 1) << logText();
        if (!c.endBehind)
            EXPECT_EQ(closed[0], QStringLiteral("closed Operation canceled"));
        EXPECT_EQ(fake->eventRequests().size(), posts + 1);

        source->startRequest();
        ASSERT_TRUE(waitForPosts(posts + 2));
        fake->writeEvent(statusBlock(1, 2, 500));
        ASSERT_TRUE(testWaitUntil([&] { return log.contains(QStringLiteral("received 4 500")); })) << logText();
        fake->endEventStream();
        ASSERT_TRUE(waitForPosts(posts + 3)) << "an end after the restart is tried again";
        source.reset();
    }
}

TEST_F(MessageSource, NormalEndReconnectsOnTheNextPass)
{
    start(60000);
    ASSERT_TRUE(waitForPosts(1));
    fake->endEventStream();
    ASSERT_TRUE(waitForPosts(2, 3000));
    EXPECT_EQ(log, QStringList{QStringLiteral("closed OK")});
}

TEST_F(MessageSource, ErrorsReconnectAfterTheTimeOut)
{
    const int reconnectMs = 300;
    const std::vector<std::pair<const char *, FakeCentralReply>> cases{
        {"500", FakeCentralReply::error(500)},
        {"reset", FakeCentralReply::drop()},
        {"abort", FakeCentralReply::stream()},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.first);
        log.clear();
        fake->clearRequests();
        fake->setEventReply(c.second);
        start(reconnectMs);
        if (c.second.kind == FakeCentralReply::Stream) {
            // Queued once this request holds the stream: the one of the case
            // before may still look open to the fake. Once data came the
            // client retries nothing.
            ASSERT_TRUE(waitForPosts(1));
            fake->writeEvent(pingBlock());
            fake->abortEventStream(30);
        }
        ASSERT_TRUE(waitForLog(1)) << logText();
        fake->setEventReply(FakeCentralReply::stream());
        const int posts = fake->eventRequests().size();
        ASSERT_TRUE(log[0].startsWith(QStringLiteral("closed "))) << logText();
        EXPECT_GT(log[0].size(), 7) << "an error text";
        EXPECT_NE(log[0], QStringLiteral("closed OK"));
        EXPECT_FALSE(log[0].contains(kPassword)) << logText();
        ASSERT_TRUE(waitForPosts(posts + 1));
        EXPECT_GE(closedAt.elapsed(), reconnectMs * 9 / 10);
        source.reset();
    }
}

TEST_F(MessageSource, SameOriginRedirectMovesTheStreamForGood)
{
    fake->queueEventReply(FakeCentralReply::redirect("/events2/"));
    start(60000);
    ASSERT_TRUE(waitForPosts(2));
    fake->endEventStream();
    ASSERT_TRUE(waitForPosts(3));
    const QList<FakeCentralRequest> posts = fake->eventRequests();
    EXPECT_EQ(posts[1].path, QByteArray("/events2/"));
    EXPECT_EQ(posts[2].path, QByteArray("/events2/"));
    EXPECT_EQ(posts[1].rawQuery, kQuery);
    EXPECT_EQ(posts[1].header("Authorization"), posts[0].header("Authorization"));
    EXPECT_EQ(log, QStringList{QStringLiteral("closed OK")}) << "a redirect closes nothing";
}

TEST_F(MessageSource, RedirectsElsewhereOrTooManyAreErrors)
{
    const int reconnectMs = 200;
    TestLogFile logFile(OV_LOG_INFO);
    ASSERT_TRUE(logFile.isValid());
    TestMessageCapture capture;
    const QByteArray port = QByteArray::number(fake->port());
    const std::vector<std::pair<QByteArray, int>> cases{
        // Another host, scheme, port: no request may go there.
        {"https://127.0.0.1:" + port + "/events/", 1},
        {"http://localhost:" + port + "/events/", 1},
        {"https://localhost:1/events/", 1},
        // A loop on our own origin: the original request and ten followed.
        {"/events/", OvMessageSource::kMaxRedirects + 1},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.first.toStdString());
        log.clear();
        fake->clearRequests();
        fake->setEventReply(FakeCentralReply::redirect(c.first));
        start(reconnectMs);
        // Each followed redirect is a TLS connection of its own.
        ASSERT_TRUE(waitForLog(1, 30000)) << logText();
        EXPECT_EQ(fake->eventRequests().size(), c.second);
        EXPECT_FALSE(log[0].contains(kPassword)) << logText();
        ASSERT_TRUE(waitForPosts(c.second + 1)) << "a new attempt after the time-out";
        EXPECT_GE(closedAt.elapsed(), reconnectMs * 9 / 10);
        for (const FakeCentralRequest &post: fake->eventRequests())
            EXPECT_EQ(post.rawQuery, kQuery);
        source.reset();
    }
    EXPECT_TRUE(logFile.contains(QStringLiteral("another origin")));
    EXPECT_FALSE(logFile.contains(kPassword));
    EXPECT_FALSE(capture.all().contains(kPassword));
}

TEST_F(MessageSource, SilenceAboveTheLimitTimesOut)
{
    TestMessageCapture capture;
    start(60000);
    ASSERT_TRUE(waitForPosts(1));
    fake->writeEvent(statusBlock(1, 2, 5));
    ASSERT_TRUE(waitForLog(1));
    // A Ping restarts the clock too; the bad block behind it shows that it
    // has been read, and restarts nothing.
    fakeNow += 800;
    fake->writeEvent(pingBlock(6) + eventBlock(QByteArray()));
    ASSERT_TRUE(testWaitUntil([&] { return capture.contains(QStringLiteral("Error parsing PB block")); }));

    fakeNow += OvMessageSource::kSilenceLimitMs;
    source->onPingTimer();
    runEventLoopFor(30);
    EXPECT_EQ(log.size(), 1) << logText();

    fakeNow += 1;
    source->onPingTimer();
    ASSERT_TRUE(waitForPosts(2, 2000)) << "an immediate reconnect";
    EXPECT_TRUE(log.contains(QStringLiteral("closed Timeout"))) << logText();
}

TEST_F(MessageSource, ServerThatNeverSendsTimesOut)
{
    fake->setEventReply(FakeCentralReply::stall());
    start(60000, false);
    source->setClockForTest(std::function<qint64()>());
    // Long enough for the request to reach the fake on a loaded machine.
    source->setTimingForTest(50, 1500);
    source->startRequest();
    ASSERT_TRUE(waitForPosts(2)) << logText();
    EXPECT_TRUE(log.contains(QStringLiteral("closed Timeout"))) << logText();
}

TEST_F(MessageSource, StopClosesAndStartsNothing)
{
    const int reconnectMs = 100;
    start(reconnectMs);
    ASSERT_TRUE(waitForPosts(1));
    emit source->stopped();
    ASSERT_TRUE(waitForLog(1));
    EXPECT_EQ(log, QStringList{QStringLiteral("closed Operation canceled")});
    runEventLoopFor(reconnectMs * 4);
    EXPECT_EQ(fake->eventRequests().size(), 1);

    // Stopped while waiting to reconnect.
    log.clear();
    fake->clearRequests();
    fake->queueEventReply(FakeCentralReply::error(500));
    start(reconnectMs);
    ASSERT_TRUE(waitForLog(1));
    source->doStop();
    runEventLoopFor(reconnectMs * 4);
    EXPECT_EQ(fake->eventRequests().size(), 1);
    EXPECT_EQ(log.size(), 1);
}

TEST_F(MessageSource, DeletedWhileWaitingToReconnectFiresNothing)
{
    const int reconnectMs = 100;
    fake->queueEventReply(FakeCentralReply::error(500));
    start(reconnectMs);
    ASSERT_TRUE(waitForLog(1));
    source.reset();
    runEventLoopFor(reconnectMs * 4);
    EXPECT_EQ(fake->eventRequests().size(), 1);
    EXPECT_EQ(log.size(), 1);

    // Deleted with the stream open.
    log.clear();
    start(reconnectMs);
    ASSERT_TRUE(waitForPosts(2));
    source.reset();
    runEventLoopFor(50);
    EXPECT_TRUE(log.isEmpty()) << logText();
}

TEST_F(MessageSource, OversizedBlockEndsTheReplyAndReconnects)
{
    const int reconnectMs = 200;
    TestLogFile logFile(OV_LOG_INFO);
    ASSERT_TRUE(logFile.isValid());
    TestMessageCapture quiet;
    start(reconnectMs);
    ASSERT_TRUE(waitForPosts(1));
    fake->writeEvent(statusBlock(1, 2, 9) + QByteArray("\x7f\xff\xff\xf0", 4) + QByteArray(100, 'x'));
    ASSERT_TRUE(waitForLog(2)) << logText();
    EXPECT_EQ(log, (QStringList{"received 4 9", "closed Event block of 2147483632 bytes exceeds the limit."}));
    EXPECT_TRUE(logFile.contains(QStringLiteral("Event block of 2147483632 bytes exceeds the limit.")));
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_GE(closedAt.elapsed(), reconnectMs * 9 / 10);
}

TEST_F(MessageSource, CertificateErrorsAreDecidedByThePolicy)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/other.pem");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(fakeCentralCertificate().certificatePem);
    file.close();
    OvCentralServerTlsPolicy::configure(path, QString());

    TestMessageCapture capture;
    start(100);
    ASSERT_TRUE(waitForLog(1)) << logText();
    EXPECT_NE(log[0], QStringLiteral("closed OK"));
    ASSERT_TRUE(testWaitUntil([&] { return log.size() >= 2; })) << "it keeps trying";
    EXPECT_TRUE(fake->eventRequests().isEmpty()) << "nothing reaches a peer that does not verify";
}

TEST_F(MessageSource, OnlyATwoHundredBodyIsReadAsBlocks)
{
    const int reconnectMs = 200;
    struct Case
    {
        const char *name;
        FakeCentralReply reply;
        const char *closed;
    };
    const Case cases[] = {
        {"401 page", FakeCentralReply::htmlPage(401), "closed HTTP 401 Unauthorized"},
        {"500 page", FakeCentralReply::htmlPage(500), "closed HTTP 500 Internal Server Error"},
        {"304 without a target", FakeCentralReply::error(304), "closed HTTP 304 Status"},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        fake->clearRequests();
        fake->setEventReply(c.reply);
        TestLogFile logFile(OV_LOG_INFO);
        ASSERT_TRUE(logFile.isValid());
        TestMessageCapture capture;
        start(reconnectMs);
        ASSERT_TRUE(waitForLog(1)) << logText();
        EXPECT_EQ(log, QStringList{QLatin1String(c.closed)});
        EXPECT_FALSE(logFile.contains(QStringLiteral("Event block"))) << logFile.text().toStdString();
        EXPECT_TRUE(logFile.contains(QStringLiteral("The event stream of the central server failed: ") + QLatin1String(c.closed).mid(7)))
            << logFile.text().toStdString();
        EXPECT_FALSE(capture.contains(QStringLiteral("Error parsing PB block"))) << capture.all().toStdString();
        ASSERT_TRUE(waitForPosts(2)) << "tried again";
        EXPECT_GE(closedAt.elapsed(), reconnectMs * 9 / 10) << "after the reconnect time-out";
        source.reset();
    }

    // A redirect's page is dropped and the redirect followed.
    log.clear();
    fake->clearRequests();
    fake->setEventReply(FakeCentralReply::stream());
    fake->queueEventReply(FakeCentralReply::htmlPage(302, "/events2/"));
    TestLogFile logFile(OV_LOG_INFO);
    ASSERT_TRUE(logFile.isValid());
    TestMessageCapture capture;
    start(60000);
    ASSERT_TRUE(waitForPosts(2));
    fake->writeEvent(initialBlock(3));
    ASSERT_TRUE(waitForLog(1)) << logText();
    EXPECT_EQ(log, QStringList{QStringLiteral("opened 3")});
    EXPECT_EQ(fake->eventRequests()[1].path, QByteArray("/events2/"));
    EXPECT_FALSE(logFile.contains(QStringLiteral("Event block"))) << logFile.text().toStdString();
    EXPECT_FALSE(logFile.contains(QStringLiteral("failed:"))) << logFile.text().toStdString();
}

TEST_F(MessageSource, StreamsThatEndSoonWaitLongerEachTimeUpToTheLimit)
{
    const std::vector<std::pair<const char *, FakeCentralReply>> cases{
        {"an empty 200", FakeCentralReply::ok()},
        {"the Initial, then the end", FakeCentralReply::okThenClose(initialBlock(1))},
        {"the Initial and a change, then the end", FakeCentralReply::ok(initialBlock(1) + statusBlock(1, 2))},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.first);
        fake->clearRequests();
        fake->setEventReply(c.second);
        TestMessageCapture quiet;
        // Waits far above the least gap between attempts (100 ms), which is
        // all that would part them without a back-off.
        OvMessageSource::Pacing pacing = fastPacing();
        pacing.firstBackoffMs = 200;
        pacing.maxBackoffMs = 800;
        // A stream that a busy machine draws out past these would count as
        // settled or healthy, and rightly wait for no back-off.
        pacing.settleMs = 10000;
        pacing.healthyMs = 20000;
        closedMs.clear();
        start(60000, true, pacing);
        ASSERT_TRUE(waitForPosts(6, 15000));
        const QList<FakeCentralRequest> requests = fake->eventRequests().mid(0, 6);
        // 200, 400, 800, then the limit, each from the end the source saw
        // to the next attempt's arrival: a busy machine only adds to that.
        // Less a tenth, as a coarse timer may fire that much early.
        const qint64 waits[] = {200, 400, 800, 800, 800};
        for (int i = 1; i < requests.size(); ++i) {
            // The first end after the attempt before (the wait begins with
            // it; its close may share that attempt's millisecond).
            qint64 endSeen = -1;
            for (const qint64 closed: qAsConst(closedMs)) {
                if (closed >= requests[i - 1].receivedMs) {
                    endSeen = closed;
                    break;
                }
            }
            ASSERT_GE(endSeen, 0) << i << ": no end seen after the attempt before";
            EXPECT_GE(requests[i].receivedMs - endSeen, waits[i - 1] * 9 / 10) << i;
        }
        source.reset();
    }
}

// With no back-off to wait for (every stream counts as long-lived here), the
// gap between two attempts is what keeps streams that end at once apart.
TEST_F(MessageSource, AttemptsAreTheLeastGapApartWithoutABackOff)
{
    OvMessageSource::Pacing pacing = fastPacing();
    pacing.minAttemptGapMs = 600;
    pacing.healthyMs = 0;
    TestMessageCapture quiet;
    fake->setEventReply(FakeCentralReply::ok());
    start(60000, true, pacing);
    const QList<qint64> gaps = postGaps(4);
    ASSERT_EQ(gaps.size(), 3);
    // Seen at the server, each arrival also carries its own TLS handshake,
    // which a busy machine draws out unevenly: the span of three gaps is
    // what tells.
    EXPECT_GE(gaps[0] + gaps[1] + gaps[2], 1500) << gaps[0] << ' ' << gaps[1] << ' ' << gaps[2];
}

// A connection that the server closes before its answer ends the attempt:
// the HTTP client does not send the request again on a new one, so what
// reaches the server is one request per attempt, paced as the attempts.
TEST_F(MessageSource, AConnectionClosedBeforeTheAnswerIsOneRequestPerAttempt)
{
    OvMessageSource::Pacing pacing = fastPacing();
    pacing.minAttemptGapMs = 500;
    TestMessageCapture quiet;
    fake->setEventReply(FakeCentralReply::drop());
    start(0, true, pacing);
    ASSERT_TRUE(waitForLog(3, 15000)) << logText();
    // The attempt after the third starts at least the least gap later.
    EXPECT_EQ(fake->eventRequests().size(), 3) << logText();
    EXPECT_EQ(logText(), "closed Connection closed | closed Connection closed | closed Connection closed");
    const QList<qint64> gaps = postGaps(3);
    ASSERT_EQ(gaps.size(), 2);
    // Seen at the server; each arrival also carries its own TLS handshake.
    EXPECT_GE(gaps[0] + gaps[1], 800) << gaps[0] << ' ' << gaps[1];

    // And the stream opens as soon as the server answers again.
    fake->setEventReply(FakeCentralReply::stream());
    fake->writeEvent(initialBlock(700));
    EXPECT_TRUE(testWaitUntil([&] { return log.contains(QStringLiteral("opened 700")); }, 10000)) << logText();
}

// New trust settings (SIGHUP after a certificate change) end the wait for
// the next attempt.
TEST_F(MessageSource, NewTrustSettingsAreTriedAtOnce)
{
    TestMessageCapture quiet;
    fake->setEventReply(FakeCentralReply::error(500));
    start(60000);
    ASSERT_TRUE(waitForLog(1)) << logText();
    OvCentralServerTlsPolicy::configure(QString(), QString());
    EXPECT_TRUE(waitForPosts(2, 10000));
}

TEST_F(MessageSource, AStreamThatLivedAMinuteResetsTheBackOff)
{
    // Steps far apart, since each gap seen at the server also holds a TLS
    // handshake, which a sanitized build on a busy machine draws out to a
    // second or two.
    OvMessageSource::Pacing pacing = fastPacing();
    pacing.firstBackoffMs = 400;
    pacing.maxBackoffMs = 8000;
    TestMessageCapture quiet;
    fake->setEventReply(FakeCentralReply::ok());
    start(60000, true, pacing);
    // 400, 800, 1600, 3200: the next one would wait 6400.
    ASSERT_EQ(postGaps(5).size(), 4);
    fake->setEventReply(FakeCentralReply::stream());
    ASSERT_TRUE(waitForPosts(6));
    fake->writeEvent(initialBlock(1));
    fake->writeEvent(pingBlock(), pacing.healthyMs + 100);
    fake->setEventReply(FakeCentralReply::ok());
    fake->endEventStream();
    const QList<qint64> gaps = postGaps(2);
    ASSERT_EQ(gaps.size(), 1);
    EXPECT_LT(gaps[0], 3500) << "the back-off starts again from its first step";
}

// The stream's attempts are told as every retry loop's: a failure once, a
// count of the failed attempts once an interval, and each return at INFO
// with how many attempts failed before it.
TEST_F(MessageSource, EachFailureIsLoggedOnceAndTheReturnAtInfo)
{
    TestLogFile logFile(OV_LOG_INFO);
    ASSERT_TRUE(logFile.isValid());
    TestMessageCapture quiet;
    const QString failed = QStringLiteral("(WARNING): The event stream of the central server failed: ");
    fake->setEventReply(FakeCentralReply::htmlPage(500));
    // Every stream here counts as short-lived however long a busy machine
    // takes over it; the back-off is fastPacing's.
    OvMessageSource::Pacing pacing = fastPacing();
    pacing.healthyMs = kProgressMs;
    start(100, true, pacing);
    ASSERT_TRUE(waitForPosts(4));
    EXPECT_EQ(logFile.count(failed), 1) << logFile.text().toStdString();
    EXPECT_TRUE(logFile.contains(failed + QStringLiteral("HTTP 500 Internal Server Error. Trying again.\r\n")))
        << logFile.text().toStdString();
    // The interval ends: the count comes without another attempt.
    OvLogCounts::advanceClockForTest(OvRetryLog::kRepeatIntervalMs);
    static const QRegularExpression counted(QStringLiteral("HTTP 500 Internal Server Error\\. Trying again\\. \\((\\d+) failed attempts in a row\\)"));
    const QRegularExpressionMatch count = counted.match(logFile.text());
    ASSERT_TRUE(count.hasMatch()) << logFile.text().toStdString();
    EXPECT_GE(count.captured(1).toInt(), 3) << "the answered attempts";

    // The first stream that opens says so, with the attempts before it; the
    // next failures are told, and the stream that then stays open.
    fake->setEventReply(FakeCentralReply::stream());
    const int posts = fake->eventRequests().size();
    ASSERT_TRUE(waitForPosts(posts + 1));
    fake->writeEvent(initialBlock(1));
    ASSERT_TRUE(testWaitUntil([&] { return logFile.contains(QStringLiteral("(INFO): The event stream of the central server is open.")); },
                              kProgressMs));
    const int failedBefore = fake->eventRequests().size() - 1;
    EXPECT_TRUE(logFile.text().contains(QRegularExpression(
        QStringLiteral("\\(INFO\\): The event stream of the central server is open\\. \\(after %1 failed attempts\\)"
                       "(, of them \\d+ with \"[^\"]*\")*\r\n")
            .arg(failedBefore))))
        << logFile.text().toStdString();
    fake->setEventReply(FakeCentralReply::ok());
    fake->endEventStream();
    ASSERT_TRUE(waitForPosts(posts + 4));
    fake->setEventReply(FakeCentralReply::stream());
    ASSERT_TRUE(waitForPosts(posts + 5));
    fake->writeEvent(initialBlock(2));
    ASSERT_TRUE(testWaitUntil([&] { return logFile.contains(QStringLiteral("is open again")); }, kProgressMs));
    EXPECT_EQ(logFile.count(failed), 4) << logFile.text().toStdString();
    EXPECT_EQ(logFile.count(failed + QStringLiteral("The server ended the stream soon after it opened. Trying again.\r\n")), 1)
        << logFile.text().toStdString();
    EXPECT_EQ(logFile.count(failed + QStringLiteral("The server ended the stream without sending an event. Trying again.\r\n")), 1)
        << logFile.text().toStdString();
    const int failedSince = fake->eventRequests().size() - 1 - failedBefore;
    EXPECT_TRUE(logFile.text().contains(QRegularExpression(
        QStringLiteral("\\(INFO\\): The event stream of the central server is open again\\. \\(after %1 failed attempts\\)"
                       "(, of them \\d+ with \"[^\"]*\")*\r\n")
            .arg(failedSince))))
        << logFile.text().toStdString();
    EXPECT_EQ(logFile.count(QStringLiteral("(INFO): The event stream of the central server is open")), 2)
        << logFile.text().toStdString();
}

// Bytes the heap holds for the program.
static size_t heapInUse()
{
    malloc_trim(0);
    return mallinfo2().uordblks;
}

TEST_F(MessageSource, ManyShortStreamsOverNewConnectionsLeaveNothingBehind)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's heap is not the one measured";
#endif
    OvMessageSource::Pacing unpaced;
    unpaced.minAttemptGapMs = 0;
    unpaced.firstBackoffMs = 0;
    unpaced.maxBackoffMs = 0;
    // Each stream a TLS connection of its own, which the server ends.
    fake->setEventReply(FakeCentralReply::okThenClose(initialBlock(1)));
    TestMessageCapture quiet;
    start(0, true, unpaced);
    ASSERT_TRUE(waitForPosts(100, 60000));
    fake->clearRequests();
    const size_t before = heapInUse();
    ASSERT_TRUE(waitForPosts(300, 120000));
    fake->clearRequests();
    const size_t after = heapInUse();
    // Kept TLS sessions took about 7 KB a connection.
    EXPECT_LT(after, before + 1024 * 1024) << "before " << before << ", after " << after;
}
