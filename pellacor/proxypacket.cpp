#include "proxypacket.h"

#include <QtCore/QtEndian>

#include <cerrno>
#include <chrono>
#include <limits>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

using Clock = std::chrono::steady_clock;

enum class Wait
{
    Writable,
    Failed,
    Cancelled,
};

// Waits until the socket takes more bytes, the deadline passes or cancelFd
// turns readable.
Wait waitWritable(int fd, int cancelFd, bool limited, Clock::time_point deadline)
{
    int waitMs = -1;
    if (limited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Wait::Failed;
        // Rounded up, so the wait does not end just short of the deadline.
        waitMs = int(qMin<qint64>(left + 1, std::numeric_limits<int>::max()));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    if (net::pollDescriptors(fds, cancelFd >= 0 ? 2 : 1, waitMs) <= 0)
        return Wait::Failed;
    if (cancelFd >= 0 && fds[1].revents != 0)
        return Wait::Cancelled;
    return Wait::Writable;
}

} // namespace

OvSendResult ovSendAll(throwing::TCPSocket *socket, const void *first, int firstSize, const void *second,
    int secondSize, int cancelFd)
{
    // Both parts in one system call where the socket takes them: a frame
    // then leaves as one write, like a message built in one buffer, without
    // the copy.
    iovec parts[2] = {{const_cast<void *>(first), size_t(qMax(0, firstSize))},
        {const_cast<void *>(second), size_t(qMax(0, secondSize))}};
    iovec *next = parts;
    int count = 2;
    bool started = false;
    // One deadline for the whole message: a peer that takes a few bytes now
    // and then must not stretch it without end, as a time-out per write would.
    const unsigned int limitMs = socket->getWriteTimeOut();
    const bool limited = limitMs > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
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
        ssize_t sent = ::sendmsg(socket->handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            switch (waitWritable(socket->handle(), cancelFd, limited, deadline)) {
            case Wait::Writable:
                continue;
            case Wait::Failed:
                return OvSendResult::Failed;
            case Wait::Cancelled:
                return started ? OvSendResult::CutShort : OvSendResult::Cancelled;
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
