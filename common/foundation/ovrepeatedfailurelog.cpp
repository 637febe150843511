#include "ovrepeatedfailurelog.h"

#include <QtCore/QElapsedTimer>

#include <atomic>
#include <mutex>

namespace {

std::atomic<qint64> g_clockOffsetForTest{0};

qint64 clockMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed() + g_clockOffsetForTest.load();
}

} // namespace

struct OvRepeatedFailureLog::Private
{
    QString what;
    qint64 intervalMs = 0;

    std::mutex mutex;
    bool written = false;
    qint64 writtenAtMs = 0;
    qint64 unwritten = 0;
};

OvRepeatedFailureLog::OvRepeatedFailureLog(const QString &what, qint64 intervalMs): d(new Private)
{
    d->what = what;
    d->intervalMs = intervalMs;
}

OvRepeatedFailureLog::~OvRepeatedFailureLog() = default;

void OvRepeatedFailureLog::report(const QString &text, OvLogLevel level)
{
    qint64 unwritten = 0;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        const qint64 now = clockMs();
        if (d->written && now - d->writtenAtMs < d->intervalMs) {
            ++d->unwritten;
            return;
        }
        d->written = true;
        d->writtenAtMs = now;
        unwritten = d->unwritten;
        d->unwritten = 0;
    }
    OvLog *log = OvLog::instance();
    if (!log->isActive(level))
        return;
    if (unwritten == 0)
        log->log(text, level);
    else
        log->log(text + QStringLiteral(" (and %1 more %2 since the last one written)").arg(QString::number(unwritten), d->what), level);
}

void OvRepeatedFailureLog::advanceClockForTest(qint64 ms)
{
    g_clockOffsetForTest += ms;
}
