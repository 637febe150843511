/*
 * Gives the decoder its tick count and its sleep, each taken from a replaceable function held in a
 * function-local static, with the real clock or QThread::msleep used while that function is empty.
 */
#include "quicksyncclock.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

namespace {

std::function<quint32()> &tickSource()
{
    static std::function<quint32()> source;
    return source;
}

std::function<void(int)> &sleepFunction()
{
    static std::function<void(int)> sleep;
    return sleep;
}

quint32 monotonicMs()
{
    // Started by the first call, so ticks count from about 0 and return to 0 after 4294967296 ms,
    // roughly 49.7 days.
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return quint32(timer.elapsed());
}

} // namespace

quint32 ovGetTickCount()
{
    const std::function<quint32()> &source = tickSource();
    return source ? source() : monotonicMs();
}

void ovSleep(int ms)
{
    const std::function<void(int)> &sleep = sleepFunction();
    if (sleep)
        sleep(ms);
    else
        QThread::msleep(ulong(ms));
}

void ovSetTickCountSourceForTest(std::function<quint32()> source)
{
    tickSource() = std::move(source);
}

void ovSetSleepForTest(std::function<void(int)> sleep)
{
    sleepFunction() = std::move(sleep);
}
