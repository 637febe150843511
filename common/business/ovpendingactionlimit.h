#pragma once

#include <QtCore/QtGlobal>

#include <memory>

// Bounds the business actions that wait to run or to be delivered (mails
// and broadcasts sent to the central server, actions forwarded to media
// servers), so that a burst of events cannot turn into unbounded memory and
// minutes of work for the central server. A place is taken when an action
// is handed on and given back when its outcome arrives; with every place
// taken, new actions are dropped. The drops are logged as one warning a
// minute with their count, written as every count of the log's limited lines
// (foundation/ovlogcounts.h): the first drop at once, those after it when
// the minute ends (on the family's clock), or at the end of the process;
// once half of the places are free again, one line at INFO says so, with the
// drops not yet reported. Any thread.
class OvPendingActionLimit
{
public:
    static constexpr int kDefaultLimit = 1000;
    static constexpr qint64 kWarningIntervalMs = 60000;

    explicit OvPendingActionLimit(int limit = kDefaultLimit);
    ~OvPendingActionLimit();
    OvPendingActionLimit(const OvPendingActionLimit &) = delete;
    OvPendingActionLimit &operator=(const OvPendingActionLimit &) = delete;

    // Takes a place for one action; false when every place is taken (the
    // action is then to be dropped, and the drop is counted).
    bool tryTake();
    // Gives back a place that tryTake gave; more releases than takes are
    // ignored.
    void release();

    int pending() const;
    int limit() const;

    // As tryTake, with the time in milliseconds given by the test instead of
    // the family's clock; the drops after a warning are then reported by the
    // next drop after the minute (or at the recovery).
    bool tryTakeAtForTest(qint64 nowMs);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
