/*
 * Drives OvSyncTime with hand-moved wall and elapsed clocks and a scripted time source, so that a
 * test decides how much time passes and what the server answers. A read of the clock answers at
 * once and may start a request on the global thread pool. Its result arrives later, so tests call
 * settle() or wait for timeChanged before they count requests. With the source unavailable nothing
 * is requested, and server times are fed in directly through updateTime(). The last test does
 * without the fixture and checks the process-wide instance.
 */
#include <gtest/gtest.h>

#include <QtCore/QThread>
#include <QtCore/QThreadPool>

#include <atomic>
#include <memory>

#include "foundation/ovservertimesource.h"
#include "foundation/ovsynctime.h"
#include "support/messagecapture.h"
#include "support/signalrecorder.h"
#include "support/testlogfile.h"
#include "support/waituntil.h"

namespace {

constexpr qint64 kLocalStart = 1700000000000;

// Requests run on a pool thread while the test thread changes the script, hence the atomic
// members.
class FakeTimeSource: public OvServerTimeSource
{
public:
    bool isAvailable() const override { return available.load(); }
    // The answer is written even when the request is set to fail, so a caller that ignored the
    // return value would pick up a wrong time. The failure text is given only to callers that pass
    // a pointer for it.
    bool requestTime(qint64 *serverTimeMs, QString *failure = nullptr) override
    {
        ++requests;
        *serverTimeMs = answer.load();
        if (!succeed.load() && failure)
            *failure = QStringLiteral("HTTP 503 Service Unavailable");
        return succeed.load();
    }

    std::atomic<bool> available{true};
    std::atomic<bool> succeed{true};
    std::atomic<qint64> answer{0};
    std::atomic<int> requests{0};
};

class OvSyncTimeTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        source = std::make_shared<FakeTimeSource>();
        OvServerTimeSource::setInstance(source);
        // The hooks read the fixture's own counters, so time stands still until a test moves it.
        clock.setClocksForTest([this] { return wall.load(); }, [this] { return elapsed.load(); });
        capture.reset(new TestMessageCapture());
    }

    void TearDown() override
    {
        // A request still running could use the clock and the counters, so the pool must be
        // drained before the fixture's members are destroyed.
        QThreadPool::globalInstance()->waitForDone(5000);
        capture.reset();
        OvServerTimeSource::setInstance(nullptr);
    }

    // Lets the background request (if any) finish.
    void settle() { ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000)); }

    // Moves both clocks together, as normal passing time does. Changing wall alone imitates
    // someone setting the system clock.
    void advance(qint64 ms)
    {
        wall += ms;
        elapsed += ms;
    }

    int warnings() const { return capture->count(QStringLiteral("Local time differs from vantrel!")); }

    std::shared_ptr<FakeTimeSource> source;
    std::atomic<qint64> wall{kLocalStart};
    std::atomic<qint64> elapsed{0};
    OvSyncTime clock;
    std::unique_ptr<TestMessageCapture> capture;
};

} // namespace

TEST_F(OvSyncTimeTest, WithoutAServerTheAnswerIsTheLocalClock)
{
    source->available = false;
    EXPECT_EQ(clock.currentMSecsSinceEpoch(), kLocalStart);
    EXPECT_EQ(clock.currentUSecsSinceEpoch(), kLocalStart * 1000);
    EXPECT_EQ(clock.currentDateTime().toMSecsSinceEpoch(), kLocalStart);
    settle();
    EXPECT_EQ(source->requests.load(), 0);
}

TEST_F(OvSyncTimeTest, TimeChangedOnlyWhenTheAnswerMovesMoreThan30s)
{
    SignalRecorder changed(&clock, &OvSyncTime::timeChanged);
    clock.updateTime(kLocalStart);
    EXPECT_EQ(changed.count(), 1) << "the first server time always moves the answer";

    struct Step { qint64 offset; bool emits; };
    // Offsets are relative to what the clock answers at that moment. The limit is exclusive in
    // both directions: a move of exactly 30000 ms is silent, 30001 ms emits.
    const Step steps[] = {{40000, true}, {20000, false}, {-30000, false}, {-30001, true}};
    for (const Step &step: steps) {
        advance(1000);
        const qint64 answer = clock.currentMSecsSinceEpoch();
        const int before = changed.count();
        clock.updateTime(answer + step.offset);
        EXPECT_EQ(changed.count() - before, step.emits ? 1 : 0) << step.offset;
    }
}

TEST_F(OvSyncTimeTest, AMissingServerTimeIsFetchedInTheBackground)
{
    source->answer = kLocalStart + 60000;
    SignalRecorder changed(&clock, &OvSyncTime::timeChanged);
    // The first read can't wait for the server, so it returns local time and only starts the
    // request.
    EXPECT_EQ(clock.currentMSecsSinceEpoch(), kLocalStart);
    ASSERT_TRUE(changed.wait(1));
    EXPECT_EQ(source->requests.load(), 1);

    advance(500);
    // The stored 60000 ms lead plus the 500 ms elapsed since then.
    EXPECT_EQ(clock.currentMSecsSinceEpoch(), kLocalStart + 60500);
    settle();
    EXPECT_EQ(source->requests.load(), 1) << "a fresh server time asks nothing";
}

TEST_F(OvSyncTimeTest, AFailedRequestIsNoServerTimeAndIsRetriedLater)
{
    source->succeed = false;
    // A time far from the local one, so that storing it by mistake would show in the next read.
    source->answer = kLocalStart - 500000;
    clock.currentMSecsSinceEpoch();
    settle();
    ASSERT_EQ(source->requests.load(), 1);

    advance(100);
    EXPECT_EQ(clock.currentMSecsSinceEpoch(), kLocalStart + 100) << "the failure stored nothing";
    settle();
    EXPECT_EQ(source->requests.load(), 1) << "no retry straight away";

    // Now 10100 ms after the failure, which is long enough for the next read to ask again.
    advance(10000);
    source->succeed = true;
    source->answer = kLocalStart + 90000;
    SignalRecorder changed(&clock, &OvSyncTime::timeChanged);
    clock.currentMSecsSinceEpoch();
    ASSERT_TRUE(changed.wait(1));
    EXPECT_EQ(source->requests.load(), 2);
    EXPECT_EQ(clock.currentMSecsSinceEpoch(), kLocalStart + 90000);
}

TEST_F(OvSyncTimeTest, AFailingRequestIsToldOnceWithItsReasonAndItsReturnAtInfo)
{
    TestLogFile log(OV_LOG_INFO);
    ASSERT_TRUE(log.isValid());
    source->succeed = false;
    // The 10000 ms step after each failure lets the next read send a new request, so three reads
    // make three failed attempts but a single warning.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        clock.currentMSecsSinceEpoch();
        settle();
        ASSERT_EQ(source->requests.load(), attempt);
        advance(10000);
    }
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Can't read the time of the central server: HTTP 503 Service Unavailable")), 1)
        << log.text().toStdString();

    source->succeed = true;
    source->answer = kLocalStart;
    clock.currentMSecsSinceEpoch();
    settle();
    EXPECT_TRUE(log.contains(QStringLiteral("(INFO): The time of the central server is read again (after 3 failed attempts)")))
        << log.text().toStdString();
}

TEST_F(OvSyncTimeTest, AJumpOfTheLocalClockAsksAgain)
{
    source->available = false;
    clock.updateTime(kLocalStart + 1000);
    advance(2000);
    clock.currentMSecsSinceEpoch();

    source->available = true;
    source->answer = kLocalStart + 5000;
    // Only the wall clock jumps, by ten minutes. The answer follows elapsed time, 1000 + 2000 ms
    // after the start, while the disagreement of the two clocks triggers a request although the
    // stored time is just 2 s old.
    wall += 10 * 60 * 1000;
    EXPECT_EQ(clock.currentMSecsSinceEpoch(), kLocalStart + 3000) << "still answers from the stored time";
    settle();
    EXPECT_EQ(source->requests.load(), 1);
}

TEST_F(OvSyncTimeTest, AStaleServerTimeIsRefreshed)
{
    source->available = false;
    clock.updateTime(kLocalStart);
    clock.currentMSecsSinceEpoch();
    source->available = true;
    // The age limit is inclusive: at 300000 ms the stored time still counts as fresh, and one more
    // millisecond makes the next read ask.
    advance(300000);
    clock.currentMSecsSinceEpoch();
    settle();
    EXPECT_EQ(source->requests.load(), 0) << "300000 ms is still fresh";
    advance(1);
    clock.currentMSecsSinceEpoch();
    settle();
    EXPECT_EQ(source->requests.load(), 1);
}

TEST_F(OvSyncTimeTest, TheDifferenceWarningIsWrittenAtMostEvery10s)
{
    source->available = false;
    // A lead of 15 s is enough for a warning. The first read writes it, the read 5000 ms later is
    // silent, and the one at 10001 ms writes the second.
    clock.updateTime(kLocalStart + 15000);
    clock.currentMSecsSinceEpoch();
    advance(5000);
    clock.currentMSecsSinceEpoch();
    EXPECT_EQ(warnings(), 1);
    // The two times in the debug stream's quoted default text form.
    const QString expected = QStringLiteral("Local time differs from vantrel! local time= \"%1\" VT time= \"%2\"")
        .arg(QDateTime::fromMSecsSinceEpoch(kLocalStart).toString(),
             QDateTime::fromMSecsSinceEpoch(kLocalStart + 15000).toString());
    EXPECT_EQ(capture->messages().value(0), expected);
    advance(5001);
    clock.currentMSecsSinceEpoch();
    EXPECT_EQ(warnings(), 2);

    clock.updateTime(wall.load() + 9000);
    // The 10 s pause is long over here, so only the small difference can keep the warning away.
    advance(20000);
    clock.currentMSecsSinceEpoch();
    EXPECT_EQ(warnings(), 2) << "9 s apart is no warning";
}

TEST_F(OvSyncTimeTest, TimeChangedIsEmittedWithTheMutexReleased)
{
    source->available = false;
    std::atomic<qint64> seen{0};
    // A direct connection runs the lambda inside updateTime() on the worker thread. If the clock
    // still held its mutex while emitting, the nested read would block and the wait below would
    // time out.
    QObject::connect(&clock, &OvSyncTime::timeChanged, &clock,
        [&] { seen = clock.currentMSecsSinceEpoch(); }, Qt::DirectConnection);
    QThread *worker = QThread::create([&] { clock.updateTime(kLocalStart + 100000); });
    worker->start();
    ASSERT_TRUE(worker->wait(5000)) << "a direct receiver calling back deadlocked";
    delete worker;
    EXPECT_EQ(seen.load(), kLocalStart + 100000);
}

TEST(OvSyncTimeInstanceTest, TheProcessWideClockExists)
{
    OvSyncTime *clock = OvSyncTime::instance();
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(OvSyncTime::instance(), clock);
    EXPECT_GT(clock->currentMSecsSinceEpoch(), 0);
}
