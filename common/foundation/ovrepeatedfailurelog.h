#pragma once

#include <QtCore/QString>

#include <memory>

#include "ovlog.h"

// The line of a failure that its callers meet again and again (a host that
// retries, with every call, what cannot work): written the first time, then
// at most once an interval, each later line telling how many times the
// failure was met since the one before. Any thread.
class OvRepeatedFailureLog
{
public:
    // what names the failures in the count ("failed initialisations").
    explicit OvRepeatedFailureLog(const QString &what, qint64 intervalMs = 60000);
    ~OvRepeatedFailureLog();
    OvRepeatedFailureLog(const OvRepeatedFailureLog &) = delete;
    OvRepeatedFailureLog &operator=(const OvRepeatedFailureLog &) = delete;

    // One more failure, of which text tells.
    void report(const QString &text, OvLogLevel level);

    // Moves the clock of every such log in the process on by ms.
    static void advanceClockForTest(qint64 ms);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
