#include "ovretrylog.h"

#include <QtCore/QStringList>

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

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

struct OvRetryLog::Private final: OvLogCounts::Counter
{
    int repeatIntervalMs = 0;

    // Under the mutex. The interval begins with the first line of the
    // failures, or with the last count line.
    //
    // Failures since the last success or reset.
    qint64 failures = 0;
    // Failures that no line told, since the interval began.
    qint64 unwritten = 0;
    QString lastText;
    OvLogLevel countLevel = OV_LOG_WARNING;
    // The reasons a line named within the interval, and when; the moments
    // of the lines that were news, which kMaxReasons bounds.
    std::map<QString, qint64> toldAt;
    std::deque<qint64> newsAt;
    // The failures of the interval that no line told, by reason (at most
    // kMaxCountedReasons of them, the rest together): the count line names
    // each.
    struct Counted
    {
        qint64 attempts = 0;
        QString text;
    };
    std::map<QString, Counted> counted;
    qint64 countedOtherwise = 0;
    QString lastReason;

    ~Private() { goes(); }

    qint64 intervalMs() const override
    {
        return repeatIntervalMs > 0 ? repeatIntervalMs : s_defaultRepeatIntervalMs.load(std::memory_order_relaxed);
    }
    bool holdsCount() const override { return unwritten > 0; }
    void forgetCounts() override { forgetAll(); }

    void forgetAll()
    {
        failures = 0;
        unwritten = 0;
        closeInterval();
        toldAt.clear();
        newsAt.clear();
        counted.clear();
        countedOtherwise = 0;
    }

    // Under the mutex: ", of them 29 with "<text>", …" for the reasons of
    // the unwritten failures but the one skipped, or nothing.
    QString namedReasons(const QString &skipped) const
    {
        QStringList named;
        for (const auto &reason: counted) {
            if (reason.first != skipped)
                named.append(QStringLiteral("%1 with \"").arg(reason.second.attempts) + reason.second.text + QLatin1Char('"'));
        }
        if (countedOtherwise > 0)
            named.append(QStringLiteral("%1 with other reasons").arg(countedOtherwise));
        return named.isEmpty() ? QString() : QStringLiteral(", of them ") + named.join(QStringLiteral(", "));
    }

    // Under the mutex: the count of the unwritten failures, which begins the
    // next interval. It names every reason it counts, so that each reason
    // that failed is named in each interval however the reasons take turns;
    // what it names is told. The line begins with the last failure's text,
    // or with text in its place when given.
    void writeCountAs(qint64 nowMs, const QString &text)
    {
        const QString line = withNote(text.isEmpty() ? lastText : text,
                                      QStringLiteral("%1 failed attempts in a row").arg(failures))
            + namedReasons(lastReason);
        writeLine(line, countLevel);
        toldAt[lastReason] = nowMs;
        for (const auto &reason: counted)
            toldAt[reason.first] = nowMs;
        unwritten = 0;
        counted.clear();
        countedOtherwise = 0;
        openInterval(nowMs);
    }

    void writeCount(qint64 nowMs) override { writeCountAs(nowMs, QString()); }

    // Under the mutex: what was told an interval ago (or, the clock having
    // gone back, later than now) is forgotten; a reason the pending count
    // covers is told by that count.
    void forgetWhatIsOld(qint64 nowMs)
    {
        const auto old = [&](qint64 at) { return nowMs - at >= intervalMs() || nowMs < at; };
        for (auto it = toldAt.begin(); it != toldAt.end();) {
            if (old(it->second) && counted.count(it->first) == 0)
                it = toldAt.erase(it);
            else
                ++it;
        }
        while (!newsAt.empty() && old(newsAt.front()))
            newsAt.pop_front();
        // Out of order only when the clock went back.
        if (!newsAt.empty() && old(newsAt.back()))
            newsAt.clear();
    }

    // Under the mutex; returns when the count of this failure is due, or -1.
    qint64 fail(const QString &text, const QString &reason, OvLogLevel level)
    {
        startAfreshWhenReset();
        const qint64 nowMs = OvLogCounts::nowMs();
        endIntervalWhenDue(nowMs);
        const QString key = reason.isEmpty() ? text : reason;
        forgetWhatIsOld(nowMs);
        ++failures;
        lastText = text;
        lastReason = key;
        if (!intervalOpen())
            openInterval(nowMs);
        const bool known = toldAt.count(key) > 0;
        if (!known && newsAt.size() < size_t(kMaxReasons)) {
            toldAt[key] = nowMs;
            newsAt.push_back(nowMs);
            writeLine(text, level);
            return -1;
        }
        countLevel = unwritten == 0 ? level : OvLogCounts::moreSevere(countLevel, level);
        const auto it = counted.find(key);
        if (it != counted.end()) {
            ++it->second.attempts;
            it->second.text = text;
        } else if (counted.size() < size_t(kMaxCountedReasons)) {
            counted.emplace(key, Counted{1, text});
        } else {
            ++countedOtherwise;
        }
        if (unwritten++ > 0)
            return -1;
        return intervalEnd();
    }
};

OvRetryLog::OvRetryLog(int repeatIntervalMs):
    d(new Private)
{
    d->repeatIntervalMs = repeatIntervalMs;
}

OvRetryLog::~OvRetryLog() = default;

void OvRetryLog::failed(const QString &text, const QString &reason)
{
    failed(text, reason, OV_LOG_WARNING);
}

void OvRetryLog::failed(const QString &text, const QString &reason, OvLogLevel level)
{
    qint64 due = -1;
    {
        std::lock_guard<std::mutex> lock(d->mutex());
        due = d->fail(text, reason, level);
    }
    if (due >= 0)
        d->scheduleCount(due);
}

void OvRetryLog::succeeded(const QString &text, Tell tell)
{
    std::lock_guard<std::mutex> lock(d->mutex());
    d->startAfreshWhenReset();
    const qint64 failures = d->failures;
    // The count of the failures not yet written is this line's, and it
    // names their reasons as that count would.
    const QString named = d->namedReasons(QString());
    d->forgetAll();
    if (failures > 0)
        writeLine(withNote(text, QStringLiteral("after %1 failed attempts").arg(failures)) + named, OV_LOG_INFO);
    else if (tell == Tell::Always)
        writeLine(text, OV_LOG_INFO);
}

void OvRetryLog::reset(const QString &countText)
{
    std::lock_guard<std::mutex> lock(d->mutex());
    d->startAfreshWhenReset();
    if (d->unwritten > 0)
        d->writeCountAs(OvLogCounts::nowMs(), countText);
    d->forgetAll();
}

void OvRetryLog::renew()
{
    std::lock_guard<std::mutex> lock(d->mutex());
    d->startAfreshWhenReset();
    d->toldAt.clear();
    d->newsAt.clear();
}

bool OvRetryLog::isFailing() const
{
    std::lock_guard<std::mutex> lock(d->mutex());
    return d->isCurrent() && d->failures > 0;
}

int OvRetryLog::failedAttempts() const
{
    std::lock_guard<std::mutex> lock(d->mutex());
    if (!d->isCurrent())
        return 0;
    return int(qMin<qint64>(d->failures, std::numeric_limits<int>::max()));
}

void OvRetryLog::setDefaultRepeatIntervalMs(int ms)
{
    s_defaultRepeatIntervalMs.store(ms > 0 ? ms : kRepeatIntervalMs, std::memory_order_relaxed);
}
