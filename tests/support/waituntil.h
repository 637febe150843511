#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtTest/QSignalSpy>

#include <functional>

// Runs the calling thread's event loop until the condition holds or the
// time-out passes; the condition is looked at again every few ms, so a change
// made by another thread just before the wait starts is not missed.
inline bool testWaitUntil(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Waits until the spy holds at least count signals. Unlike a bare
// QSignalSpy::wait, a signal of another thread that arrives just before the
// wait starts is not missed.
inline bool waitForSignals(QSignalSpy &spy, int count, int timeoutMs = 5000)
{
    return testWaitUntil([&] { return spy.count() >= count; }, timeoutMs);
}
