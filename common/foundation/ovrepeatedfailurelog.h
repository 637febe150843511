#pragma once

#include <QtCore/QString>

#include <memory>

#include "ovlog.h"

// The line of a failure that its callers meet again and again (a host that
// retries, with every call, what cannot work): the first one is written at
// once and begins an interval; the failures met within it are counted, and
// when it ends, one line repeats the last one's text with how many were met
// since the line before ("… (and N more <what> since the last one written)")
// and begins the next interval. An interval without a failure ends the
// repeats: the next failure is written at once. A count is written as
// ovlogcounts.h says, when its interval ends (also when no failure follows),
// or at the end of the process. A failure at a level the log does not write
// is neither written nor counted, and changes nothing. Any thread.
class OvRepeatedFailureLog
{
public:
    // what names the failures in the count ("failed initialisations").
    explicit OvRepeatedFailureLog(const QString &what, qint64 intervalMs = 60000);
    // Writes what it still counts.
    ~OvRepeatedFailureLog();
    OvRepeatedFailureLog(const OvRepeatedFailureLog &) = delete;
    OvRepeatedFailureLog &operator=(const OvRepeatedFailureLog &) = delete;

    // One more failure, of which text tells.
    void report(const QString &text, OvLogLevel level);

    // Moves the clock of every limited line of the process on by ms
    // (OvLogCounts::advanceClockForTest).
    static void advanceClockForTest(qint64 ms);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
