// Parse and serialise rates of a resource list like the central server's
// reply that loads an installation's cameras.
#include <string>

#include <benchmark/benchmark.h>

#include "pb_camera_list.h"

namespace {

void BM_ParseCameraList(benchmark::State &state)
{
    // The list is built before the loop, so its cost is not timed.
    const int count = static_cast<int>(state.range(0));
    const std::string bytes = cameraList(count);
    for (auto _ : state) {
        // A new message each pass, so that every parse pays for allocating its cameras, properties
        // and tasks; freeing them at the end of the pass is timed too.
        pb::Resources list;
        bool ok = list.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_ParseCameraList)->Arg(1)->Arg(100)->Arg(1000);

void BM_SerializeCameraList(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    pb::Resources list;
    const std::string source = cameraList(count);
    list.ParseFromString(source);
    std::string out;
    for (auto _ : state) {
        // The string is cleared but keeps its capacity, so later passes do not pay for growing it.
        // It ends up holding one list, which makes its size the bytes of one pass.
        list.SerializePartialToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_SerializeCameraList)->Arg(1)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
