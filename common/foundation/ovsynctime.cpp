/*
 * Answers the current time as the last server time plus what a monotonic timer has counted since,
 * or the local time while no server time is known. A query never waits for the server: when the
 * known time is stale, it starts one pool task and answers from what it has. The task asks the
 * source and hands the result to requestFinished(), which logs it and either sets the new time
 * through updateTime() or notes the failure. One mutex guards the clock's state, another the log
 * of failed requests.
 */
#include "ovsynctime.h"

#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRunnable>
#include <QtCore/QThreadPool>
#include <QtCore/QWaitCondition>

#include "foundation/ovprocessinstance.h"
#include "foundation/ovretrylog.h"
#include "foundation/ovservertimesource.h"

namespace {

constexpr qint64 kFreshForMs = 300000;
constexpr qint64 kWarnDifferenceMs = 10000;
constexpr qint64 kTimeChangedMs = 30000;
// A failed request is retried, but not on every query while the server is
// unreachable.
constexpr qint64 kRetryAfterFailureMs = 10000;

OvProcessInstance<OvSyncTime> s_instance;

qint64 distance(qint64 a, qint64 b)
{
    return a > b ? a - b : b - a;
}

} // namespace

class OvSyncTimePrivate
{
public:
    QMutex mutex;
    QWaitCondition tasksDone;
    // Tasks that may still use the clock; unlike pendingTask, it drops only at the very end of
    // requestFinished().
    int runningTasks = 0;

    QElapsedTimer realElapsed;
    std::function<qint64()> wallClock;
    std::function<qint64()> elapsedClock;

    bool timerStarted = false;
    qint64 timerStart = 0;
    qint64 lastServerTime = 0;
    bool pendingTask = false;
    bool lastRequestFailed = false;
    // On the elapsed clock, so changes of the local time do not move the retry.
    qint64 lastFailureAt = 0;
    qint64 lastWarningTime = 0;
    // Local time at the previous query; a large gap to the present one makes the known server time
    // count as stale.
    qint64 lastLocalTime = 0;

    // The failures of the time request, told once while they repeat; its own
    // lock, since the log is written without the clock's.
    QMutex logMutex;
    OvRetryLog requestLog;

    qint64 wallNow() const
    {
        return wallClock ? wallClock() : QDateTime::currentMSecsSinceEpoch();
    }

    qint64 elapsedNow() const
    {
        return elapsedClock ? elapsedClock() : realElapsed.elapsed();
    }

    qint64 sinceServerTime() const
    {
        return timerStarted ? elapsedNow() - timerStart : 0;
    }
};

class OvSyncTimeTask: public QRunnable
{
public:
    OvSyncTimeTask(OvSyncTime *clock, std::shared_ptr<OvServerTimeSource> source):
        m_clock(clock), m_source(std::move(source))
    {
    }

    void run() override
    {
        qint64 serverTime = 0;
        QString failure;
        bool ok = m_source->requestTime(&serverTime, &failure);
        if (ok && serverTime <= 0) {
            ok = false;
            failure = QStringLiteral("the answer is no time");
        }
        // The plain pointer stays valid here because the clock's destructor waits until this task
        // has been counted down.
        m_clock->requestFinished(ok, serverTime, failure);
    }

private:
    OvSyncTime *m_clock;
    std::shared_ptr<OvServerTimeSource> m_source;
};

OvSyncTime::OvSyncTime(QObject *parent):
    QObject(parent),
    d(new OvSyncTimePrivate())
{
    d->realElapsed.start();
}

OvSyncTime::~OvSyncTime()
{
    QMutexLocker lock(&d->mutex);
    while (d->runningTasks > 0)
        d->tasksDone.wait(&d->mutex);
}

OvSyncTime *OvSyncTime::instance()
{
    // Null once the object was destroyed at process exit.
    return s_instance.get();
}

qint64 OvSyncTime::currentMSecsSinceEpoch()
{
    QMutexLocker lock(&d->mutex);
    const qint64 now = d->wallNow();
    const qint64 sinceServer = d->sinceServerTime();
    // Fresh needs both: a server time at most five minutes old, and a local clock within five
    // minutes of the previous query, so a jump of the local clock also leads to a request.
    const bool fresh = d->lastServerTime != 0 && sinceServer <= kFreshForMs
        && distance(now, d->lastLocalTime) <= kFreshForMs;

    const bool mayRetry = !d->lastRequestFailed
        || d->elapsedNow() - d->lastFailureAt >= kRetryAfterFailureMs;
    if (!fresh && !d->pendingTask && mayRetry) {
        std::shared_ptr<OvServerTimeSource> source = OvServerTimeSource::instance();
        // isAvailable() runs under the clock's mutex, so it must not query this clock.
        if (source && source->isAvailable()) {
            // Both are set before the task starts, so that no second request is begun and the
            // destructor already waits for this one.
            d->pendingTask = true;
            ++d->runningTasks;
            QThreadPool::globalInstance()->start(new OvSyncTimeTask(this, source), 0);
        }
    }
    d->lastLocalTime = now;

    if (d->lastServerTime == 0)
        return d->wallNow();

    // With a server time of 1000000 and 2500 ms counted since, the answer is 1002500, whatever the
    // local clock did meanwhile.
    const qint64 answer = d->lastServerTime + sinceServer;
    if (distance(answer, now) > kWarnDifferenceMs && now - d->lastWarningTime > kWarnDifferenceMs) {
        // Noted before the mutex is released, so that a concurrent query does not warn as well.
        d->lastWarningTime = now;
        lock.unlock();
        qWarning() << "Local time differs from vantrel! local time="
                   << QDateTime::fromMSecsSinceEpoch(now).toString()
                   << "VT time=" << QDateTime::fromMSecsSinceEpoch(answer).toString();
    }
    return answer;
}

QDateTime OvSyncTime::currentDateTime()
{
    return QDateTime::fromMSecsSinceEpoch(currentMSecsSinceEpoch());
}

qint64 OvSyncTime::currentUSecsSinceEpoch()
{
    return currentMSecsSinceEpoch() * 1000;
}

void OvSyncTime::updateTime(qint64 serverTimeMs)
{
    bool changed;
    {
        QMutexLocker lock(&d->mutex);
        // Taken before the state is replaced. Without an earlier server time it is 0, so the first
        // real one counts as a change.
        const qint64 oldAnswer = d->lastServerTime == 0 ? 0 : d->lastServerTime + d->sinceServerTime();
        d->lastServerTime = serverTimeMs;
        d->timerStart = d->elapsedNow();
        d->timerStarted = true;
        d->pendingTask = false;
        d->lastRequestFailed = false;
        // A correction of 20 s passes silently, one of 40 s emits the signal.
        changed = distance(oldAnswer, serverTimeMs) > kTimeChangedMs;
    }
    // Emitted without the mutex, so that a direct receiver may query the clock.
    if (changed)
        emit timeChanged();
}

void OvSyncTime::requestFinished(bool ok, qint64 serverTimeMs, const QString &failure)
{
    {
        QMutexLocker lock(&d->logMutex);
        if (ok)
            d->requestLog.succeeded(QStringLiteral("The time of the central server is read again"));
        else if (!failure.isEmpty())
            d->requestLog.failed(QStringLiteral("Can't read the time of the central server: ") + failure);
    }
    if (ok) {
        updateTime(serverTimeMs);
    } else {
        // A failed request is no server time: the state stays as it was.
        QMutexLocker lock(&d->mutex);
        d->pendingTask = false;
        d->lastRequestFailed = true;
        d->lastFailureAt = d->elapsedNow();
    }
    // Counted down last, after the signal and the state: once the count is zero the destructor may
    // go on.
    QMutexLocker lock(&d->mutex);
    --d->runningTasks;
    d->tasksDone.wakeAll();
}

void OvSyncTime::setClocksForTest(std::function<qint64()> wallClockMs, std::function<qint64()> elapsedMs)
{
    // An empty function brings the real clock back; the stored times are not converted.
    QMutexLocker lock(&d->mutex);
    d->wallClock = std::move(wallClockMs);
    d->elapsedClock = std::move(elapsedMs);
}
