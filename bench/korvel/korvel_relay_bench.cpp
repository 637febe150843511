// Relay benchmarks on loopback, each run on every way to the same server in
// one process run: direct, through korvel's relay, through HAProxy in its
// default TCP mode and with "option splice-auto", and through socat (the
// last three only where the program is installed; a missing one is left out
// with a note). Measured: bulk transfers up, down and echoed; requests per
// second of 64-byte round trips on 100 and 1000 connections; the round-trip
// time on one connection; new connections per second (every way in turns,
// see BM_NewConnections) and the CPU time each costs; resident memory per
// idle relayed connection. The table at the end gives every figure as a
// ratio to direct (the median over repetitions, when there are several).
//
//   bench_korvel_relay_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "devices/ovmediaserverresource.h"
#include "freeport.h"
#include "korvel_fake_media_server.h"
#include "network/ovuniversaltcplistener.h"
#include "ovproxyconnectionprocessor.h"
#include "ovproxymessageprocessor.h"
#include "relay_bench_peers.h"

namespace {

using namespace relaybench;

// The server and the load each get half of the machine's cores; the ways
// under test (the relay, HAProxy) may use all of them.
int halfTheCores()
{
    if (const char *t = ::getenv("RB_THREADS"))
        return atoi(t);
    return std::max(2, int(std::thread::hardware_concurrency()) / 2);
}

constexpr double kWarmUpSeconds = 0.3;
constexpr double kRateSeconds = 1.5;
constexpr int kMemoryConnections = 1000;

long residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

PeerServer &server()
{
    static PeerServer instance("127.0.0.2", halfTheCores());
    return instance;
}

// The relay under test, with the server's address registered as a media
// server's.
struct Relay
{
    Relay():
        listener(new OvUniversalTcpListener(QHostAddress(QStringLiteral("127.0.0.1")), 0, 4000))
    {
        listener->addHandler<OvProxyConnectionProcessor>("*", QStringLiteral("*"));
        OvProxyConnectionProcessor::relayInEventLoops(listener.get());
        listener->start();
        OvMediaServerResourcePtr media(new OvMediaServerResource());
        media->setId(1);
        media->setNetAddrList({QHostAddress(QStringLiteral("127.0.0.2"))});
        OvProxyMessageProcessor::instance()->updateMediaServer(media);
    }

    std::unique_ptr<OvUniversalTcpListener> listener;
};

Relay &relay()
{
    static Relay instance;
    return instance;
}

// A middlebox run beside the relay, listening on 127.0.0.1 and passing
// every connection to the server.
struct External
{
    QProcess process;
    QTemporaryDir dir;
    int port = 0;

    ~External()
    {
        process.kill();
        process.waitForFinished(5000);
    }

    bool waitForPort()
    {
        for (int i = 0; i < 250; ++i) {
            const int fd = connectTo("127.0.0.1", port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            QThread::msleep(20);
        }
        return false;
    }
};


struct WayInfo
{
    std::string name;
    // The program it needs; empty for direct and the relay.
    QString program;
    QString haproxyOptions;
};

const std::vector<WayInfo> &allWays()
{
    static const std::vector<WayInfo> ways = {
        {"direct", QString(), QString()},
        {"korvel", QString(), QString()},
        {"haproxy_tcp", QStringLiteral("haproxy"), QString()},
        {"haproxy_splice", QStringLiteral("haproxy"), QStringLiteral("  option splice-auto\n")},
        {"socat", QStringLiteral("socat"), QString()},
    };
    return ways;
}

std::unique_ptr<External> startExternal(const WayInfo &info)
{
    const QString path = QStandardPaths::findExecutable(info.program, {QStringLiteral("/usr/sbin"),
        QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/bin")});
    if (path.isEmpty())
        return nullptr;
    std::unique_ptr<External> external(new External);
    external->port = testFreePort();
    const QString target = QStringLiteral("127.0.0.2:%1").arg(server().port());
    if (info.program == QLatin1String("socat")) {
        external->process.start(path, {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork,backlog=4096")
                                           .arg(external->port),
            QStringLiteral("TCP:") + target + QStringLiteral(",nodelay")});
    } else {
        const QString config = external->dir.filePath(QStringLiteral("haproxy.cfg"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return nullptr;
        file.write(QStringLiteral("global\n  maxconn 5000\n"
                                  "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                                  "  timeout server 60s\n%1"
                                  "frontend f\n  bind 127.0.0.1:%2\n  maxconn 5000\n  default_backend b\n"
                                  "backend b\n  server s %3\n")
                       .arg(info.haproxyOptions).arg(external->port).arg(target).toUtf8());
        file.close();
        external->process.start(path, {QStringLiteral("-q"), QStringLiteral("-f"), config});
    }
    if (!external->process.waitForStarted(5000) || !external->waitForPort())
        return nullptr;
    return external;
}

// The ways of this run, started once and kept to the end.
struct Ways
{
    std::map<std::string, Way> ways;
    std::vector<std::unique_ptr<External>> externals;
    // The process of each middlebox, for its share of the CPU time.
    std::map<std::string, qint64> pids;

    static Ways &get()
    {
        static Ways instance;
        return instance;
    }

    bool has(const std::string &name) const { return ways.count(name) > 0; }

    void start()
    {
        ways["direct"] = Way{"127.0.0.2", server().port(), std::string()};
        ways["korvel"] = Way{"127.0.0.1", relay().listener->getPort(),
            "/proxy/127.0.0.2:" + std::to_string(server().port())};
        for (const WayInfo &info: allWays()) {
            if (info.program.isEmpty())
                continue;
            std::unique_ptr<External> external = startExternal(info);
            if (!external) {
                std::fprintf(stderr, "%s is not installed or did not start: the %s column is left out\n",
                    qPrintable(info.program), info.name.c_str());
                continue;
            }
            ways[info.name] = Way{"127.0.0.1", external->port, std::string()};
            pids[info.name] = external->process.processId();
            externals.push_back(std::move(external));
        }
    }
};

// CPU time of this process and of the way's middlebox (with the children it
// has waited for), in microseconds.
double cpuMicroseconds(const std::string &way)
{
    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    double total = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    const auto pid = Ways::get().pids.find(way);
    if (pid == Ways::get().pids.end())
        return total;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid->second));
    if (!stat.open(QIODevice::ReadOnly))
        return total;
    const QByteArray text = stat.readAll();
    // The fields after the command's closing parenthesis: utime is the 12th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 14) {
        const double tick = 1e6 / double(::sysconf(_SC_CLK_TCK));
        for (int i = 11; i <= 14; ++i)
            total += fields[i].toDouble() * tick;
    }
    return total;
}

// Figures per column and way, one per repetition, for the closing table.
std::map<std::string, std::map<std::string, std::vector<double>>> g_figures;

void note(const std::string &column, const std::string &way, double figure)
{
    g_figures[column][way].push_back(figure);
}

void runBulk(benchmark::State &state, const std::string &way, double (*transfer)(const Way &), const char *column)
{
    const Way &target = Ways::get().ways.at(way);
    std::vector<double> rates;
    for (auto _: state) {
        const double rate = transfer(target);
        if (rate <= 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(double(kBulkBytes) / rate);
        rates.push_back(rate);
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    note(column, way, median);
    state.counters["GiB_per_s"] = median / double(1ULL << 30);
    state.SetBytesProcessed(int64_t(state.iterations() * kBulkBytes));
}

void BM_BulkUp(benchmark::State &state, std::string way)
{
    runBulk(state, way, bulkUp, "bulk up");
}

void BM_BulkDown(benchmark::State &state, std::string way)
{
    runBulk(state, way, bulkDown, "bulk down");
}

void BM_BulkEcho(benchmark::State &state, std::string way)
{
    runBulk(state, way, bulkEcho, "bulk echo");
}

void BM_Requests(benchmark::State &state, std::string way)
{
    const int connections = int(state.range(0));
    const Way &target = Ways::get().ways.at(way);
    RateResult result;
    double cpuPerRequest = 0;
    for (auto _: state) {
        const double cpuBefore = cpuMicroseconds(way);
        result = pingPong(target, connections, halfTheCores(), kWarmUpSeconds, kRateSeconds);
        cpuPerRequest = (cpuMicroseconds(way) - cpuBefore) / (result.perSecond * (kRateSeconds + kWarmUpSeconds));
        if (!result.ok) {
            state.SkipWithError("round trips failed");
            return;
        }
        state.SetIterationTime(kRateSeconds);
    }
    const std::string count = std::to_string(connections);
    note("req/s " + count, way, result.perSecond);
    if (connections == 1) {
        note("p50 us 1", way, result.p50Us);
        note("p99 us 1", way, result.p99Us);
    }
    state.counters["req_per_s"] = result.perSecond;
    // Of the whole path: client, server and what lies between.
    state.counters["cpu_us_per_req"] = cpuPerRequest;
    state.counters["p50_us"] = result.p50Us;
    state.counters["p99_us"] = result.p99Us;
}

// New connections per second on every way, measured in turns: each round
// gives every way a slice, the first way of a round moving on by one each
// round. A shared machine's load changes from one second to the next, and a
// way measured on its own for seconds would meet another load than the way
// beside it; in turns every way meets the same. A way whose connections fail
// is left out from then on. Each way's figure is the median over the
// iterations, with the CPU time of the whole path (client, server and what
// lies between) per connection.
void BM_NewConnections(benchmark::State &state)
{
    constexpr int kRounds = 4;
    constexpr double kSliceWarmUpSeconds = 0.1;
    constexpr double kSliceSeconds = 0.4;
    std::vector<std::string> names;
    for (const WayInfo &info: allWays()) {
        if (Ways::get().has(info.name))
            names.push_back(info.name);
    }
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, std::vector<double>> cpuPerConnection;
    std::map<std::string, bool> failed;
    for (auto _: state) {
        std::map<std::string, double> connections;
        std::map<std::string, double> cpu;
        for (int round = 0; round < kRounds; ++round) {
            for (size_t i = 0; i < names.size(); ++i) {
                const std::string &way = names[(i + size_t(round)) % names.size()];
                if (failed[way])
                    continue;
                const double cpuBefore = cpuMicroseconds(way);
                const RateResult result = connectionRate(Ways::get().ways.at(way), halfTheCores(),
                    kSliceWarmUpSeconds, kSliceSeconds);
                cpu[way] += cpuMicroseconds(way) - cpuBefore;
                if (!result.ok) {
                    std::fprintf(stderr, "new connections through %s failed: left out\n", way.c_str());
                    failed[way] = true;
                    continue;
                }
                connections[way] += result.perSecond * kSliceSeconds;
            }
        }
        for (const std::string &way: names) {
            if (failed[way])
                continue;
            const double perSecond = connections[way] / (kRounds * kSliceSeconds);
            rates[way].push_back(perSecond);
            cpuPerConnection[way].push_back(cpu[way] / (perSecond * kRounds * (kSliceSeconds + kSliceWarmUpSeconds)));
        }
        state.SetIterationTime(kRounds * kSliceSeconds);
    }
    for (const std::string &way: names) {
        if (failed[way] || rates[way].empty())
            continue;
        std::vector<double> sorted = rates[way];
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        note("conn/s", way, median);
        std::vector<double> cpuSorted = cpuPerConnection[way];
        std::sort(cpuSorted.begin(), cpuSorted.end());
        note("cpu us/conn", way, cpuSorted[cpuSorted.size() / 2]);
        state.counters["conn_per_s_" + way] = median;
        state.counters["cpu_us_per_conn_" + way] = cpuSorted[cpuSorted.size() / 2];
    }
}

// Resident memory per idle relayed connection: the growth of this process
// with N relayed connections open (each has carried one round trip), less
// the growth with N direct ones, which covers the client and server ends.
void BM_MemoryPerRelayedConnection(benchmark::State &state)
{
    const Ways &ways = Ways::get();
    double perConnection = 0;
    double totalMiB = 0;
    for (auto _: state) {
        auto measure = [&](const Way &way, long *total) {
            const long before = residentBytes();
            std::vector<int> fds;
            char message[kMessageBytes] = {};
            for (int i = 0; i < kMemoryConnections; ++i) {
                const int fd = way.open("/echo");
                if (fd < 0)
                    continue;
                sendAll(fd, message, sizeof(message));
                fds.push_back(fd);
            }
            for (int fd: fds)
                ::recv(fd, message, sizeof(message), MSG_WAITALL);
            // The threads that took the connections in have ended.
            QThread::msleep(500);
            *total = residentBytes();
            for (int fd: fds)
                ::close(fd);
            return fds.size() == size_t(kMemoryConnections) ? double(*total - before) / kMemoryConnections : -1.0;
        };
        long total = 0;
        const double direct = measure(ways.ways.at("direct"), &total);
        const double relayed = measure(ways.ways.at("korvel"), &total);
        if (direct < 0 || relayed < 0) {
            state.SkipWithError("connections failed");
            return;
        }
        perConnection = relayed - direct;
        totalMiB = double(total) / (1 << 20);
        QThread::msleep(300);
    }
    note("RSS/conn", "korvel", perConnection);
    state.counters["rss_bytes_per_conn"] = perConnection;
    state.counters["process_rss_MiB_at_1000"] = totalMiB;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void printTable()
{
    const std::vector<std::string> ratioColumns = {"bulk up", "bulk down", "bulk echo", "req/s 100", "req/s 1000",
        "conn/s"};
    const std::vector<std::string> latencyColumns = {"p50 us 1", "p99 us 1"};
    std::printf("\nRatios to direct (medians); latency: microseconds added over direct on one connection\n");
    std::printf("%-16s", "way");
    for (const std::string &c: ratioColumns)
        std::printf("%12s", c.c_str());
    std::printf("%12s%12s\n", "+p50 us", "+p99 us");
    for (const WayInfo &info: allWays()) {
        if (!Ways::get().has(info.name))
            continue;
        std::printf("%-16s", info.name.c_str());
        for (const std::string &c: ratioColumns) {
            const double direct = median(g_figures[c]["direct"]);
            const double figure = median(g_figures[c][info.name]);
            if (direct > 0 && figure > 0)
                std::printf("%12.2f", figure / direct);
            else
                std::printf("%12s", "-");
        }
        for (const std::string &c: latencyColumns) {
            const auto &figures = g_figures[c];
            if (figures.count("direct") && figures.count(info.name))
                std::printf("%12.1f", median(figures.at(info.name)) - median(figures.at("direct")));
            else
                std::printf("%12s", "-");
        }
        std::printf("\n");
    }
    std::printf("%-16s", "direct figures");
    for (const std::string &c: ratioColumns) {
        const double direct = median(g_figures[c]["direct"]);
        if (c.compare(0, 4, "bulk") == 0)
            std::printf("%10.2fG/s", direct / double(1ULL << 30));
        else
            std::printf("%11.0fk", direct / 1000);
    }
    for (const std::string &c: latencyColumns)
        std::printf("%10.1fus", median(g_figures[c]["direct"]));
    std::printf("\n");
    std::printf("CPU us per new connection (whole path):");
    for (const WayInfo &info: allWays()) {
        const auto &figures = g_figures["cpu us/conn"];
        if (figures.count(info.name))
            std::printf(" %s %.0f", info.name.c_str(), median(figures.at(info.name)));
    }
    std::printf("\n");
    if (!g_figures["RSS/conn"]["korvel"].empty())
        std::printf("korvel: %.0f bytes resident per idle relayed connection\n", median(g_figures["RSS/conn"]["korvel"]));
}

void raiseDescriptorLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    if (!server().isListening()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.2\n");
        return 1;
    }
    Ways::get().start();

    struct Column
    {
        const char *name;
        void (*function)(benchmark::State &, std::string);
        std::vector<int64_t> args;
    };
    const std::vector<Column> columns = {
        {"BM_BulkUp", BM_BulkUp, {}},
        {"BM_BulkDown", BM_BulkDown, {}},
        {"BM_BulkEcho", BM_BulkEcho, {}},
        {"BM_Requests", BM_Requests, {1}},
        {"BM_Requests", BM_Requests, {100}},
        {"BM_Requests", BM_Requests, {1000}},
    };
    for (const Column &column: columns) {
        for (const WayInfo &info: allWays()) {
            if (!Ways::get().has(info.name))
                continue;
            auto *b = benchmark::RegisterBenchmark((std::string(column.name) + "/" + info.name).c_str(),
                column.function, info.name);
            b->UseManualTime()->Unit(benchmark::kMillisecond);
            if (column.args.empty()) {
                b->Iterations(3);
            } else {
                b->ArgName("connections")->Arg(column.args.front())->Iterations(1);
            }
        }
    }
    benchmark::RegisterBenchmark("BM_NewConnections", BM_NewConnections)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("BM_MemoryPerRelayedConnection", BM_MemoryPerRelayedConnection)
        ->Iterations(1)->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTable();
    Ways::get().externals.clear();
    relay().listener.reset();
    return 0;
}
