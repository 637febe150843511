#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

class OvConnectionLease;
class OvRoomPolicy;
class OvTcpListener;

// A listener's socket, offered to event loops of another part of the
// program (the relay's workers), which accept its connections beside the
// listener's own threads and serve those they can serve without a wait in
// their own loop: a connection then costs no thread a wake of its own.
//
// Each loop's epoll set watches the socket (EPOLLIN | EPOLLEXCLUSIVE, with
// the loop's tag) while the listener offers it and the loop is not paused.
// While at least one loop watches and none has paused since, the listener's
// own threads leave the socket to the loops and take only what they hand
// back (takeHandedBack). A loop pauses (stops watching) once an accept
// meets what the listener's threads must handle: a full house (the lease
// for a connection must leave a slot free, see
// OvConnectionRoom::tryLeaseConnection), a shortage being told, clients'
// descriptors near those the program keeps back (OvDescriptorReserve), a
// failed accept. The first to pause suspends them all: it wakes the
// listener's threads, which then accept as they do on their own, and every
// other loop pauses at its next wake without accepting. A paused loop
// watches again (resume(), once in a while) when nothing stands in the way.
//
// What the loops hand back waits here for the listener's accepting thread.
// When the listener ends the connections of its socket (its stop, a move, a
// rebind) it drops them (dropHandedBack): each holds a lease, which the
// end of the connections waits for, and only that thread would take them.
//
// Lifetime: made by the listener, shared with the loops. Once the listener
// has closed it, every call finds nothing to do.
//
// Threads: addLoop, removeLoop, accept, serveAgain and resume from the
// loop's own thread for its epoll set; offer, withdraw, takeHandedBack,
// dropHandedBack and close from the listener's accepting thread (withdraw
// and close from any of its threads). Locks: the socket and the room are
// used under a shared lock by the loops; the listener changes them under
// the exclusive one, which waits for the calls of the loops to end (each a
// few system calls). The queue of connections handed back has a lock of
// its own, taken last.
class OvEventAccepts
{
public:
    enum class Result
    {
        // Nothing was there to accept (another loop or thread took it).
        None,
        // A connection was accepted and given to serve.
        Accepted,
        // The loop no longer watches the socket.
        Paused,
    };

    // What a loop does with a connection accepted for it: true when it
    // serves the connection (it owns the descriptor and the lease, which
    // counts the connection against the listener's limit; it arms the lease
    // with OvConnectionLease::arm), false when it leaves it to the
    // listener's threads, with what it has read of it in read: they serve
    // it as one they accepted, from those bytes on. Runs under the shared
    // lock: the listener lives throughout.
    using Serve = std::function<bool(
        OvTcpListener &listener, int fd, std::unique_ptr<OvConnectionLease> &lease, QByteArray &read)>;

    // listener is only handed to Serve; room is the listener's, asked for
    // leases and woken for the accepting thread. Both must live until
    // close().
    OvEventAccepts(OvTcpListener *listener, OvRoomPolicy *room);
    ~OvEventAccepts();

    OvEventAccepts(const OvEventAccepts &) = delete;
    OvEventAccepts &operator=(const OvEventAccepts &) = delete;

    void addLoop(int epollFd, quint64 tag);
    void removeLoop(int epollFd);
    // Accepts one connection for the loop and hands it to serve.
    Result accept(int epollFd, const Serve &serve);
    // A paused loop watches again when nothing stands in the way.
    void resume(int epollFd);
    // For a connection that a loop accepted at acceptedMs
    // (OvConnectionLease::clockMs) and keeps waiting for its first bytes:
    // serve again, as accept does (false: left to the listener's threads,
    // which count its wait for a first byte from acceptedMs). Closes the
    // connection once the listener has ended.
    void serveAgain(int fd, std::unique_ptr<OvConnectionLease> &lease, qint64 acceptedMs, const Serve &serve);

    // The listener: the socket that the loops may accept from; from now on
    // what they hand back is queued again (see dropHandedBack). withdraw
    // takes it back. Both wait for every accept under way, and come before
    // the socket is closed, shut down or replaced.
    void offer(int listenFd);
    void withdraw();
    // The listener ends: the socket is taken back and what was handed back
    // is closed.
    void close();
    // Some loop watches the socket and none has paused since: the
    // listener's threads need not. Any thread.
    bool takesAccepts() const;
    // The listener has ended: its loops may drop this. Any thread.
    bool closed() const { return m_closed.load(std::memory_order_acquire); }

    // A connection a loop left to the listener's threads: its descriptor
    // (blocking, as the listener's threads' sockets are; -1: none), the
    // lease that holds its slot until its processor does, what the loop
    // read of it and when it was accepted.
    struct HandedBack
    {
        int fd = -1;
        std::unique_ptr<OvConnectionLease> lease;
        QByteArray read;
        qint64 acceptedMs = 0;
    };
    // The accepting thread: the next connection handed back, oldest first.
    HandedBack takeHandedBack();
    // The accepting thread, as it ends the connections of its socket:
    // closes what was handed back and not taken, and what is handed back
    // until the next offer (a loop serving again a connection of the old
    // socket).
    void dropHandedBack();

private:
    struct Loop
    {
        int epollFd = -1;
        quint64 tag = 0;
        bool watching = false;
    };
    Loop *findLoop(int epollFd);
    // The loop's set watches the socket, or no longer does.
    bool watch(Loop &loop);
    void unwatch(Loop &loop);
    // Under the shared lock: the loop leaves the socket, and the first to
    // do so suspends the others.
    void pause(Loop &loop);
    // Under the shared lock: nothing keeps the loops from the socket.
    bool mayAccept() const;
    // Under the shared lock: queued for the accepting thread, or closed
    // when its lease has been stopped or the queue is being dropped.
    void handBack(int fd, std::unique_ptr<OvConnectionLease> &&lease, QByteArray &&read, qint64 acceptedMs);

    mutable std::shared_mutex m_lock;
    // Changes under the exclusive lock; a loop's watching flag also under
    // the shared one, by the loop's own thread.
    std::vector<Loop> m_loops;
    OvTcpListener *m_listener;
    OvRoomPolicy *m_room;
    int m_listenFd = -1;
    std::atomic<int> m_watching{0};
    // Changes of the listener under way: the loops leave the lock to them.
    std::atomic<int> m_changing{0};
    std::atomic<bool> m_closed{false};
    // A loop has paused, and none has watched again since.
    std::atomic<bool> m_suspended{false};

    std::mutex m_handedBackMutex;
    std::deque<HandedBack> m_handedBack;
    std::atomic<bool> m_hasHandedBack{false};
    // Set by dropHandedBack, cleared by offer; under m_handedBackMutex.
    bool m_dropping = false;
};
