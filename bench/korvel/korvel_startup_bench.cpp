// korvel against a fake central server (TLS) and a fake media server:
// (1) from the exec of korvel to the first relayed byte, beside the same
//     measure for socat and HAProxy forwarding to the media server (ratios);
// (2) how fast a pushed change moves the allowed set: from the fake writing a
//     ResourceChange with a new address to the first successful relay to it,
//     and from a ResourceDelete to the first refusal, over 100 changes.

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/freeport.h"
#include "support/korvel_fake_media_server.h"
#include "support/korvel_fakeinstallation.h"

namespace {

// Limit in ms for each wait below. The loops test it only between attempts, so a last attempt may
// run past it.
constexpr int kBoundMs = 20000;

// One GET through a relay on 127.0.0.1:port; true when the target answered.
bool relayOnce(int port, const QByteArray &path)
{
    const int fd = korveltest::connectTo("127.0.0.1", port);
    // Expected while a started process does not listen yet: the callers simply try again.
    if (fd < 0)
        return false;
    // Asks the target to close after its answer, because the read below goes on until the
    // connection closes.
    korveltest::sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const QByteArray answer = korveltest::readUntilClosed(fd, 1000, &closed);
    ::close(fd);
    // Another status, a cut-off status line or no byte at all gives false just as a failed connect
    // does, so callers learn only whether a 200 came back.
    return answer.startsWith("HTTP/1.1 200");
}

// Retries every 5 ms until the relay answers; the time it took in ms, or -1.
double untilRelayed(int port, const QByteArray &path, const QElapsedTimer &since)
{
    // The caller starts the timer, so both the result and the limit include what it did before
    // this call, such as starting the process.
    while (since.elapsed() < kBoundMs) {
        if (relayOnce(port, path))
            return since.nsecsElapsed() / 1e6;
        // Leaves the CPU to the process that is starting. The price is a result up to about 5 ms
        // late, small beside a process start but not beside a pushed change.
        QThread::msleep(5);
    }
    return -1;
}

// Retries at once until the relay refuses (closes without a byte).
double untilRefused(int port, const QByteArray &path, const QElapsedTimer &since)
{
    // No pause between attempts, so the result is only as coarse as one relay attempt.
    while (since.elapsed() < kBoundMs) {
        if (!relayOnce(port, path))
            return since.nsecsElapsed() / 1e6;
    }
    return -1;
}

// A korvel child process with folders and settings of its own.
struct Korvel
{
    // Declared before the process, thus destroyed after it: the folders are removed only once the
    // destructor has ended the child.
    QTemporaryDir root;
    QProcess process;
    int port = testFreePort();

    // Must run before process.start(), which hands the environment to the child, and needs an
    // installation whose port and certificate are already set, since both are written to files
    // here.
    void configure(KorvelFakeInstallation &installation)
    {
        QDir(root.path()).mkpath(QStringLiteral("config/Marrowick"));
        QDir(root.path()).mkpath(QStringLiteral("runtime"));
        // The XDG base directory rules want a runtime directory that only its owner can access
        // (0700), while mkpath leaves the mode to the umask.
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString certificate = root.filePath(QStringLiteral("central.pem"));
        QFile pem(certificate);
        pem.open(QIODevice::WriteOnly);
        pem.write(installation.central().certificate().certificatePem);
        pem.close();
        // Found through XDG_CONFIG_DIRS, set below to the config folder. XDG_CONFIG_HOME names
        // another folder, so user settings stay apart from this file.
        QFile conf(root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf")));
        conf.open(QIODevice::WriteOnly);
        // Here port is where the central server listens, and proxyPort is the one that relayOnce
        // connects to.
        conf.write("[General]\nport=" + QByteArray::number(installation.central().port())
                   + "\nlogin=admin\npassword=Pw-8f3Zq!\nproxyAuthKey=Key-77aa\nproxyPort=" + QByteArray::number(port)
                   + "\ncentralServerCertificate=" + certificate.toUtf8() + "\n");
        conf.close();
        // Starts from the bench's own environment to keep such things as PATH, then moves each
        // folder variable below root, so that the user's own settings and data stay out of the
        // runs.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), root.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("home-config")));
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), root.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
        process.setProcessEnvironment(environment);
        // With the default pipes nobody would read the output, as no event loop runs here, and a
        // child that writes much would block on a full pipe.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }

    // Ends the child on each way out of a benchmark, early returns included. SIGTERM gives it 5 s
    // to shut down by itself before it is killed.
    ~Korvel()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGTERM);
            if (!process.waitForFinished(5000))
                process.kill();
            // Collects the child after a kill; returns at once if it has already finished.
            process.waitForFinished(5000);
        }
    }
};

KorvelFakeLoad loadWith(const KorvelFakeMediaServer &mediaServer)
{
    KorvelFakeLoad load;
    load.servers.append(korvelFakeServerS1(mediaServer.port()));
    return load;
}

// Takes a copy, so sorting leaves the caller's order alone. Five runs give index 2, the third
// smallest; an even count gives the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The index is p times the count, cut to a whole number: of 100 values, 0.5 gives index 50 and
// 0.99 gives index 99, the largest. The cap matters for p = 1, whose index would lie one past the
// end.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0;
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// From exec to the first byte relayed to S1; median of the runs.
void BM_ExecToFirstRelayedByte(benchmark::State &state)
{
    // Both fakes serve all runs; only korvel starts anew in each.
    KorvelFakeMediaServer mediaServer(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    KorvelFakeInstallation installation;
    installation.setLoad(loadWith(mediaServer));
    const QByteArray path = "/proxy/127.0.0.2:" + QByteArray::number(mediaServer.port()) + "/x";
    std::vector<double> runs;
    for (auto _: state) {
        // New folders and a new port for each run, so none finds files of the one before. Its
        // setup and shutdown stay out of the time, which is set by hand below.
        Korvel korvel;
        korvel.configure(installation);
        QElapsedTimer timer;
        timer.start();
        // Returns without waiting for the child to be ready, so the retries below overlap its
        // start.
        korvel.process.start(QStringLiteral(OV_KORVEL_BINARY), {QStringLiteral("-e")});
        const double ms = untilRelayed(korvel.port, path, timer);
        if (ms < 0) {
            state.SkipWithError("korvel relayed nothing");
            return;
        }
        runs.push_back(ms);
        // The library takes seconds here.
        state.SetIterationTime(ms / 1000);
    }
    state.counters["median_ms"] = median(runs);
}

// The same for a forwarder that needs no log-in: socat or HAProxy pointed at
// the media server.
void BM_ExecToFirstRelayedByteExternal(benchmark::State &state, const char *program)
{
    KorvelFakeMediaServer mediaServer(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    const QString path = QStandardPaths::findExecutable(QLatin1String(program));
    const QString target = QStringLiteral("127.0.0.2:%1").arg(mediaServer.port());
    std::vector<double> runs;
    for (auto _: state) {
        QTemporaryDir dir;
        const int port = testFreePort();
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        QStringList arguments;
        // With fork, socat serves each connection in a child and goes on listening, so an attempt
        // that fails does not end it.
        if (QLatin1String(program) == QLatin1String("socat")) {
            arguments = QStringList{QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port), QStringLiteral("TCP:") + target};
        } else {
            const QString config = dir.filePath(QStringLiteral("h.cfg"));
            QFile file(config);
            file.open(QIODevice::WriteOnly);
            // In tcp mode HAProxy passes the bytes on without reading them as HTTP, as socat does,
            // which keeps the two comparable.
            file.write(QStringLiteral("defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
                                      "frontend f\n  bind 127.0.0.1:%1\n  default_backend b\n"
                                      "backend b\n  server s %2\n").arg(port).arg(target).toUtf8());
            file.close();
            arguments = QStringList{QStringLiteral("-f"), config};
        }
        QElapsedTimer timer;
        timer.start();
        process.start(path, arguments);
        // A plain path, since the target is fixed in the arguments or the config; korvel instead
        // takes it from the /proxy/ path.
        const double ms = untilRelayed(port, "/x", timer);
        // Comes before the check of ms, so that a failed run leaves no forwarder behind either.
        process.kill();
        process.waitForFinished(5000);
        if (ms < 0) {
            state.SkipWithError("nothing relayed");
            return;
        }
        runs.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["median_ms"] = median(runs);
}

// 100 pushed address changes of a second server, each followed by its
// deletion.
void BM_AllowedSetUpdateLatency(benchmark::State &state)
{
    KorvelFakeMediaServer mediaServer(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    // Answers on every 127.0.0.x the changes name, on one port.
    KorvelFakeMediaServer anyAddress(QStringLiteral("0.0.0.0"), KorvelFakeMediaServer::Mode::ReplyOnce);
    KorvelFakeInstallation installation;
    installation.setLoad(loadWith(mediaServer));
    Korvel korvel;
    korvel.configure(installation);
    korvel.process.start(QStringLiteral(OV_KORVEL_BINARY), {QStringLiteral("-e")});
    // Changes are pushed over this stream, so none may be sent before it is open.
    if (!installation.waitForStream(1, kBoundMs)) {
        state.SkipWithError("no event stream");
        return;
    }
    QElapsedTimer start;
    start.start();
    // A first relay to S1 shows that the load has been applied, which keeps start-up work out of
    // the latencies.
    if (untilRelayed(korvel.port, "/proxy/127.0.0.2:" + QByteArray::number(mediaServer.port()) + "/x", start) < 0) {
        state.SkipWithError("korvel relayed nothing");
        return;
    }

    std::vector<double> added, removed;
    for (auto _: state) {
        added.clear();
        removed.clear();
        for (int i = 0; i < 100; ++i) {
            const QString address = QStringLiteral("127.0.1.%1").arg(10 + i);
            const QByteArray path = "/proxy/" + address.toLatin1() + ':' + QByteArray::number(anyAddress.port()) + "/x";
            KorvelFakeLoad::Server s2;
            // The id and GUID stay the same through all changes, and the deletion below names
            // both.
            s2.id = 8;
            s2.guid = QStringLiteral("G2");
            s2.name = QStringLiteral("S2");
            s2.addresses = QStringList{address};
            s2.apiUrl = QStringLiteral("http://%1:7001").arg(address);
            // Started before the push, so the time includes the fake's writing of the message.
            QElapsedTimer timer;
            timer.start();
            installation.push(KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(s2)));
            // Retried at once: the latency is what is measured.
            double ms = -1;
            while (timer.elapsed() < kBoundMs) {
                if (relayOnce(korvel.port, path)) {
                    ms = timer.nsecsElapsed() / 1e6;
                    break;
                }
            }
            // A change that timed out is stored as -1 and reported after the loop.
            added.push_back(ms);
            timer.restart();
            installation.push(KorvelFakeInstallation::resourceDeleteBlock(8, s2.guid));
            removed.push_back(untilRefused(korvel.port, path, timer));
        }
    }
    // Comparing doubles exactly works here because -1 is assigned, never computed, and a measured
    // time is not negative.
    if (std::count(added.begin(), added.end(), -1.0) || std::count(removed.begin(), removed.end(), -1.0)) {
        state.SkipWithError("a change was not applied");
        return;
    }
    state.counters["add_p50_ms"] = percentile(added, 0.5);
    state.counters["add_p99_ms"] = percentile(added, 0.99);
    state.counters["delete_p50_ms"] = percentile(removed, 0.5);
    state.counters["delete_p99_ms"] = percentile(removed, 0.99);
}

} // namespace

// The count is fixed because each iteration starts a process; the library would otherwise choose
// it by itself.
BENCHMARK(BM_ExecToFirstRelayedByte)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
// One iteration already holds 100 changes. Real time, because much of the work is done in korvel's
// process, which this one's CPU time would not show.
BENCHMARK(BM_AllowedSetUpdateLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // A program that is not installed gets no row instead of a failed one.
    for (const char *program: {"socat", "haproxy"}) {
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
            continue;
        // Registered before the run below, which looks up the benchmarks. The program pointer is
        // kept until then, which is fine for string literals, as they live as long as the process.
        benchmark::RegisterBenchmark((std::string("BM_ExecToFirstRelayedByteExternal/") + program).c_str(),
                                     BM_ExecToFirstRelayedByteExternal, program)
            ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
