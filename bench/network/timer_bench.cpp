/*
 * Measures how fast a timer manager takes in and fires 100,000 timers, all aimed at one handler
 * that counts callbacks and wakes the benchmark thread.
 */
#include <benchmark/benchmark.h>

#include <atomic>

#include "foundation/ovsemaphore.h"
#include "network/timermanager.h"

namespace {

constexpr int kTimers = 100000;

class CountingHandler: public TimerEventHandler
{
public:
    void onTimer(const quint64 &) override
    {
        // Only the callback that brings the count to target releases, so each full round yields
        // one permit.
        if (++fired == target)
            allFired.release();
    }
    std::atomic<int> fired{0};
    int target = kTimers;
    OvSemaphore allFired;
};

// Schedules 100k timers with spread delays of 0..9 ms and waits until all ran.
void BM_TimerManager100kScheduledAndFired(benchmark::State &state)
{
    TimerManager manager;
    CountingHandler handler;
    for (auto _: state) {
        // Reset before the first addTimer, as a timer with delay 0 may fire while others are still
        // being added.
        handler.fired = 0;
        for (int i = 0; i < kTimers; ++i)
            manager.addTimer(&handler, static_cast<unsigned int>(i % 10));
        if (!handler.allFired.tryAcquire(1, 60000)) {
            state.SkipWithError("timers did not fire");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTimers);
}
BENCHMARK(BM_TimerManager100kScheduledAndFired)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
