/*
 * Sends a whole buffer by alternating non-blocking sends with waits for room, so the caller is
 * held up in poll, not in send.
 */
#include "ovproxysocket_p.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace ovproxy {

bool sendAll(int fd, const char *data, qint64 size, int timeoutMs)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int rc;
            // A signal restarts the wait with the full timeoutMs.
            do {
                rc = ::poll(&p, 1, timeoutMs);
            } while (rc < 0 && errno == EINTR);
            // An rc of 0 is a time-out; POLLHUP alone passes, leaving the next send to report the
            // failure.
            if (rc != 1 || (p.revents & (POLLERR | POLLNVAL)))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

} // namespace ovproxy
