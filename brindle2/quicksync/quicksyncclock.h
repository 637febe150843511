#pragma once

#include <QtCore/QtGlobal>

#include <functional>

// The millisecond tick count and the sleep of the hardware decoder. Tests
// replace both; any thread may call them, but the replacement is installed
// while no decoder runs.

// Milliseconds of a monotonic clock; wraps at 2^32.
quint32 ovGetTickCount();
// Blocks the calling thread for ms milliseconds.
void ovSleep(int ms);

// An empty function restores the real clock (or sleep).
void ovSetTickCountSourceForTest(std::function<quint32()> source);
void ovSetSleepForTest(std::function<void(int)> sleep);
