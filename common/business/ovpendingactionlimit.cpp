#include "business/ovpendingactionlimit.h"

#include <QtCore/QString>

#include <mutex>

#include "foundation/ovlog.h"
#include "foundation/ovlogcounts.h"

struct OvPendingActionLimit::Private final: OvLogCounts::Holder
{
    int limit = 0;
    std::mutex mutex;
    int pending = 0;
    // Drops not yet reported, and when the last warning went out.
    qint64 unreported = 0;
    bool warned = false;
    qint64 lastWarningMs = 0;
    // Between the first drop and the recovery.
    bool dropping = false;

    // Under the mutex: the warning with the drops not yet reported.
    void warn(qint64 nowMs)
    {
        warned = true;
        lastWarningMs = nowMs;
        const qint64 dropped = unreported;
        unreported = 0;
        OV_LOG(QStringLiteral("Dropped %1 business action(s): %2 are waiting to run or to be delivered, the most "
                              "there may be; further drops are reported once a minute")
                   .arg(dropped)
                   .arg(pending),
            OV_LOG_WARNING);
    }

    // The drops of a minute are reported when it ends, also when no drop
    // follows them.
    qint64 writeDueCounts(qint64 nowMs, bool final) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (unreported == 0)
            return -1;
        const qint64 due = lastWarningMs + kWarningIntervalMs;
        if (!final && nowMs < due)
            return due;
        warn(nowMs);
        return -1;
    }

    bool tryTakeAt(qint64 nowMs, bool scheduleCount)
    {
        qint64 due = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (pending < limit) {
                ++pending;
                return true;
            }
            dropping = true;
            ++unreported;
            if (!warned || nowMs - lastWarningMs >= kWarningIntervalMs || nowMs < lastWarningMs)
                warn(nowMs);
            else if (unreported == 1)
                due = lastWarningMs + kWarningIntervalMs;
        }
        // Outside the mutex, which the writer of counts takes under its own.
        if (due >= 0 && scheduleCount)
            OvLogCounts::schedule(this, due);
        return false;
    }
};

OvPendingActionLimit::OvPendingActionLimit(int limit): d(new Private)
{
    d->limit = qMax(1, limit);
}

OvPendingActionLimit::~OvPendingActionLimit()
{
    OvLogCounts::forget(d.get());
    d->writeDueCounts(OvLogCounts::nowMs(), true);
}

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
        std::lock_guard<std::mutex> lock(d->mutex);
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
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->pending;
}

int OvPendingActionLimit::limit() const
{
    return d->limit;
}
