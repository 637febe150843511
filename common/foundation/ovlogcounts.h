#pragma once

#include <QtCore/QtGlobal>

#include <mutex>

#include "ovlog.h"

// What the limited lines of the log share. Five kinds limit the lines of one
// cause: OvLogLimiter (a budget of lines an interval, for what peers cause),
// OvRetryLog (the failures of a retry loop and its return),
// OvRepeatedFailureLog (a failure that callers meet again and again),
// OvPendingActionLimit (the business actions dropped) and the limiter of
// FFmpeg's messages in brindle2. Each counts through a Counter, and they hold
// to this:
//
// - One clock: nowMs(), monotonic, in milliseconds. Tests move it on with
//   advanceClockForTest; the few "…AtForTest" forms take the time from the
//   test instead, for that one call, and leave its count to the member's
//   next call.
// - One rule for a count of what was not written: it is written when its
//   interval ends (by the process's writer of counts, or by the holder's own
//   next call should that come first), or, when the process ends first (or
//   the holder goes, or the program stops: writeHeldNow), then; a count
//   that comes after the end of the process is written at once. A count
//   is written at no other moment, and a count held is never dropped but
//   by resetAllForTest.
// - A line the log's level leaves out is not counted as left out either;
//   a retry log counts its attempts whatever the level.
//
// The writer of counts is one thread of the process ("OvLogCounts"), running
// only while a count waits for its moment (up to the longest interval, a
// minute for most); at the end of the process (or when a plug-in holding
// this code is unloaded) it is ended and what is still held is written, with
// its time, before the log goes, in one step that scheduleCount() and goes()
// on other threads wait for.
namespace OvLogCounts {

// The clock of every limited line, in ms. Any thread.
qint64 nowMs();

// The level of a count that covers lines of both levels.
inline OvLogLevel moreSevere(OvLogLevel a, OvLogLevel b)
{
    return int(a) < int(b) ? a : b;
}

// The counting every member does alike: one interval at a time, opened by
// a line of the member's; a count held for the interval's end and written
// then (by the writer of counts, or by the member's own next call); the
// start afresh after resetAllForTest; and the final write when the member
// goes. A member keeps its own state under mutex() and says what it holds
// and how its count reads.
//
// The writer calls writeDueCounts; the member's calls take mutex() and call
// startAfreshWhenReset first, and scheduleCount only once they released it.
class Counter
{
public:
    // The writer's call: writes the counts due by nowMs (every count held
    // when final) and returns the moment at which the next one falls due, or
    // -1 when none is held. Called under the writer's own lock, so that
    // goes() waits for a write under way.
    qint64 writeDueCounts(qint64 nowMs, bool final);

    // First thing in the member's destructor, while its state is whole: no
    // write of it runs or starts once this returns, and what it held is
    // written. Same threads and locks as scheduleCount().
    void goes();

    std::mutex &mutex() const { return m_mutex; }

    // Under the mutex, at the start of each call: when resetAllForTest ran
    // since the last one, the interval closes and the member forgets its
    // counts (forgetCounts).
    void startAfreshWhenReset();
    // Under the mutex: false when resetAllForTest ran since the last call,
    // which has yet to start afresh; for the member's queries, which change
    // nothing.
    bool isCurrent() const;

    // Under the mutex.
    bool intervalOpen() const { return m_intervalOpen; }
    qint64 intervalEnd() const { return m_intervalStart + intervalMs(); }
    void openInterval(qint64 nowMs);
    void closeInterval() { m_intervalOpen = false; }
    // Whether the interval has ended by nowMs (a moment before it began, of
    // a test's own time, ends it too).
    bool intervalEnded(qint64 nowMs) const { return nowMs >= intervalEnd() || nowMs < m_intervalStart; }
    // An interval that has ended ends now: with its count when one is held
    // (writeCount), closed otherwise.
    void endIntervalWhenDue(qint64 nowMs);

    // Outside the mutex: the count held falls due at dueMs (the
    // interval's end, taken under the mutex; an earlier moment already asked
    // for stays). Any thread, but never under a lock that writeDueCounts
    // takes.
    void scheduleCount(qint64 dueMs);

protected:
    Counter();
    ~Counter();
    Counter(const Counter &) = delete;
    Counter &operator=(const Counter &) = delete;

private:
    // The member's part, under the mutex.
    virtual qint64 intervalMs() const = 0;
    virtual bool holdsCount() const = 0;
    // Writes the count held and forgets it; then closes the interval or
    // opens the next (openInterval(nowMs)).
    virtual void writeCount(qint64 nowMs) = 0;
    // resetAllForTest ran: nothing is counted any more.
    virtual void forgetCounts() = 0;

    mutable std::mutex m_mutex;
    quint64 m_generation;
    bool m_intervalOpen = false;
    qint64 m_intervalStart = 0;
};

// Writes every count held now, due or not, as at the end of the process:
// for a program that stops, so that its counts come before its last line.
// The members go on counting. Same threads and locks as
// Counter::scheduleCount().
void writeHeldNow();

// Moves the clock on by ms; what falls due meanwhile is written before this
// returns. Any thread.
void advanceClockForTest(qint64 ms);
// Every member starts afresh at its next call, with nothing counted: they are
// statics or long-lived, and tests that run one after another in a process
// would otherwise share their counts.
void resetAllForTest();

} // namespace OvLogCounts
