/*
 * Times looking up and appending periods in a camera history. The fixture fills a pool with eight
 * servers, installs it as the shared instance and gives the history periods that name those
 * servers in turn. Lookups run against a history of fixed length, while the append benchmark
 * starts from an empty one and adds a period in each iteration.
 */
#include <benchmark/benchmark.h>

#include "devices/ovcamerahistory.h"
#include "resource/ovresourcepool.h"

namespace {

// A pool of a few servers and one camera history of the given length; the
// lookups below resolve each found period's server through the pool, as the
// business rules do for every event link.
struct HistoryFixture
{
    explicit HistoryFixture(int periods)
    {
        OvResourcePool::setInstance(&pool);
        for (int i = 0; i < kServers; ++i) {
            OvMediaServerResourcePtr server(new OvMediaServerResource());
            server->setId(100 + i);
            server->setGuid(QStringLiteral("{server-%1}").arg(i));
            pool.addResource(server);
        }
        history.setPhysicalId(QStringLiteral("cam"));
        for (int i = 0; i < periods; ++i)
            history.addTimePeriod(OvCameraTimePeriod(qint64(i) * 1000, -1,
                                                     QStringLiteral("{server-%1}").arg(i % kServers)));
    }

    // Runs before the members are destroyed, so the shared pointer is cleared while the pool still
    // exists.
    ~HistoryFixture() { OvResourcePool::setInstance(nullptr); }

    static const int kServers = 8;
    OvResourcePool pool;
    OvCameraHistory history;
};

void BM_CameraHistoryServerOnTime(benchmark::State &state)
{
    const int periods = int(state.range(0));
    HistoryFixture fixture(periods);
    qint64 t = 0;
    const qint64 span = qint64(periods) * 1000;
    for (auto _: state) {
        OvTimePeriod period;
        benchmark::DoNotOptimize(fixture.history.getMediaServerOnTime(t, true, period, true));
        // The step shares no factor with the span, so lookups jump about: with 16 periods t goes
        // 0, 7919, 15838, 7757.
        t = (t + 7919) % span;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CameraHistoryServerOnTime)->Arg(16)->Arg(1024)->Arg(16384);

void BM_CameraHistoryAppendItem(benchmark::State &state)
{
    HistoryFixture fixture(0);
    qint64 t = 0;
    const QString guid = QStringLiteral("{server-1}");
    for (auto _: state)
        fixture.history.addTimePeriod(OvCameraTimePeriod(t += 1000, -1, guid));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CameraHistoryAppendItem);

} // namespace

BENCHMARK_MAIN();
