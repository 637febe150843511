/*
 * Times lookups in a pool of 10,000 cameras by id, by unique id and by host address. The
 * benchmarks share one pool, built by whichever runs first, so a lookup must leave it unchanged.
 * The first two step through the cameras in turn, while the third repeats one host.
 */
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <memory>

#include "../support/bench_camera.h"
#include "devices/ovvirtualcameraresource.h"
#include "resource/ovresourcepool.h"

namespace {

constexpr int kResources = 10000;

// A pool of 10k cameras with distinct ids, physical ids and host addresses,
// built once outside the timed loops.
struct PoolFixture
{
    PoolFixture()
    {
        OvResourceList resources;
        for (int i = 0; i < kResources; ++i) {
            OvVirtualCameraResourcePtr camera(new BenchCamera());
            camera->setId(OvId(i + 1));
            camera->setPhysicalId(QStringLiteral("cam-%1").arg(i));
            // Spreads i over the last three octets to keep addresses distinct: 5000 gives 0, 19
            // and 136, the host the address benchmark asks for.
            camera->setUrl(QStringLiteral("http://10.%1.%2.%3:80/").arg(i / 65536).arg((i / 256) % 256).arg(i % 256));
            resources << camera;
        }
        pool.addResources(resources);
    }

    OvResourcePool pool;
};

PoolFixture &fixture()
{
    static PoolFixture instance;
    return instance;
}

void BM_PoolLookupById(benchmark::State &state)
{
    OvResourcePool &pool = fixture().pool;
    int i = 0;
    for (auto _: state) {
        // Ids start at 1, so i = 9999 asks for id 10000 and i = 10000 wraps to id 1.
        benchmark::DoNotOptimize(pool.getResourceById(OvId(1 + (i++ % kResources))));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolLookupById);

void BM_PoolLookupByUniqueId(benchmark::State &state)
{
    OvResourcePool &pool = fixture().pool;
    // Built ahead to keep string formatting out of the timing.
    QStringList keys;
    for (int i = 0; i < kResources; ++i)
        keys << QStringLiteral("cam-%1").arg(i);
    int i = 0;
    for (auto _: state) {
        benchmark::DoNotOptimize(pool.getResourceByUniqId(keys.at(i++ % kResources)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolLookupByUniqueId);

void BM_PoolLookupByHostAddress(benchmark::State &state)
{
    OvResourcePool &pool = fixture().pool;
    const QString host = QStringLiteral("10.0.19.136"); // one of the cameras
    for (auto _: state) {
        benchmark::DoNotOptimize(pool.getAllNetResourceByHostAddress(host));
    }
    state.SetItemsProcessed(state.iterations());
    // Counts each lookup as 10,000 resources; kIsRate then divides the total by the elapsed time.
    state.counters["resources_scanned_per_s"] = benchmark::Counter(
        double(state.iterations()) * kResources, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PoolLookupByHostAddress)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
