#pragma once

#include <QtCore/QByteArray>

#include <functional>
#include <memory>

class OvConnectionLease;
class OvEventAccepts;
class OvTcpListener;

// The threads that carry relayed connections once the target is connected
// and the request head has gone out: one per core the process may run on
// (the tests set another count through KORVEL_RELAY_THREADS, 1 to 64; other
// values are ignored), each waiting on its own epoll set (edge-triggered,
// non-blocking sockets) for the sessions it was given, so that a message
// costs its read and its write and many sessions share one wake-up.
//
// A message is read into the thread's buffer and written on at once; what a
// slow side does not take waits in a buffer of the session, and reading that
// direction waits with it, so memory stays at one buffer per stalled
// direction. A direction whose read fills the buffer goes on with splice()
// through a pipe (the bytes stay in the kernel) until the reads come small
// again. A session ends when both directions have ended (the end of each is
// passed on by shutting down the other side's writing), when either side
// fails or resets, after 1000 s without a byte, after 30 s without a byte
// once either side has ended (its end counts as soon as epoll reports the
// hang-up, also while the bytes it sent before wait unread behind a side
// that takes nothing), when the client takes no byte for 60 s while
// bytes wait for it, or when its lease's stop shuts its sockets down: on the
// listener's stop, or, after 60 s without a byte, when the listener needs
// its slot for a waiting connection (the lease is stamped with the last
// activity). A byte has moved when it is read from a side, and when it has
// left korvel's socket for the side it was written to (that side's system
// has taken it): the sweep, once a second, reads this from each socket's
// queue, since room on a socket is reported only once a good part of its
// buffer is free, which a side that reads slowly but steadily takes minutes
// to make. What waits unsent in the system for a side is bounded, so that a
// slow reader holds little and one that is dropped finds its end soon after
// what it took. The tests shorten the 30 s and the two 60 s through the
// environment (KORVEL_RELAY_ENDED_IDLE_MS, KORVEL_RELAY_CLIENT_STALL_MS,
// KORVEL_RELAY_ROOM_IDLE_MS: 100 ms up to the default; other values are
// ignored). Nothing is written to the log here.
//
// The threads also accept the connections of a listener given to
// acceptFrom, beside the listener's own threads: a connection whose first
// read holds a whole head that is relayed at once (prepare says where) is
// connected to its target and carried on from the thread that accepted it,
// with no other thread woken for it; the head goes out as the connect
// completes (at most kConnectTimeOutMs, or the tests' stretched length,
// OvRoomPolicy::acceptingWaitMs). Any other connection goes back to the
// listener's threads with what was read of it. Each thread watches the listener's socket in
// its epoll set (see OvEventAccepts) and looks again once a second after a
// pause.
//
// One instance per process, created on first use; its threads start with
// start() or the first session and end at exit, closing what they still
// carry.
class OvRelayWorkers
{
public:
    // The longest the connect to a relayed request's target may take,
    // whether the listener's threads or these make it: one still under way
    // then ends the relay.
    static constexpr int kConnectTimeOutMs = 3000;

    // The process-wide instance; null after its destruction at exit.
    static OvRelayWorkers *instance();

    OvRelayWorkers();
    ~OvRelayWorkers();

    OvRelayWorkers(const OvRelayWorkers &) = delete;
    OvRelayWorkers &operator=(const OvRelayWorkers &) = delete;

    // Makes the threads (once; relay() makes them otherwise). Each takes
    // descriptors of its own (its epoll set, its wake, its thread's event
    // loop): korvel makes them as it starts, before any client can have
    // taken the descriptors. Any thread.
    void start();

    // Takes both connected, non-blocking descriptors and the lease that
    // counts the connection (may be null). The session destroys the lease
    // when it ends, then closes both descriptors. Any thread.
    void relay(int clientFd, int targetFd, std::unique_ptr<OvConnectionLease> &&lease);

    // What the first bytes of a connection accepted here make of it.
    enum class FirstBytes
    {
        // Relayed at once: the bytes are rewritten into those to send, and
        // the connect to the target has begun.
        Relay,
        // Left to the listener's threads.
        HandBack,
        // Ended: the target refused at once.
        Refused,
    };
    // Decides from the first bytes of a connection (its head and what came
    // with it) what becomes of it, and on Relay gives the target's socket.
    // Called on a relay thread, under the lock of OvEventAccepts (the
    // listener lives).
    using Prepare = std::function<FirstBytes(OvTcpListener &listener, QByteArray &bytes, int *targetFd)>;
    // Sets the stop and the description of a session's lease (see
    // OvConnectionLease::arm) once both of its descriptors are known.
    using Arm = std::function<bool(OvConnectionLease &lease, int clientFd, int targetFd)>;
    // Every thread accepts from accepts from now on. Any thread.
    void acceptFrom(const std::shared_ptr<OvEventAccepts> &accepts, Prepare prepare, Arm arm);

    // Sessions being carried, for tests.
    int sessionCountForTest() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
