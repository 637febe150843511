/*
 * Holds the system calls beneath the sockets that need more than one step: waiting with a
 * deadline, connecting with a time-out, and looking up names and services. The waits turn a
 * time-out into a point in time on the steady clock and end in pollOnce, so that interrupted calls
 * do not lengthen them. connectIPv4 builds on the same wait. Failures come back as return values,
 * errno or an error argument, and nothing is recorded here.
 */
#include "network/socketsystem_p.h"

#include "foundation/ovsystemutils.h"

#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace net {

QString errnoText(int code)
{
    return systemErrorText(code);
}

QString lastErrnoText()
{
    return systemErrorText(errno);
}

int pollDescriptor(int fd, short events, int timeoutMs, short *revents)
{
    pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    const int result = pollDescriptors(&p, 1, timeoutMs);
    if (revents)
        *revents = p.revents;
    return result;
}

namespace {

constexpr PollClock::time_point kNoDeadline = PollClock::time_point::max();

// One poll that ends by the deadline at the latest (at once when it has
// passed); EINTR is retried with what is left.
int pollOnce(pollfd *fds, int count, PollClock::time_point deadline)
{
    // The wait is worked out anew in each round, so a retry after EINTR gets only the rest. ppoll
    // takes nanoseconds: 0.4 ms left is waited as such, where whole milliseconds would round it to
    // 0 and make the caller spin. A null wait blocks without limit.
    for (;;) {
        timespec wait = {0, 0};
        if (deadline != kNoDeadline) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - PollClock::now());
            if (left.count() > 0) {
                wait.tv_sec = time_t(left.count() / 1000000000);
                wait.tv_nsec = long(left.count() % 1000000000);
            }
        }
        const int result = ::ppoll(fds, nfds_t(qMax(0, count)), deadline == kNoDeadline ? nullptr : &wait, nullptr);
        if (result < 0 && errno == EINTR)
            continue;
        return result;
    }
}

PollClock::time_point deadlineAfter(int timeoutMs)
{
    // A time-out of 0 gives a deadline that has passed by the time of the poll, which pollOnce
    // turns into a single check without waiting.
    return timeoutMs < 0 ? kNoDeadline : PollClock::now() + std::chrono::milliseconds(timeoutMs);
}

} // namespace

int pollDescriptors(pollfd *fds, int count, int timeoutMs)
{
    return pollOnce(fds, count, deadlineAfter(timeoutMs));
}

PollResult pollUntil(pollfd *fds, int count, PollClock::time_point deadline, const std::function<bool()> &over,
    int stepMs)
{
    for (;;) {
        const PollClock::time_point now = PollClock::now();
        if (now >= deadline)
            return PollResult::TimedOut;
        // With stepMs 100 and 250 ms left, the quiet polls last about 100, 100 and 50 ms. Without
        // a step, one poll runs to the deadline.
        PollClock::time_point until = deadline;
        if (stepMs > 0 && deadline - now > std::chrono::milliseconds(stepMs))
            until = now + std::chrono::milliseconds(stepMs);
        const int ready = pollOnce(fds, count, until);
        if (ready < 0)
            return PollResult::Failed;
        // Without a step, a poll that reports nothing means the deadline has come, and the next
        // round returns TimedOut without asking over().
        if ((ready > 0 || stepMs > 0) && over())
            return PollResult::Ready;
    }
}

int unacknowledgedBytes(int fd)
{
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

QString dottedAddress(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)))
        return QString();
    return QString::fromLatin1(text);
}

unsigned short resolveService(const QString &service, const QString &protocol)
{
    // The reentrant lookup puts its strings into the local buffer, so entry is valid only within
    // this function. Only the port, which arrives in network byte order, leaves it. A service that
    // is not found is read as a number: "8080" gives 8080, and a text that is no number gives 0.
    servent entry;
    servent *found = nullptr;
    char buffer[1024];
    ::getservbyname_r(service.toLatin1().constData(), protocol.toLatin1().constData(),
        &entry, buffer, sizeof(buffer), &found);
    if (found)
        return ntohs(uint16_t(found->s_port));
    return (unsigned short) service.toUInt();
}

namespace {

bool setNonBlocking(int fd, bool value)
{
    int arg = value ? 1 : 0;
    return ::ioctl(fd, FIONBIO, &arg) == 0;
}

} // namespace

// A blocking connect has no time-out argument, so the descriptor is made non-blocking for the
// attempt, waited on with poll, and switched back. nonBlocking tells the mode the caller has
// already set; such a descriptor is never switched.
ConnectStep connectIPv4(int fd, const sockaddr_in &addr, bool nonBlocking, int timeoutMs, int *error)
{
    *error = 0;
    if (!nonBlocking && !setNonBlocking(fd, true)) {
        *error = errno;
        return ConnectStep::NoModeSwitch;
    }

    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    } while (result != 0 && errno == EINTR);

    ConnectStep step;
    if (result != 0 && !isWouldBlock(errno)) {
        *error = errno;
        step = ConnectStep::Failed;
    } else if (result != 0 && nonBlocking) {
        // Returning early skips no clean-up, as the mode was not changed in this case.
        return ConnectStep::Started;
    } else if (pollDescriptor(fd, POLLOUT, timeoutMs) <= 0) {
        *error = ETIMEDOUT;
        step = ConnectStep::TimedOut;
    } else {
        // Writable only means that the attempt is over, since a refused connection also wakes the
        // poll. SO_ERROR tells success (0) from failure.
        socklen_t len = sizeof(*error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &len) != 0)
            *error = errno;
        step = *error == 0 ? ConnectStep::Connected : ConnectStep::Failed;
    }
    // The outcome is already in step and *error, so a change of errno here does no harm.
    if (!nonBlocking)
        setNonBlocking(fd, false);
    return step;
}

void raiseDescriptorLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return;
        // Raises the soft limit to the hard one, which needs no privilege. This runs once per
        // process, and a failure is not tried again.
        if (limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

int resolveIPv4(const QString &host, unsigned short port, sockaddr_in &addr)
{
    // Cleared first, so that a failed lookup leaves address and port 0.
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_ALL;
    addrinfo *found = nullptr;
    int code = ::getaddrinfo(host.toLatin1().constData(), nullptr, &hints, &found);
    if (code == 0 && found) {
        // Takes the first address of the list. It is copied out because the list is freed below.
        addr.sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
        addr.sin_port = htons(port);
    } else if (code == 0) {
        // A lookup that succeeds without a result counts as a failure, so that 0 always means addr
        // is filled in.
        code = EAI_NONAME;
    }
    if (found)
        ::freeaddrinfo(found);
    return code;
}

QString resolverText(int code)
{
    return QString::fromLocal8Bit(gai_strerror(code));
}

} // namespace net
