/*
 * Splits the descriptor numbers under the soft RLIMIT_NOFILE limit into a lower part for clients
 * and a reserved top part. The limit is read afresh for each check, so a changed limit moves the
 * border at once. One process-wide flag turns the checks on and is never cleared; the other
 * records how close the latest descriptor placed by keepBelow() came, so that nearReserve() needs
 * no system call.
 */
#include "ovdescriptorreserve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_kept{false};
std::atomic<bool> g_near{false};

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
    // With a limit of 1024 the size is 16, so 1008 is the first reserved number.
    return rlim_t(fd) + rlim_t(sizeFor(limit.rlim_cur)) >= limit.rlim_cur;
}

int moveBelow(int fd)
{
    // Searching from 0 yields the lowest free number, so a reserved result proves that no lower
    // one is free.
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

int keepBelow(int fd, OnReserved onReserved)
{
    if (fd < 0 || !g_kept.load(std::memory_order_acquire))
        return fd;
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return fd;
    const rlim_t kept = rlim_t(sizeFor(limit.rlim_cur));
    int placed = fd;
    if (rlim_t(fd) + kept >= limit.rlim_cur) {
        placed = moveBelow(fd);
        if (placed < 0) {
            g_near.store(true, std::memory_order_relaxed);
            if (onReserved == OnReserved::Close)
                ::close(fd);
            // Set after close(), which may itself change errno.
            errno = EMFILE;
            return -1;
        }
    }
    // Under 1024 this turns true from number 976 on (976 + 16 + 32).
    g_near.store(rlim_t(placed) + kept + rlim_t(nearMargin) >= limit.rlim_cur, std::memory_order_relaxed);
    return placed;
}

bool nearReserve()
{
    return g_near.load(std::memory_order_relaxed);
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
