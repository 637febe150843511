#include "ovrepeatedfailurelog.h"

#include <mutex>

#include "ovlogcounts.h"

struct OvRepeatedFailureLog::Private final: OvLogCounts::Holder
{
    QString what;
    qint64 intervalMs = 0;

    std::mutex mutex;
    quint64 generation = 0;
    // An interval began with the last line written.
    bool intervalOpen = false;
    qint64 intervalStart = 0;
    qint64 unwritten = 0;
    QString lastText;
    OvLogLevel countLevel = OV_LOG_DEBUG2;

    void startAfreshWhenReset()
    {
        if (!OvLogCounts::resetSince(generation))
            return;
        intervalOpen = false;
        unwritten = 0;
    }

    // Under the mutex: ends an interval that has ended, with its count when
    // it has one (which begins the next). Returns when it ends otherwise, or
    // -1.
    qint64 endIntervalWhenDue(qint64 nowMs, bool final)
    {
        if (!intervalOpen)
            return -1;
        const qint64 due = intervalStart + intervalMs;
        if (!final && nowMs < due)
            return unwritten > 0 ? due : -1;
        if (unwritten == 0) {
            intervalOpen = false;
            return -1;
        }
        const qint64 count = unwritten;
        unwritten = 0;
        intervalStart = nowMs;
        OvLog *log = OvLog::instance();
        if (log && log->isActive(countLevel)) {
            log->log(lastText + QStringLiteral(" (and %1 more %2 since the last one written)").arg(QString::number(count), what),
                countLevel);
        }
        return -1;
    }

    qint64 writeDueCounts(qint64 nowMs, bool final) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        startAfreshWhenReset();
        return endIntervalWhenDue(nowMs, final);
    }
};

OvRepeatedFailureLog::OvRepeatedFailureLog(const QString &what, qint64 intervalMs): d(new Private)
{
    d->what = what;
    d->intervalMs = qMax<qint64>(1, intervalMs);
    d->generation = OvLogCounts::generation();
}

OvRepeatedFailureLog::~OvRepeatedFailureLog()
{
    OvLogCounts::forget(d.get());
    d->writeDueCounts(OvLogCounts::nowMs(), true);
}

void OvRepeatedFailureLog::report(const QString &text, OvLogLevel level)
{
    OvLog *log = OvLog::instance();
    if (!log || !log->isActive(level))
        return;
    qint64 due = -1;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->startAfreshWhenReset();
        const qint64 now = OvLogCounts::nowMs();
        d->endIntervalWhenDue(now, false);
        if (!d->intervalOpen) {
            d->intervalOpen = true;
            d->intervalStart = now;
            log->log(text, level);
        } else {
            d->lastText = text;
            d->countLevel = d->unwritten == 0 ? level : OvLogCounts::moreSevere(d->countLevel, level);
            if (d->unwritten++ == 0)
                due = d->intervalStart + d->intervalMs;
        }
    }
    if (due >= 0)
        OvLogCounts::schedule(d.get(), due);
}

void OvRepeatedFailureLog::advanceClockForTest(qint64 ms)
{
    OvLogCounts::advanceClockForTest(ms);
}
