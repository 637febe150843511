#include "korvel_fake_media_server.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QWaitCondition>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

sockaddr_in makeAddress(const char *address, int port)
{
    sockaddr_in in;
    std::memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

} // namespace

struct KorvelFakeMediaServer::Private
{
    Mode mode = Mode::ReplyOnce;
    int listenFd = -1;
    int port = 0;
    int wake[2] = {-1, -1};
    std::atomic<int> connections{0};
    std::thread acceptThread;
    std::vector<std::thread> workers;
    mutable QMutex mutex;
    mutable QWaitCondition headArrived;
    QByteArray head;

    void acceptLoop();
    void serve(int fd);
};

void KorvelFakeMediaServer::Private::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (::poll(fds, 2, 10000) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        if (!(fds[1].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++connections;
        workers.emplace_back([this, fd]() { serve(fd); });
    }
}

void KorvelFakeMediaServer::Private::serve(int fd)
{
    std::vector<char> buffer(256 * 1024);
    QByteArray received;
    bool headDone = false;
    for (;;) {
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, 10000) <= 0 || fds[0].revents)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (!headDone) {
            received.append(buffer.data(), int(n));
            const int end = received.indexOf("\r\n\r\n");
            if (end >= 0) {
                headDone = true;
                QMutexLocker lock(&mutex);
                head = received.left(end + 4);
                headArrived.wakeAll();
            }
        }
        if (mode == Mode::Echo) {
            const char *p = buffer.data();
            ssize_t left = n;
            while (left > 0) {
                const ssize_t w = ::send(fd, p, size_t(left), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                p += w;
                left -= w;
            }
            if (left > 0)
                break;
        } else if (headDone) {
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            ::send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
            break;
        }
    }
    ::close(fd);
}

KorvelFakeMediaServer::KorvelFakeMediaServer(const QString &address, Mode mode, int port):
    d(new Private)
{
    d->mode = mode;
    if (::pipe2(d->wake, O_CLOEXEC) != 0)
        return;
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(d->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in in = makeAddress(address.toLatin1().constData(), port);
    if (::bind(d->listenFd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0 || ::listen(d->listenFd, 128) != 0) {
        ::close(d->listenFd);
        d->listenFd = -1;
        return;
    }
    socklen_t length = sizeof(in);
    ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&in), &length);
    d->port = ntohs(in.sin_port);
    d->acceptThread = std::thread([this]() { d->acceptLoop(); });
}

KorvelFakeMediaServer::~KorvelFakeMediaServer()
{
    if (d->wake[1] >= 0) {
        const char byte = 1;
        (void) ::write(d->wake[1], &byte, 1);
    }
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    for (std::thread &worker: d->workers)
        worker.join();
    if (d->listenFd >= 0)
        ::close(d->listenFd);
    for (int fd: d->wake) {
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
    if (d->head.isEmpty())
        d->headArrived.wait(&d->mutex, ulong(timeoutMs));
    return d->head;
}

namespace korveltest {

int connectTo(const char *address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = makeAddress(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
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

} // namespace korveltest
