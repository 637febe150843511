#pragma once

#include <QtCore/QtGlobal>

#include "ovlog.h"

// What the limited lines of the log share. Four kinds limit the lines of one
// cause: OvLogLimiter (a budget of lines an interval, for what peers cause),
// OvRetryLog (the failures of a retry loop and its return),
// OvRepeatedFailureLog (a failure that callers meet again and again) and the
// limiter of FFmpeg's messages in brindle2. They hold to this:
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
// its time, before the log goes, in one step that schedule() and forget()
// on other threads wait for.
namespace OvLogCounts {

// The clock of every limited line, in ms. Any thread.
qint64 nowMs();

// The level of a count that covers lines of both levels.
inline OvLogLevel moreSevere(OvLogLevel a, OvLogLevel b)
{
    return int(a) < int(b) ? a : b;
}

// A holder of counts: the members of the family, each in its .cpp.
class Holder
{
public:
    // Writes the counts due by nowMs (every count held when final) and
    // returns the moment at which the next one falls due, or -1 when none is
    // held. Called by the writer under its own lock, so that forget() waits
    // for a write under way: it must never call schedule() or forget().
    virtual qint64 writeDueCounts(qint64 nowMs, bool final) = 0;

protected:
    ~Holder() = default;
};

// The holder's count falls due at dueMs (an earlier moment already asked for
// stays). Any thread, but never under a lock that the holder's
// writeDueCounts takes.
void schedule(Holder *holder, qint64 dueMs);
// The holder goes: no write of it runs or starts once this returns. Same
// threads and locks as schedule().
void forget(Holder *holder);

// Writes every count held now, due or not, as at the end of the process:
// for a program that stops, so that its counts come before its last line.
// The holders go on counting. Same threads and locks as schedule().
void writeHeldNow();

// Moves the clock on by ms; what falls due meanwhile is written before this
// returns. Any thread.
void advanceClockForTest(qint64 ms);
// Every member starts afresh at its next call, with nothing counted: they are
// statics or long-lived, and tests that run one after another in a process
// would otherwise share their counts.
void resetAllForTest();
// Changes with each resetAllForTest; members compare it with theirs.
quint64 generation();
// Whether resetAllForTest ran since seen was taken; seen is brought up to
// date. Members call it under their own lock at each call, and start afresh
// when it says so.
inline bool resetSince(quint64 &seen)
{
    const quint64 current = generation();
    if (seen == current)
        return false;
    seen = current;
    return true;
}

} // namespace OvLogCounts
