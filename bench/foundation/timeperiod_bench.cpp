/*
 * Times encoding, decoding and merging lists of a million time periods in total. makeList
 * generates each list from a seed, so every run works on the same data, and it builds the lists
 * before the loops start. Encode and decode use one long list; the merge takes sixteen shorter
 * ones that overlap in time.
 */
#include <benchmark/benchmark.h>

#include "foundation/ovtimeperiod.h"

namespace {

constexpr int kPeriods = 1000000;
constexpr int kLists = 16;

// Archive-like periods: lengths of a few seconds to minutes, small gaps.
OvTimePeriodList makeList(int count, qint64 start, int seed)
{
    OvTimePeriodList list;
    list.reserve(count);
    qint64 t = start;
    // The generator would stay at zero forever if it started there; the small seeds used here
    // cannot bring the sum to zero.
    quint32 x = 2463534242u + seed;
    for (int i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const qint64 duration = 1000 + x % 120000;
        list.append(OvTimePeriod(t, duration));
        // Lengths run from 1000 to 120999 and gaps from 0 to 29999, so periods are in order and
        // never overlap within a list.
        t += duration + (x >> 8) % 30000;
    }
    return list;
}

void BM_TimePeriodsEncode(benchmark::State &state)
{
    const OvTimePeriodList list = makeList(kPeriods, 1700000000000, 1);
    QByteArray stream;
    for (auto _: state) {
        stream.clear();
        benchmark::DoNotOptimize(list.encode(stream));
    }
    state.SetItemsProcessed(state.iterations() * kPeriods);
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_TimePeriodsEncode)->Unit(benchmark::kMillisecond);

void BM_TimePeriodsDecode(benchmark::State &state)
{
    QByteArray stream;
    makeList(kPeriods, 1700000000000, 2).encode(stream);
    OvTimePeriodList decoded;
    for (auto _: state) {
        benchmark::DoNotOptimize(decoded.decode(stream));
    }
    state.SetItemsProcessed(state.iterations() * kPeriods);
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_TimePeriodsDecode)->Unit(benchmark::kMillisecond);

void BM_TimePeriodsMerge16(benchmark::State &state)
{
    QVector<OvTimePeriodList> lists;
    for (int i = 0; i < kLists; ++i)
        lists << makeList(kPeriods / kLists, 1700000000000 + i * 7919, i);
    for (auto _: state) {
        benchmark::DoNotOptimize(OvTimePeriodList::mergeTimePeriods(lists));
    }
    state.SetItemsProcessed(state.iterations() * kPeriods);
}
BENCHMARK(BM_TimePeriodsMerge16)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
