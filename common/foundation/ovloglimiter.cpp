#include "ovloglimiter.h"

#include <mutex>

#include "ovlogcounts.h"

struct OvLogLimiter::Private final: OvLogCounts::Holder
{
    QString kind;
    int linesPerInterval = 0;
    qint64 intervalMs = 0;

    std::mutex mutex;
    quint64 generation = 0;
    bool started = false;
    qint64 intervalStart = 0;
    int written = 0;
    qint64 leftOut = 0;
    OvLogLevel leftOutLevel = OV_LOG_DEBUG2;

    // Under the mutex.
    bool intervalEnded(qint64 nowMs) const { return nowMs - intervalStart >= intervalMs || nowMs < intervalStart; }

    void startAfreshWhenReset()
    {
        if (!OvLogCounts::resetSince(generation))
            return;
        started = false;
        leftOut = 0;
    }

    // Under the mutex: the count held is written and the interval closed.
    void writeLeftOut()
    {
        const qint64 count = leftOut;
        leftOut = 0;
        started = false;
        if (OvLog *log = OvLog::instance()) {
            log->log(QStringLiteral("Left out %1 more line(s) of the kind \"%2\"").arg(QString::number(count), kind),
                leftOutLevel);
        }
    }

    qint64 writeDueCounts(qint64 nowMs, bool final) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        startAfreshWhenReset();
        if (leftOut == 0)
            return -1;
        if (!final && !intervalEnded(nowMs))
            return intervalStart + intervalMs;
        writeLeftOut();
        return -1;
    }

    bool logAt(qint64 nowMs, const QString &text, OvLogLevel level, bool scheduleCount)
    {
        OvLog *log = OvLog::instance();
        if (!log || !log->isActive(level))
            return false;
        qint64 countDue = -1;
        bool passes = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            startAfreshWhenReset();
            if (started && intervalEnded(nowMs)) {
                // Its count, should the writer not have come yet, goes
                // before the line of the next interval.
                if (leftOut > 0)
                    writeLeftOut();
                started = false;
            }
            if (!started) {
                started = true;
                intervalStart = nowMs;
                written = 0;
            }
            passes = written < linesPerInterval;
            if (passes) {
                ++written;
                log->log(text, level);
            } else {
                leftOutLevel = leftOut == 0 ? level : OvLogCounts::moreSevere(leftOutLevel, level);
                if (leftOut++ == 0)
                    countDue = intervalStart + intervalMs;
            }
        }
        if (countDue >= 0 && scheduleCount)
            OvLogCounts::schedule(this, countDue);
        return passes;
    }
};

OvLogLimiter::OvLogLimiter(const QString &kind, int linesPerInterval, int intervalMs): d(new Private)
{
    d->kind = kind;
    d->linesPerInterval = qMax(1, linesPerInterval);
    d->intervalMs = qMax(1, intervalMs);
    d->generation = OvLogCounts::generation();
}

OvLogLimiter::~OvLogLimiter()
{
    OvLogCounts::forget(d.get());
    d->writeDueCounts(OvLogCounts::nowMs(), true);
}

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
