#include "ovretrylog.h"

#include <QtCore/QElapsedTimer>

#include <atomic>

namespace {

std::atomic<int> s_defaultRepeatIntervalMs{OvRetryLog::kRepeatIntervalMs};

} // namespace

struct OvRetryLog::Private
{
    int repeatIntervalMs = 0;
    std::function<qint64()> clock;
    QElapsedTimer monotonic;

    QString reason;
    int failures = 0;
    qint64 lastLineMs = 0;

    qint64 now() const { return clock ? clock() : monotonic.elapsed(); }
    int interval() const
    {
        return repeatIntervalMs > 0 ? repeatIntervalMs : s_defaultRepeatIntervalMs.load(std::memory_order_relaxed);
    }
};

OvRetryLog::OvRetryLog(int repeatIntervalMs):
    d(new Private)
{
    d->repeatIntervalMs = repeatIntervalMs;
    d->monotonic.start();
}

OvRetryLog::~OvRetryLog() = default;

void OvRetryLog::failed(const QString &text, const QString &reason)
{
    const QString key = reason.isEmpty() ? text : reason;
    const qint64 now = d->now();
    if (d->failures == 0 || key != d->reason) {
        d->reason = key;
        d->failures = 1;
        d->lastLineMs = now;
        OV_LOG(text, OV_LOG_WARNING);
        return;
    }
    ++d->failures;
    if (now - d->lastLineMs < d->interval())
        return;
    d->lastLineMs = now;
    OV_LOG(text + QStringLiteral(" (%1 failed attempts in a row)").arg(d->failures), OV_LOG_WARNING);
}

void OvRetryLog::succeeded(const QString &text, Tell tell)
{
    const int failures = d->failures;
    reset();
    if (failures > 0)
        OV_LOG(text + QStringLiteral(" (after %1 failed attempts)").arg(failures), OV_LOG_INFO);
    else if (tell == Tell::Always)
        OV_LOG(text, OV_LOG_INFO);
}

void OvRetryLog::reset()
{
    d->failures = 0;
    d->reason.clear();
}

bool OvRetryLog::isFailing() const
{
    return d->failures > 0;
}

int OvRetryLog::failedAttempts() const
{
    return d->failures;
}

void OvRetryLog::setDefaultRepeatIntervalMs(int ms)
{
    s_defaultRepeatIntervalMs.store(ms > 0 ? ms : kRepeatIntervalMs, std::memory_order_relaxed);
}

void OvRetryLog::setClockForTest(std::function<qint64()> nowMs)
{
    d->clock = std::move(nowMs);
}
