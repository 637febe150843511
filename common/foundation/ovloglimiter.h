#pragma once

#include <QtCore/QString>

#include <memory>

#include "ovlog.h"

// Bounds the lines of one kind that outside peers can cause (bad requests,
// unknown paths, refused relays), so that no client can fill the log or
// rotate the start-up lines away. An interval opens with the first line
// after the last one ended and lets a number of lines through; the rest are
// counted, and when the interval ends one line tells how many were left out
// (see ovlogcounts.h: without waiting for the next line of the kind, and at
// the end of the process at the latest).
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

    // As log(), with the time given in milliseconds by the test instead of
    // the family's clock; a count left out is then written only before the
    // first line of a later interval (or when the limiter goes).
    bool logAtForTest(qint64 nowMs, const QString &text, OvLogLevel level = OV_LOG_WARNING);

    // Every limited line of the process starts afresh at its next line, with
    // nothing counted (OvLogCounts::resetAllForTest).
    static void resetAllForTest();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
