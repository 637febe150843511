#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/ovlog.h"
#include "foundation/ovlongrunnable.h"
#include "foundation/ovsemaphore.h"
#include "support/waituntil.h"

namespace {

// A loop that counts iterations, honours pause and stops on request.
class CountingRunnable: public OvLongRunnable
{
public:
    ~CountingRunnable() override { stop(); }

    std::atomic<int> iterations{0};
    OvSemaphore iterated{0};
    // The id of the thread that ran run(), as it saw it itself.
    std::atomic<qintptr> ranOn{0};
    // Set as run() returns: what stop() promises to wait for.
    std::atomic<bool> runReturned{false};

protected:
    void run() override
    {
        runReturned = false;
        ranOn = qintptr(::syscall(SYS_gettid));
        initSystemThreadId();
        while (!needToStop()) {
            pauseDelay();
            ++iterations;
            iterated.release();
            QThread::msleep(1);
        }
        runReturned = true;
    }
};

class SleepingRunnable: public OvLongRunnable
{
public:
    explicit SleepingRunnable(int ms): m_ms(ms) {}
    ~SleepingRunnable() override { stop(); }

    OvSemaphore entered{0};

protected:
    void run() override
    {
        entered.release();
        interruptibleSleep(m_ms);
    }

private:
    int m_ms;
};

// Its owner forgets to stop it: the destructor does not stop the thread, and
// run() touches only the base's state.
class CarelessRunnable: public OvLongRunnable
{
public:
    static OvSemaphore entered;

protected:
    void run() override
    {
        entered.release();
        while (!needToStop())
            QThread::msleep(1);
    }
};

OvSemaphore CarelessRunnable::entered{0};

} // namespace

TEST(OvSemaphore, TryAcquireHonoursCountAndTimeOut)
{
    OvSemaphore s(2);
    EXPECT_TRUE(s.tryAcquire(2, 0));
    EXPECT_FALSE(s.tryAcquire(1, 0));
    EXPECT_FALSE(s.tryAcquire(1));
    EXPECT_FALSE(s.tryAcquire(1, 20));
    EXPECT_EQ(s.available(), 0);

    std::thread releaser([&s] { s.release(1); });
    EXPECT_TRUE(s.tryAcquire(1, -1));
    releaser.join();
}

TEST(OvSemaphore, ReleaseOfThreeLetsThreeWaitersGo)
{
    OvSemaphore s(0);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            s.acquire(1);
            ++passed;
        });
    s.release(3);
    for (auto &w: waiters)
        w.join();
    EXPECT_EQ(passed.load(), 3);
    EXPECT_EQ(s.available(), 0);
}

TEST(OvLongRunnable, StopOfNeverStartedRunnableReturns)
{
    CountingRunnable r;
    r.stop();
    EXPECT_TRUE(r.needToStop());
    EXPECT_FALSE(r.isRunning());
}

TEST(OvLongRunnable, PauseHoldsLoopAndStopWakesIt)
{
    CountingRunnable r;
    r.start();
    ASSERT_TRUE(r.iterated.tryAcquire(1, 5000));
    r.pause();
    // An iteration that had passed pauseDelay() when pause() returned may
    // still count; every later one waits in pauseDelay(). A running loop
    // would count dozens of iterations in the time below.
    const int atPause = r.iterations.load();
    OvSemaphore never(0);
    EXPECT_FALSE(never.tryAcquire(1, 200));
    EXPECT_LE(r.iterations.load(), atPause + 1);

    // Permits of earlier iterations are still in the semaphore: progress is
    // judged by the count.
    const int beforeResume = r.iterations.load();
    r.resume();
    while (r.iterations.load() <= beforeResume + 1 && r.iterated.tryAcquire(1, 5000)) {
    }
    EXPECT_GT(r.iterations.load(), beforeResume + 1);

    r.pause();
    r.pleaseStop();
    EXPECT_TRUE(r.wait(5000));
    EXPECT_FALSE(r.isPaused());
}

TEST(OvLongRunnable, RestartClearsStopRequest)
{
    CountingRunnable r;
    r.start();
    ASSERT_TRUE(r.iterated.tryAcquire(1, 5000));
    r.stop();
    r.start();
    EXPECT_FALSE(r.needToStop());
    EXPECT_TRUE(r.iterated.tryAcquire(1, 5000));
    r.stop();
}

TEST(OvLongRunnable, InterruptibleSleepEndsSoonAfterStopRequest)
{
    SleepingRunnable r(10000);
    r.start();
    ASSERT_TRUE(r.entered.tryAcquire(1, 5000));
    QElapsedTimer timer;
    timer.start();
    r.pleaseStop();
    ASSERT_TRUE(r.wait(5000));
    // One step of 100 ms at most, with slack for a loaded machine.
    EXPECT_LT(timer.elapsed(), 1000);
}

TEST(OvLongRunnable, InterruptibleSleepSleepsWholeDurationWithoutStop)
{
    SleepingRunnable r(250);
    QElapsedTimer timer;
    timer.start();
    r.start();
    ASSERT_TRUE(r.wait(5000));
    EXPECT_GE(timer.elapsed(), 250);
}

TEST(OvLongRunnable, DestroyingRunningRunnableReportsCritical)
{
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/r");
    ASSERT_TRUE(OvLog::instance()->create(base, 1 << 20, 5, OV_LOG_INFO));
    ovInstallLogMessageHandler();

    auto *r = new CarelessRunnable;
    r->start();
    ASSERT_TRUE(CarelessRunnable::entered.tryAcquire(1, 5000));
    delete r;

    QFile f(base + QStringLiteral(".log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    EXPECT_TRUE(data.contains("(ERROR): "));
    EXPECT_TRUE(data.contains("~OvLongRunnable(): Runnable instance was destroyed without a call to stop().\r\n"))
        << data.constData();
}

TEST(OvLongRunnablePool, StopAllEndsEveryRegisteredRunnable)
{
    EXPECT_EQ(OvLongRunnablePool::instance(), nullptr);
    {
        OvLongRunnablePool pool;
        EXPECT_EQ(OvLongRunnablePool::instance(), &pool);
        CountingRunnable a;
        CountingRunnable b;
        a.start();
        b.start();
        ASSERT_TRUE(a.iterated.tryAcquire(1, 5000));
        ASSERT_TRUE(b.iterated.tryAcquire(1, 5000));
        pool.stopAll();
        EXPECT_FALSE(a.isRunning());
        EXPECT_FALSE(b.isRunning());
        pool.waitAll();
    }
    EXPECT_EQ(OvLongRunnablePool::instance(), nullptr);
}

// Run by a thread that took it on itself: running from startHere() on,
// stop() reaches it and waits for runHere() to return, and it can be
// started again.
TEST(OvLongRunnable, StartedHereRunsOnTheTakingThreadUntilStopped)
{
    CountingRunnable runnable;
    for (int round = 0; round < 2; ++round) {
        runnable.startHere();
        EXPECT_TRUE(runnable.isRunning()) << "running before its run begins";
        qintptr takingThread = 0;
        std::thread taker([&] {
            takingThread = qintptr(::syscall(SYS_gettid));
            runnable.runHere();
        });
        ASSERT_TRUE(runnable.iterated.tryAcquire(1, 5000));
        EXPECT_FALSE(runnable.wait(10)) << "still running";
        runnable.stop();
        // stop() waits for run(), not for the taking thread to leave
        // runHere(), which may lag behind on a busy machine.
        EXPECT_TRUE(runnable.runReturned.load()) << "stop returned before run did";
        EXPECT_FALSE(runnable.isRunning());
        taker.join();
        EXPECT_EQ(runnable.systemThreadId(), takingThread);
    }
}

// A listener reads the id of a processor's thread while that thread may just
// be recording it.
TEST(OvLongRunnable, SystemThreadIdIsReadableWhileTheThreadRecordsIt)
{
    CountingRunnable runnable;
    EXPECT_EQ(runnable.systemThreadId(), 0);
    runnable.start();
    QElapsedTimer timer;
    timer.start();
    while (runnable.systemThreadId() == 0 && timer.elapsed() < 5000)
        QThread::yieldCurrentThread();
    EXPECT_EQ(runnable.systemThreadId(), runnable.ranOn.load());
    EXPECT_NE(runnable.systemThreadId(), qintptr(::syscall(SYS_gettid)));
    runnable.stop();
}
