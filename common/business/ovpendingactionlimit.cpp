#include "business/ovpendingactionlimit.h"

#include <QtCore/QString>

#include <chrono>
#include <mutex>

#include "foundation/ovlog.h"

namespace {

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

struct OvPendingActionLimit::Private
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
};

OvPendingActionLimit::OvPendingActionLimit(int limit): d(new Private)
{
    d->limit = qMax(1, limit);
}

OvPendingActionLimit::~OvPendingActionLimit() = default;

bool OvPendingActionLimit::tryTake()
{
    return tryTakeAtForTest(monotonicMs());
}

bool OvPendingActionLimit::tryTakeAtForTest(qint64 nowMs)
{
    qint64 dropped = 0;
    int pending = 0;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->pending < d->limit) {
            ++d->pending;
            return true;
        }
        d->dropping = true;
        ++d->unreported;
        if (d->warned && nowMs - d->lastWarningMs < kWarningIntervalMs && nowMs >= d->lastWarningMs)
            return false;
        d->warned = true;
        d->lastWarningMs = nowMs;
        dropped = d->unreported;
        d->unreported = 0;
        pending = d->pending;
    }
    OV_LOG(QStringLiteral("Dropped %1 business action(s): %2 are waiting to run or to be delivered, the most "
                          "there may be; further drops are reported once a minute")
               .arg(dropped)
               .arg(pending),
        OV_LOG_WARNING);
    return false;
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
