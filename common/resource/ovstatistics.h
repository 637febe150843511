#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QtGlobal>

#include <functional>
#include <memory>

// Statistics of one channel of a media stream: frames and bytes, the current
// bitrate and frame rate over the last 1400 ms of completed 700 ms steps,
// averages since the start, three kinds of stream events, a connection-lost
// flag and a sticky mark. One thread feeds it; any thread may read it.
class OvStatistics
{
public:
    OvStatistics();
    ~OvStatistics();
    OvStatistics(const OvStatistics &) = delete;
    OvStatistics &operator=(const OvStatistics &) = delete;

    // Restarts the counting (running again). Stop time, lost-connection time
    // and the events' first and last times keep their values.
    void resetStatistics();
    void onStop();
    // Counts one frame of size bytes; 0 counts nothing but moves the window.
    void onData(quint32 size);

    // Megabits (of 1048576 bits) per second over the window.
    float getBitrateMbps() const;
    float getFrameRate() const;
    // Kilobytes per frame; 0 while the frame rate is 0.
    int getAverageFrameSize() const;

    void setMark();
    bool isMarked() const;

    // Event kinds 0..2; other kinds are ignored and read as never seen.
    void onEvent(int kind);
    int getEventCount(int kind) const;
    float getEventsPerHour(int kind) const;
    QDateTime getEventFirstTime(int kind) const;
    QDateTime getEventLastTime(int kind) const;

    float getAverageBitrate() const;
    float getAverageFrameRate() const;
    int getUptimeSecs() const;

    void onLostConnection();
    bool isConnectionLost() const;
    int getSecsSinceLostConnection() const;

    // Replaces the clock (milliseconds since the epoch) that drives both the
    // times and the step timer; an empty function restores the system clock.
    void setClockForTest(std::function<qint64()> msecsSinceEpoch);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
