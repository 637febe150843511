/*
 * Exercises resource initialisation: the stored result and attempt counter, the status after a
 * failure, exclusion between concurrent callers, and the pacing, dropping and stopping of
 * asynchronous requests. Tests that need a failing or blocking run plug a function into initHook,
 * then read counters and recorded signals. The clock and the stop flag belong to OvResource as a
 * whole, not to one resource, so a test that touches them has to put them back. In particular,
 * stopAsyncTasks() must be followed by resetStopFlagForTest(), or later initialisations are
 * refused.
 */
#include <gtest/gtest.h>

#include <QtCore/QThread>
#include <QtTest/QSignalSpy>

#include <atomic>

#include "foundation/ovsemaphore.h"
#include "support/signalrecorder.h"
#include "support/waituntil.h"
#include "support/resource_testresources.h"

namespace {

constexpr int kFailureCode = 5;

std::atomic<qint64> g_fakeUsec{0};
qint64 fakeClock()
{
    return g_fakeUsec.load();
}

// Sets the start time before installing the clock, so the first reading is already the wanted one.
// The destructor takes the fake clock out again, so tests that follow do not run on frozen time.
class InitClockScope
{
public:
    explicit InitClockScope(qint64 start) { g_fakeUsec = start; OvResource::setInitClockForTest(&fakeClock); }
    ~InitClockScope() { OvResource::setInitClockForTest(nullptr); }
};

CameraDiagnostics::Result failure()
{
    return CameraDiagnostics::Result(kFailureCode, QStringLiteral("a"), QString());
}

} // namespace

TEST(OvResourceInitTest, ResultsAttemptsAndTheHookAfterSuccess)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    // Before any attempt the result is code 18 with two empty parameters, which keeps "not tried
    // yet" distinct from success, code 0.
    EXPECT_EQ(resource->getLastInitResult().errorCode, 18);
    EXPECT_EQ(resource->getLastInitResult().errorParams, (QStringList{QString(), QString()}));

    EXPECT_TRUE(resource->init());
    EXPECT_TRUE(resource->isInitialized());
    EXPECT_EQ(resource->getLastInitResult().errorCode, 0);
    EXPECT_EQ(resource->afterInitCalls.load(), 1);

    EXPECT_TRUE(resource->init());
    EXPECT_EQ(resource->initializationAttemptCount(), 1) << "an initialised resource is not initialised again";
}

TEST(OvResourceInitTest, FailureTurnsAnOnlineResourceOffline)
{
    struct Case { OvResource::Status before; OvResource::Status after; int statusSignals; };
    const Case cases[] = {
        {OvResource::Online, OvResource::Offline, 1},
        {OvResource::Recording, OvResource::Offline, 1},
        {OvResource::Unauthorized, OvResource::Unauthorized, 0},
    };
    for (const Case &c: cases) {
        TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
        resource->initHook = failure;
        resource->setStatus(c.before, true);
        // Created after setStatus(), so the preparing status change is not counted.
        QSignalSpy statuses(resource.data(), &OvResource::statusChanged);

        // The return value says that the attempt was made, not that it succeeded: a failing hook
        // still gives true. Success has to be read from isInitialized() or the last result.
        EXPECT_TRUE(resource->init());
        EXPECT_FALSE(resource->isInitialized());
        EXPECT_EQ(resource->getStatus(), c.after);
        EXPECT_EQ(statuses.count(), c.statusSignals);
        EXPECT_EQ(resource->initializationAttemptCount(), 1);
        EXPECT_EQ(resource->getLastInitResult().errorCode, kFailureCode);
        EXPECT_EQ(resource->afterInitCalls.load(), 0);
    }
}

TEST(OvResourceInitTest, ConcurrentInitRunsOnceAndBlockingInitWaits)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    OvSemaphore entered;
    OvSemaphore release;
    // The first semaphore reports that a thread is inside the hook, the second holds it there.
    // Both are captured by reference, so they must outlive the threads.
    resource->initHook = [&] {
        entered.release();
        release.acquire();
        return CameraDiagnostics::Result();
    };

    QThread *first = QThread::create([&] { resource->init(); });
    first->start();
    // Without this wait the test's own init() below could get in first and block in the hook, with
    // nobody left to release it.
    ASSERT_TRUE(entered.tryAcquire(1, 5000));

    EXPECT_FALSE(resource->init()) << "a second caller does not wait";

    std::atomic<bool> blockingReturned{false};
    QThread *second = QThread::create([&] {
        resource->blockingInit();
        blockingReturned = true;
    });
    second->start();
    EXPECT_FALSE(second->wait(100));
    EXPECT_FALSE(blockingReturned.load());

    // One permit is enough because the hook runs once. A second run would block in acquire() and
    // the bounded waits below would fail.
    release.release();
    ASSERT_TRUE(first->wait(5000));
    ASSERT_TRUE(second->wait(5000));
    EXPECT_TRUE(blockingReturned.load());
    EXPECT_EQ(resource->initInternalCalls.load(), 1);
    delete first;
    delete second;
}

TEST(OvResourceInitTest, AsyncInitIsPacedToOncePer30Seconds)
{
    // A counter that reads 0 stands for a machine in its first 30 s of uptime:
    // the first request must still be taken.
    InitClockScope clock(0);
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    resource->initHook = failure;
    SignalRecorder finished(resource.data(), &OvResource::initAsyncFinished);

    resource->initAsync(false);
    ASSERT_TRUE(finished.wait(1));
    EXPECT_FALSE(finished.at(0).at(1).toBool());
    EXPECT_EQ(finished.at(0).at(0).value<OvResourcePtr>(), OvResourcePtr(resource));

    // One microsecond short of 30 s after the start at 0, so both forms of the request are
    // refused. At 30000000 the distance is exactly 30 s and the request is taken: the limit is
    // inclusive.
    g_fakeUsec = 29999999;
    resource->initAsync(false);
    resource->initAsync(true);
    OvResource::stopAsyncTasks(); // waits until the pool is idle
    OvResource::resetStopFlagForTest();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(resource->initInternalCalls.load(), 1);

    g_fakeUsec = 30000000;
    resource->initAsync(false);
    ASSERT_TRUE(finished.wait(2));
    EXPECT_EQ(resource->initInternalCalls.load(), 2);
}

TEST(OvResourceInitTest, OptionalInitIsDroppedWhileThePoolIsBusy)
{
    // The time stands still for the whole test, so the retry at the end would fall under the 30 s
    // pacing if the dropped request had been recorded.
    InitClockScope clock(1000000000);
    // Must match the size of the pool: with fewer threads the 64 permits of entered would not all
    // arrive, with more the optional request would find a free one.
    constexpr int kPoolThreads = 64;
    OvSemaphore entered;
    OvSemaphore release;
    // Also on a failed assertion, no task may still wait on the semaphores
    // when they go.
    struct Drain
    {
        OvSemaphore &release;
        ~Drain()
        {
            // Runs before the semaphores are destroyed, because drain is declared after them. On
            // the normal path these permits are surplus.
            release.release(kPoolThreads);
            OvResource::stopAsyncTasks();
            OvResource::resetStopFlagForTest();
        }
    } drain{release};
    QList<TestResourcePtr> blockers;
    for (int i = 0; i < kPoolThreads; ++i) {
        // A separate resource for each task, since a single one would accept only one request per
        // 30 s.
        TestResourcePtr blocker = makeTestResource(QStringLiteral("b%1").arg(i));
        blocker->initHook = [&] {
            entered.release();
            release.acquire();
            return CameraDiagnostics::Result();
        };
        blockers << blocker;
        blocker->initAsync(false);
    }
    ASSERT_TRUE(entered.tryAcquire(kPoolThreads, 10000));

    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    SignalRecorder finished(resource.data(), &OvResource::initAsyncFinished);
    resource->initAsync(true);

    release.release(kPoolThreads);
    OvResource::stopAsyncTasks(); // waits until the pool is idle
    OvResource::resetStopFlagForTest();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(resource->initInternalCalls.load(), 0);

    // The dropped request did not count as a start: an immediate retry runs.
    resource->initAsync(true);
    EXPECT_TRUE(finished.wait(1));
}

TEST(OvResourceInitTest, StopAsyncTasksRefusesLaterInits)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    OvResource::stopAsyncTasks();
    // Here false means refused: no attempt is counted, and the same resource initialises normally
    // once the flag is reset.
    EXPECT_FALSE(resource->init());
    EXPECT_FALSE(resource->isInitialized());
    EXPECT_EQ(resource->initializationAttemptCount(), 0);
    OvResource::resetStopFlagForTest();
    EXPECT_TRUE(resource->init());
}
