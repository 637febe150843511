#include "stoprequest.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_stopFd{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
    "the signal handler touches these");

extern "C" void onTerminate(int)
{
    const int savedErrno = errno;
    g_stopRequested.store(true);
    const int fd = g_stopFd.load();
    if (fd >= 0) {
        // write() itself: the one call here that must be safe in a handler.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
    }
    errno = savedErrno;
}

} // namespace

bool ovInstallStopOnTerminate()
{
    if (g_stopFd.load() >= 0)
        return true;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return false;
    g_stopFd.store(fd);
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    // The vendor library's calls are not interrupted; the command thread
    // learns of the stop through the descriptor.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

bool ovStopRequested()
{
    return g_stopRequested.load();
}

int ovStopDescriptor()
{
    return g_stopFd.load();
}
