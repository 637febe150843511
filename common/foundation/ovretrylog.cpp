#include "ovretrylog.h"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "ovlogcounts.h"

namespace {

std::atomic<int> s_defaultRepeatIntervalMs{OvRetryLog::kRepeatIntervalMs};

// "text (note)". No argument of the text is filled in: it may hold a peer's
// "%1".
QString withNote(const QString &text, const QString &note)
{
    return text + QStringLiteral(" (") + note + QLatin1Char(')');
}

void writeLine(const QString &text, OvLogLevel level)
{
    if (OvLog *log = OvLog::instance())
        log->log(text, level);
}

} // namespace

struct OvRetryLog::Private final: OvLogCounts::Holder
{
    int repeatIntervalMs = 0;

    mutable std::mutex mutex;
    quint64 generation = 0;
    // Since the last success or reset.
    qint64 failures = 0;
    // Failures that no line told, since the interval began.
    qint64 unwritten = 0;
    QString lastText;
    OvLogLevel countLevel = OV_LOG_WARNING;
    // The interval began with the first line of the failures, or with the
    // last count line.
    bool intervalOpen = false;
    qint64 intervalStart = 0;
    // The reasons a line told within the interval, and when; those of the
    // unwritten failures, told by the count line.
    std::map<QString, qint64> toldAt;
    std::set<QString> counted;

    qint64 interval() const
    {
        return repeatIntervalMs > 0 ? repeatIntervalMs : s_defaultRepeatIntervalMs.load(std::memory_order_relaxed);
    }

    // Under the mutex, for each call.
    void startAfreshWhenReset()
    {
        if (OvLogCounts::resetSince(generation))
            forgetAll();
    }

    void forgetAll()
    {
        failures = 0;
        unwritten = 0;
        intervalOpen = false;
        toldAt.clear();
        counted.clear();
    }

    // Under the mutex: the count of the unwritten failures, which begins the
    // next interval.
    void writeCount(qint64 nowMs)
    {
        writeLine(withNote(lastText, QStringLiteral("%1 failed attempts in a row").arg(failures)), countLevel);
        unwritten = 0;
        for (const QString &reason: counted) {
            const auto it = toldAt.find(reason);
            if (it != toldAt.end())
                it->second = nowMs;
        }
        counted.clear();
        intervalStart = nowMs;
    }

    // Under the mutex: an interval that has ended ends now, with its count
    // when it has one. Returns the moment it ends otherwise, or -1.
    qint64 endIntervalWhenDue(qint64 nowMs, bool final)
    {
        if (!intervalOpen)
            return -1;
        const qint64 due = intervalStart + interval();
        if (!final && nowMs < due)
            return unwritten > 0 ? due : -1;
        if (unwritten > 0)
            writeCount(nowMs);
        else
            intervalOpen = false;
        return -1;
    }

    qint64 writeDueCounts(qint64 nowMs, bool final) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        startAfreshWhenReset();
        return endIntervalWhenDue(nowMs, final);
    }

    // Under the mutex; returns when the count of this failure is due, or -1.
    qint64 fail(const QString &text, const QString &reason, OvLogLevel level)
    {
        startAfreshWhenReset();
        const qint64 nowMs = OvLogCounts::nowMs();
        endIntervalWhenDue(nowMs, false);
        const QString key = reason.isEmpty() ? text : reason;
        // A reason the pending count covers is told by that count.
        for (auto it = toldAt.begin(); it != toldAt.end();) {
            if ((nowMs - it->second >= interval() || nowMs < it->second) && counted.count(it->first) == 0)
                it = toldAt.erase(it);
            else
                ++it;
        }
        ++failures;
        lastText = text;
        if (!intervalOpen) {
            intervalOpen = true;
            intervalStart = nowMs;
        }
        const bool known = toldAt.count(key) > 0;
        if (!known && toldAt.size() < size_t(kMaxReasons)) {
            toldAt.emplace(key, nowMs);
            writeLine(text, level);
            return -1;
        }
        countLevel = unwritten == 0 ? level : OvLogCounts::moreSevere(countLevel, level);
        if (known)
            counted.insert(key);
        if (unwritten++ > 0)
            return -1;
        return intervalStart + interval();
    }
};

OvRetryLog::OvRetryLog(int repeatIntervalMs):
    d(new Private)
{
    d->repeatIntervalMs = repeatIntervalMs;
    d->generation = OvLogCounts::generation();
}

OvRetryLog::~OvRetryLog()
{
    OvLogCounts::forget(d.get());
    d->writeDueCounts(OvLogCounts::nowMs(), true);
}

void OvRetryLog::failed(const QString &text, const QString &reason)
{
    failed(text, reason, OV_LOG_WARNING);
}

void OvRetryLog::failed(const QString &text, const QString &reason, OvLogLevel level)
{
    qint64 due = -1;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        due = d->fail(text, reason, level);
    }
    if (due >= 0)
        OvLogCounts::schedule(d.get(), due);
}

void OvRetryLog::succeeded(const QString &text, Tell tell)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->startAfreshWhenReset();
    const qint64 failures = d->failures;
    d->forgetAll();
    // The count of the failures not yet written is this line's.
    if (failures > 0)
        writeLine(withNote(text, QStringLiteral("after %1 failed attempts").arg(failures)), OV_LOG_INFO);
    else if (tell == Tell::Always)
        writeLine(text, OV_LOG_INFO);
}

void OvRetryLog::reset()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->startAfreshWhenReset();
    if (d->unwritten > 0)
        d->writeCount(OvLogCounts::nowMs());
    d->forgetAll();
}

void OvRetryLog::renew()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->startAfreshWhenReset();
    d->toldAt.clear();
    d->counted.clear();
}

bool OvRetryLog::isFailing() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->generation == OvLogCounts::generation() && d->failures > 0;
}

int OvRetryLog::failedAttempts() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->generation != OvLogCounts::generation())
        return 0;
    return int(qMin<qint64>(d->failures, std::numeric_limits<int>::max()));
}

void OvRetryLog::setDefaultRepeatIntervalMs(int ms)
{
    s_defaultRepeatIntervalMs.store(ms > 0 ? ms : kRepeatIntervalMs, std::memory_order_relaxed);
}
