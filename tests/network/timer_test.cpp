#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/ovlog.h"
#include "foundation/ovsemaphore.h"
#include "network/aioservice.h"
#include "network/timermanager.h"

namespace {

// Runs a function on every call and counts the calls.
class FunctionHandler: public TimerEventHandler
{
public:
    explicit FunctionHandler(std::function<void(quint64)> f = {}):
        m_f(std::move(f))
    {
    }
    void onTimer(const quint64 &timerId) override
    {
        if (m_f)
            m_f(timerId);
        ++calls;
        fired.release();
    }
    std::atomic<int> calls{0};
    OvSemaphore fired;

private:
    std::function<void(quint64)> m_f;
};

// Set by every test of this file that hands out timer ids in this process.
bool g_timersCreated = false;

} // namespace

TEST(TimerManager, FirstIdIsOneInAFreshProcess)
{
    if (g_timersCreated)
        GTEST_SKIP() << "ids were handed out earlier in this process";
    g_timersCreated = true;
    TimerManager manager;
    FunctionHandler handler;
    EXPECT_EQ(manager.addTimer(&handler, 100000), 1u);
    EXPECT_EQ(manager.addTimer(&handler, 100000), 2u);
}

TEST(TimerManager, DueTimersRunInDueTimeThenIdOrder)
{
    g_timersCreated = true;
    TimerManager manager;
    OvSemaphore blockerRelease;
    QMutex mutex;
    std::vector<quint64> order;
    FunctionHandler recorder([&](quint64 id) {
        QMutexLocker lock(&mutex);
        order.push_back(id);
    });
    FunctionHandler blocker([&](quint64) { blockerRelease.acquire(); });
    manager.addTimer(&blocker, 0);
    const quint64 late = manager.addTimer(&recorder, 30);
    const quint64 first = manager.addTimer(&recorder, 0);
    const quint64 second = manager.addTimer(&recorder, 0);
    EXPECT_GT(first, late);
    EXPECT_EQ(second, first + 1);
    // Lets all three fall due while the timer thread is held, so that one
    // pass takes them up in key order.
    QThread::msleep(40);
    blockerRelease.release();
    ASSERT_TRUE(recorder.fired.tryAcquire(3, 5000));
    QMutexLocker lock(&mutex);
    EXPECT_EQ(order, (std::vector<quint64>{first, second, late}));
}

TEST(TimerManager, EarlierTimerAddedDuringWaitRunsFirst)
{
    g_timersCreated = true;
    TimerManager manager;
    FunctionHandler slow;
    FunctionHandler quick;
    const quint64 slowId = manager.addTimer(&slow, 100000);
    manager.addTimer(&quick, 10);
    ASSERT_TRUE(quick.fired.tryAcquire(1, 5000));
    EXPECT_EQ(slow.calls.load(), 0);
    manager.deleteTimer(slowId);
}

TEST(TimerManager, HandlerRepeatsAndDeletesItselfWithoutWaiting)
{
    g_timersCreated = true;
    TimerManager manager;
    FunctionHandler *self = nullptr;
    FunctionHandler handler([&](quint64 id) {
        manager.deleteTimer(id);
        if (self->calls.load() < 2)
            manager.addTimer(self, 1);
    });
    self = &handler;
    manager.addTimer(&handler, 0);
    ASSERT_TRUE(handler.fired.tryAcquire(3, 5000));
    EXPECT_EQ(handler.calls.load(), 3);
}

TEST(TimerManager, ExceptionIsLoggedAndLaterTimersRun)
{
    g_timersCreated = true;
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/timer");
    ASSERT_TRUE(OvLog::instance()->create(base, 1024 * 1024, 1, OV_LOG_ERROR));
    TimerManager manager;
    FunctionHandler thrower([](quint64) { throw std::runtime_error("boom"); });
    FunctionHandler after;
    manager.addTimer(&thrower, 0);
    manager.addTimer(&after, 1);
    ASSERT_TRUE(after.fired.tryAcquire(1, 5000));

    QFile file(base + QStringLiteral(".log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("TimerManager\\. Error\\. Exception in .*timermanager\\.cpp:\\d+\\. boom"))))
        << text.toStdString();
}

TEST(TimerManager, DeleteFromAnotherThreadWaitsForRunningHandler)
{
    g_timersCreated = true;
    TimerManager manager;
    OvSemaphore entered;
    OvSemaphore release;
    std::atomic<bool> handlerReturned{false};
    FunctionHandler blocking([&](quint64) {
        entered.release();
        release.acquire();
        handlerReturned = true;
    });
    FunctionHandler other;
    const quint64 runningId = manager.addTimer(&blocking, 0);
    const quint64 otherId = manager.addTimer(&other, 100000);
    ASSERT_TRUE(entered.tryAcquire(1, 5000));

    manager.deleteTimer(otherId);
    EXPECT_FALSE(handlerReturned.load());

    std::atomic<bool> deleted{false};
    std::atomic<bool> returnedAfterHandler{false};
    std::thread deleter([&] {
        manager.deleteTimer(runningId);
        returnedAfterHandler = handlerReturned.load();
        deleted = true;
    });
    QThread::msleep(50);
    EXPECT_FALSE(deleted.load());
    release.release();
    deleter.join();
    EXPECT_TRUE(returnedAfterHandler.load());
    EXPECT_EQ(other.calls.load(), 0);
}
