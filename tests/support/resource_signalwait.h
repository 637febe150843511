#pragma once

#include <QtCore/QElapsedTimer>
#include <QtTest/QSignalSpy>

// Waits until the spy holds at least count signals. Unlike a bare
// QSignalSpy::wait, a signal of another thread that arrives just before the
// wait starts is not missed: the spy is looked at again every few ms.
inline bool waitForSignals(QSignalSpy &spy, int count, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (spy.count() < count) {
        if (timer.hasExpired(timeoutMs))
            return false;
        spy.wait(20);
    }
    return true;
}
