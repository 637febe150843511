#include "stoprequest.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

#include "network/ovwake.h"

namespace {

std::atomic<bool> g_stopRequested{false};
// Made once and never destroyed: the handler may run at any moment until the
// process ends.
std::atomic<OvWake *> g_stopWake{nullptr};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<OvWake *>::is_always_lock_free,
    "the signal handler touches these");

extern "C" void onTerminate(int)
{
    const int savedErrno = errno;
    g_stopRequested.store(true);
    // Never taken, so the descriptor stays readable.
    if (const OvWake *wake = g_stopWake.load())
        wake->wake();
    errno = savedErrno;
}

} // namespace

bool ovInstallStopOnTerminate()
{
    if (g_stopWake.load())
        return true;
    std::unique_ptr<OvWake> wake(new OvWake);
    if (!wake->isValid()) {
        errno = wake->error();
        return false;
    }
    g_stopWake.store(wake.release());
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
    const OvWake *wake = g_stopWake.load();
    return wake ? wake->descriptor() : -1;
}
