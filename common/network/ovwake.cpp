/*
 * Wraps an eventfd counter: wake() adds one to it and take() reads it, so wakes that come between
 * two reads add up in the kernel and need no lock here.
 */
#include "network/ovwake.h"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int makeEventFd(OvWake::Count count)
{
    // EFD_SEMAPHORE makes a read take one off the counter instead of emptying it: after three
    // wakes, take() succeeds three times with One, once with All.
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | (count == OvWake::Count::One ? EFD_SEMAPHORE : 0));
}

} // namespace

OvWake::OvWake(Count count):
    m_fd(makeEventFd(count)),
    m_error(m_fd < 0 ? errno : 0)
{
}

OvWake::~OvWake()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void OvWake::wake() const
{
    if (m_fd < 0)
        return;
    // Only write(2) here, and errno as it was: a signal handler calls this.
    const int savedErrno = errno;
    const uint64_t one = 1;
    while (::write(m_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
}

bool OvWake::take()
{
    if (m_fd < 0)
        return false;
    uint64_t value = 0;
    for (;;) {
        const ssize_t got = ::read(m_fd, &value, sizeof(value));
        if (got == ssize_t(sizeof(value)))
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}
