#pragma once

#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <memory>

class OvLongRunnable;
class OvTCPConnectionProcessor;
struct OvRoomState;

// A connection that its processor has passed on to be served outside the
// listener's processor threads (the relay's workers) before its thread ends.
// While the lease lives the connection counts against the listener's limit,
// and a stop or a port move of the listener ends it: the listener calls the
// lease's stop function and waits until the lease is destroyed (a close for
// room, see setClosableForRoomAfter, calls it without waiting). Whoever
// serves the connection destroys the lease once it is done, before it
// closes the connection's descriptors. Any thread.
class OvConnectionLease
{
public:
    ~OvConnectionLease();

    OvConnectionLease(const OvConnectionLease &) = delete;
    OvConnectionLease &operator=(const OvConnectionLease &) = delete;

    // The holder's stamp of the last bytes the connection moved, on
    // clockMs(); once per batch is enough. Any thread.
    void noteActivity(qint64 nowMs) { m_lastActivityMs.store(nowMs, std::memory_order_relaxed); }
    // While every slot is taken and a new connection waits, the listener may
    // end the lease (call its stop) once nothing has moved for quietMs: the
    // quietest first, one at a time. 0, as made: never. Any thread.
    void setClosableForRoomAfter(qint64 quietMs) { m_closableAfterMs.store(quietMs, std::memory_order_relaxed); }
    // The coarse monotonic clock of the stamps, in milliseconds.
    static qint64 clockMs();
    // Sets the stop and the description of a lease made without them
    // (tryLeaseConnection), once what the stop is to wake is set up. False
    // when the lease was stopped before: its holder ends the connection.
    // Any thread.
    bool arm(std::function<void()> stop, std::function<QString()> describe);
    // The lease has been stopped (its stop called, or due at arm). Any
    // thread.
    bool stopped() const;

private:
    friend class OvConnectionRoom;
    friend class OvRoomPolicy;
    OvConnectionLease(std::shared_ptr<OvRoomState> state, std::function<void()> &&stop,
        std::function<QString()> &&describe);

    std::shared_ptr<OvRoomState> m_state;
    std::function<void()> m_stop;
    std::function<QString()> m_describe;
    std::atomic<qint64> m_lastActivityMs{0};
    std::atomic<qint64> m_closableAfterMs{0};
    // Both under the state's mutex.
    bool m_stopped = false;
    bool m_closedForRoom = false;
};

// What a processor, and whatever serves its connection on after it, may ask
// of its listener's room policy (OvTcpListener::room()); the accepting
// thread's part is OvRoomPolicy's alone.
//
// Threads:
// - A processor's own thread, for that processor alone: noteIdleConnection,
//   noteBusyConnection.
// - The thread of a served connection that needs one more descriptor (a
//   relay's socket to its target): freeDescriptor.
// - Any thread: leaseConnection, connectionCount, activityOrder.
class OvConnectionRoom
{
public:
    OvConnectionRoom(const OvConnectionRoom &) = delete;
    OvConnectionRoom &operator=(const OvConnectionRoom &) = delete;

    // A processor's connection waits for the first byte of its next
    // request: while every slot is taken and a new connection waits, it may
    // be closed to make room (pleaseStop on the processor), those that have
    // waited longest first. They wait since they last began to answer, an
    // activityOrder taken then (0: now): the moment the thread comes back to
    // read may be much later on a busy machine, after a connection that was
    // answered later. noteBusyConnection takes the processor off the list;
    // once it returns the policy no longer touches the processor, which
    // calls it before it ends.
    void noteIdleConnection(OvTCPConnectionProcessor *processor, quint64 since);
    void noteBusyConnection(OvTCPConnectionProcessor *processor);
    // A number greater than every one handed out before.
    quint64 activityOrder();

    // Holds a connection that is served on elsewhere (see
    // OvConnectionLease). stop is called at most once, while the lease
    // lives, by stopAll or by a close for room; it must only wake what
    // serves the connection (shut its sockets down) and return at once.
    // describe, when given, names the connection ("relayed session of a:p
    // to b:q") in the warning of a close for room; it is called only while
    // the lease lives.
    std::unique_ptr<OvConnectionLease> leaseConnection(
        std::function<void()> stop, std::function<QString()> describe = nullptr);
    // A lease for a connection not accepted yet (armed later, see
    // OvConnectionLease::arm), only while it leaves one slot free: the
    // accepting thread, which counts its connection only once it is
    // accepted, never finds the last slot taken under its feet. Null
    // otherwise.
    std::unique_ptr<OvConnectionLease> tryLeaseConnection();
    // tryLeaseConnection would give a lease now.
    bool hasRoomForLease() const;

    // For a served connection that needs one more descriptor and found
    // none: gives back those of ended processors, or else makes room as for
    // a new connection in a full house and waits up to waitMs for a
    // connection to end. False when there was nothing to close and nothing
    // closed before ended (a new try would find no descriptor either), and
    // as soon as caller is asked to stop.
    bool freeDescriptor(const OvLongRunnable &caller, int waitMs);

    // Live processors and leases together: what the limit counts.
    int connectionCount() const;

protected:
    explicit OvConnectionRoom(int maxConnections);
    ~OvConnectionRoom();

    // Deletes the processors that have ended; true when there were any.
    bool deleteEndedProcessors();
    // Closes the longest idle connection or else the quietest closable
    // lease; false when there is neither. True too while a connection or a
    // lease closed for room has not ended yet: its room comes soon.
    bool makeRoom();
    quint64 slotsFreed() const;
    // Waits up to waitMs for a slot to free after freedBefore was read,
    // unless interrupted returns true (asked under the lock, each time the
    // wait wakes).
    void waitForSlotFreedAfter(quint64 freedBefore, int waitMs, const std::function<bool()> &interrupted);

    struct Private;
    std::unique_ptr<Private> d;
    const int m_maxConnections;

private:
    bool closeLongestIdleConnection();
    bool closeQuietestLease();
};

// The connections one listener serves, and how room is made among them when
// every slot or every descriptor is taken.
//
// A slot is held by each processor that has been added and not yet deleted,
// and by each lease (OvConnectionLease). While every slot is taken, or no
// descriptor is left, and a new connection waits, room is made: the
// connection that has waited longest between two requests
// (noteIdleConnection) is closed, or else the quietest lease that allows it;
// one at a time. A processor gives its descriptor back only when it is
// deleted, so ended processors are deleted first wherever a descriptor is
// missing: by the accepting thread, and by a served connection's thread in
// freeDescriptor.
//
// Threads, besides those of OvConnectionRoom:
// - The accepting thread (the listener's thread whose turn it is to accept):
//   addProcessor,
//   noteAccepted, waitForFreeSlot, waitForDescriptor, waitForWake,
//   deleteEndedProcessors, stopAll.
// - The thread that has run a processor, once run has returned:
//   noteSlotFreed.
// - Any thread: setLogName, wake, wakes.
//
// Locks: the list of processors is changed under its own lock only, and no
// processor is deleted (which joins its thread) while any lock of this class
// is held: whoever takes processors off the list deletes them after
// releasing it. So a processor's thread may call any of the above while
// another thread stops and deletes that processor.
//
// Waits: every wait is bounded, and also ends at wake() (the accepting
// thread's waits: a stop or a port move) or at its caller's stop
// (freeDescriptor); stopAll wakes every wait once it has asked the
// processors to stop. The accepting thread is woken in one way only, a
// descriptor (waitForWake and the waits for a slot or a descriptor poll
// it); the threads in freeDescriptor wait on a condition.
class OvRoomPolicy: public OvConnectionRoom
{
public:
    explicit OvRoomPolicy(int maxConnections);
    // Every processor must have been stopped and deleted (stopAll). Leases
    // may outlive the policy.
    ~OvRoomPolicy();

    // "address:port" for the log lines.
    void setLogName(const QString &where);
    int maxConnections() const { return m_maxConnections; }

    // Lists a started processor (OvLongRunnable::startHere); it holds a
    // slot until it has ended and is deleted.
    void addProcessor(std::unique_ptr<OvTCPConnectionProcessor> &&processor);
    // A connection has been accepted: ends the shortages told (each told
    // once at INFO, at most once a minute; the descriptors' only once
    // accepts have gone on without one for descriptorCalmMs).
    void noteAccepted();
    // With every slot taken: makes room when a connection waits on
    // listenFd, then waits up to slotWaitMs for a slot to free. True when a
    // slot is free. The wait also ends once wakes() differs from wakesSeen.
    bool waitForFreeSlot(int listenFd, quint64 wakesSeen);
    // An accept found no descriptor (code EMFILE or ENFILE): unless ended
    // processors give some back, room is made as for a full house and a
    // slot waited for (as above).
    void waitForDescriptor(int code, quint64 wakesSeen);
    using OvConnectionRoom::deleteEndedProcessors;
    // Asks every processor to stop, wakes every wait, deletes the
    // processors (joining their threads, with no lock held), then ends
    // every lease and waits for their ends (at most leaseEndWaitMs).
    void stopAll();

    // A processor has ended (its thread calls this once run has returned).
    void noteSlotFreed();
    // A full house or a descriptor shortage has been told and not yet
    // ended by an accept of the accepting thread. Any thread.
    bool shortageTold() const;
    // Ends the waits of the accepting thread (a stop or a port move).
    void wake();
    quint64 wakes() const;
    // The accepting thread's wait for anything but a slot: up to ms (or the
    // tests' length, acceptingWaitMs), until wakes() differs from wakesSeen,
    // or until fd (-1: none) is readable (true; also when the poll fails, for
    // fd's owner to find out why).
    bool waitForWake(quint64 wakesSeen, int ms, int fd = -1);

    // The tests stretch each timed wait of the port that a stop or a move
    // ends to ms: the accepting thread's (for a slot, a descriptor, a
    // connection, the pause before a bind is tried again), a served
    // connection's wait for a descriptor (freeDescriptor) and a relay's
    // connect to its target, so that a wait that misses its wake shows; 0
    // restores the bounds. Any thread, before the listener starts.
    static void setAcceptingWaitMsForTest(int ms);
    // waitMs, or the length the tests set (above).
    static int acceptingWaitMs(int waitMs);

    // How long stopAll waits for the leases to end.
    static constexpr int leaseEndWaitMs = 5000;
    // The longest wait for a free slot or descriptor before the accepting
    // thread looks at its stop and its port again.
    static constexpr int slotWaitMs = 100;
    // What a connection that has just ended may take to give its
    // descriptors back.
    static constexpr int descriptorCloseWaitMs = 10;
    // A descriptor shortage is over once accepts have gone on without one
    // for this long.
    static constexpr qint64 descriptorCalmMs = 5000;

private:
    // Waits up to ms for a slot to free after freedBefore was read, or for
    // a wake after wakesSeen.
    void waitForSlotOrWake(quint64 freedBefore, quint64 wakesSeen, int ms);
    // The accepting thread's one way to wait: one descriptor, written at
    // each wake and at each slot freed while waitForSlotOrWake waits, and
    // read empty here; done is asked
    // each time it is. Up to ms, or until fd (-1: none) is readable (true).
    bool pollWakes(int ms, int fd, const std::function<bool()> &done);
};
