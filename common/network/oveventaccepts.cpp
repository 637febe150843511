#include "network/oveventaccepts.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include "foundation/ovdescriptorreserve.h"
#include "foundation/ovlog.h"
#include "network/ovroompolicy.h"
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

OvEventAccepts::OvEventAccepts(OvTcpListener *listener, OvRoomPolicy *room):
    m_listener(listener),
    m_room(room)
{
}

OvEventAccepts::~OvEventAccepts()
{
    dropHandedBack();
}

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
    if (m_room && !takesAccepts())
        m_room->wake();
}

bool OvEventAccepts::mayAccept() const
{
    // Near the reserve only the listener's threads accept, one at a time,
    // each after a look whether a number below it is free.
    return m_room && m_listenFd >= 0 && !m_room->shortageTold() && !OvDescriptorReserve::nearReserve();
}

void OvEventAccepts::pause(Loop &loop)
{
    if (!loop.watching)
        return;
    unwatch(loop);
    // What stopped this loop would stop the others as they accept, but a
    // connection that waits wakes none of them again: the listener's
    // threads accept on their own from now on, and the others leave the
    // socket to them.
    if (!m_suspended.exchange(true, std::memory_order_acq_rel) && m_room)
        m_room->wake();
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
    std::unique_ptr<OvConnectionLease> lease;
    if (!m_suspended.load(std::memory_order_acquire) && mayAccept())
        lease = m_room->tryLeaseConnection();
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
    const qint64 acceptedMs = OvConnectionLease::clockMs();
    // What is left to the program's own needs is not for clients. One that
    // lands there with no lower number free (other loops took the last ones
    // meanwhile) is the listener's threads' to move as soon as one frees.
    const int placed = OvDescriptorReserve::keepBelow(fd, OvDescriptorReserve::OnReserved::Keep);
    if (placed < 0) {
        handBack(fd, std::move(lease), QByteArray(), acceptedMs);
        pause(*loop);
        return Result::Accepted;
    }
    fd = placed;
    if (OvDescriptorReserve::nearReserve())
        pause(*loop);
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
        handBack(fd, std::move(lease), std::move(read), acceptedMs);
    return Result::Accepted;
}

void OvEventAccepts::serveAgain(int fd, std::unique_ptr<OvConnectionLease> &lease, qint64 acceptedMs, const Serve &serve)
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
        handBack(fd, std::move(lease), std::move(read), acceptedMs);
}

void OvEventAccepts::handBack(int fd, std::unique_ptr<OvConnectionLease> &&lease, QByteArray &&read, qint64 acceptedMs)
{
    {
        std::lock_guard<std::mutex> queueLock(m_handedBackMutex);
        // A stop or a move has ended it already (and waits for the lease on
        // the accepting thread, which would take it only after).
        if (!m_dropping && !(lease && lease->stopped())) {
            m_handedBack.push_back({fd, std::move(lease), std::move(read), acceptedMs});
            m_hasHandedBack.store(true, std::memory_order_release);
            fd = -1;
        }
    }
    if (fd >= 0) {
        lease.reset();
        ::close(fd);
        return;
    }
    m_room->wake();
}

OvEventAccepts::HandedBack OvEventAccepts::takeHandedBack()
{
    HandedBack connection;
    if (!m_hasHandedBack.load(std::memory_order_acquire))
        return connection;
    {
        std::lock_guard<std::mutex> lock(m_handedBackMutex);
        if (m_handedBack.empty())
            return connection;
        connection = std::move(m_handedBack.front());
        m_handedBack.pop_front();
        m_hasHandedBack.store(!m_handedBack.empty(), std::memory_order_release);
    }
    // The loops' sockets do not block; the listener's threads' do, with
    // time-outs.
    const int flags = ::fcntl(connection.fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(connection.fd, F_SETFL, flags & ~O_NONBLOCK);
    return connection;
}

void OvEventAccepts::dropHandedBack()
{
    std::deque<HandedBack> left;
    {
        std::lock_guard<std::mutex> lock(m_handedBackMutex);
        m_dropping = true;
        left.swap(m_handedBack);
        m_hasHandedBack.store(false, std::memory_order_release);
    }
    for (HandedBack &connection: left) {
        connection.lease.reset();
        ::close(connection.fd);
    }
}

void OvEventAccepts::resume(int epollFd)
{
    if (m_changing.load(std::memory_order_acquire))
        return;
    std::shared_lock<std::shared_mutex> lock(m_lock);
    Loop *loop = findLoop(epollFd);
    if (!loop || loop->watching || !mayAccept() || !m_room->hasRoomForLease())
        return;
    if (watch(*loop))
        m_suspended.store(false, std::memory_order_release);
}

void OvEventAccepts::offer(int listenFd)
{
    const Changing changing(m_changing);
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (!m_listener || m_listenFd >= 0 || listenFd < 0)
        return;
    m_listenFd = listenFd;
    {
        std::lock_guard<std::mutex> queueLock(m_handedBackMutex);
        m_dropping = false;
    }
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
    {
        const Changing changing(m_changing);
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_listener = nullptr;
        m_room = nullptr;
        m_closed.store(true, std::memory_order_release);
    }
    dropHandedBack();
}

bool OvEventAccepts::takesAccepts() const
{
    return m_watching.load(std::memory_order_acquire) > 0 && !m_suspended.load(std::memory_order_acquire);
}
