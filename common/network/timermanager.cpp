/*
 * Runs one-shot timers on a single thread that sleeps until the earliest due time. addTimer and
 * the delete methods change two maps under one mutex, and run() takes due entries out in order and
 * calls their handlers with the mutex released. runningTimerId links the two sides: it lets
 * deleteTimer on another thread wait for a handler in progress. Destruction sets terminated, wakes
 * the thread and joins it.
 */
#include "network/timermanager.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QWaitCondition>

#include <atomic>
#include <exception>
#include <map>

#include "foundation/ovlog.h"
#include "foundation/ovprocessinstance.h"
#include "network/aioservice.h"

namespace {

std::atomic<int> g_timerIdCounter{0};

quint64 nextTimerId()
{
    // The counter wraps from the largest int to negative values, which widen to large unsigned
    // ids; after -1 it reaches 0, which is skipped, giving 1.
    int id = ++g_timerIdCounter;
    if (id == 0)
        id = ++g_timerIdCounter;
    return static_cast<quint64>(static_cast<qint64>(id));
}

void logHandlerException(int line, const char *what)
{
    if (what) {
        OV_LOG(QStringLiteral("TimerManager. Error. Exception in %1:%2. %3")
                   .arg(QLatin1String(__FILE__)).arg(line).arg(QString::fromLocal8Bit(what)),
            OV_LOG_ERROR);
    } else {
        OV_LOG(QStringLiteral("TimerManager. Unknown exception in %1:%2").arg(QLatin1String(__FILE__)).arg(line),
            OV_LOG_ERROR);
    }
}

} // namespace

struct TimerManager::Private
{
    QMutex mutex;
    QWaitCondition cond;
    // Ordered by due time, then id, so begin() is the next timer to run. idIndex gives the due
    // time needed to rebuild this key from an id, so both maps must change together.
    std::map<std::pair<qint64, quint64>, TimerEventHandler *> schedule;
    std::map<quint64, qint64> idIndex;
    bool terminated = false;
    quint64 runningTimerId = 0;

    void erase(quint64 timerId)
    {
        const auto it = idIndex.find(timerId);
        if (it == idIndex.end())
            return;
        schedule.erase(std::make_pair(it->second, timerId));
        idIndex.erase(it);
    }

    // Runs every timer that is due; called with the mutex held.
    void runDueTimers()
    {
        const qint64 now = aio::monotonicMs();
        while (!schedule.empty() && !terminated) {
            const auto first = schedule.begin();
            if (now < first->first.first)
                break;
            const quint64 timerId = first->first.second;
            TimerEventHandler *handler = first->second;
            // The entry goes before the call and the mutex is released during it, so the handler
            // can add or delete timers without deadlock.
            schedule.erase(first);
            idIndex.erase(timerId);
            runningTimerId = timerId;
            mutex.unlock();
            try {
                handler->onTimer(timerId);
            } catch (const std::exception &e) {
                logHandlerException(__LINE__, e.what());
            } catch (...) {
                logHandlerException(__LINE__, nullptr);
            }
            mutex.lock();
            runningTimerId = 0;
            cond.wakeAll();
        }
    }
};

TimerManager::TimerManager():
    d(new Private())
{
    start(QThread::InheritPriority);
}

TimerManager::~TimerManager()
{
    {
        QMutexLocker lock(&d->mutex);
        d->terminated = true;
        d->cond.wakeAll();
    }
    // Joined after the lock is released, because the thread needs the mutex to leave its wait.
    wait();
}

namespace {

// The log is made first so that it outlives the timer thread, which logs
// while it stops at process exit.
TimerManager *makeTimerManager()
{
    OvLog::instance();
    return new TimerManager();
}

OvProcessInstance<TimerManager> s_timerManager(&makeTimerManager);

} // namespace

TimerManager *TimerManager::instance()
{
    return s_timerManager.get();
}

quint64 TimerManager::addTimer(TimerEventHandler *handler, unsigned int delayMs)
{
    QMutexLocker lock(&d->mutex);
    const qint64 due = aio::monotonicMs() + delayMs;
    const quint64 timerId = nextTimerId();
    d->schedule.emplace(std::make_pair(due, timerId), handler);
    d->idIndex.emplace(timerId, due);
    d->cond.wakeOne();
    return timerId;
}

void TimerManager::deleteTimer(const quint64 &timerId)
{
    QMutexLocker lock(&d->mutex);
    // On the timer thread the running handler is the caller itself, so waiting for it would never
    // end.
    if (QThread::currentThread() != this) {
        while (d->runningTimerId == timerId)
            d->cond.wait(&d->mutex);
    }
    d->erase(timerId);
}

void TimerManager::deleteTimerNoWait(const quint64 &timerId)
{
    QMutexLocker lock(&d->mutex);
    d->erase(timerId);
}

void TimerManager::run()
{
    QMutexLocker lock(&d->mutex);
    OV_LOG(QStringLiteral("TimerManager started"), OV_LOG_DEBUG);
    while (!d->terminated) {
        // Exceptions of handlers are caught around each call; nothing else
        // here throws.
        d->runDueTimers();
        if (d->terminated)
            break;
        // Read again because handlers take time. With the first timer due at 1500 and now 1200 the
        // wait is 300 ms; one already due skips both waits and loops.
        const qint64 now = aio::monotonicMs();
        if (d->schedule.empty())
            d->cond.wait(&d->mutex);
        else if (d->schedule.begin()->first.first > now)
            d->cond.wait(&d->mutex, static_cast<unsigned long>(d->schedule.begin()->first.first - now));
    }
    OV_LOG(QStringLiteral("TimerManager stopped"), OV_LOG_DEBUG);
}
