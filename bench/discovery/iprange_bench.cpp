// Range check of 127.0.0.1-127.0.0.254 on one port: wall time and peak thread
// count of OvIprangeChecker::findOnlineHosts beside the same scan made with
// curl through "xargs -P" (as many at once as the checker's pool allows),
// against (a) nothing listening, (b) a listener on 0.0.0.0 answering 200 and
// (c) one that accepts and never answers. The pool's capacity must be back
// at its start value after each run.

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "discovery/oviprangechecker.h"
#include "tests/support/discovery_tcpresponder.h"
#include "tests/support/freeport.h"

namespace {

// Takes the number from the "Threads:" line of the process status; returns 0 if the file cannot be
// opened or has no such line.
int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line: status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return 0;
}

// Samples the process's thread count while it lives.
class PeakThreads
{
public:
    // Looks every 5 ms, so a shorter peak can be missed. The sampling thread itself is part of the
    // count.
    PeakThreads():
        m_thread([this] {
            while (!m_stop) {
                // Only this thread writes the peak, so the separate load and store lose no update.
                m_peak = std::max(m_peak.load(), threadCount());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {
    }
    // The flag must be set before the join, or the loop would never end; destroying a thread that
    // was not joined would terminate the program.
    ~PeakThreads()
    {
        m_stop = true;
        m_thread.join();
    }
    int peak() const { return m_peak; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_peak{0};
    // Declared last because members are initialized in this order: the thread reads the flag and
    // the peak as soon as it starts.
    std::thread m_thread;
};

double curlScanSeconds(unsigned short port, int parallel, int *answered)
{
    // arg() replaces only a percent sign followed by a digit, so curl's %{http_code} passes
    // through unchanged. grep counts the 200 lines and fails when there are none, which "|| true"
    // hides.
    const QString script = QStringLiteral(
        "seq 1 254 | xargs -P %1 -I{} curl -s -o /dev/null -w '%{http_code}\\n' --connect-timeout 3 --max-time 1.5 "
        "http://127.0.0.{}:%2/ | grep -c '^200$' || true").arg(parallel).arg(port);
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.start(QStringLiteral("sh"), {QStringLiteral("-c"), script});
    process.waitForFinished(120000);
    *answered = process.readAllStandardOutput().trimmed().toInt();
    return timer.elapsed() / 1000.0;
}

enum Peer { Nothing = 0, Answering = 1, Silent = 2 };

void BM_FindOnlineHosts(benchmark::State &state)
{
    const Peer peer = Peer(state.range(0));
    std::unique_ptr<DiscoveryTcpResponder> listener;
    unsigned short port = 0;
    if (peer == Nothing) {
        port = (unsigned short) testFreePort();
    } else {
        listener.reset(new DiscoveryTcpResponder("0.0.0.0", 0,
            peer == Answering ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" : ""));
        // The listener was given port 0, so the real port is asked from it.
        port = listener->port();
    }
    const int parallel = QThread::idealThreadCount() + OvIprangeChecker::extraPoolThreads;
    // Threads reserved in the pool count as active, so a reservation that was not given back shows
    // up as a higher number later.
    const int poolBefore = QThreadPool::globalInstance()->activeThreadCount();
    const int threadsBefore = threadCount();
    double ours = 0;
    double peerSeconds = 0;
    int found = 0;
    int peerFound = 0;
    int peak = 0;
    bool poolRestored = true;
    for (auto _: state) {
        QElapsedTimer timer;
        timer.start();
        {
            // Declared before the checker and so destroyed after it, which keeps the sampling
            // going for the checker's whole life.
            PeakThreads sampler;
            OvIprangeChecker checker;
            found = checker.findOnlineHosts(QHostAddress(QStringLiteral("127.0.0.1")),
                QHostAddress(QStringLiteral("127.0.0.254")), port).size();
            peak = std::max(peak, sampler.peak());
        }
        ours += timer.elapsed() / 1000.0;
        // Compared after the checker is gone; one mismatch keeps the flag false for the remaining
        // runs.
        poolRestored = poolRestored && QThreadPool::globalInstance()->activeThreadCount() == poolBefore;
        // The curl scan is kept out of the time the library reports and is summed separately.
        state.PauseTiming();
        peerSeconds += curlScanSeconds(port, parallel, &peerFound);
        state.ResumeTiming();
    }
    const double runs = double(state.iterations());
    // Seconds allowed. For the silent peer it is the number of full rounds at 1.5 s each plus a
    // tenth: with 64 at once, ceil(254 / 64) = 4 rounds give 6.6 s.
    const double target = peer == Nothing ? 0.5
        : peer == Answering ? 1.0
                            : 1.1 * std::ceil(254.0 / parallel) * 1.5;
    state.counters["ours_s"] = ours / runs;
    state.counters["curl_s"] = peerSeconds / runs;
    state.counters["ratio_ours_to_curl"] = peerSeconds > 0 ? ours / peerSeconds : 0;
    state.counters["target_s"] = target;
    state.counters["found"] = found;
    state.counters["curl_found"] = peerFound;
    state.counters["peak_threads"] = peak;
    state.counters["threads_before"] = threadsBefore;
    state.counters["pool_restored"] = poolRestored ? 1 : 0;
}
// Wall time is what counts here, since the scan works in other threads and mostly waits.
BENCHMARK(BM_FindOnlineHosts)->Arg(Nothing)->Arg(Answering)->Arg(Silent)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Set before the application object is built, because Qt reads the rules as it starts.
    qputenv("QT_LOGGING_RULES", "default.debug=false;default.warning=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
