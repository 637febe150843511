// What applying N media servers costs the message processor: the first
// load, a reload of the same servers, a burst of N pushed new servers onto
// them and a burst of their N deletions, each as a ratio to the reload.
// Linear cost shows as ratios and per-server times that stay flat from 100
// to 5000 servers. The rows with layouts add L layouts of 10 items to both
// loads, whose items show the pushed servers (each of them twice with 1000
// layouts onto 5000): their deletions then take out those items too, and
// should cost about as much as without layouts.

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtNetwork/QHostAddress>

#include <chrono>
#include <memory>

#include "connection/ovmessage.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "foundation/ovlog.h"
#include "ovproxymessageprocessor.h"
#include "resource/ovresourcepool.h"

namespace {

// Server n (from 1) at two addresses of its own, with its API and streaming
// ports.
OvResourcePtr server(int n)
{
    OvMediaServerResourcePtr result(new OvMediaServerResource());
    result->setId(OvId(n));
    result->setGuid(QStringLiteral("{server-%1}").arg(n));
    result->setName(QStringLiteral("S%1").arg(n));
    result->setNetAddrList({QHostAddress(quint32(0x0A000000 + 2 * n)), QHostAddress(quint32(0x0A000001 + 2 * n))});
    result->setApiUrl(QStringLiteral("http://10.1.%1.%2:%3/").arg(n / 256 % 256).arg(n % 256).arg(7001 + n % 50));
    result->setUrl(QStringLiteral("rtsp://10.1.%1.%2:%3/").arg(n / 256 % 256).arg(n % 256).arg(8554 + n % 50));
    return result;
}

// Layout l of count, with 10 items that show servers from first on.
OvResourceList layouts(int count, int first, int servers)
{
    OvResourceList result;
    for (int l = 0; l < count; ++l) {
        OvLayoutResourcePtr layout(new OvLayoutResource());
        layout->setId(OvId(1000000 + l));
        layout->setGuid(QStringLiteral("{layout-%1}").arg(l));
        OvLayoutItemDataList items;
        for (int i = 0; i < 10; ++i) {
            OvLayoutItemData item;
            item.uuid = QUuid::createUuid();
            item.resourceId = OvId(first + (l * 10 + i) % servers);
            items.append(item);
        }
        layout->setItems(items);
        result.append(layout);
    }
    return result;
}

OvResourceList servers(int from, int count)
{
    OvResourceList result;
    for (int n = from; n < from + count; ++n)
        result.append(server(n));
    return result;
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ServerLoads(benchmark::State &state)
{
    const int n = int(state.range(0));
    const int layoutCount = int(state.range(1));
    OvProxyMessageProcessor *processor = OvProxyMessageProcessor::instance();
    double firstMs = 0;
    double reloadMs = 0;
    double burstMs = 0;
    double deleteMs = 0;
    for (auto _: state) {
        // Made outside the measures: the resources of the load, of its
        // reload and of the pushes.
        const OvResourceList load = servers(1, n) + layouts(layoutCount, n + 1, n);
        const OvResourceList reload = servers(1, n) + layouts(layoutCount, n + 1, n);
        QList<OvMessage> pushes;
        QList<OvMessage> deletions;
        for (const OvResourcePtr &resource: servers(n + 1, n)) {
            OvMessage message;
            message.messageType = OvMessageType::ResourceChange;
            message.resource = resource;
            message.resourceId = resource->getId().toInt();
            pushes.append(message);
            message.messageType = OvMessageType::ResourceDelete;
            message.resource.reset();
            deletions.append(message);
        }
        std::unique_ptr<OvResourcePool> pool(new OvResourcePool());
        OvResourcePool::setInstance(pool.get());

        auto start = std::chrono::steady_clock::now();
        processor->applyLoadedResources(nullptr, load, true);
        const double first = msSince(start);

        start = std::chrono::steady_clock::now();
        processor->applyLoadedResources(nullptr, reload, false);
        const double again = msSince(start);

        start = std::chrono::steady_clock::now();
        for (const OvMessage &message: qAsConst(pushes))
            processor->at_messageReceived(message);
        const double burst = msSince(start);

        start = std::chrono::steady_clock::now();
        for (const OvMessage &message: qAsConst(deletions))
            processor->at_messageReceived(message);
        const double deleted = msSince(start);

        benchmark::DoNotOptimize(processor->isAllowedAddress(QHostAddress(quint32(0x0A000002))));
        // The processor forgets the servers without the pool, whose
        // emptying is no part of the measures.
        OvResourcePool::setInstance(nullptr);
        processor->applyReload(OvResourceList());
        pool.reset();
        firstMs += first;
        reloadMs += again;
        burstMs += burst;
        deleteMs += deleted;
        state.SetIterationTime((first + again + burst + deleted) / 1000);
    }
    const double iterations = double(state.iterations());
    state.counters["first_load_ms"] = firstMs / iterations;
    state.counters["reload_ms"] = reloadMs / iterations;
    state.counters["burst_ms"] = burstMs / iterations;
    state.counters["first_load_per_reload"] = firstMs / reloadMs;
    state.counters["burst_per_reload"] = burstMs / reloadMs;
    state.counters["deletions_ms"] = deleteMs / iterations;
    state.counters["deletions_per_reload"] = deleteMs / reloadMs;
    state.counters["reload_us_per_server"] = 1000 * reloadMs / iterations / n;
    state.SetItemsProcessed(state.iterations() * 4 * n);
}

} // namespace

BENCHMARK(BM_ServerLoads)
    ->ArgNames({"servers", "layouts"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Args({1000, 1000})
    ->Args({5000, 1000})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    OvLog::instance()->setLogLevel(OV_LOG_WARNING);
    // The servers are made without the resource types, which each of them
    // would otherwise report.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
