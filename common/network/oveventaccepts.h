#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

class OvConnectionLease;
class OvTcpListener;

// A listener's socket, offered to event loops of another part of the
// program (the relay's workers), which accept its connections beside the
// listener's own threads and serve those they can serve without a wait in
// their own loop: a connection then costs no thread a wake of its own.
//
// Each loop's epoll set watches the socket (EPOLLIN | EPOLLEXCLUSIVE, with
// the loop's tag) while the listener offers it and the loop is not paused.
// While at least one loop watches, the listener's own threads leave the
// socket to the loops and take only what they hand back. A loop pauses
// (stops watching) once an accept meets what the listener's threads must
// handle: its stop, a full house (the lease for a connection must leave a
// slot free, see OvConnectionRoom::tryLeaseConnection), a shortage being
// told, a failed accept. The first to pause wakes the listener's threads,
// which then accept as they do on their own until a paused loop watches
// again (resume(), once in a while); the other loops pause as they meet
// the same.
//
// Lifetime: made by the listener, shared with the loops. Once the listener
// is gone (or stopped), every call finds nothing to do.
//
// Threads: addLoop, removeLoop, accept and resume from the loop's own
// thread for its epoll set; offer, withdraw and close from the listener.
// Locks: the socket and the listener are used under a shared lock by the
// loops; the listener changes them under the exclusive one, which waits
// for the calls of the loops to end (each a few system calls).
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

    explicit OvEventAccepts(OvTcpListener *listener);
    ~OvEventAccepts();

    OvEventAccepts(const OvEventAccepts &) = delete;
    OvEventAccepts &operator=(const OvEventAccepts &) = delete;

    void addLoop(int epollFd, quint64 tag);
    void removeLoop(int epollFd);
    // Accepts one connection for the loop and hands it to serve.
    Result accept(int epollFd, const Serve &serve);
    // A paused loop watches again when nothing stands in the way.
    void resume(int epollFd);
    // For a connection that a loop accepted and keeps waiting for its first
    // bytes: serve again, as accept does (false: left to the listener's
    // threads). Closes the connection once the listener has ended.
    void serveAgain(int fd, std::unique_ptr<OvConnectionLease> &lease, const Serve &serve);

    // The listener: the socket that the loops may accept from (its
    // generation tells connections of an old socket); -1 takes it back.
    // withdraw and close wait for every accept under way. Both before the
    // socket is closed, shut down or replaced.
    void offer(int listenFd, quint64 generation);
    void withdraw();
    // The listener ends.
    void close();
    // Some loop watches the socket and none has paused since: the
    // listener's threads need not. Any thread.
    bool takesAccepts() const;
    // The listener has ended: its loops may drop this. Any thread.
    bool closed() const { return m_closed.load(std::memory_order_acquire); }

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
    // Under the shared lock: the loop leaves the socket.
    void pause(Loop &loop);
    bool mayAccept() const;

    mutable std::shared_mutex m_lock;
    // Changes under the exclusive lock; a loop's watching flag also under
    // the shared one, by the loop's own thread.
    std::vector<Loop> m_loops;
    OvTcpListener *m_listener;
    int m_listenFd = -1;
    quint64 m_generation = 0;
    std::atomic<int> m_watching{0};
    // Changes of the listener under way: the loops leave the lock to them.
    std::atomic<int> m_changing{0};
    std::atomic<bool> m_closed{false};
    // A loop has paused, and none has watched again since.
    std::atomic<bool> m_suspended{false};
};
