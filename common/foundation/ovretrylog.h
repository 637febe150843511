#pragma once

#include <QtCore/QString>

#include <functional>
#include <memory>

#include "ovlog.h"

// What one retry loop tells the log, so that an operator reads each failure
// once however long it lasts:
// - the first failed attempt, and one whose reason differs from the reason
//   told last, is written at WARNING;
// - while that reason repeats, nothing more but at most one line per interval
//   (a minute) with the same text and how many attempts have failed in a row;
// - the first attempt that succeeds after a told failure is written at INFO,
//   with how many attempts had failed.
//
// Not thread-safe: owned by the loop, or guarded by its owner's lock.
class OvRetryLog
{
public:
    static constexpr int kRepeatIntervalMs = 60000;

    enum class Tell
    {
        // The success line only after a told failure.
        AfterFailure,
        // The success line always; after failures with their count.
        Always
    };

    // repeatIntervalMs 0: the process-wide interval (kRepeatIntervalMs
    // unless the tests set another).
    explicit OvRetryLog(int repeatIntervalMs = 0);
    ~OvRetryLog();
    OvRetryLog(const OvRetryLog &) = delete;
    OvRetryLog &operator=(const OvRetryLog &) = delete;

    // One failed attempt; text is the whole warning line, reason (the text
    // itself when empty) what tells a repeat from a new failure.
    void failed(const QString &text, const QString &reason = QString());
    // One successful attempt; see Tell.
    void succeeded(const QString &text, Tell tell = Tell::AfterFailure);
    // Forgets a failure without a line: the loop ended without success (a
    // stop), or what failed was set anew.
    void reset();
    bool isFailing() const;
    // Attempts that failed in a row, 0 after a success or a reset.
    int failedAttempts() const;

    // The interval of logs made with 0; for the tests of the programs, which
    // cannot wait a minute.
    static void setDefaultRepeatIntervalMs(int ms);
    // The monotonic clock in ms.
    void setClockForTest(std::function<qint64()> nowMs);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
