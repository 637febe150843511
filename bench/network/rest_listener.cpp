// REST requests per second and latency over keep-alive connections, and
// the cost of holding a thousand open connections.

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/ovrestconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"
#include "network/socket.h"

namespace {

// A GET answers with an event element whose id is the first parameter's value, so res_id=7 comes
// back as id 7; without parameters the id is empty. A POST returns its body unchanged.
class EchoHandler: public OvRestRequestHandler
{
public:
    int executeGet(const QString &, const OvRequestParamList &params, QByteArray &result, QByteArray &) override
    {
        result = "<event id=\"" + (params.isEmpty() ? QByteArray() : params.first().second.toUtf8()) + "\"/>";
        return 200;
    }
    int executePost(const QString &, const OvRequestParamList &, const QByteArray &body, QByteArray &result,
        QByteArray &) override
    {
        result = body;
        return 200;
    }
};

std::unique_ptr<OvUniversalTcpListener> startListener()
{
    // Several benchmarks call this in one process, some more than once, but the handler
    // registration is to happen a single time. Port 0 leaves the choice to the system, so callers
    // ask the listener for the real port.
    static bool registered = false;
    if (!registered) {
        registered = true;
        OvRestConnectionProcessor::registerHandler(QStringLiteral("onEvent"), std::make_unique<EchoHandler>());
    }
    auto listener = std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), 0, 2000);
    listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
    listener->start();
    return listener;
}

// One keep-alive client connection.
class Client
{
public:
    explicit Client(int port)
    {
        m_socket.connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000);
        m_socket.setReadTimeOut(5000);
        m_socket.setNoDelay(true);
    }

    // Sends one request and reads until its whole reply is buffered. Returns false on a failed
    // send, a failed or ended read, or after 1000 turns without a complete reply.
    bool request(const QByteArray &request)
    {
        if (m_socket.send(request) != request.size())
            return false;
        char chunk[8192];
        qint64 need = -1;
        int headEnd = -1;
        for (int turns = 0; turns < 1000; ++turns) {
            if (headEnd < 0) {
                const int pos = m_buffer.indexOf("\r\n\r\n");
                if (pos >= 0) {
                    headEnd = pos + 4;
                    const int cl = m_buffer.indexOf("Content-Length: ");
                    // Skips the 16 characters of the header name, colon and space, then reads up
                    // to the carriage return. A header that is absent, or found only beyond the
                    // head, counts as a length of 0.
                    need = cl >= 0 && cl < pos ? m_buffer.mid(cl + 16, pos - cl).split('\r').first().toLongLong() : 0;
                }
            }
            // With the head ending at 60 and a length of 15, the reply is complete once 75 bytes
            // are buffered.
            if (headEnd >= 0 && m_buffer.size() - headEnd >= need) {
                // Removes just this reply; bytes beyond it stay for the next request on the
                // connection.
                m_buffer.remove(0, headEnd + int(need));
                return true;
            }
            const int n = m_socket.recv(chunk, sizeof(chunk));
            if (n <= 0)
                return false;
            m_buffer.append(chunk, n);
        }
        return false;
    }

private:
    TCPSocket m_socket;
    QByteArray m_buffer;
};

// Client threads that each own one connection and share a request budget.
class ClientPool
{
public:
    ClientPool(int port, int clients)
    {
        // Sized before any thread starts, because each thread then appends to its own slot without
        // a lock.
        m_latencies.resize(size_t(clients));
        for (int i = 0; i < clients; ++i)
            m_threads.emplace_back([this, port, i] { work(port, i); });
    }

    ~ClientPool()
    {
        {
            // Setting the flag under the mutex keeps a worker from missing it between checking its
            // condition and going to sleep.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_start.notify_all();
        for (auto &t: m_threads)
            t.join();
    }

    // Runs requests across all clients; returns the number that failed.
    int run(int requests)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The workers read this state only after they see the new generation, so all of it is set
        // under the lock before they can wake. Every thread counts as busy, even one that will
        // find no request left.
        m_remaining = requests;
        m_failures = 0;
        m_busy = int(m_threads.size());
        ++m_generation;
        m_start.notify_all();
        m_done.wait(lock, [this] { return m_busy == 0; });
        return m_failures;
    }

    // Covers all samples since the pool was built, the first warm-up run included. It takes no
    // lock, so it belongs between runs, when the workers are idle.
    double percentileMicros(double p)
    {
        std::vector<double> all;
        for (const auto &l: m_latencies)
            all.insert(all.end(), l.begin(), l.end());
        if (all.empty())
            return 0;
        std::sort(all.begin(), all.end());
        return all[std::min(all.size() - 1, size_t(p * double(all.size())))];
    }

private:
    void work(int port, int index)
    {
        Client client(port);
        const QByteArray request = "GET /events/onEvent?res_id=" + QByteArray::number(index)
            + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
        int seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // The generation marks a new run: a worker that has seen 3 wakes for 4 and then
                // waits for 5, so it joins each run once, whatever spurious wake-ups occur.
                m_start.wait(lock, [&] { return m_quit || m_generation != seen; });
                if (m_quit)
                    return;
                seen = m_generation;
            }
            // fetch_sub returns the value before the subtraction: with 2 left, three clients get
            // 2, 1 and 0, and the third stops. The counter may end below zero, and run() sets it
            // afresh.
            while (m_remaining.fetch_sub(1) > 0) {
                const auto begin = std::chrono::steady_clock::now();
                const bool ok = client.request(request);
                const auto end = std::chrono::steady_clock::now();
                m_latencies[size_t(index)].push_back(std::chrono::duration<double, std::micro>(end - begin).count());
                if (!ok)
                    m_failureCount.fetch_add(1);
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // A worker may collect failures counted by another, but the sum holds, as each adds
            // its own before coming here. The last one to finish wakes run().
            m_failures += m_failureCount.exchange(0);
            if (--m_busy == 0)
                m_done.notify_all();
        }
    }

    std::vector<std::thread> m_threads;
    std::vector<std::vector<double>> m_latencies;
    std::mutex m_mutex;
    std::condition_variable m_start;
    std::condition_variable m_done;
    std::atomic<int> m_remaining{0};
    std::atomic<int> m_failureCount{0};
    int m_failures = 0;
    int m_busy = 0;
    int m_generation = 0;
    bool m_quit = false;
};

void BM_RestKeepAliveRequests(benchmark::State &state)
{
    auto listener = startListener();
    const int clients = int(state.range(0));
    ClientPool pool(listener->getPort(), clients);
    pool.run(clients); // every connection handed to its REST processor
    // Split among all clients: with 128 of them that is 4 requests each on average.
    constexpr int perIteration = 512;
    int failures = 0;
    for (auto _: state)
        failures += pool.run(perIteration);
    state.SetItemsProcessed(state.iterations() * perIteration);
    state.counters["p50_us"] = pool.percentileMicros(0.50);
    state.counters["p99_us"] = pool.percentileMicros(0.99);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_RestKeepAliveRequests)->Arg(1)->Arg(16)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

// Linux reports this line as a number followed by a unit, so the first word after the label is the
// figure. It gives 0 if the file or the line is not there.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line: status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// Linux keeps one directory per thread of the process here.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

void BM_ThousandOpenConnections(benchmark::State &state)
{
    constexpr int connections = 1000;
    auto listener = startListener();
    const int threadsBefore = threadCount();
    const long rssBefore = residentKb();
    int threadsOpen = 0;
    long rssOpen = 0;
    for (auto _: state) {
        std::vector<std::unique_ptr<Client>> open;
        open.reserve(connections);
        for (int i = 0; i < connections; ++i) {
            open.emplace_back(new Client(listener->getPort()));
            // One full exchange per connection, so that each has been served before the figures
            // are taken.
            open.back()->request("GET /events/onEvent?res_id=1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        }
        // Thread and memory figures are taken while all connections are open, and neither that nor
        // the closing is timed. The clients live in the same process, so their memory is part of
        // the growth.
        state.PauseTiming();
        threadsOpen = threadCount();
        rssOpen = residentKb();
        open.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * connections);
    state.counters["threads_added"] = threadsOpen - threadsBefore;
    state.counters["rss_added_kb"] = double(rssOpen - rssBefore);
    state.counters["kb_per_connection"] = double(rssOpen - rssBefore) / connections;
}
BENCHMARK(BM_ThousandOpenConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Has to come before Qt first reads its logging rules, or it has no effect.
    qputenv("QT_LOGGING_RULES", "default.debug=false;default.warning=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
