// Relay benchmarks on loopback: bulk throughput direct and through the relay
// (and through socat / HAProxy when they are installed), small-request
// latency under 1, 100 and 1000 connections, connections per second, and
// resident memory per open relayed connection.

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "devices/ovmediaserverresource.h"
#include "korvel_fake_media_server.h"
#include "network/ovuniversaltcplistener.h"
#include "ovproxyconnectionprocessor.h"
#include "ovproxymessageprocessor.h"

namespace {

using korveltest::connectTo;

constexpr qint64 kBulkBytes = 1LL << 30;
constexpr int kChunk = 256 * 1024;

bool sendAll(int fd, const char *p, qint64 size)
{
    return korveltest::sendAll(fd, QByteArray::fromRawData(p, int(size)));
}

bool recvExactly(int fd, char *p, qint64 left)
{
    while (left > 0) {
        const ssize_t n = ::recv(fd, p, size_t(left), 0);
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

long residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

// The relay under test, with one media server on 127.0.0.2 registered.
struct Relay
{
    Relay():
        listener(new OvUniversalTcpListener(QHostAddress(QStringLiteral("127.0.0.1")), 0, 2000))
    {
        listener->addHandler<OvProxyConnectionProcessor>("*", QStringLiteral("*"));
        listener->start();
        OvMediaServerResourcePtr server(new OvMediaServerResource());
        server->setId(1);
        server->setNetAddrList({QHostAddress(QStringLiteral("127.0.0.2"))});
        OvProxyMessageProcessor::instance()->updateMediaServer(server);
    }
    ~Relay() { listener.reset(); }

    int port() const { return listener->getPort(); }
    std::unique_ptr<OvUniversalTcpListener> listener;
};

Relay &relay()
{
    static Relay instance;
    return instance;
}

KorvelFakeMediaServer &echoServer()
{
    static KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    return server;
}

KorvelFakeMediaServer &replyServer()
{
    static KorvelFakeMediaServer server(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    return server;
}

QByteArray proxyHead(int targetPort)
{
    return "GET /proxy/127.0.0.2:" + QByteArray::number(targetPort) + "/bench HTTP/1.1\r\n\r\n";
}

// Opens a connection to the echo server through the given way in; the head
// (if any) is sent and its echo consumed.
int openEchoConnection(const char *address, int port, const QByteArray &head)
{
    const int fd = connectTo(address, port);
    if (fd < 0)
        return -1;
    if (!head.isEmpty()) {
        const QByteArray echoedHead = "GET /bench HTTP/1.1\r\n\r\n";
        std::vector<char> back(size_t(echoedHead.size()));
        if (!sendAll(fd, head.constData(), head.size()) || !recvExactly(fd, back.data(), echoedHead.size())) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// A middlebox run beside the relay for comparison, listening on 127.0.0.1.
struct External
{
    QProcess process;
    QTemporaryDir dir;
    int port = 0;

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

int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    return server.serverPort();
}

std::unique_ptr<External> startExternal(const QString &program)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return nullptr;
    std::unique_ptr<External> external(new External);
    external->port = freePort();
    const QString target = QStringLiteral("127.0.0.2:%1").arg(echoServer().port());
    if (program == QLatin1String("socat")) {
        external->process.start(path, {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(external->port),
            QStringLiteral("TCP:") + target});
    } else {
        const QString config = external->dir.filePath(QStringLiteral("h.cfg"));
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
                                  "frontend f\n  bind 127.0.0.1:%1\n  default_backend b\n  maxconn 4000\n"
                                  "backend b\n  server s %2\n").arg(external->port).arg(target).toUtf8());
        file.close();
        external->process.start(path, {QStringLiteral("-f"), config});
    }
    if (!external->process.waitForStarted(5000) || !external->waitForPort())
        return nullptr;
    return external;
}

void runBulk(benchmark::State &state, const char *address, int port, const QByteArray &head)
{
    std::vector<char> out(kChunk, 'x');
    std::vector<char> in(kChunk);
    for (auto _: state) {
        const int fd = openEchoConnection(address, port, head);
        if (fd < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        std::thread writer([&]() {
            for (qint64 sent = 0; sent < kBulkBytes; sent += kChunk)
                sendAll(fd, out.data(), kChunk);
        });
        qint64 received = 0;
        while (received < kBulkBytes) {
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n <= 0)
                break;
            received += n;
        }
        writer.join();
        ::close(fd);
        benchmark::DoNotOptimize(received);
        if (received != kBulkBytes) {
            state.SkipWithError("short transfer");
            return;
        }
    }
    // Bytes that crossed the path, both directions together.
    state.SetBytesProcessed(state.iterations() * kBulkBytes * 2);
}

void BM_BulkDirect(benchmark::State &state)
{
    runBulk(state, "127.0.0.2", echoServer().port(), QByteArray());
}

void BM_BulkRelay(benchmark::State &state)
{
    runBulk(state, "127.0.0.1", relay().port(), proxyHead(echoServer().port()));
}

void BM_BulkExternal(benchmark::State &state, const char *program)
{
    std::unique_ptr<External> external = startExternal(QLatin1String(program));
    if (!external) {
        state.SkipWithError("not installed");
        return;
    }
    runBulk(state, "127.0.0.1", external->port, QByteArray());
    external->process.kill();
    external->process.waitForFinished(5000);
}

// Round trips of a 64-byte message on each of N persistent connections, all
// in flight at once; reports the p50 and p99 round-trip time.
void BM_SmallRequestLatency(benchmark::State &state)
{
    const int count = int(state.range(0));
    const bool throughRelay = state.range(1) != 0;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = throughRelay ? openEchoConnection("127.0.0.1", relay().port(), proxyHead(echoServer().port()))
                                    : openEchoConnection("127.0.0.2", echoServer().port(), QByteArray());
        if (fd < 0) {
            state.SkipWithError("connect failed");
            for (int open: fds)
                ::close(open);
            return;
        }
        fds.push_back(fd);
    }
    char message[64];
    std::memset(message, 'm', sizeof(message));
    std::vector<double> samples;
    std::vector<pollfd> pfds(fds.size());
    std::vector<std::chrono::steady_clock::time_point> sentAt(fds.size());
    for (auto _: state) {
        // One round: a message on every connection, then every echo.
        for (size_t i = 0; i < fds.size(); ++i) {
            sentAt[i] = std::chrono::steady_clock::now();
            sendAll(fds[i], message, sizeof(message));
            pfds[i] = {fds[i], POLLIN, 0};
        }
        std::vector<int> got(fds.size(), 0);
        size_t done = 0;
        while (done < fds.size()) {
            if (::poll(pfds.data(), pfds.size(), 5000) <= 0)
                break;
            for (size_t i = 0; i < pfds.size(); ++i) {
                if (!(pfds[i].revents & POLLIN))
                    continue;
                char back[64];
                const ssize_t n = ::recv(fds[i], back, sizeof(back) - size_t(got[i]), 0);
                if (n <= 0) {
                    pfds[i].fd = -1;
                    ++done;
                    continue;
                }
                got[i] += int(n);
                if (got[i] == int(sizeof(message))) {
                    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sentAt[i]).count());
                    pfds[i].fd = -1;
                    ++done;
                }
            }
        }
    }
    for (int fd: fds)
        ::close(fd);
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    state.SetItemsProcessed(int64_t(samples.size()));
}

// One relayed request per new connection: connect, head, reply, close.
void BM_ConnectionsPerSecond(benchmark::State &state)
{
    const QByteArray head = proxyHead(replyServer().port());
    char reply[256];
    for (auto _: state) {
        const int fd = connectTo("127.0.0.1", relay().port());
        if (fd < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        sendAll(fd, head.constData(), head.size());
        ssize_t total = 0, n;
        while ((n = ::recv(fd, reply, sizeof(reply), 0)) > 0)
            total += n;
        ::close(fd);
        if (total == 0) {
            state.SkipWithError("no reply");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Resident memory per open relayed connection: the growth of the process
// with N relayed connections open, less the growth with N direct ones (which
// covers the client and echo-server ends in this same process).
void BM_MemoryPerRelayedConnection(benchmark::State &state)
{
    const int count = int(state.range(0));
    double perConnection = 0;
    for (auto _: state) {
        auto measure = [&](bool throughRelay) {
            const long before = residentBytes();
            std::vector<int> fds;
            for (int i = 0; i < count; ++i) {
                const int fd = throughRelay ? openEchoConnection("127.0.0.1", relay().port(), proxyHead(echoServer().port()))
                                            : openEchoConnection("127.0.0.2", echoServer().port(), QByteArray());
                if (fd >= 0)
                    fds.push_back(fd);
            }
            const long after = residentBytes();
            for (int fd: fds)
                ::close(fd);
            return double(after - before) / qMax<size_t>(1, fds.size());
        };
        const double direct = measure(false);
        const double relayed = measure(true);
        perConnection = relayed - direct;
        // Let the relay threads of this round finish before the next.
        QThread::msleep(200);
    }
    state.counters["rss_bytes_per_conn"] = perConnection;
    state.SetItemsProcessed(state.iterations() * count);
}

} // namespace

BENCHMARK(BM_BulkDirect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BulkRelay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallRequestLatency)
    ->ArgNames({"connections", "relay"})
    ->Args({1, 0})->Args({1, 1})->Args({100, 0})->Args({100, 1})->Args({1000, 0})->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectionsPerSecond)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MemoryPerRelayedConnection)->Arg(500)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // The comparison columns exist only where the programs are installed.
    for (const char *program: {"socat", "haproxy"}) {
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
            continue;
        benchmark::RegisterBenchmark((std::string("BM_BulkExternal/") + program).c_str(), BM_BulkExternal, program)
            ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
