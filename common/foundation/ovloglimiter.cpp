#include "ovloglimiter.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

std::atomic<quint64> s_generation{0};

} // namespace

struct OvLogLimiter::Private
{
    QString kind;
    int linesPerInterval = 0;
    qint64 intervalMs = 0;

    std::mutex mutex;
    bool started = false;
    qint64 intervalStart = 0;
    int written = 0;
    qint64 leftOut = 0;
    quint64 generation = 0;
};

OvLogLimiter::OvLogLimiter(const QString &kind, int linesPerInterval, int intervalMs): d(new Private)
{
    d->kind = kind;
    d->linesPerInterval = qMax(1, linesPerInterval);
    d->intervalMs = qMax(1, intervalMs);
}

OvLogLimiter::~OvLogLimiter() = default;

bool OvLogLimiter::log(const QString &text, OvLogLevel level)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return logAtForTest(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), text, level);
}

bool OvLogLimiter::logAtForTest(qint64 nowMs, const QString &text, OvLogLevel level)
{
    OvLog *log = OvLog::instance();
    if (!log || !log->isActive(level))
        return false;

    qint64 leftOut = 0;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        const quint64 generation = s_generation.load(std::memory_order_relaxed);
        if (d->generation != generation) {
            d->generation = generation;
            d->started = false;
            d->leftOut = 0;
        }
        if (!d->started || nowMs - d->intervalStart >= d->intervalMs || nowMs < d->intervalStart) {
            d->started = true;
            d->intervalStart = nowMs;
            d->written = 0;
            leftOut = d->leftOut;
            d->leftOut = 0;
        }
        if (d->written >= d->linesPerInterval) {
            ++d->leftOut;
            return false;
        }
        ++d->written;
    }
    if (leftOut > 0) {
        log->log(QStringLiteral("Left out %1 more line(s) of the kind \"%2\"").arg(leftOut).arg(d->kind),
            level);
    }
    log->log(text, level);
    return true;
}

void OvLogLimiter::resetAllForTest()
{
    s_generation.fetch_add(1, std::memory_order_relaxed);
}
