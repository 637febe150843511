// Media-server replies and the proxy table:
// - the binary events log (records with packed parameters) read by the reply
//   processor, beside the same records decoded from the wire schema's
//   protobuf list by the serializer;
// - a statistics reply with many interfaces read from its tagged elements,
//   beside the same body walked with QXmlStreamReader;
// - queryProxy over a table of registered servers, beside Qt's own
//   application-wide lookup with one fixed proxy.
// Counters give items per second and the ratio of ours to the peer's time.

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QtEndian>
#include <QtNetwork/QNetworkProxy>

#include <map>
#include <string>

#include "api/proto/businessAction.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "business/ovbusinessactionparameters.h"
#include "business/ovbusinesseventparameters.h"
#include "connection/ovmediaserverconnection.h"
#include "connection/ovmediaserverreplyprocessor.h"
#include "foundation/ovcommonmetatypes.h"

namespace {

// Writes four bytes, least significant first, whatever the host's own order, so 1 becomes 01 00 00
// 00.
QByteArray int32le(qint32 value)
{
    QByteArray bytes(4, '\0');
    // The helper writes through a bare pointer without a length, so the buffer above has to hold
    // all four bytes of a qint32.
    qToLittleEndian<qint32>(value, reinterpret_cast<uchar *>(bytes.data()));
    return bytes;
}

// Everything derives from i, so both forms of the log carry the same event for the same index. For
// i = 100 the type is 4, the resource id 1000 and the reason text "reason-3".
OvBusinessEventParameters eventParams(int i)
{
    OvBusinessEventParameters event;
    event.setEventType(OvBusiness::EventType(i % 8));
    event.setEventTimestamp(Q_INT64_C(1700000000000000) + i);
    event.setEventResourceId(OvId(1000 + i % 50));
    event.setReasonText(QStringLiteral("reason-%1").arg(i % 97));
    event.setSource(QStringLiteral("source"));
    return event;
}

// Also fixed by i alone: i = 125 gives a duration of 5.
OvBusinessActionParameters actionParams(int i)
{
    OvBusinessActionParameters action;
    action.setDuration(i % 60);
    action.setSayText(QStringLiteral("text"));
    return action;
}

// Builds the binary body: the record count, then for each record four integers, the event's size
// and bytes, and the action's size and bytes. Nothing separates the records, so a reader finds the
// next one only through the two sizes.
QByteArray eventsLogBody(int count)
{
    QByteArray body = int32le(count);
    // Only an estimate that saves reallocations, 9.6 million bytes for 100000 records; the body
    // still grows if the records are larger.
    body.reserve(count * 96);
    for (int i = 0; i < count; ++i) {
        const QByteArray event = eventParams(i).pack();
        const QByteArray action = actionParams(i).pack();
        // The order of the parts is the format. The second, third and fourth integers equal the
        // action type, rule id and aggregation count set in eventsLogProtobuf; change them in both
        // places or the two benchmarks stop reading the same records.
        body += int32le(i) + int32le(i % 10) + int32le(i % 7) + int32le(1) + int32le(event.size()) + event
            + int32le(action.size()) + action;
    }
    return body;
}

// Packs the parameters with the same helpers as eventsLogBody, so the two bodies differ in their
// framing and not in the parameter bytes.
QByteArray eventsLogProtobuf(int count)
{
    pb::BusinessActionList list;
    for (int i = 0; i < count; ++i) {
        // The list owns the new element; the reference is only for filling it in.
        pb::BusinessAction &action = *list.add_businessaction();
        action.set_actiontype(pb::BusinessActionType(i % 10));
        const QByteArray event = eventParams(i).pack();
        const QByteArray packedAction = actionParams(i).pack();
        // The size is passed along because packed bytes may contain zeros, and a bare character
        // pointer would end at the first one.
        action.set_runtimeparams(event.constData(), size_t(event.size()));
        action.set_actionparams(packedAction.constData(), size_t(packedAction.size()));
        action.set_businessruleid(i % 7);
        action.set_aggregationcount(1);
    }
    const std::string bytes = list.SerializeAsString();
    // Copies the bytes, since the string dies on return. The cast to int limits the serialized
    // list to less than 2 GiB.
    return QByteArray(bytes.data(), int(bytes.size()));
}

// Only the name and the "in" value vary between interfaces: number 5 is eth5 with 305 in, 500 out
// and a maximum of 1000.
QByteArray statisticsBody(int interfaces)
{
    QByteArray body = "<root><cpuinfo><load>0.25</load></cpuinfo><memory><usage>0.5</usage></memory><network>";
    for (int i = 0; i < interfaces; ++i) {
        body += "<interface><name>eth" + QByteArray::number(i) + "</name><type>6</type><in>"
            + QByteArray::number(300 + i) + "</in><out>500</out><max>1000</max></interface>";
    }
    return body + "</network><params><updatePeriod>2000</updatePeriod></params></root>";
}

// The peer's walk of a statistics body: every interface's five fields.
int readStatisticsWithXmlStream(const QByteArray &body)
{
    QXmlStreamReader reader(body);
    int interfaces = 0;
    qint64 max = 0;
    qint64 in = 0;
    qint64 out = 0;
    double total = 0;
    while (!reader.atEnd()) {
        // Containers such as root and network fall through the name tests below and the walk
        // descends into them. For a leaf, readElementText also consumes the end tag, so the loop
        // goes on with the next sibling.
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = reader.name();
        if (name == QLatin1String("in"))
            in = reader.readElementText().toLongLong();
        else if (name == QLatin1String("out"))
            out = reader.readElementText().toLongLong();
        else if (name == QLatin1String("max")) {
            // Relies on max being the last field of an interface, as statisticsBody writes it: in
            // and out then already belong to the same interface. With 600 in, 500 out and a
            // maximum of 1000, 0.6 is added.
            max = reader.readElementText().toLongLong();
            // A zero maximum would divide by zero; such an interface adds no load but is still
            // counted.
            if (max != 0)
                total += double(qMax(in, out)) / double(max);
            ++interfaces;
        } else if (name == QLatin1String("name") || name == QLatin1String("type"))
            reader.readElementText();
    }
    // Nothing else uses the sum, so without this the arithmetic could be optimized away.
    benchmark::DoNotOptimize(total);
    return interfaces;
}

OvHTTPRawResponse responseOf(const QByteArray &body)
{
    OvHTTPRawResponse response;
    response.msgBody = body;
    return response;
}

// Seconds per iteration of the peer's run, for the ratio counters.
// Keyed by the benchmark's argument.
std::map<int64_t, double> g_protobufSeconds;
std::map<int64_t, double> g_xmlStreamSeconds;
std::map<int64_t, double> g_qtProxySeconds;

// Compares our seconds per iteration with what the peer's benchmark stored for the same argument:
// 2 ms against 4 ms gives 0.5, so below 1 means ours is faster. If the peer has not run, for
// example because a filter excluded it, the counter is left out.
void setRatio(benchmark::State &state, const std::map<int64_t, double> &peer, double ourSeconds)
{
    const auto pos = peer.find(state.range(0));
    if (pos != peer.end() && pos->second > 0)
        state.counters["ratio_to_peer"] = ourSeconds / pos->second;
}

void BM_EventsLog_Protobuf(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QByteArray data = eventsLogProtobuf(count);
    OvApiPbSerializer serializer;
    QElapsedTimer timer;
    // A timer of its own, because the ratio needs the seconds inside this function, before the
    // library reports them. The data is built earlier and stays out of the measurement.
    timer.start();
    for (auto _: state) {
        OvBusinessActionDataListPtr records;
        serializer.deserializeBusinessActionVector(records, data);
        benchmark::DoNotOptimize(records->size());
    }
    // Read after the loop, when iterations() holds the full count: 5 s over 100 iterations stores
    // 0.05. The library may call the function several times while it looks for an iteration count,
    // and the last call's value stays.
    g_protobufSeconds[state.range(0)] = timer.nsecsElapsed() / 1e9 / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_EventsLog_Ours(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QByteArray body = eventsLogBody(count);
    QElapsedTimer timer;
    timer.start();
    for (auto _: state) {
        OvBusinessActionDataList records;
        // The size check keeps a reader that stops early from passing as a fast one.
        if (!OvMediaServerReplyProcessor::readEventsLog(body, &records) || records.size() != count)
            state.SkipWithError("the events log did not read");
        benchmark::DoNotOptimize(records.data());
    }
    // Uses the time stored by BM_EventsLog_Protobuf for the same record count.
    setRatio(state, g_protobufSeconds, timer.nsecsElapsed() / 1e9 / double(state.iterations()));
    state.counters["body_MB"] = body.size() / 1e6;
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * body.size());
}

void BM_Statistics_XmlStream(benchmark::State &state)
{
    const QByteArray body = statisticsBody(int(state.range(0)));
    QElapsedTimer timer;
    timer.start();
    // The returned interface count is kept so that the walk cannot be dropped as unused.
    for (auto _: state)
        benchmark::DoNotOptimize(readStatisticsWithXmlStream(body));
    g_xmlStreamSeconds[state.range(0)] = timer.nsecsElapsed() / 1e9 / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Statistics_Ours(benchmark::State &state)
{
    // Built once, outside the timer, so making the body costs the measurement nothing.
    const OvHTTPRawResponse response = responseOf(statisticsBody(int(state.range(0))));
    QElapsedTimer timer;
    timer.start();
    for (auto _: state) {
        // The processor as the connection uses it, deletion included.
        auto *processor = new OvMediaServerReplyProcessor(OvMediaServerConnection::StatisticsObject);
        processor->processReply(response, 1);
        benchmark::DoNotOptimize(processor->reply().constData());
        delete processor;
    }
    // Our seconds include creating and deleting a processor in each iteration, while the peer's
    // are those of a plain function call.
    setRatio(state, g_xmlStreamSeconds, timer.nsecsElapsed() / 1e9 / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Server i gets the address 10.(i / 256).(i % 256).5, so server 300 is 10.1.44.5. Addresses are
// distinct and valid up to 65536 servers. BM_QueryProxy_Ours registers its servers by the same
// formula, and the two must stay alike for the queries to hit.
QList<QNetworkProxyQuery> proxyQueries(int servers)
{
    QList<QNetworkProxyQuery> queries;
    for (int i = 0; i < servers; ++i) {
        queries.append(QNetworkProxyQuery(
            QUrl(QStringLiteral("http://10.%1.%2.5:7001/api/statistics/").arg(i / 256).arg(i % 256))));
    }
    return queries;
}

void BM_QueryProxy_QtApplicationProxy(benchmark::State &state)
{
    const QList<QNetworkProxyQuery> queries = proxyQueries(int(state.range(0)));
    // An installed factory would be asked instead of the fixed proxy, so it is removed first.
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("10.255.0.1"), 3128));
    int i = 0;
    QElapsedTimer timer;
    timer.start();
    for (auto _: state) {
        benchmark::DoNotOptimize(QNetworkProxyFactory::proxyForQuery(queries[i]).size());
        // Takes the queries in turn and wraps at the end; the argument must be at least 1, or this
        // divides by zero.
        i = (i + 1) % queries.size();
    }
    g_qtProxySeconds[state.range(0)] = timer.nsecsElapsed() / 1e9 / double(state.iterations());
    // The application proxy is shared by the whole process, so it is reset for whatever runs next.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    state.SetItemsProcessed(state.iterations());
}

void BM_QueryProxy_Ours(benchmark::State &state)
{
    const int servers = int(state.range(0));
    const QList<QNetworkProxyQuery> queries = proxyQueries(servers);
    OvNetworkProxyFactory factory;
    for (int s = 0; s < servers; ++s) {
        // Registered without the path that the queries carry, so a lookup cannot depend on the
        // whole URL being equal.
        factory.addToProxyList(QUrl(QStringLiteral("http://10.%1.%2.5:7001").arg(s / 256).arg(s % 256)),
                               QStringLiteral("10.255.0.1"), 3128);
    }
    int i = 0;
    QElapsedTimer timer;
    timer.start();
    for (auto _: state) {
        const QList<QNetworkProxy> proxies = factory.queryProxy(queries[i]);
        // Every query names a registered server, so a direct answer means the lookup missed.
        // first() needs a list that is not empty.
        if (proxies.first().type() != QNetworkProxy::HttpProxy)
            state.SkipWithError("a registered server went direct");
        benchmark::DoNotOptimize(proxies.size());
        i = (i + 1) % queries.size();
    }
    setRatio(state, g_qtProxySeconds, timer.nsecsElapsed() / 1e9 / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Benchmarks run in the order of registration by default. Each peer stands before ours with the
// same arguments, because setRatio needs the peer's time to be stored already.
BENCHMARK(BM_EventsLog_Protobuf)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsLog_Ours)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Statistics_XmlStream)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Statistics_Ours)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryProxy_QtApplicationProxy)->Arg(1000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_QueryProxy_Ours)->Arg(1000)->Unit(benchmark::kNanosecond);

// Written out instead of using BENCHMARK_MAIN, so that the application object exists and the meta
// types are registered before any benchmark runs.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ovRegisterCommonMetaTypes();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
