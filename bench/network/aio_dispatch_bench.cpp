/*
 * Times the path from a byte written to a socket until its aio handler has run, with a thousand
 * sockets being watched. The benchmark writes to a random pair, the handler reads the byte and
 * releases a semaphore, and the benchmark waits for that before writing again, so one byte is in
 * flight at a time.
 */
#include <benchmark/benchmark.h>

#include <QtCore/QSharedPointer>

#include <memory>
#include <random>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/ovsemaphore.h"
#include "network/aioservice.h"
#include "network/socket.h"

namespace {

constexpr int kWatchedSockets = 1000;

// Drains the byte that woke the socket and signals the waiting benchmark.
class SignallingHandler: public aio::AIOEventHandler
{
public:
    void eventTriggered(Socket *socket, aio::EventType eventType) override
    {
        if (eventType != aio::read)
            return;
        char byte = 0;
        if (static_cast<TCPSocket *>(socket)->recv(&byte, 1) == 1)
            delivered.release();
    }
    OvSemaphore delivered;
};

// The thousand socket pairs need 2000 descriptors, which a soft limit of 1024 would not allow.
void raiseDescriptorLimit()
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Latency from a byte written to one of 1000 watched sockets until its
// handler has run in the I/O thread.
void BM_AioDispatchLatency1000Sockets(benchmark::State &state)
{
    raiseDescriptorLimit();
    // Declared before the service, as are the sockets, so the service is destroyed first, while
    // what it refers to still exists.
    SignallingHandler handler;
    std::vector<QSharedPointer<Socket>> watched;
    std::vector<std::unique_ptr<TCPSocket>> writers;
    for (int i = 0; i < kWatchedSockets; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed (descriptor limit?)");
            return;
        }
        watched.emplace_back(new TCPSocket(fds[0]));
        writers.emplace_back(new TCPSocket(fds[1]));
    }
    aio::AIOService service(1);
    for (const QSharedPointer<Socket> &socket: watched) {
        if (!service.watchSocket(socket, aio::read, &handler)) {
            state.SkipWithError("watchSocket failed");
            return;
        }
    }
    // The fixed seed repeats the same order of sockets in each run.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pick(0, kWatchedSockets - 1);
    for (auto _: state) {
        writers[static_cast<size_t>(pick(random))]->send("x", 1);
        // The bounded wait turns a missing dispatch into a reported error instead of a hang.
        if (!handler.delivered.tryAcquire(1, 5000)) {
            state.SkipWithError("no dispatch");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["threads"] = service.threadCountForTest();
    for (const QSharedPointer<Socket> &socket: watched)
        service.removeFromWatch(socket, aio::read);
}
BENCHMARK(BM_AioDispatchLatency1000Sockets)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
