// Central-server requests through the session manager and the connection
// stack (typed replies decoded by the serializer) against a TLS listener of
// the network core on loopback, beside the same requests made directly with
// a QNetworkAccessManager in the calling thread (no decoding, no handles, no
// thread hop). The listener's processor answers kept-alive connections with
// a canned reply, so that the server is not the limit. Counters: requests
// completed and per second, latency percentiles, and the ratio of ours to
// the direct client's.

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "api/serializer/ovapipbserializer.h"
#include "connection/ovappserverconnectionfactory.h"
#include "connection/ovsessionmanager.h"
#include "foundation/ovcommonmodule.h"
#include "network/ovtcpconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"
#include "network/socket.h"
#include "support/connection_fakecentralserver.h"

namespace {

constexpr int kConcurrent = 1000;
constexpr int kWaitLimitMs = 60000;

// About 1 KB of settings, as the serializer writes them.
QByteArray settingsBody()
{
    OvKvPairList settings;
    for (int i = 0; i < 24; ++i)
        settings.append(OvKvPair(QStringLiteral("setting%1").arg(i, 2, 10, QLatin1Char('0')),
                                 QStringLiteral("value-of-setting-%1-").arg(i).leftJustified(24, QLatin1Char('x'))));
    QByteArray data;
    OvApiPbSerializer().serializeSettings(settings, data);
    return data;
}

// The bench's server: answers every request of a kept-alive connection with
// the settings reply, uncompressed, without the REST processor's per-request
// work (handler lookup, query parsing, gzip), so that the figures are the
// client's. One thread per connection, as the listener runs them.
class SettingsProcessor: public OvTCPConnectionProcessor
{
public:
    SettingsProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner):
        OvTCPConnectionProcessor(std::move(connection), owner)
    {
    }

    static void setBody(const QByteArray &body)
    {
        s_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: Keep-Alive\r\n"
                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

protected:
    void run() override
    {
        while (!needToStop()) {
            if (readRequest()) {
                if (!sendData(s_reply))
                    break;
            } else if (lastReadFailure() != ReadFailure::TimedOut) {
                break;
            }
        }
        if (TCPSocket *socket = getSocket())
            socket->shutdown();
    }

private:
    static QByteArray s_reply;
};

QByteArray SettingsProcessor::s_reply;

// Records when each handle's reply arrived.
class Receiver: public QObject
{
    Q_OBJECT

public:
    QHash<int, qint64> started;
    std::vector<double> latenciesMs;
    int failures = 0;
    QElapsedTimer clock;

public slots:
    void at_settings(int status, const OvKvPairList &settings, int handle)
    {
        if (status != 0 || settings.isEmpty())
            ++failures;
        latenciesMs.push_back((clock.nsecsElapsed() - started.value(handle)) / 1e6);
    }
};

struct Environment
{
    std::unique_ptr<OvCommonModule> module;
    std::unique_ptr<OvUniversalTcpListener> listener;
    QUrl url;
    OvAppServerConnectionPtr connection;
    QNetworkAccessManager direct;
};

Environment *g_env = nullptr;
double g_directConcurrentRate = 0;
double g_directRoundTripMs = 0;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Sleeps in the event loop until done holds. (processEvents with a time
// limit drops WaitForMoreEvents and would spin this thread, taking a core
// from the client threads being measured.)
bool waitFor(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick; // wakes the wait for the deadline check
    tick.start(100);
    while (!done()) {
        if (timer.elapsed() > kWaitLimitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QNetworkReply *directGet()
{
    QUrl url = g_env->url;
    url.setUserInfo(QString());
    url.setPath(QStringLiteral("/api/setting/"));
    url.setQuery(QStringLiteral("format=pb&guid="));
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Basic " + QByteArray("admin:pw").toBase64());
    QNetworkReply *reply = g_env->direct.get(request);
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
    return reply;
}

void BM_Concurrent1000_DirectClient(benchmark::State &state)
{
    std::vector<double> latencies;
    int failures = 0;
    int leastCompleted = kConcurrent;
    qint64 totalNs = 0;
    for (auto _: state) {
        latencies.clear();
        QElapsedTimer clock;
        clock.start();
        int done = 0;
        for (int i = 0; i < kConcurrent; ++i) {
            const qint64 start = clock.nsecsElapsed();
            QNetworkReply *reply = directGet();
            QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply, start] {
                if (reply->error() != QNetworkReply::NoError || reply->readAll().isEmpty())
                    ++failures;
                latencies.push_back((clock.nsecsElapsed() - start) / 1e6);
                ++done;
                reply->deleteLater();
            });
        }
        if (!waitFor([&] { return done == kConcurrent; }))
            state.SkipWithError("requests did not complete");
        leastCompleted = std::min(leastCompleted, done);
        const qint64 elapsed = clock.nsecsElapsed();
        totalNs += elapsed;
        state.SetIterationTime(elapsed / 1e9);
    }
    g_directConcurrentRate = totalNs ? double(state.iterations() * kConcurrent) / (totalNs / 1e9) : 0;
    state.SetItemsProcessed(state.iterations() * kConcurrent);
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["failures"] = failures;
    state.counters["completed"] = leastCompleted;
    state.counters["req_per_s"] = g_directConcurrentRate;
}

void BM_Concurrent1000_SessionManager(benchmark::State &state)
{
    Receiver receiver;
    receiver.clock.start();
    QElapsedTimer total;
    int leastCompleted = kConcurrent;
    qint64 totalNs = 0;
    for (auto _: state) {
        receiver.latenciesMs.clear();
        receiver.started.clear();
        total.start();
        for (int i = 0; i < kConcurrent; ++i) {
            const qint64 start = receiver.clock.nsecsElapsed();
            const int handle =
                g_env->connection->getSettingsAsync(&receiver, SLOT(at_settings(int, OvKvPairList, int)));
            receiver.started.insert(handle, start);
        }
        if (!waitFor([&] { return int(receiver.latenciesMs.size()) == kConcurrent; }))
            state.SkipWithError("requests did not complete");
        leastCompleted = std::min(leastCompleted, int(receiver.latenciesMs.size()));
        const qint64 elapsed = total.nsecsElapsed();
        totalNs += elapsed;
        state.SetIterationTime(elapsed / 1e9);
    }
    const double rate = totalNs ? double(state.iterations() * kConcurrent) / (totalNs / 1e9) : 0;
    state.SetItemsProcessed(state.iterations() * kConcurrent);
    state.counters["p50_ms"] = percentile(receiver.latenciesMs, 0.5);
    state.counters["p99_ms"] = percentile(receiver.latenciesMs, 0.99);
    state.counters["failures"] = receiver.failures;
    state.counters["completed"] = leastCompleted;
    state.counters["req_per_s"] = rate;
    if (g_directConcurrentRate > 0)
        state.counters["rate_vs_direct"] = rate / g_directConcurrentRate;
}

void BM_RoundTrip_DirectClient(benchmark::State &state)
{
    std::vector<double> latencies;
    QElapsedTimer clock;
    clock.start();
    for (auto _: state) {
        const qint64 start = clock.nsecsElapsed();
        QNetworkReply *reply = directGet();
        bool done = false;
        QObject::connect(reply, &QNetworkReply::finished, reply, [&] { done = true; });
        if (!waitFor([&] { return done; }))
            state.SkipWithError("request did not complete");
        benchmark::DoNotOptimize(reply->readAll());
        reply->deleteLater();
        latencies.push_back((clock.nsecsElapsed() - start) / 1e6);
    }
    g_directRoundTripMs = percentile(latencies, 0.5);
    state.counters["p50_ms"] = g_directRoundTripMs;
    state.counters["p99_ms"] = percentile(latencies, 0.99);
}

void BM_RoundTrip_SessionManager(benchmark::State &state)
{
    Receiver receiver;
    receiver.clock.start();
    for (auto _: state) {
        const qint64 start = receiver.clock.nsecsElapsed();
        const int handle = g_env->connection->getSettingsAsync(&receiver, SLOT(at_settings(int, OvKvPairList, int)));
        receiver.started.insert(handle, start);
        const size_t before = receiver.latenciesMs.size();
        if (!waitFor([&] { return receiver.latenciesMs.size() > before; }))
            state.SkipWithError("request did not complete");
    }
    const double p50 = percentile(receiver.latenciesMs, 0.5);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = percentile(receiver.latenciesMs, 0.99);
    state.counters["failures"] = receiver.failures;
    if (g_directRoundTripMs > 0)
        state.counters["p50_vs_direct"] = p50 / g_directRoundTripMs;
}

} // namespace

// The direct client runs first so that ours can report the ratio.
BENCHMARK(BM_Concurrent1000_DirectClient)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Concurrent1000_SessionManager)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_DirectClient)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_SessionManager)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    qputenv("QT_LOGGING_RULES", "default.debug=false;default.warning=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    Environment env;
    g_env = &env;
    const FakeCentralCertificate certificate = fakeCentralCertificate();
    SettingsProcessor::setBody(settingsBody());
    env.listener = std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), 0, 2000);
    env.listener->addHandler<SettingsProcessor>("HTTP", QStringLiteral("api"));
    if (!env.listener->enableSsl(certificate.certificatePem + certificate.keyPem)) {
        fprintf(stderr, "TLS could not be enabled on the listener\n");
        return 1;
    }
    env.listener->start();

    int moduleArgc = 0;
    env.module.reset(new OvCommonModule(moduleArgc, nullptr));
    emit OvSessionManager::instance()->aboutToBeStarted();
    waitFor([] { return OvSessionManager::instance()->isReady(); });
    env.url = QUrl(QStringLiteral("https://admin:pw@127.0.0.1:%1").arg(env.listener->getPort()));
    OvAppServerConnectionFactory::setDefaultUrl(env.url);
    env.connection = OvAppServerConnectionFactory::createConnection();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    env.connection.reset();
    env.module.reset();
    env.listener->pleaseStop();
    env.listener->stop();
    return 0;
}

#include "appserver_requests_bench.moc"
