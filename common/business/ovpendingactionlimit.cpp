#include "business/ovpendingactionlimit.h"

#include <QtCore/QString>

#include <mutex>

#include "foundation/ovlog.h"
#include "foundation/ovlogcounts.h"

struct OvPendingActionLimit::Private final: OvLogCounts::Counter
{
    int limit = 0;
    // Under the mutex. The interval began with the last warning; the drops
    // since are not yet reported.
    int pending = 0;
    qint64 unreported = 0;
    // Between the first drop and the recovery.
    bool dropping = false;

    ~Private() { goes(); }

    qint64 intervalMs() const override { return kWarningIntervalMs; }
    bool holdsCount() const override { return unreported > 0; }
    void forgetCounts() override { unreported = 0; }

    // The warning with the drops not yet reported. The drops of a minute
    // are reported when it ends, also when no drop follows them.
    void writeCount(qint64 nowMs) override
    {
        openInterval(nowMs);
        const qint64 dropped = unreported;
        unreported = 0;
        OV_LOG(QStringLiteral("Dropped %1 business action(s): %2 are waiting to run or to be delivered, the most "
                              "there may be; further drops are reported once a minute")
                   .arg(dropped)
                   .arg(pending),
            OV_LOG_WARNING);
    }

    bool tryTakeAt(qint64 nowMs, bool scheduleDue)
    {
        qint64 due = -1;
        {
            std::lock_guard<std::mutex> lock(mutex());
            startAfreshWhenReset();
            if (pending < limit) {
                ++pending;
                return true;
            }
            dropping = true;
            ++unreported;
            if (!intervalOpen() || intervalEnded(nowMs))
                writeCount(nowMs);
            else if (unreported == 1)
                due = intervalEnd();
        }
        // Outside the mutex, which the writer of counts takes under its own.
        if (due >= 0 && scheduleDue)
            scheduleCount(due);
        return false;
    }
};

OvPendingActionLimit::OvPendingActionLimit(int limit): d(new Private)
{
    d->limit = qMax(1, limit);
}

OvPendingActionLimit::~OvPendingActionLimit() = default;

bool OvPendingActionLimit::tryTake()
{
    return d->tryTakeAt(OvLogCounts::nowMs(), true);
}

bool OvPendingActionLimit::tryTakeAtForTest(qint64 nowMs)
{
    return d->tryTakeAt(nowMs, false);
}

void OvPendingActionLimit::release()
{
    qint64 unreported = 0;
    {
        std::lock_guard<std::mutex> lock(d->mutex());
        d->startAfreshWhenReset();
        if (d->pending == 0)
            return;
        --d->pending;
        if (!d->dropping || d->pending > d->limit / 2)
            return;
        d->dropping = false;
        unreported = d->unreported;
        d->unreported = 0;
    }
    OV_LOG(QStringLiteral("Business actions are taken again; %1 more were dropped since the last warning")
               .arg(unreported),
        OV_LOG_INFO);
}

int OvPendingActionLimit::pending() const
{
    std::lock_guard<std::mutex> lock(d->mutex());
    return d->pending;
}

int OvPendingActionLimit::limit() const
{
    return d->limit;
}
