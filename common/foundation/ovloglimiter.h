#pragma once

#include <QtCore/QString>

#include <memory>

#include "ovlog.h"

// Bounds the lines of one kind that outside peers can cause (bad requests,
// unknown paths, refused relays), so that no client can fill the log or
// rotate the start-up lines away. Each interval lets a number of lines
// through; the rest are counted, and once the interval has ended, or no
// line of the kind has come for 2 s, one line tells how many were left out
// (so at most one such line every 2 s). A thread of the process's own
// writes it, so that it comes without waiting for the next line of the kind.
// Meant as a function-local static at the place that logs; any thread may
// use it.
class OvLogLimiter
{
public:
    // kind names the lines in the "left out" line ("unknown REST path").
    explicit OvLogLimiter(const QString &kind, int linesPerInterval = 10, int intervalMs = 1000);
    ~OvLogLimiter();
    OvLogLimiter(const OvLogLimiter &) = delete;
    OvLogLimiter &operator=(const OvLogLimiter &) = delete;

    // Writes the text through the process-wide log unless this interval's
    // share is used up. Returns false when the line was left out.
    bool log(const QString &text, OvLogLevel level = OV_LOG_WARNING);

    // As log(), with the time given in milliseconds of a monotonic clock;
    // a count left out is written only before the first line of a later
    // interval.
    bool logAtForTest(qint64 nowMs, const QString &text, OvLogLevel level = OV_LOG_WARNING);

    // Every limiter of the process starts afresh at its next line, with
    // nothing counted as left out: the limiters are statics, and tests that
    // run one after another in a process would otherwise share their shares.
    static void resetAllForTest();

    // Defined in the .cpp; named here for the process's writer of counts.
    struct Private;

private:
    bool logAt(qint64 nowMs, const QString &text, OvLogLevel level, bool writeCountWhenDue);

    std::unique_ptr<Private> d;
};
