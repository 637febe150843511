/*
 * Accepts TCP connections on a given address and either answers each one once or echoes its bytes,
 * all from a single epoll thread. The constructor sets up the sockets and starts the thread last;
 * the destructor wakes it through a pipe, joins it and only then closes what is left.
 * Per-connection state belongs to the loop alone, while the latest head is passed to waiting tests
 * under a mutex and the connection count is atomic. The client helpers at the end use plain
 * sockets and share only the address and socket option code with the server.
 */
#include "korvel_fake_media_server.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QWaitCondition>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kBufferBytes = 256 * 1024;
// Bytes without a complete head are looked at up to this much; a stream
// that has none by then (a raw benchmark stream) records no head.
constexpr int kMaxHeadBytes = 64 * 1024;

sockaddr_in makeAddress(const char *address, int port)
{
    sockaddr_in in;
    std::memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

} // namespace

// One thread serves every connection over epoll, so that a benchmark can
// hold a thousand of them open.
struct KorvelFakeMediaServer::Private
{
    struct Connection
    {
        QByteArray received;
        bool headDone = false;
        // Echo bytes not yet written back; reading waits until they are.
        std::vector<char> pending;
        size_t offset = 0;
    };

    Mode mode = Mode::ReplyOnce;
    int listenFd = -1;
    int epollFd = -1;
    int port = 0;
    // A byte written to wake[1] makes wake[0] readable, which ends the loop; epoll_wait() has no
    // timeout that would end it otherwise.
    int wake[2] = {-1, -1};
    std::atomic<int> connections{0};
    std::thread thread;
    // Keyed by socket. Only the loop's thread touches it until the destructor has joined that
    // thread, so it needs no lock.
    std::unordered_map<int, Connection> open;
    mutable QMutex mutex;
    mutable QWaitCondition headArrived;
    QByteArray head;

    void loop();
    void watch(int fd, uint32_t events, int operation);
    void acceptAll();
    void drop(int fd);
    // False while bytes remain (the socket is full) or when the connection
    // was dropped.
    bool flush(int fd, Connection &connection);
    void noteHead(Connection &connection, const char *data, ssize_t size);
};

void KorvelFakeMediaServer::Private::watch(int fd, uint32_t events, int operation)
{
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epollFd, operation, fd, &event);
}

void KorvelFakeMediaServer::Private::acceptAll()
{
    int fd;
    // The listening socket is non-blocking, so the loop takes all waiting connections and ends
    // when accept4() finds no more.
    while ((fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        ++connections;
        setNoDelay(fd);
        open[fd];
        watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
}

void KorvelFakeMediaServer::Private::drop(int fd)
{
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    // The kernel may give the same number to the next connection, which must not inherit this
    // one's state. References to the entry are invalid from here on.
    open.erase(fd);
}

bool KorvelFakeMediaServer::Private::flush(int fd, Connection &connection)
{
    while (connection.offset < connection.pending.size()) {
        const ssize_t w = ::send(fd, connection.pending.data() + connection.offset,
            connection.pending.size() - connection.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        // The socket is full or the call was interrupted: offset keeps the position and the
        // connection stays open for a later attempt.
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        if (w <= 0) {
            drop(fd);
            return false;
        }
        connection.offset += size_t(w);
    }
    return true;
}

void KorvelFakeMediaServer::Private::noteHead(Connection &connection, const char *data, ssize_t size)
{
    if (connection.headDone)
        return;
    connection.received.append(data, int(size));
    // The end is looked for before the size is checked, so a head completed by this chunk is
    // recorded even when the total exceeds the limit. The search covers everything received, as
    // the terminator may be split between two chunks.
    const int end = connection.received.indexOf("\r\n\r\n");
    if (end >= 0) {
        connection.headDone = true;
        QMutexLocker lock(&mutex);
        head = connection.received.left(end + 4);
        headArrived.wakeAll();
    } else if (connection.received.size() > kMaxHeadBytes) {
        connection.headDone = true;
    }
    if (connection.headDone)
        connection.received.clear();
}

void KorvelFakeMediaServer::Private::loop()
{
    std::vector<char> buffer(kBufferBytes);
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
                acceptAll();
                continue;
            }
            // A socket without an entry is skipped, so an event for a dropped connection does no
            // harm.
            const auto found = open.find(fd);
            if (found == open.end())
                continue;
            Connection &connection = found->second;
            if (connection.offset < connection.pending.size()) {
                // After false the connection may be gone, so the reference must not be used. Once
                // all is written, the socket is watched for input again; the recv() below may then
                // find nothing and just returns to waiting.
                if (!flush(fd, connection))
                    continue;
                watch(fd, EPOLLIN, EPOLL_CTL_MOD);
            }
            const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (r <= 0) {
                drop(fd);
                continue;
            }
            noteHead(connection, buffer.data(), r);
            if (mode == Mode::ReplyOnce) {
                // headDone is also set when the size limit was passed without a head, so such a
                // client gets the reply too.
                if (connection.headDone) {
                    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    ::send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    drop(fd);
                }
                continue;
            }
            connection.pending.assign(buffer.data(), buffer.data() + r);
            connection.offset = 0;
            // flush() returns false both for a full socket and for a dropped one; the lookup tells
            // them apart. If 100000 of 262144 bytes went out, 162144 stay pending and only
            // writability is watched, which holds back a peer that does not read.
            if (!flush(fd, connection) && open.count(fd))
                watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
        }
    }
}

KorvelFakeMediaServer::KorvelFakeMediaServer(const QString &address, Mode mode, int port):
    d(new Private)
{
    d->mode = mode;
    if (::pipe2(d->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(d->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in in = makeAddress(address.toLatin1().constData(), port);
    // On failure listenFd returns to -1, which isListening() reports, and no thread is started.
    if (::bind(d->listenFd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0 || ::listen(d->listenFd, 4096) != 0) {
        ::close(d->listenFd);
        d->listenFd = -1;
        return;
    }
    socklen_t length = sizeof(in);
    ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&in), &length);
    // Read back from the socket, since with port 0 the kernel has chosen the number.
    d->port = ntohs(in.sin_port);
    d->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    d->watch(d->listenFd, EPOLLIN, EPOLL_CTL_ADD);
    d->watch(d->wake[0], EPOLLIN, EPOLL_CTL_ADD);
    // Started last: the loop reads the mode and the descriptors without a lock.
    d->thread = std::thread([this]() { d->loop(); });
}

KorvelFakeMediaServer::~KorvelFakeMediaServer()
{
    if (d->wake[1] >= 0) {
        const char byte = 1;
        (void) ::write(d->wake[1], &byte, 1);
    }
    if (d->thread.joinable())
        d->thread.join();
    for (const auto &entry: d->open)
        ::close(entry.first);
    for (int fd: {d->listenFd, d->epollFd, d->wake[0], d->wake[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool KorvelFakeMediaServer::isListening() const
{
    return d->listenFd >= 0;
}

int KorvelFakeMediaServer::port() const
{
    return d->port;
}

int KorvelFakeMediaServer::connectionCount() const
{
    return d->connections.load();
}

QByteArray KorvelFakeMediaServer::waitForHead(int timeoutMs) const
{
    QMutexLocker lock(&d->mutex);
    // A head recorded earlier is returned at once, even if it came from a previous connection.
    if (d->head.isEmpty())
        d->headArrived.wait(&d->mutex, ulong(timeoutMs));
    return d->head;
}

namespace korveltest {

int connectTo(const char *address, int port, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connect(), because the TCP window scale is agreed on during the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in in = makeAddress(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
        ::close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

bool sendAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        // send() may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns
        // a closed peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, p, size_t(left), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

QByteArray readUntilClosed(int fd, int timeoutMs, bool *closed)
{
    QByteArray result;
    char buffer[4096];
    *closed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts anew for each chunk, so a peer that keeps sending can hold this call
        // much longer than timeoutMs. readAnswer() limits the whole call instead.
        if (::poll(&p, 1, timeoutMs) <= 0)
            return result;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            *closed = true;
            return result;
        }
        result.append(buffer, int(n));
    }
}

QByteArray readAnswer(int fd, int timeoutMs, bool *closed)
{
    QByteArray got;
    if (closed)
        *closed = false;
    QElapsedTimer timer;
    timer.start();
    char buffer[4096];
    for (;;) {
        const int headEnd = got.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            const QByteArray head = got.left(headEnd).toLower();
            const int at = head.indexOf("content-length:");
            const int lineEnd = at >= 0 ? head.indexOf("\r\n", at) : -1;
            // 15 is the length of "content-length:". The head is cut before its final empty line,
            // so the last header has no line end and the value runs to the end. For this server's
            // "ok" reply headEnd is 34 and length 2, so 40 bytes complete it. Without the header
            // the answer ends with its head.
            const int length = at >= 0 ? head.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toInt() : 0;
            if (got.size() >= headEnd + 4 + length)
                return got;
        }
        const qint64 left = timeoutMs - timer.elapsed();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            return got;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // poll() can report data that is then not there; the loop waits again with the time that
        // is left.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            if (closed)
                *closed = true;
            return got;
        }
        got.append(buffer, int(n));
    }
}

} // namespace korveltest
