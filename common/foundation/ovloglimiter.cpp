/*
 * Passes up to a set number of log lines per interval and replaces the rest with one count. The
 * first line after a closed interval opens the next. The count is written by the writer of counts,
 * by a later call, or on destruction, whichever comes first.
 */
#include "ovloglimiter.h"

#include <mutex>

#include "ovlogcounts.h"

struct OvLogLimiter::Private final: OvLogCounts::Counter
{
    QString kind;
    int linesPerInterval = 0;
    qint64 intervalLength = 0;

    // Under the mutex.
    int written = 0;
    qint64 leftOut = 0;
    // Holds a meaningful value only while leftOut is above zero; the first line left out
    // overwrites it.
    OvLogLevel leftOutLevel = OV_LOG_DEBUG2;

    // Runs here because the final write calls the overrides below, which are gone by the time the
    // base destructor runs.
    ~Private() { goes(); }

    qint64 intervalMs() const override { return intervalLength; }
    bool holdsCount() const override { return leftOut > 0; }
    void forgetCounts() override { leftOut = 0; }

    // The count held is written and the interval closed.
    void writeCount(qint64) override
    {
        const qint64 count = leftOut;
        leftOut = 0;
        closeInterval();
        if (OvLog *log = OvLog::instance()) {
            log->log(QStringLiteral("Left out %1 more line(s) of the kind \"%2\"").arg(QString::number(count), kind),
                leftOutLevel);
        }
    }

    bool logAt(qint64 nowMs, const QString &text, OvLogLevel level, bool scheduleDue)
    {
        OvLog *log = OvLog::instance();
        if (!log || !log->isActive(level))
            return false;
        qint64 countDue = -1;
        bool passes = false;
        {
            std::lock_guard<std::mutex> lock(mutex());
            startAfreshWhenReset();
            // Its count, should the writer not have come yet, goes before
            // the line of the next interval.
            endIntervalWhenDue(nowMs);
            if (!intervalOpen()) {
                openInterval(nowMs);
                written = 0;
            }
            passes = written < linesPerInterval;
            if (passes) {
                ++written;
                // Written under the mutex, so a count from another thread cannot slip in between
                // the decision and the line.
                log->log(text, level);
            } else {
                leftOutLevel = leftOut == 0 ? level : OvLogCounts::moreSevere(leftOutLevel, level);
                // Only the first line left out asks for a write: with a budget of 2 and an
                // interval of 1000 opened at 5000, a third line at 5200 gives 6000, and a fourth
                // only raises the count to 2.
                if (leftOut++ == 0)
                    countDue = intervalEnd();
            }
        }
        // The writer takes its own lock before this mutex, so scheduling under the mutex could
        // deadlock.
        if (countDue >= 0 && scheduleDue)
            scheduleCount(countDue);
        return passes;
    }
};

OvLogLimiter::OvLogLimiter(const QString &kind, int linesPerInterval, int intervalMs): d(new Private)
{
    d->kind = kind;
    d->linesPerInterval = qMax(1, linesPerInterval);
    d->intervalLength = qMax(1, intervalMs);
}

OvLogLimiter::~OvLogLimiter() = default;

bool OvLogLimiter::log(const QString &text, OvLogLevel level)
{
    return d->logAt(OvLogCounts::nowMs(), text, level, true);
}

bool OvLogLimiter::logAtForTest(qint64 nowMs, const QString &text, OvLogLevel level)
{
    return d->logAt(nowMs, text, level, false);
}

void OvLogLimiter::resetAllForTest()
{
    OvLogCounts::resetAllForTest();
}
