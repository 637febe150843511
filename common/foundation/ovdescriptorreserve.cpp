#include "ovdescriptorreserve.h"

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_kept{false};

constexpr rlim_t kShareOfLimit = 64;
constexpr rlim_t kMostKept = 64;

} // namespace

namespace OvDescriptorReserve {

void keep()
{
    g_kept.store(true, std::memory_order_release);
}

int sizeFor(rlim_t limit)
{
    return g_kept.load(std::memory_order_acquire) ? sizeUnder(limit) : 0;
}

int sizeUnder(rlim_t limit)
{
    if (limit == RLIM_INFINITY)
        return int(kMostKept);
    return int(std::min(kMostKept, limit / kShareOfLimit));
}

bool isReserved(int fd)
{
    if (fd < 0 || !g_kept.load(std::memory_order_acquire))
        return false;
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    return rlim_t(fd) + rlim_t(sizeFor(limit.rlim_cur)) >= limit.rlim_cur;
}

int moveBelow(int fd)
{
    const int lower = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lower < 0)
        return -1;
    if (isReserved(lower)) {
        ::close(lower);
        return -1;
    }
    ::close(fd);
    return lower;
}

bool isReached()
{
    if (!g_kept.load(std::memory_order_acquire))
        return false;
    // The system gives the lowest free number.
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return true;
    const bool reached = isReserved(fd);
    ::close(fd);
    return reached;
}

} // namespace OvDescriptorReserve
