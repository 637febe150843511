#include "network/oveventaccepts.h"

#include <cerrno>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include "foundation/ovdescriptorreserve.h"
#include "foundation/ovlog.h"
#include "network/ovtcplistener.h"
#include "network/socketsystem_p.h"

namespace {

// Marks a change of the listener under way, for as long as it lasts.
struct Changing
{
    explicit Changing(std::atomic<int> &count):
        count(count)
    {
        count.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Changing() { count.fetch_sub(1, std::memory_order_acq_rel); }
    std::atomic<int> &count;
};

} // namespace

OvEventAccepts::OvEventAccepts(OvTcpListener *listener):
    m_listener(listener)
{
}

OvEventAccepts::~OvEventAccepts() = default;

OvEventAccepts::Loop *OvEventAccepts::findLoop(int epollFd)
{
    for (Loop &loop: m_loops) {
        if (loop.epollFd == epollFd)
            return &loop;
    }
    return nullptr;
}

bool OvEventAccepts::watch(Loop &loop)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = loop.tag;
    if (::epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, m_listenFd, &event) != 0)
        return false;
    loop.watching = true;
    m_watching.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void OvEventAccepts::unwatch(Loop &loop)
{
    if (!loop.watching)
        return;
    loop.watching = false;
    ::epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, m_listenFd, nullptr);
    m_watching.fetch_sub(1, std::memory_order_acq_rel);
}

void OvEventAccepts::addLoop(int epollFd, quint64 tag)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (!m_listener || findLoop(epollFd))
        return;
    m_loops.push_back({epollFd, tag, false});
    if (m_listenFd >= 0)
        watch(m_loops.back());
}

void OvEventAccepts::removeLoop(int epollFd)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    for (auto it = m_loops.begin(); it != m_loops.end(); ++it) {
        if (it->epollFd != epollFd)
            continue;
        unwatch(*it);
        m_loops.erase(it);
        break;
    }
    if (m_listener && !takesAccepts())
        m_listener->wakeForEventAccepts();
}

bool OvEventAccepts::mayAccept() const
{
    return m_listener && m_listenFd >= 0 && !m_listener->needToStop() && !m_listener->shortageToldForEventAccepts();
}

void OvEventAccepts::pause(Loop &loop)
{
    if (!loop.watching)
        return;
    unwatch(loop);
    // What stopped this loop stops the others as they wake, but a
    // connection that waits wakes none of them again: the listener's
    // threads accept on their own from now on.
    if (!m_suspended.exchange(true, std::memory_order_acq_rel) && m_listener)
        m_listener->wakeForEventAccepts();
}

OvEventAccepts::Result OvEventAccepts::accept(int epollFd, const Serve &serve)
{
    // The listener's changes wait for the accepts under way only, not for
    // a stream of new ones (the lock prefers its readers).
    if (m_changing.load(std::memory_order_acquire))
        return Result::None;
    std::shared_lock<std::shared_mutex> lock(m_lock);
    Loop *loop = findLoop(epollFd);
    if (!loop || !loop->watching)
        return Result::Paused;
    std::unique_ptr<OvConnectionLease> lease = mayAccept() ? m_listener->room().tryLeaseConnection() : nullptr;
    if (!lease) {
        pause(*loop);
        return Result::Paused;
    }
    int fd;
    do {
        fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
            return Result::None;
        // A shortage, or the socket's failure: the listener's threads tell
        // it and deal with it.
        pause(*loop);
        return Result::Paused;
    }
    // What is left to the program's own needs is not for clients: a number
    // kept back is the listener's threads' to move once one frees.
    if (OvDescriptorReserve::isReserved(fd)) {
        const int lower = OvDescriptorReserve::moveBelow(fd);
        if (lower < 0) {
            m_listener->handBackAccepted(fd, std::move(lease), m_generation, QByteArray());
            pause(*loop);
            return Result::Accepted;
        }
        fd = lower;
    }
    if (OvLog::instance()->isActive(OV_LOG_DEBUG)) {
        sockaddr_in peer = {};
        socklen_t length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET) {
            OV_LOG(QStringLiteral("New client connection from %1:%2")
                       .arg(net::dottedAddress(peer), QString::number(ntohs(peer.sin_port))),
                OV_LOG_DEBUG);
        }
    }
    QByteArray read;
    if (!serve(*m_listener, fd, lease, read))
        m_listener->handBackAccepted(fd, std::move(lease), m_generation, std::move(read));
    return Result::Accepted;
}

void OvEventAccepts::serveAgain(int fd, std::unique_ptr<OvConnectionLease> &lease, const Serve &serve)
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    // A stop or a move has stopped its lease: serve finds that.
    if (!m_listener) {
        lease.reset();
        ::close(fd);
        return;
    }
    QByteArray read;
    if (!serve(*m_listener, fd, lease, read))
        m_listener->handBackAccepted(fd, std::move(lease), m_generation, std::move(read));
}

void OvEventAccepts::resume(int epollFd)
{
    if (m_changing.load(std::memory_order_acquire))
        return;
    std::shared_lock<std::shared_mutex> lock(m_lock);
    Loop *loop = findLoop(epollFd);
    if (!loop || loop->watching || !mayAccept() || !m_listener->hasRoomForEventAccepts())
        return;
    if (watch(*loop))
        m_suspended.store(false, std::memory_order_release);
}

void OvEventAccepts::offer(int listenFd, quint64 generation)
{
    const Changing changing(m_changing);
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (!m_listener || m_listenFd >= 0 || listenFd < 0)
        return;
    m_listenFd = listenFd;
    m_generation = generation;
    m_suspended.store(false, std::memory_order_release);
    for (Loop &loop: m_loops)
        watch(loop);
}

void OvEventAccepts::withdraw()
{
    const Changing changing(m_changing);
    std::unique_lock<std::shared_mutex> lock(m_lock);
    for (Loop &loop: m_loops)
        unwatch(loop);
    m_listenFd = -1;
}

void OvEventAccepts::close()
{
    withdraw();
    const Changing changing(m_changing);
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_listener = nullptr;
    m_closed.store(true, std::memory_order_release);
}

bool OvEventAccepts::takesAccepts() const
{
    return m_watching.load(std::memory_order_acquire) > 0 && !m_suspended.load(std::memory_order_acquire);
}
