/*
 * Plays both ends of a network path: worker threads accept and serve connections, while the client
 * functions open connections through a Way, time their traffic and return figures. Each Worker
 * owns its listening socket, epoll set, buffer and connections, so the threads serve without
 * locks. A connection starts in Mode::Head; serve() gathers the request head, startMode() picks
 * the mode from the path, and take(), flush() and pump() move bytes until drop() closes the
 * descriptor. The port is known only once PeerServer has bound, so the server has to be built
 * before a Way can point at it.
 */
#pragma once

// The two ends of the relay benchmarks: a multi-threaded epoll server that
// plays the media server, and the load that clients put on a way to it
// (direct, the relay, or a middlebox run beside it). Both are built so that
// they are not what limits the direct column: each thread serves many
// connections over epoll, and the load is spread over several threads.
//
// Every connection starts with a request head; its path chooses what the
// server does with the rest of the connection:
//   /echo          echoes every byte until the client closes;
//   /sink          reads until the client ends its side, then sends the byte
//                  count (8 bytes, native order) and closes;
//   /source/<n>    sends n bytes and closes;
//   /reply         answers "HTTP/1.1 200 OK" with body "ok" and closes.

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvel_fake_media_server.h"

namespace relaybench {

using Clock = std::chrono::steady_clock;

// The address has to be a dotted IPv4 literal, because inet_pton does not resolve names. Port 0
// asks bind() to pick a free one.
inline sockaddr_in makeAddress(const char *address, int port)
{
    sockaddr_in in;
    std::memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

// Without this the kernel may hold back a small segment while earlier data is unacknowledged, and
// that delay would show up in the 64-byte round trips.
inline void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

inline void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

using korveltest::connectTo;

// fromRawData wraps the bytes without copying them, so p has to stay valid until the call returns.
// The size is narrowed to int, which the callers here respect by sending at most kBulkChunk at a
// time.
inline bool sendAll(int fd, const char *p, size_t size)
{
    return korveltest::sendAll(fd, QByteArray::fromRawData(p, int(size)));
}

inline bool sendAll(int fd, const std::string &data)
{
    return sendAll(fd, data.data(), data.size());
}

// The way a client reaches the server: where it connects and the head it
// sends for a path ("/echo" and so on).
struct Way
{
    std::string address;
    int port = 0;
    // "/proxy/127.0.0.2:<port>" through the relay; empty otherwise.
    std::string prefix;

    // startMode() compares the bare path, so the prefix has to be gone by the time the head
    // reaches the server. A path still starting with "/proxy/" would match none of its cases and
    // be echoed.
    std::string head(const std::string &path) const
    {
        return "GET " + prefix + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    }
    // Returns a descriptor on which the head is already sent and which the caller has to close, or
    // a negative value on failure. A connection whose head could not be sent is closed here, so
    // nothing leaks to the caller.
    int open(const std::string &path) const
    {
        const int fd = connectTo(address.c_str(), port);
        if (fd >= 0 && !sendAll(fd, head(path))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

class PeerServer
{
public:
    // Sets up one worker per thread, all listening on the same port, and starts the threads only
    // after every worker is ready. A failure on the way returns early with no thread running and
    // isListening() false.
    PeerServer(const char *address, int threads)
    {
        for (int i = 0; i < threads; ++i) {
            std::unique_ptr<Worker> worker(new Worker);
            worker->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // Both options have to be set before bind(). SO_REUSEPORT is needed on every socket
            // that shares the port, the first one included; the kernel then spreads new
            // connections over the workers.
            const int one = 1;
            ::setsockopt(worker->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            ::setsockopt(worker->listenFd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
            sockaddr_in in = makeAddress(address, m_port);
            if (::bind(worker->listenFd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0
                || ::listen(worker->listenFd, 4096) != 0) {
                ::close(worker->listenFd);
                return;
            }
            // The first worker binds with m_port at 0 and reads back what the kernel chose; later
            // workers bind to that number. If the first gets 40000, the second and third ask for
            // 40000 too.
            socklen_t length = sizeof(in);
            ::getsockname(worker->listenFd, reinterpret_cast<sockaddr *>(&in), &length);
            m_port = ntohs(in.sin_port);
            worker->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
            if (::pipe2(worker->wake, O_CLOEXEC | O_NONBLOCK) != 0)
                return;
            worker->watch(worker->listenFd, EPOLLIN, EPOLL_CTL_ADD);
            worker->watch(worker->wake[0], EPOLLIN, EPOLL_CTL_ADD);
            m_workers.push_back(std::move(worker));
        }
        // The thread captures the Worker's own address, which stays put because the vector holds
        // pointers rather than the workers themselves.
        for (auto &worker: m_workers) {
            Worker *w = worker.get();
            w->thread = std::thread([w]() { w->loop(); });
        }
        m_listening = true;
    }

    // A byte in the wake pipe makes epoll_wait return, and loop() leaves when it sees that
    // descriptor. Joining here matters: m_workers is destroyed afterwards, and its workers close
    // descriptors the threads would otherwise still be using.
    ~PeerServer()
    {
        for (auto &worker: m_workers) {
            const char byte = 1;
            if (worker->wake[1] >= 0)
                (void) ::write(worker->wake[1], &byte, 1);
            if (worker->thread.joinable())
                worker->thread.join();
        }
    }

    // True once all workers are bound and their threads started; port() should be used only then.
    bool isListening() const { return m_listening; }
    int port() const { return m_port; }

private:
    // Head leads to Echo, Sink or Source, and Source ends in Closing. A /reply connection needs no
    // mode of its own, since startMode() answers and drops it at once.
    enum class Mode { Head, Echo, Sink, Source, Closing };

    struct Connection
    {
        Mode mode = Mode::Head;
        // Collects the request until its blank line arrives, and is emptied once a longer-lived
        // mode has been chosen.
        std::string head;
        // Echo: bytes not yet written back (reading waits for them).
        std::vector<char> pending;
        // Bytes of pending before this offset are already sent; offset < pending.size() means that
        // an echo is still owed to the client.
        size_t offset = 0;
        // Sink: bytes taken; source: bytes still to send.
        uint64_t count = 0;
    };

    struct Worker
    {
        int listenFd = -1;
        int epollFd = -1;
        int wake[2] = {-1, -1};
        std::thread thread;
        // Keyed by descriptor. A reference to an entry survives later insertions but not drop(),
        // which erases the entry.
        std::unordered_map<int, Connection> open;
        // Shared by all connections of this worker, so received bytes must be used or copied
        // before the next recv. Source connections send whatever it holds, since their clients
        // count bytes and do not compare them.
        std::vector<char> buffer = std::vector<char>(256 * 1024);

        // Runs after the thread has been joined, or when it was not started, so nothing else
        // touches these descriptors. A value of -1 marks one that was not created.
        ~Worker()
        {
            for (const auto &entry: open)
                ::close(entry.first);
            for (int fd: {listenFd, epollFd, wake[0], wake[1]}) {
                if (fd >= 0)
                    ::close(fd);
            }
        }

        // EPOLL_CTL_MOD replaces the whole event mask: switching to EPOLLOUT also stops read
        // events, and switching back to EPOLLIN stops write events.
        void watch(int fd, uint32_t events, int operation)
        {
            epoll_event event{};
            event.events = events;
            event.data.fd = fd;
            ::epoll_ctl(epollFd, operation, fd, &event);
        }

        // Closing also takes the descriptor out of the epoll set. The Connection is destroyed
        // here, so callers holding a reference to it must return without using it again.
        void drop(int fd)
        {
            ::close(fd);
            open.erase(fd);
        }

        void loop()
        {
            epoll_event events[256];
            for (;;) {
                const int n = ::epoll_wait(epollFd, events, 256, -1);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return;
                for (int i = 0; i < n; ++i) {
                    const int fd = events[i].data.fd;
                    if (fd == wake[0])
                        return;
                    if (fd == listenFd) {
                        int client;
                        // The listening socket is non-blocking, so this takes every waiting
                        // connection and ends when accept4 has no more to give.
                        while ((client = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                            setNoDelay(client);
                            // Indexing creates the entry in Mode::Head; it has to exist before
                            // events for the client are handled.
                            open[client];
                            watch(client, EPOLLIN, EPOLL_CTL_ADD);
                        }
                        continue;
                    }
                    const auto found = open.find(fd);
                    if (found != open.end())
                        serve(fd, found->second, events[i].events);
                }
            }
        }

        // False when the socket is full (the rest waits for EPOLLOUT) or the
        // connection was dropped.
        bool flush(int fd, Connection &c)
        {
            while (c.offset < c.pending.size()) {
                const ssize_t w = ::send(fd, c.pending.data() + c.offset, c.pending.size() - c.offset,
                    MSG_NOSIGNAL | MSG_DONTWAIT);
                // A full socket keeps pending and offset as they are, so the next call resumes at
                // the first unsent byte.
                if (w < 0 && (errno == EAGAIN || errno == EINTR))
                    return false;
                if (w <= 0) {
                    drop(fd);
                    return false;
                }
                c.offset += size_t(w);
            }
            c.pending.clear();
            c.offset = 0;
            return true;
        }

        // Sends what a source connection still owes, until the socket is full.
        void pump(int fd, Connection &c)
        {
            while (c.count > 0) {
                // Asking for /source/300000 makes the first send at most 262144 bytes, the
                // buffer's size, and leaves at least 37856 for later turns.
                const size_t n = size_t(std::min<uint64_t>(c.count, buffer.size()));
                const ssize_t w = ::send(fd, buffer.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
                // EPOLLOUT is still being watched, so serve() calls pump() again when there is
                // room.
                if (w < 0 && (errno == EAGAIN || errno == EINTR))
                    return;
                if (w <= 0) {
                    drop(fd);
                    return;
                }
                c.count -= uint64_t(w);
            }
            // Everything is out: the close lets the client see the end.
            ::shutdown(fd, SHUT_WR);
            // Only the sending side is shut. The connection stays open until the client closes,
            // because a full close with unread client bytes could reset it and lose data still on
            // its way.
            c.mode = Mode::Closing;
            watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        }

        // Runs once per connection, when the head is complete. rest holds bytes that arrived
        // behind the head and belong to the chosen mode; it must not point into c.head, which is
        // emptied here.
        void startMode(int fd, Connection &c, const char *rest, size_t restSize)
        {
            const std::string &h = c.head;
            // For "GET /echo HTTP/1.1" the first space is at 3, so the path starts at 4; the next
            // space is at 9, which gives the 5 characters "/echo". The path is copied because h
            // refers to c.head, cleared below.
            const size_t pathStart = h.find(' ') + 1;
            const std::string path = h.substr(pathStart, h.find(' ', pathStart) - pathStart);
            if (path == "/reply") {
                static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                drop(fd);
                return;
            }
            c.head.clear();
            c.head.shrink_to_fit();
            if (path.compare(0, 8, "/source/") == 0) {
                c.mode = Mode::Source;
                c.count = std::stoull(path.substr(8));
                // From here on only room to write matters. pump() also runs straight away, so the
                // transfer starts without waiting for an event.
                watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
                pump(fd, c);
                return;
            }
            // Any path not matched above is echoed, not only "/echo".
            c.mode = path == "/sink" ? Mode::Sink : Mode::Echo;
            if (restSize > 0)
                take(fd, c, rest, restSize);
        }

        // Takes bytes just received: a sink counts them, an echo sends them back, and other modes
        // ignore them. In echo mode nothing may be pending on entry, since assign() replaces it;
        // serve() ensures this by flushing before it reads.
        void take(int fd, Connection &c, const char *data, size_t size)
        {
            if (c.mode == Mode::Sink) {
                c.count += size;
                return;
            }
            if (c.mode != Mode::Echo)
                return;
            c.pending.assign(data, data + size);
            c.offset = 0;
            // flush() also returns false after dropping the connection, so the lookup by
            // descriptor decides whether there is still something to watch; c itself may be gone.
            // Watching only EPOLLOUT stops reading, which limits the backlog to one buffer per
            // connection.
            if (!flush(fd, c) && open.count(fd))
                watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
        }

        // Handles one event with at most one recv. Epoll is level-triggered here, so bytes left in
        // the socket are reported again and other connections get their turn in between.
        void serve(int fd, Connection &c, uint32_t events)
        {
            if (c.mode == Mode::Source) {
                pump(fd, c);
                return;
            }
            // An echo that was held up goes first. If it is still not finished, or the connection
            // was dropped, nothing more is read; otherwise read events are switched back on.
            if (c.offset < c.pending.size()) {
                if (!flush(fd, c))
                    return;
                watch(fd, EPOLLIN, EPOLL_CTL_MOD);
            }
            (void) events;
            const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (r <= 0) {
                // The client ended its side, so the sink's total is final and is sent before the
                // close.
                if (r == 0 && c.mode == Mode::Sink) {
                    const uint64_t count = c.count;
                    ::send(fd, &count, sizeof(count), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                drop(fd);
                return;
            }
            if (c.mode != Mode::Head) {
                take(fd, c, buffer.data(), size_t(r));
                return;
            }
            // The search covers the whole head each time, because the blank line may be split
            // between two reads, such as "\r\n\r" and then "\n".
            c.head.append(buffer.data(), size_t(r));
            const size_t end = c.head.find("\r\n\r\n");
            if (end == std::string::npos) {
                // Limits what a connection can pile up without finishing its head.
                if (c.head.size() > 64 * 1024)
                    drop(fd);
                return;
            }
            // A copy, since startMode() clears the head while it still needs these bytes. With the
            // blank line at offset 30, the head keeps 34 bytes and the rest starts at 34.
            const std::string rest = c.head.substr(end + 4);
            c.head.resize(end + 4);
            startMode(fd, c, rest.data(), rest.size());
        }
    };

    std::vector<std::unique_ptr<Worker>> m_workers;
    int m_port = 0;
    bool m_listening = false;
};

// Bytes from the start of the bulk transfers: 1 GiB each way.
constexpr uint64_t kBulkBytes = 1ULL << 30;
// Divides kBulkBytes evenly into 4096 chunks, so loops that add whole chunks stop at exactly the
// expected total.
constexpr size_t kBulkChunk = 256 * 1024;

// Sends kBulkBytes to /sink and waits for the server's count; the figure
// is bytes per second, 0 on a failure.
inline double bulkUp(const Way &way)
{
    const int fd = way.open("/sink");
    if (fd < 0)
        return 0;
    std::vector<char> out(kBulkChunk, 'u');
    // Timing starts after the connection is up and the head is sent, and ends when the count comes
    // back. Bytes still queued on the way are therefore paid for, not just handed to the local
    // socket.
    const auto start = Clock::now();
    bool ok = true;
    for (uint64_t sent = 0; ok && sent < kBulkBytes; sent += kBulkChunk)
        ok = sendAll(fd, out.data(), kBulkChunk);
    ::shutdown(fd, SHUT_WR);
    uint64_t count = 0;
    // The shutdown above is what makes the sink answer. MSG_WAITALL gathers the 8 bytes of the
    // count even if they arrive in parts.
    ok = ok && ::recv(fd, &count, sizeof(count), MSG_WAITALL) == ssize_t(sizeof(count));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return ok && count == kBulkBytes ? double(kBulkBytes) / seconds : 0;
}

inline double bulkDown(const Way &way)
{
    // The clock starts before the connection here, because the server begins sending as soon as it
    // has the head; connection setup is part of the figure.
    const auto start = Clock::now();
    const int fd = way.open("/source/" + std::to_string(kBulkBytes));
    if (fd < 0)
        return 0;
    std::vector<char> in(kBulkChunk);
    uint64_t received = 0;
    ssize_t n;
    while ((n = ::recv(fd, in.data(), in.size(), 0)) > 0)
        received += uint64_t(n);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    // A transfer cut short also ends with recv returning 0 or less, so only the full byte count
    // earns a figure.
    return received == kBulkBytes ? double(kBulkBytes) / seconds : 0;
}

// kBulkBytes each way at once through /echo; the figure counts the bytes
// of one direction.
inline double bulkEcho(const Way &way)
{
    const int fd = way.open("/echo");
    if (fd < 0)
        return 0;
    const auto start = Clock::now();
    std::atomic<bool> sent{true};
    // Writing needs its own thread: the server stops reading while an echo is unsent, so a client
    // that wrote everything before reading would stall once the buffers between them filled up.
    std::thread writer([&]() {
        std::vector<char> out(kBulkChunk, 'e');
        for (uint64_t done = 0; done < kBulkBytes && sent; done += kBulkChunk)
            sent = sendAll(fd, out.data(), kBulkChunk);
    });
    std::vector<char> in(kBulkChunk);
    uint64_t received = 0;
    while (received < kBulkBytes) {
        const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        if (n <= 0)
            break;
        received += uint64_t(n);
    }
    // The writer uses fd and sent by reference, so it must have finished before the descriptor is
    // closed and the result is read.
    writer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return sent && received == kBulkBytes ? double(kBulkBytes) / seconds : 0;
}

struct RateResult
{
    double perSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    bool ok = false;
};

// Reorders samples in place but drops nothing, so it can be called again on the same vector with
// another fraction. No samples give 0.
inline double percentile(std::vector<float> &samples, double fraction)
{
    if (samples.empty())
        return 0;
    // Ten samples at 0.99 give 9.9, cut down to index 9, the largest. The upper bound keeps a
    // fraction of 1 inside the vector.
    const size_t at = std::min(samples.size() - 1, size_t(double(samples.size()) * fraction));
    std::nth_element(samples.begin(), samples.begin() + long(at), samples.end());
    return samples[at];
}

constexpr int kMessageBytes = 64;

// Round trips of a 64-byte message on each of `connections` persistent
// /echo connections, one message in flight per connection, spread over
// clientThreads epoll loops; measured for `seconds` after a warm-up.
inline RateResult pingPong(const Way &way, int connections, int clientThreads, double warmUp, double seconds)
{
    RateResult result;
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        const int fd = way.open("/echo");
        if (fd < 0)
            break;
        setNonBlocking(fd);
        fds.push_back(fd);
    }
    // A smaller number of connections would measure a different load, so one failure gives up the
    // whole run, with ok still false.
    if (int(fds.size()) != connections) {
        for (int fd: fds)
            ::close(fd);
        return result;
    }
    // No more threads than connections, so that with at least one connection each thread has
    // something to wait for.
    const int threads = std::max(1, std::min(clientThreads, connections));
    const auto measureFrom = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmUp));
    const auto measureTo = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Each thread writes only its own vector, and they are read after the joins, so no lock is
    // needed.
    auto samples = std::vector<std::vector<float>>(size_t(threads));
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t]() {
            struct Conn
            {
                int fd;
                int got;
                Clock::time_point sentAt;
            };
            std::vector<Conn> mine;
            // Deals connections out in turn: with 10 connections and 4 threads, thread 0 gets 0, 4
            // and 8, and thread 3 gets 3 and 7.
            for (size_t i = size_t(t); i < fds.size(); i += size_t(threads))
                mine.push_back({fds[i], 0, {}});
            const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
            char message[kMessageBytes];
            std::memset(message, 'm', sizeof(message));
            // Epoll keeps pointers into mine, so the vector must not grow from here on. The first
            // message sent on each connection starts its chain of round trips.
            for (Conn &c: mine) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.ptr = &c;
                ::epoll_ctl(epollFd, EPOLL_CTL_ADD, c.fd, &event);
                c.sentAt = Clock::now();
                if (::send(c.fd, message, sizeof(message), MSG_NOSIGNAL) != ssize_t(sizeof(message)))
                    failed = true;
            }
            std::vector<float> &mySamples = samples[size_t(t)];
            // Room for 1048576 samples up front, so that reallocation does not disturb the timing
            // before that many.
            mySamples.reserve(1 << 20);
            std::vector<epoll_event> events(mine.size());
            char back[kMessageBytes];
            for (;;) {
                // A whole second without an event on this thread counts as a failure, so a stalled
                // path cannot hang the benchmark.
                const int n = ::epoll_wait(epollFd, events.data(), int(events.size()), 1000);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    failed = true;
                    break;
                }
                const auto now = Clock::now();
                if (now >= measureTo)
                    break;
                for (int i = 0; i < n; ++i) {
                    Conn &c = *static_cast<Conn *>(events[i].data.ptr);
                    // Asks only for what is missing from the current message. If 40 of 64 bytes
                    // have come, the next recv takes at most 24; the bytes are counted, not
                    // compared.
                    const ssize_t r = ::recv(c.fd, back, size_t(kMessageBytes - c.got), 0);
                    if (r < 0 && errno == EAGAIN)
                        continue;
                    if (r <= 0) {
                        failed = true;
                        continue;
                    }
                    c.got += int(r);
                    if (c.got < kMessageBytes)
                        continue;
                    c.got = 0;
                    const auto done = Clock::now();
                    // Only round trips lying wholly inside the measured window count; those begun
                    // in the warm-up or ending at or after measureTo are left out.
                    if (c.sentAt >= measureFrom && done < measureTo)
                        mySamples.push_back(std::chrono::duration<float, std::micro>(done - c.sentAt).count());
                    c.sentAt = done;
                    if (::send(c.fd, message, sizeof(message), MSG_NOSIGNAL) != ssize_t(sizeof(message)))
                        failed = true;
                }
                // The flag is shared, so a failure on one thread also stops the others after their
                // next batch of events.
                if (failed)
                    break;
            }
            ::close(epollFd);
        });
    }
    for (std::thread &w: workers)
        w.join();
    for (int fd: fds)
        ::close(fd);
    std::vector<float> all;
    for (auto &s: samples)
        all.insert(all.end(), s.begin(), s.end());
    result.perSecond = double(all.size()) / seconds;
    result.p50Us = percentile(all, 0.50);
    result.p99Us = percentile(all, 0.99);
    result.ok = !failed && !all.empty();
    return result;
}

// New connections per second: each of clientThreads threads connects,
// asks for /reply, reads the answer to its end and closes, again and again.
inline RateResult connectionRate(const Way &way, int clientThreads, double warmUp, double seconds)
{
    RateResult result;
    const auto measureFrom = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmUp));
    const auto measureTo = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < clientThreads; ++t) {
        clients.emplace_back([&]() {
            char reply[256];
            for (;;) {
                // Taken before connecting, so the connection setup is inside the window check
                // below.
                const auto began = Clock::now();
                if (began >= measureTo)
                    return;
                const int fd = way.open("/reply");
                if (fd < 0) {
                    failed = true;
                    return;
                }
                ssize_t total = 0, n;
                while ((n = ::recv(fd, reply, sizeof(reply), 0)) > 0)
                    total += n;
                ::close(fd);
                // The server's close ends the read loop. Not a single byte of answer means the
                // connection failed; the content is not looked at.
                if (total == 0) {
                    failed = true;
                    return;
                }
                if (began >= measureFrom && Clock::now() < measureTo)
                    ++done;
            }
        });
    }
    for (std::thread &c: clients)
        c.join();
    result.perSecond = double(done.load()) / seconds;
    // A failed thread stops alone while the others go on, so perSecond may be above zero even when
    // ok is false.
    result.ok = !failed && done > 0;
    return result;
}

} // namespace relaybench
