/*
 * Writes the first of a run of failures at once and folds those that follow within the interval
 * into one count line. report() decides between the two under the counter's mutex, and
 * writeCount() later turns the count into a line and opens the next interval.
 */
#include "ovrepeatedfailurelog.h"

#include <mutex>

#include "ovlogcounts.h"

struct OvRepeatedFailureLog::Private final: OvLogCounts::Counter
{
    QString what;
    qint64 intervalLength = 0;

    // Under the mutex. An interval began with the last line written.
    qint64 unwritten = 0;
    QString lastText;
    OvLogLevel countLevel = OV_LOG_DEBUG2;

    // Called here and not left to the base's destructor, where the overrides below could no longer
    // be reached.
    ~Private() { goes(); }

    qint64 intervalMs() const override { return intervalLength; }
    bool holdsCount() const override { return unwritten > 0; }
    void forgetCounts() override { unwritten = 0; }

    // The count, which begins the next interval.
    void writeCount(qint64 nowMs) override
    {
        const qint64 count = unwritten;
        unwritten = 0;
        openInterval(nowMs);
        OvLog *log = OvLog::instance();
        if (log && log->isActive(countLevel)) {
            // Only the suffix goes through arg(), so a "%1" within the failure's text stays as it
            // is.
            log->log(lastText + QStringLiteral(" (and %1 more %2 since the last one written)").arg(QString::number(count), what),
                countLevel);
        }
    }
};

OvRepeatedFailureLog::OvRepeatedFailureLog(const QString &what, qint64 intervalMs): d(new Private)
{
    d->what = what;
    d->intervalLength = qMax<qint64>(1, intervalMs);
}

OvRepeatedFailureLog::~OvRepeatedFailureLog() = default;

void OvRepeatedFailureLog::report(const QString &text, OvLogLevel level)
{
    OvLog *log = OvLog::instance();
    if (!log || !log->isActive(level))
        return;
    qint64 due = -1;
    {
        std::lock_guard<std::mutex> lock(d->mutex());
        d->startAfreshWhenReset();
        const qint64 now = OvLogCounts::nowMs();
        d->endIntervalWhenDue(now);
        if (!d->intervalOpen()) {
            d->openInterval(now);
            log->log(text, level);
        } else {
            d->lastText = text;
            d->countLevel = d->unwritten == 0 ? level : OvLogCounts::moreSevere(d->countLevel, level);
            // Only the first failure counted in an interval asks for a count line: of five
            // failures in one interval, the first is written, the second schedules, and the line
            // says 4 more.
            if (d->unwritten++ == 0)
                due = d->intervalEnd();
        }
    }
    if (due >= 0)
        d->scheduleCount(due);
}

void OvRepeatedFailureLog::advanceClockForTest(qint64 ms)
{
    OvLogCounts::advanceClockForTest(ms);
}
