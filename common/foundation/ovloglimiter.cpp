#include "ovloglimiter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

// A count is written this long after the last line it counts when its
// interval lasts longer: a burst is told soon after it ends, and a trickle
// of lines left out gives at most one count in that time.
constexpr qint64 kQuietMs = 2000;

qint64 steadyMs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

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
    // Counts of an earlier generation are dropped (resetAllForTest).
    quint64 generation = 0;
    OvLogLevel leftOutLevel = OV_LOG_WARNING;
    qint64 lastLeftOutMs = 0;

    // When the count held now is to be written (the mutex held).
    qint64 countDueMs() const { return qMin(intervalStart + intervalMs, lastLeftOutMs + kQuietMs); }

    void writeLeftOut(qint64 count, OvLogLevel level) const
    {
        if (OvLog *log = OvLog::instance()) {
            log->log(QStringLiteral("Left out %1 more line(s) of the kind \"%2\"").arg(QString::number(count), kind),
                level);
        }
    }

    // Writes the count held when it is due by nowMs (whenever when final);
    // otherwise returns when it is, or -1 when no count is held.
    qint64 flushLeftOut(qint64 nowMs, bool final)
    {
        qint64 count = 0;
        OvLogLevel level;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (leftOut == 0)
                return -1;
            const bool intervalEnded = nowMs - intervalStart >= intervalMs || nowMs < intervalStart;
            if (!final && !intervalEnded && nowMs < countDueMs())
                return countDueMs();
            count = leftOut;
            level = leftOutLevel;
            leftOut = 0;
        }
        writeLeftOut(count, level);
        return -1;
    }
};

namespace {

// Writes the count of the lines a limiter left out once their interval has
// ended, or once none has come for kQuietMs, so that the count of a burst
// comes right after it rather than with the next line of its kind, however
// much later that is. One thread for the process while counts wait, none
// once they are written.
class LeftOutWriter
{
public:
    // Made by the first limiter's constructor, so that it outlives them all.
    static LeftOutWriter &instance()
    {
        static LeftOutWriter writer;
        return writer;
    }

    ~LeftOutWriter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        lock.unlock();
        if (m_thread.joinable())
            m_thread.join();
    }

    void writeAt(OvLogLimiter::Private *limiter, qint64 dueMs)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_due[limiter] = dueMs;
        if (!m_running) {
            // A thread that has ended its turn only returns once it has let
            // the mutex go.
            if (m_thread.joinable())
                m_thread.join();
            m_running = true;
            m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_all();
    }

    // The limiter is going: no write of it runs or starts after this.
    void forget(OvLogLimiter::Private *limiter)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_due.erase(limiter);
    }

private:
    LeftOutWriter() = default;

    // The limiters are written under m_mutex, so that forget() waits for a
    // write under way; a limiter never takes m_mutex under its own.
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            qint64 next = -1;
            const qint64 now = steadyMs();
            for (auto it = m_due.begin(); it != m_due.end();) {
                if (it->second <= now)
                    it->second = it->first->flushLeftOut(now, false);
                if (it->second < 0) {
                    it = m_due.erase(it);
                    continue;
                }
                next = next < 0 ? it->second : qMin(next, it->second);
                ++it;
            }
            if (next < 0)
                break;
            m_wake.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(1, next - now)));
        }
        m_running = false;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<OvLogLimiter::Private *, qint64> m_due;
    bool m_stopping = false;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace

OvLogLimiter::OvLogLimiter(const QString &kind, int linesPerInterval, int intervalMs): d(new Private)
{
    LeftOutWriter::instance();
    d->kind = kind;
    d->linesPerInterval = qMax(1, linesPerInterval);
    d->intervalMs = qMax(1, intervalMs);
}

OvLogLimiter::~OvLogLimiter()
{
    LeftOutWriter::instance().forget(d.get());
    // Nothing counted is lost when the limiter goes (at the end of the
    // process, for the usual static one).
    d->flushLeftOut(steadyMs(), true);
}

bool OvLogLimiter::log(const QString &text, OvLogLevel level)
{
    return logAt(steadyMs(), text, level, true);
}

bool OvLogLimiter::logAtForTest(qint64 nowMs, const QString &text, OvLogLevel level)
{
    return logAt(nowMs, text, level, false);
}

bool OvLogLimiter::logAt(qint64 nowMs, const QString &text, OvLogLevel level, bool writeCountWhenDue)
{
    OvLog *log = OvLog::instance();
    if (!log || !log->isActive(level))
        return false;

    qint64 leftOut = 0;
    qint64 countDue = -1;
    bool passes = true;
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
        passes = d->written < d->linesPerInterval;
        if (passes) {
            ++d->written;
        } else {
            d->lastLeftOutMs = nowMs;
            d->leftOutLevel = level;
            if (d->leftOut++ == 0)
                countDue = d->countDueMs();
        }
    }
    if (!passes) {
        if (countDue >= 0 && writeCountWhenDue)
            LeftOutWriter::instance().writeAt(d.get(), countDue);
        return false;
    }
    if (leftOut > 0)
        d->writeLeftOut(leftOut, level);
    log->log(text, level);
    return true;
}

void OvLogLimiter::resetAllForTest()
{
    s_generation.fetch_add(1, std::memory_order_relaxed);
}
