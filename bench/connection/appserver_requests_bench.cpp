// Central-server requests through the session manager and the connection
// stack (typed replies decoded by the serializer) against a TLS listener of
// the network core on loopback, beside the same requests made directly with
// a QNetworkAccessManager in the calling thread (no decoding, no handles, no
// thread hop), the two in turns within each iteration. The listener's
// processor answers kept-alive connections with a canned reply, so that the
// server is not the limit. Counters: requests completed and per second,
// latency percentiles, and the ratios of ours to the direct client's.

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

// One run of a client: how long it took, how many requests completed, and
// every request's latency.
struct Batch
{
    qint64 elapsedNs = 0;
    int completed = 0;
    int failures = 0;
    std::vector<double> latenciesMs;

    double rate() const { return elapsedNs ? completed / (elapsedNs / 1e9) : 0; }
};

Batch directBatch(int count)
{
    Batch batch;
    // Replies that come after an abandoned wait find no batch.
    QObject context;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        const qint64 start = clock.nsecsElapsed();
        QNetworkReply *reply = directGet();
        QObject::connect(reply, &QNetworkReply::finished, &context, [&batch, &clock, reply, start] {
            if (reply->error() != QNetworkReply::NoError || reply->readAll().isEmpty())
                ++batch.failures;
            batch.latenciesMs.push_back((clock.nsecsElapsed() - start) / 1e6);
            ++batch.completed;
            reply->deleteLater();
        });
    }
    waitFor([&] { return batch.completed == count; });
    batch.elapsedNs = clock.nsecsElapsed();
    return batch;
}

Batch sessionManagerBatch(int count)
{
    Receiver receiver;
    receiver.clock.start();
    for (int i = 0; i < count; ++i) {
        const qint64 start = receiver.clock.nsecsElapsed();
        const int handle = g_env->connection->getSettingsAsync(&receiver, SLOT(at_settings(int, OvKvPairList, int)));
        receiver.started.insert(handle, start);
    }
    waitFor([&] { return int(receiver.latenciesMs.size()) == count; });
    Batch batch;
    batch.elapsedNs = receiver.clock.nsecsElapsed();
    batch.completed = int(receiver.latenciesMs.size());
    batch.failures = receiver.failures;
    batch.latenciesMs = receiver.latenciesMs;
    return batch;
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

// Each iteration runs both clients, in turns first, so that a machine shared
// with other work loads both alike; the ratios are the medians of the
// iterations' ratios. The iteration's time is ours.
void BM_Concurrent1000_SessionManagerVsDirect(benchmark::State &state)
{
    std::vector<double> ourRates, directRates, ratios, ourLatencies, directLatencies;
    int leastCompleted = kConcurrent;
    int failures = 0;
    for (auto _: state) {
        const bool directFirst = ourRates.size() % 2 == 0;
        Batch direct, ours;
        if (directFirst)
            direct = directBatch(kConcurrent);
        ours = sessionManagerBatch(kConcurrent);
        if (!directFirst)
            direct = directBatch(kConcurrent);
        if (ours.completed != kConcurrent || direct.completed != kConcurrent)
            state.SkipWithError("requests did not complete");
        leastCompleted = std::min(leastCompleted, ours.completed);
        failures += ours.failures + direct.failures;
        ourRates.push_back(ours.rate());
        directRates.push_back(direct.rate());
        ratios.push_back(direct.rate() > 0 ? ours.rate() / direct.rate() : 0);
        ourLatencies.insert(ourLatencies.end(), ours.latenciesMs.begin(), ours.latenciesMs.end());
        directLatencies.insert(directLatencies.end(), direct.latenciesMs.begin(), direct.latenciesMs.end());
        state.SetIterationTime(ours.elapsedNs / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kConcurrent);
    state.counters["completed"] = leastCompleted;
    state.counters["failures"] = failures;
    state.counters["req_per_s"] = median(ourRates);
    state.counters["direct_req_per_s"] = median(directRates);
    state.counters["rate_vs_direct"] = median(ratios);
    state.counters["p50_ms"] = percentile(ourLatencies, 0.5);
    state.counters["p99_ms"] = percentile(ourLatencies, 0.99);
    state.counters["direct_p50_ms"] = percentile(directLatencies, 0.5);
    state.counters["direct_p99_ms"] = percentile(directLatencies, 0.99);
}

double directRoundTripMs()
{
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = directGet();
    bool done = false;
    QObject context;
    QObject::connect(reply, &QNetworkReply::finished, &context, [&] { done = true; });
    waitFor([&] { return done; });
    benchmark::DoNotOptimize(reply->readAll());
    reply->deleteLater();
    return clock.nsecsElapsed() / 1e6;
}

double sessionManagerRoundTripMs(Receiver &receiver)
{
    const qint64 start = receiver.clock.nsecsElapsed();
    const int handle = g_env->connection->getSettingsAsync(&receiver, SLOT(at_settings(int, OvKvPairList, int)));
    receiver.started.insert(handle, start);
    const size_t before = receiver.latenciesMs.size();
    waitFor([&] { return receiver.latenciesMs.size() > before; });
    return receiver.latenciesMs.size() > before ? receiver.latenciesMs.back() : kWaitLimitMs;
}

// One request at a time on kept-alive connections, the two clients in turns.
void BM_RoundTrip_SessionManagerVsDirect(benchmark::State &state)
{
    Receiver receiver;
    receiver.clock.start();
    std::vector<double> ours, direct;
    for (auto _: state) {
        const bool directFirst = ours.size() % 2 == 0;
        if (directFirst)
            direct.push_back(directRoundTripMs());
        ours.push_back(sessionManagerRoundTripMs(receiver));
        if (!directFirst)
            direct.push_back(directRoundTripMs());
        state.SetIterationTime(ours.back() / 1e3);
    }
    const double p50 = percentile(ours, 0.5);
    const double directP50 = percentile(direct, 0.5);
    state.counters["failures"] = receiver.failures;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = percentile(ours, 0.99);
    state.counters["direct_p50_ms"] = directP50;
    state.counters["direct_p99_ms"] = percentile(direct, 0.99);
    state.counters["p50_vs_direct"] = directP50 > 0 ? p50 / directP50 : 0;
}

} // namespace

BENCHMARK(BM_Concurrent1000_SessionManagerVsDirect)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_SessionManagerVsDirect)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
