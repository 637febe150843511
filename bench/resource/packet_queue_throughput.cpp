#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "resource/ovdatapacketqueue.h"

// One producer thread pushes, the benchmark thread pops: the rate is what a
// consumer's queue passes between two threads.
static void BM_PacketQueuePushPopTwoThreads(benchmark::State &state)
{
    const int batch = int(state.range(0));
    OvDataPacketQueue queue(1000);
    const OvAbstractDataPacketPtr packet(new OvAbstractDataPacket);
    std::atomic<int> batches{0};
    std::atomic<bool> done{false};

    std::thread producer([&] {
        while (!done.load(std::memory_order_acquire)) {
            if (batches.load(std::memory_order_acquire) == 0) {
                std::this_thread::yield();
                continue;
            }
            batches.fetch_sub(1, std::memory_order_acq_rel);
            for (int i = 0; i < batch; ++i)
                queue.push(packet);
        }
    });

    OvAbstractDataPacketPtr out;
    for (auto _: state) {
        batches.fetch_add(1, std::memory_order_acq_rel);
        for (int i = 0; i < batch; ++i) {
            while (!queue.pop(out, 100)) {
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    done.store(true, std::memory_order_release);
    producer.join();
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PacketQueuePushPopTwoThreads)->Arg(1000)->UseRealTime();

// Push and pop on one thread: the cost of the ring and its lock alone.
static void BM_PacketQueuePushPopOneThread(benchmark::State &state)
{
    OvDataPacketQueue queue(1000);
    const OvAbstractDataPacketPtr packet(new OvAbstractDataPacket);
    OvAbstractDataPacketPtr out;
    for (auto _: state) {
        queue.push(packet);
        queue.pop(out, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketQueuePushPopOneThread);

BENCHMARK_MAIN();
