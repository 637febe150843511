#include "proxypacket.h"

#include <QtCore/QtEndian>

#include <cerrno>
#include <chrono>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "loopbackpeer.h"
#include "network/socketpoll.h"
#include "network/throwingsocket.h"

void ProxyPacketHeader::write(quint8 *out) const
{
    out[0] = sequence;
    out[1] = type;
    out[2] = channel;
    out[3] = flags;
    qToLittleEndian<qint32>(length, out + 4);
    qToLittleEndian<qint64>(value, out + 8);
}

namespace {

using Clock = net::PollClock;

// How often a write that waits looks whether the peer has taken bytes.
constexpr int kPeerCheckMs = 50;

enum class Wait
{
    // The socket may take more: it reports room, or the peer took bytes.
    Writable,
    TimedOut,
    Failed,
    Cancelled,
};

// Waits until the socket may take more bytes, until passes (never when it is
// Clock::time_point::max()) or cancelFd (when not -1) turns readable. The
// socket reports room only once a good part of what it holds is gone, which
// a slow reader takes long to make, while every byte the peer takes frees
// room at once; so the bytes still held for the peer are looked at as well,
// and, with peer, what waits unread at the peer: bytes it reads from there
// count as taken although none leave this socket while its window is shut.
Wait waitForRoom(int fd, int cancelFd, Clock::time_point until, OvLoopbackPeer *peer = nullptr)
{
    const int queued = net::unacknowledgedBytes(fd);
    qint64 unread = peer ? peer->unreadBytes() : -1;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    Wait result = Wait::Writable;
    const auto over = [&] {
        if (cancelFd >= 0 && fds[1].revents != 0) {
            result = Wait::Cancelled;
            return true;
        }
        if (fds[0].revents != 0)
            return true;
        const int left = net::unacknowledgedBytes(fd);
        if (left >= 0 && left < queued)
            return true;
        if (peer) {
            // Nothing has left this socket during the wait, so fewer bytes
            // waiting there were read.
            const qint64 nowUnread = peer->unreadBytes();
            if (unread >= 0 && nowUnread >= 0 && nowUnread < unread)
                return true;
            unread = nowUnread;
        }
        return false;
    };
    switch (net::pollUntil(fds, cancelFd >= 0 ? 2 : 1, until, over, kPeerCheckMs)) {
    case net::PollResult::Ready:
        return result;
    case net::PollResult::TimedOut:
        return Wait::TimedOut;
    case net::PollResult::Failed:
        return Wait::Failed;
    }
    return Wait::Failed;
}

} // namespace

bool ovSetUpMediaServerSocket(throwing::TCPSocket *socket)
{
    socket->setNoDelay(true);
    const int unsent = kUnsentBytes;
    return ::setsockopt(socket->handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof(unsent)) == 0;
}

OvSendResult ovSendAll(throwing::TCPSocket *socket, const void *first, int firstSize, const void *second,
    int secondSize, int cancelFd, int stalledMs)
{
    // Both parts in one system call where the socket takes them: a frame
    // then leaves as one write, like a message built in one buffer, without
    // the copy.
    iovec parts[2] = {{const_cast<void *>(first), size_t(qMax(0, firstSize))},
        {const_cast<void *>(second), size_t(qMax(0, secondSize))}};
    iovec *next = parts;
    int count = 2;
    bool started = false;
    const int fd = socket->handle();
    // One deadline for the whole message: a peer that takes a few bytes now
    // and then must not stretch it without end, as a time-out per write would.
    const unsigned int limitMs = socket->getWriteTimeOut();
    const Clock::time_point deadline =
        limitMs > 0 ? Clock::now() + std::chrono::milliseconds(limitMs) : Clock::time_point::max();
    bool cancelled = false;
    // After the cancel: when the peer last took bytes, and the peer's end as
    // the system shows it.
    Clock::time_point lastTaken;
    std::unique_ptr<OvLoopbackPeer> peer;
    for (;;) {
        while (count > 0 && next->iov_len == 0) {
            ++next;
            --count;
        }
        if (count == 0)
            return OvSendResult::Sent;
        msghdr message = {};
        message.msg_iov = next;
        message.msg_iovlen = size_t(count);
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!cancelled) {
                switch (waitForRoom(fd, cancelFd, deadline)) {
                case Wait::Writable:
                    continue;
                case Wait::TimedOut:
                    return OvSendResult::TimedOut;
                case Wait::Failed:
                    return OvSendResult::Failed;
                case Wait::Cancelled:
                    break;
                }
                // Nothing of the message is lost by dropping it whole; one
                // under way goes on while the peer keeps taking bytes.
                if (!started)
                    return OvSendResult::Cancelled;
                cancelled = true;
                lastTaken = Clock::now();
                peer.reset(new OvLoopbackPeer(fd));
            }
            const Clock::time_point stalledAt = lastTaken + std::chrono::milliseconds(qMax(0, stalledMs));
            switch (waitForRoom(fd, -1, qMin(deadline, stalledAt), peer.get())) {
            case Wait::Writable:
                lastTaken = Clock::now();
                continue;
            case Wait::Failed:
                return OvSendResult::Failed;
            default:
                return Clock::now() >= deadline ? OvSendResult::TimedOut : OvSendResult::CutShort;
            }
        }
        if (sent <= 0)
            return OvSendResult::Failed;
        started = true;
        while (sent > 0) {
            const size_t step = qMin(size_t(sent), next->iov_len);
            next->iov_base = static_cast<char *>(next->iov_base) + step;
            next->iov_len -= step;
            sent -= ssize_t(step);
            if (next->iov_len == 0 && count > 0) {
                ++next;
                --count;
            }
        }
    }
}
