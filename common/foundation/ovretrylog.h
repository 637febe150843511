#pragma once

#include <QtCore/QString>

#include <memory>

#include "ovlog.h"

// What one retry loop tells the log, so that an operator reads each failure
// once however long it lasts:
// - a failed attempt whose reason no line has told within the interval (a
//   minute) is written at once, at WARNING (or the level given); a reason
//   that comes back within the interval is not news, and is only counted;
// - when the interval that began with the first line ends, and attempts
//   failed since that were not written, one line repeats the text of the
//   last failure with how many attempts have failed since the last success
//   ("… (N failed attempts in a row)"), and names the other reasons of the
//   attempts it counts with their numbers and the last text of each
//   ("…, of them 29 with "<text>""; beyond kMaxCountedReasons reasons
//   "N with other reasons"); what it names is told, and a new interval
//   begins. At most kMaxReasons lines are news within an interval, so an
//   interval has kMaxReasons + 1 lines of failures at most, and each reason
//   that failed in it is named in it (but those beyond kMaxCountedReasons);
// - the first attempt that succeeds after a failure is written at INFO, with
//   how many attempts have failed since the last success, and it names the
//   reasons of the failures that no line told, as the count line would
//   ("… (after N failed attempts), of them 12 with "<text>"").
// A count is written as ovlogcounts.h says: when its interval ends, or when
// the log goes (at the end of the process).
//
// Any thread; the owner's calls are usually made by one loop at a time. Its
// counts are written by the process's writer of counts.
class OvRetryLog
{
public:
    static constexpr int kRepeatIntervalMs = 60000;
    static constexpr int kMaxReasons = 8;
    static constexpr int kMaxCountedReasons = 16;

    enum class Tell
    {
        // The success line only after a failure.
        AfterFailure,
        // The success line always; after failures with their count.
        Always
    };

    // repeatIntervalMs 0: the process-wide interval (kRepeatIntervalMs
    // unless the tests set another).
    explicit OvRetryLog(int repeatIntervalMs = 0);
    // Writes what it still counts.
    ~OvRetryLog();
    OvRetryLog(const OvRetryLog &) = delete;
    OvRetryLog &operator=(const OvRetryLog &) = delete;

    // One failed attempt; text is the whole line, reason (the text itself
    // when empty) what tells a repeat from a new failure.
    void failed(const QString &text, const QString &reason = QString());
    void failed(const QString &text, const QString &reason, OvLogLevel level);
    // One successful attempt; see Tell.
    void succeeded(const QString &text, Tell tell = Tell::AfterFailure);
    // Forgets the failures, with no success line: the loop ended without
    // success (a stop), or what failed was set anew. A count not yet written
    // is written first, with countText in place of the last failure's text
    // when given (what the failures came to, when the last text would say
    // more than holds now).
    void reset(const QString &countText = QString());
    // What the attempts depend on was set anew (settings read again): the
    // next failure is news whatever its reason; the count goes on, so that
    // the next success tells every failure since the last one.
    void renew();
    bool isFailing() const;
    // Attempts that failed since the last success or reset.
    int failedAttempts() const;

    // The interval of logs made with 0; for the tests of the programs, which
    // cannot wait a minute.
    static void setDefaultRepeatIntervalMs(int ms);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
