#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include "foundation/ovlog.h"

namespace {

// One log file for the whole program, large enough that rotation stays rare.
QTemporaryDir &logDir()
{
    static QTemporaryDir dir;
    return dir;
}

void openLog(OvLogLevel level)
{
    OvLog::instance()->create(logDir().path() + QStringLiteral("/bench"), 64u * 1024 * 1024, 2, level);
}

// Whole lines through the mutex and the flush, from many threads into one file.
void BM_LogLinesIntoOneFile(benchmark::State &state)
{
    if (state.thread_index() == 0)
        openLog(OV_LOG_INFO);
    const QString text = QStringLiteral("connection from 127.0.0.1:50512 accepted");
    for (auto _: state)
        OvLog::instance()->log(text, OV_LOG_INFO);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLinesIntoOneFile)->Threads(1)->Threads(8)->UseRealTime();

// A line below the current level: one comparison, nothing formatted.
void BM_LogLineBelowLevel(benchmark::State &state)
{
    openLog(OV_LOG_WARNING);
    const QString peer = QStringLiteral("127.0.0.1");
    int port = 50512;
    for (auto _: state) {
        OvLog::instance()->log("connection from ", peer, port, OV_LOG_DEBUG2);
        benchmark::DoNotOptimize(port);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineBelowLevel);

} // namespace

BENCHMARK_MAIN();
