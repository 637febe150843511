// One admission decision of the plug-in (lock, readExternalUsage,
// currentTotalUsage, hasRoomForDecoder, unlock) against a full usage table of
// 372 live records and a tree of about 50 nodes read from a file, alone and
// beside a second process that refreshes its record every 500 ms; and the
// time one refresh cycle holds the lock. Percentiles are reported as counters
// (microseconds); the peer lock for the named mutex is QSystemSemaphore.
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSystemSemaphore>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtCore/QtEndian>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../support/brindle2_benchusage.h"
#include "stree/resourcenametable.h"
#include "usage/namedmutex.h"
#include "usage/usagefiles.h"
#include "usage/pluginusagewatcher.h"
#include "usage/usagecalculator.h"
#include "usage/usagetable.h"

using namespace DecoderResource;

namespace {

using Clock = std::chrono::steady_clock;

// A fresh UUID per call keeps each benchmark's table and lock apart from those of other runs and
// of the real plug-in.
QString newKey()
{
    return QStringLiteral("brindle2-bench-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Removes both files that belong to a key. One that does not exist is passed over quietly, so this
// also serves the mutex benchmark, which uses the _sync name alone.
void removeLockFile(const QString &key)
{
    QFile::remove(usageFilePath(key + QLatin1String("_sync")));
    QFile::remove(usageFilePath(key + QLatin1String("_shared")));
}

// The limits of three vendors, a few adapters each, by picture size and rate.
QString benchTree()
{
    // The parts add up to 51 elements: the outer sequence, the vendor condition, 13 for each of
    // three vendors (a condition and four sequences of two sets), 7 for the picture sizes and 3
    // for the frame rates.
    QString xml = QStringLiteral("<sequence>\n<condition resName=\"gpuVendorId\">\n");
    const char *const vendors[] = {"32902", "4098", "4318"};
    const char *const devices[] = {"*HD*", "*Iris*", "*UHD*", "*Arc*"};
    for (const char *vendor: vendors) {
        xml += QStringLiteral("<condition value=\"%1\" resName=\"gpuDeviceString\" matchType=\"wildcard\">\n")
                   .arg(QLatin1String(vendor));
        for (const char *device: devices) {
            xml += QStringLiteral("<sequence value=\"%1\">"
                                  "<set value=\"1\" resName=\"pixelsPerSecond\" resValue=\"2000000000\"/>"
                                  "<set value=\"2\" resName=\"simultaneousStreamCount\" resValue=\"4000\"/>"
                                  "</sequence>\n")
                       .arg(QLatin1String(device));
        }
        xml += QStringLiteral("</condition>\n");
    }
    xml += QStringLiteral("</condition>\n<condition resName=\"framePictureSize\" matchType=\"greater\">\n");
    // The size thresholds rise by 1000000 while the memory value falls by 100000000: i = 2 gives
    // 2000000 and 7800000000. The arithmetic is in 64 bits because these values do not fit an int.
    for (int i = 0; i < 6; ++i) {
        xml += QStringLiteral("<set value=\"%1\" resName=\"videoMemoryUsage\" resValue=\"%2\"/>\n")
                   .arg(i * 1000000)
                   .arg(qulonglong(8000000000ull - qulonglong(i) * 100000000ull));
    }
    xml += QStringLiteral("</condition>\n<condition resName=\"fps\" matchType=\"less\">\n"
                          "<set value=\"100000\" resName=\"speed\" resValue=\"1\"/>\n"
                          "<set value=\"200000\" resName=\"speed\" resValue=\"2\"/>\n"
                          "</condition>\n</sequence>\n");
    return xml;
}

// The derived values must agree with each other: 1920 x 1088 is 2088960, and 25 of those a second
// are 52224000. The vendor is the first one in benchTree, and the device string fits both *HD* and
// *UHD*, which carry the same limits.
stree::ResourceContainer newStream()
{
    stree::ResourceContainer stream;
    stream.put(GpuVendorId, 32902u);
    stream.put(GpuDeviceString, QStringLiteral("Intel(R) UHD Graphics 630"));
    stream.put(FramePictureWidth, 1920);
    stream.put(FramePictureHeight, 1088);
    stream.put(FramePictureSize, 2088960u);
    stream.put(Fps, 25.0);
    stream.put(PixelsPerSecond, Q_UINT64_C(52224000));
    stream.put(VideoMemoryUsage, Q_UINT64_C(18662400));
    return stream;
}

// A private usage table, a tree file and optionally a second process. The calculator holds a plain
// pointer to the watcher, so the watcher has to be created first and destroyed last.
struct Fixture
{
    QString key = newKey();
    QTemporaryDir dir;
    QString confPath;
    DecoderResourceNameTable table;
    std::unique_ptr<PluginUsageWatcher> watcher;
    std::unique_ptr<PredefinedUsageCalculator> calculator;
    std::unique_ptr<QProcess> refresher;

    explicit Fixture(bool withRefresher)
    {
        confPath = dir.path() + QLatin1String("/hw_decoding_conf.xml");
        QFile conf(confPath);
        conf.open(QIODevice::WriteOnly);
        conf.write(benchTree().toUtf8());
        // Closing writes the buffered text out before the calculator is given the path.
        conf.close();
        watcher = std::make_unique<PluginUsageWatcher>(key);
        calculator = std::make_unique<PredefinedUsageCalculator>(table, confPath, watcher.get());
        // The second process publishes a record of its own, so 371 planted ones make 372 in both
        // cases.
        benchusage::plantRecords(key, withRefresher ? 371 : 372);
        if (withRefresher) {
            refresher = std::make_unique<QProcess>();
            refresher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // Runs this same executable again; main sees the option and goes to runRefresher with
            // the shared key.
            refresher->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--refresher"), key});
            // The child prints its line after its first attempt to publish, so waiting for it
            // keeps the child's start-up out of the measurement. The wait ends after 10 seconds at
            // the latest.
            refresher->waitForReadyRead(10000);
            refresher->readLine();
        }
    }
    ~Fixture()
    {
        if (refresher) {
            // End of input is the child's signal to withdraw its decoder and exit. If that takes
            // over 5 seconds it is killed, and the second wait collects the killed process.
            refresher->closeWriteChannel();
            if (!refresher->waitForFinished(5000))
                refresher->kill();
            refresher->waitForFinished(5000);
        }
        calculator.reset();
        watcher.reset();
        // The files go last, when neither the child nor this watcher uses them any more.
        removeLockFile(key);
    }
};

// Sorts the caller's samples in place and picks by index: of 1000 samples, p50 is number 500 and
// p99 number 990, counted from 0. Without samples there is no last element to read, so no counters
// are set.
void reportPercentiles(benchmark::State &state, std::vector<double> &us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
}

void admissionDecisions(benchmark::State &state, bool withRefresher)
{
    Fixture f(withRefresher);
    const stree::ResourceContainer stream = newStream();
    std::vector<double> us;
    // Space for 1048576 samples up front. The clock is read before push_back, so growing the
    // vector would not spoil a sample, but it would count in the benchmark's own time.
    us.reserve(1 << 20);
    int admitted = 0;
    for (auto _: state) {
        const Clock::time_point start = Clock::now();
        bool room = false;
        // If the lock or the read fails, room stays false and the decision counts as a refusal.
        // Only a lock that was obtained is released.
        if (f.watcher->lock()) {
            if (f.watcher->readExternalUsage())
                room = f.calculator->hasRoomForDecoder(stream, f.watcher->currentTotalUsage());
            f.watcher->unlock();
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        admitted += room;
    }
    benchmark::DoNotOptimize(admitted);
    // Read once more outside the timing, to show in the results how many decoders the table really
    // held.
    if (f.watcher->lock()) {
        f.watcher->readExternalUsage();
        QVariant decoders;
        f.watcher->currentTotalUsage().get(SimultaneousStreamCount, decoders);
        f.watcher->unlock();
        state.counters["table_decoders"] = decoders.toDouble();
    }
    // The stream is meant to fit each time. A single refusal turns the result into an error, since
    // the times would then mix different outcomes.
    if (admitted != int(state.iterations()))
        state.SkipWithError("a decision refused the stream");
    reportPercentiles(state, us);
    state.SetItemsProcessed(state.iterations());
}

void BM_AdmissionDecision(benchmark::State &state)
{
    admissionDecisions(state, false);
}
BENCHMARK(BM_AdmissionDecision)->MinTime(1.0)->UseRealTime();

void BM_AdmissionDecisionBesideRefreshingProcess(benchmark::State &state)
{
    admissionDecisions(state, true);
}
// Three seconds instead of one, so that about six of the other process's 500 ms refreshes fall
// into a run instead of two.
BENCHMARK(BM_AdmissionDecisionBesideRefreshingProcess)->MinTime(3.0)->UseRealTime();

// What the watcher's thread does every 500 ms, measured from lock to unlock.
void BM_RefreshCycleLockHold(benchmark::State &state)
{
    Fixture f(false);
    // One record fewer than the fixture planted, because this watcher adds its own for the decoder
    // created below.
    benchusage::plantRecords(f.key, 371);
    const stree::ResourceContainer decoder = newStream();
    f.watcher->decoderCreated(&decoder);
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _: state) {
        // The clock starts before lock(), so a sample also includes the time taken to get the
        // lock.
        const Clock::time_point start = Clock::now();
        if (f.watcher->lock()) {
            f.watcher->readExternalUsage();
            f.watcher->updateUsageRecord();
            f.watcher->unlock();
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // The watcher was given the address of a local that is destroyed before the fixture, so it
    // must be told before the function ends.
    f.watcher->decoderDestroyed(&decoder);
    reportPercentiles(state, us);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefreshCycleLockHold)->MinTime(1.0)->UseRealTime();

// The machine-wide lock alone: ours (flock) against QSystemSemaphore.
void BM_NamedMutexLockUnlock(benchmark::State &state)
{
    const QString key = newKey();
    NamedMutex mutex(key + QLatin1String("_sync"));
    for (auto _: state) {
        mutex.lock();
        mutex.unlock();
    }
    removeLockFile(key);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NamedMutexLockUnlock);

void BM_SystemSemaphoreAcquireRelease(benchmark::State &state)
{
    // An initial count of 1 makes the semaphore work as a lock: acquire takes the only unit and
    // release gives it back. Nobody else knows the key, so this is the cost without contention, as
    // in the mutex benchmark.
    QSystemSemaphore semaphore(newKey(), 1, QSystemSemaphore::Create);
    for (auto _: state) {
        semaphore.acquire();
        semaphore.release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemSemaphoreAcquireRelease);

// The second process: one decoder, published, then refreshed by the
// watcher's thread until stdin closes.
int runRefresher(const QString &key)
{
    // The container lives on the heap and keeps its address, which the watcher is given now and
    // again at the end.
    std::vector<std::unique_ptr<stree::ResourceContainer>> decoders;
    decoders.push_back(std::make_unique<stree::ResourceContainer>(newStream()));
    PluginUsageWatcher watcher(key);
    watcher.decoderCreated(decoders.front().get());
    if (watcher.lock()) {
        watcher.readExternalUsage();
        watcher.updateUsageRecord();
        watcher.unlock();
    }
    // The flush matters: stdout is a pipe here, and a line left in the buffer would keep the
    // parent waiting until its timeout.
    std::cout << "ready" << std::endl;
    std::string line;
    // What is read is ignored. The loop only holds the process open until the parent closes the
    // pipe or goes away.
    while (std::getline(std::cin, line)) {
    }
    watcher.decoderDestroyed(decoders.front().get());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Needed by both roles and created first, as the fixture asks it for the path of the
    // executable to start.
    QCoreApplication app(argc, argv);
    // Checked before the benchmark library sees the arguments, so the child never runs any
    // benchmarks itself.
    if (argc >= 3 && std::strcmp(argv[1], "--refresher") == 0)
        return runRefresher(QString::fromLocal8Bit(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
