/*
 * Counts a stream's frames, bytes and events, and derives current rates from a ring of three time
 * slots, one filling and two completed. onData() drives the ring: it first moves the window on to
 * the present, then adds the frame to the current slot. The current rates are recomputed only in
 * that move and merely read by the getters, so they stand still while onData() is not called. The
 * averages are worked out on request from the totals and the start time. One mutex guards the
 * state, apart from three atomic flags that can also be read without it.
 */
#include "ovstatistics.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <atomic>

namespace {

constexpr int kStepMs = 700;
constexpr int kSlotCount = 3;
constexpr int kEventKinds = 3;
// The rates use the two completed slots.
constexpr double kWindowMs = 2.0 * kStepMs;
constexpr double kBitsPerMegabit = 1048576.0;

// Only differences between two readings matter, so the zero point, the first call, is arbitrary.
// Changes to the system time do not disturb the steps.
qint64 monotonicMs()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

struct EventRecord
{
    QDateTime first;
    QDateTime last;
    int count = 0;
};

struct WindowSlot
{
    // 64 bits: a slot holds up to 700 ms of data, which a 32-bit count
    // (and its eightfold) would overflow on a fast stream.
    qint64 bytes = 0;
    int frames = 0;
};

bool validKind(int kind)
{
    return kind >= 0 && kind < kEventKinds;
}

} // namespace

struct OvStatistics::Private
{
    mutable QMutex mutex;
    QDateTime startTime;
    QDateTime stopTime;
    quint32 frameCount = 0;
    quint64 totalBytes = 0;
    std::atomic<bool> mark{false};
    std::atomic<bool> connectionLost{false};
    QDateTime connectionLostTime;
    EventRecord events[kEventKinds];
    WindowSlot window[kSlotCount];
    int currentSlot = 0;
    bool stepTimerNotStarted = true;
    qint64 stepTimerStart = 0;
    float bitrate = 0.0f;
    float frameRate = 0.0f;
    std::atomic<bool> running{false};
    std::function<qint64()> clock;

    // Reads the replaceable clock, so the caller holds the mutex.
    QDateTime now() const
    {
        return clock ? QDateTime::fromMSecsSinceEpoch(clock()) : QDateTime::currentDateTime();
    }
    qint64 stepNow() const { return clock ? clock() : monotonicMs(); }

    // After onStop() the end point is the stop time, which freezes the uptime and the averages.
    qint64 elapsedSecs() const
    {
        return startTime.secsTo(running ? now() : stopTime);
    }
    // The averages treat a start less than a second ago as one second.
    qint64 divisorSecs() const
    {
        const qint64 s = elapsedSecs();
        return s == 0 ? 1 : s;
    }

    void advanceWindow(qint64 steps)
    {
        // Moves by whole steps and keeps the remainder: after 1500 ms, 2 steps move the start by
        // 1400 ms and the other 100 ms count towards the next step.
        stepTimerStart += steps * kStepMs;
        // Slots passed over held old data and must be emptied before reuse. From slot 0, one step
        // clears slot 1 and makes it current; five steps clear all three and end in slot 2.
        const int clearCount = int(qMin<qint64>(steps, kSlotCount));
        for (int i = 0; i < clearCount; ++i)
            window[(currentSlot + 1 + i) % kSlotCount] = WindowSlot();
        currentSlot = int((currentSlot + steps) % kSlotCount);

        qint64 byteSum = 0;
        int frameSum = 0;
        for (int i = 0; i < kSlotCount; ++i) {
            // The current slot is still filling and would pull the rates down.
            if (i == currentSlot)
                continue;
            byteSum += window[i].bytes;
            frameSum += window[i].frames;
        }
        // With 1835008 bytes and 35 frames in the two completed slots, this gives 10 megabits and
        // 25 frames per second.
        bitrate = float(double(byteSum * 8) * 1000.0 / kWindowMs / kBitsPerMegabit);
        frameRate = float(double(frameSum) * 1000.0 / kWindowMs);
    }
};

OvStatistics::OvStatistics():
    d(new Private)
{
    resetStatistics();
}

OvStatistics::~OvStatistics() = default;

void OvStatistics::resetStatistics()
{
    QMutexLocker lock(&d->mutex);
    d->startTime = d->now();
    d->frameCount = 0;
    d->totalBytes = 0;
    d->mark = false;
    for (EventRecord &e: d->events)
        e.count = 0;
    for (WindowSlot &s: d->window)
        s = WindowSlot();
    d->currentSlot = 0;
    d->bitrate = 0.0f;
    d->frameRate = 0.0f;
    d->running = true;
    // The step timer starts with the next onData(), so idle time before it does not count as
    // steps.
    d->stepTimerNotStarted = true;
    d->connectionLost = false;
}

void OvStatistics::onStop()
{
    // A second stop keeps the first stop time.
    if (!d->running)
        return;
    QMutexLocker lock(&d->mutex);
    d->stopTime = d->now();
    d->running = false;
}

void OvStatistics::onData(quint32 size)
{
    if (!d->running)
        return;
    QMutexLocker lock(&d->mutex);
    if (size > 0) {
        ++d->frameCount;
        d->totalBytes += size;
        d->connectionLost = false;
    }
    if (d->stepTimerNotStarted) {
        d->stepTimerStart = d->stepNow();
        d->stepTimerNotStarted = false;
    }
    const qint64 steps = (d->stepNow() - d->stepTimerStart) / kStepMs;
    // Has to come before the frame is counted, or the frame would land in a slot whose time is
    // over.
    if (steps > 0)
        d->advanceWindow(steps);
    if (size > 0) {
        WindowSlot &slot = d->window[d->currentSlot];
        ++slot.frames;
        slot.bytes += size;
    }
}

float OvStatistics::getBitrateMbps() const
{
    QMutexLocker lock(&d->mutex);
    return d->bitrate;
}

float OvStatistics::getFrameRate() const
{
    QMutexLocker lock(&d->mutex);
    return d->frameRate;
}

int OvStatistics::getAverageFrameSize() const
{
    // Both getters take the mutex, which is not recursive, so it must not be held here.
    const float bitrate = getBitrateMbps();
    const float frameRate = getFrameRate();
    if (frameRate == 0.0f)
        return 0;
    // Megabits to kilobytes, then per frame: 10 megabits at 25 frames per second is 1280 / 25 =
    // 51.2, cut to 51.
    return int(bitrate * 0.125f * 1024.0f / frameRate);
}

void OvStatistics::setMark()
{
    if (d->running)
        d->mark = true;
}

bool OvStatistics::isMarked() const
{
    return d->mark;
}

void OvStatistics::onEvent(int kind)
{
    if (!d->running || !validKind(kind))
        return;
    QMutexLocker lock(&d->mutex);
    EventRecord &e = d->events[kind];
    const QDateTime now = d->now();
    // The count decides, not the stored time, so the first event after a reset replaces the older
    // first time.
    if (e.count == 0)
        e.first = now;
    e.last = now;
    ++e.count;
}

int OvStatistics::getEventCount(int kind) const
{
    if (!validKind(kind))
        return 0;
    QMutexLocker lock(&d->mutex);
    return d->events[kind].count;
}

float OvStatistics::getEventsPerHour(int kind) const
{
    if (!validKind(kind))
        return 0.0f;
    QMutexLocker lock(&d->mutex);
    // Three events in 1800 seconds are 3 / 0.5 = 6 per hour.
    const float hours = float(double(d->divisorSecs()) / 3600.0);
    return float(d->events[kind].count) / hours;
}

QDateTime OvStatistics::getEventFirstTime(int kind) const
{
    if (!validKind(kind))
        return QDateTime();
    QMutexLocker lock(&d->mutex);
    return d->events[kind].first;
}

QDateTime OvStatistics::getEventLastTime(int kind) const
{
    if (!validKind(kind))
        return QDateTime();
    QMutexLocker lock(&d->mutex);
    return d->events[kind].last;
}

float OvStatistics::getAverageBitrate() const
{
    QMutexLocker lock(&d->mutex);
    return float(double(d->totalBytes) * 8.0 / kBitsPerMegabit / double(d->divisorSecs()));
}

float OvStatistics::getAverageFrameRate() const
{
    QMutexLocker lock(&d->mutex);
    return float(double(d->frameCount) / double(d->divisorSecs()));
}

int OvStatistics::getUptimeSecs() const
{
    QMutexLocker lock(&d->mutex);
    return int(d->elapsedSecs());
}

void OvStatistics::onLostConnection()
{
    QMutexLocker lock(&d->mutex);
    d->connectionLost = true;
    d->connectionLostTime = d->now();
}

bool OvStatistics::isConnectionLost() const
{
    return d->connectionLost;
}

int OvStatistics::getSecsSinceLostConnection() const
{
    QMutexLocker lock(&d->mutex);
    // Gives 0 before the first loss, since the time is still invalid then, and goes on growing
    // after data has returned.
    return int(d->connectionLostTime.secsTo(d->now()));
}

void OvStatistics::setClockForTest(std::function<qint64()> msecsSinceEpoch)
{
    // The two clocks have different zero points; resetStatistics() makes the next onData() take a
    // new step start from the clock now set.
    QMutexLocker lock(&d->mutex);
    d->clock = std::move(msecsSinceEpoch);
}
