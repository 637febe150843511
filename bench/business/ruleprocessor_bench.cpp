#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <atomic>
#include <memory>
#include <vector>

#include "business/ovbusinessevents.h"
#include "business/ovbusinessruleprocessor.h"
#include "devices/ovmediaserverresource.h"
#include "foundation/ovcommonmetatypes.h"
#include "foundation/ovsynctime.h"
#include "resource/ovnetworkresource.h"
#include "resource/ovresourcepool.h"

// The rule processor's event path and timer walk. There is no outside rule
// engine to run beside it; the floor beside it is a bare scan over the rules'
// event types, the least any matcher does per rule.

using namespace OvBusiness;

namespace {

class BenchCamera: public OvNetworkResource
{
public:
    QString getUniqueId() const override { return QStringLiteral("cam-") + getPhysicalId(); }
};

// Monday 2024-01-01 01:00 UTC.
std::atomic<qint64> g_nowMs{Q_INT64_C(1704070800000)};

struct Fixture
{
    OvResourcePool pool;
    QList<OvSharedResourcePointer<BenchCamera>> cameras;
    std::unique_ptr<OvBusinessRuleProcessor> processor;

    explicit Fixture(int cameraCount)
    {
        OvResourcePool::setInstance(&pool);
        for (int i = 0; i < cameraCount; ++i) {
            OvSharedResourcePointer<BenchCamera> camera(new BenchCamera());
            camera->setId(OvId(100 + i));
            camera->setPhysicalId(QStringLiteral("p%1").arg(i));
            pool.addResource(camera);
            cameras << camera;
        }
        processor.reset(new OvBusinessRuleProcessor());
        processor->stopTimerForTest();
    }

    ~Fixture()
    {
        processor.reset();
        OvResourcePool::setInstance(nullptr);
    }

    // ruleCount rules; one in a hundred takes a camera's disconnect (running
    // diagnostics here); of the others half name other event types and half
    // the same type on another camera.
    void addRules(int ruleCount, bool withSchedule, int aggregationPeriod)
    {
        const QString fullWeek(42, QLatin1Char('f'));
        OvBusinessEventRuleList rules;
        for (int i = 0; i < ruleCount; ++i) {
            OvBusinessEventRulePtr rule(new OvBusinessEventRule());
            rule->setId(OvId(i + 1));
            rule->setActionType(AT_Diagnostics);
            rule->setEventState(TS_NotDefined);
            if (i % 100 == 0) {
                rule->setEventType(ET_CameraDisconnect);
                rule->setAggregationPeriod(aggregationPeriod);
            } else if (i % 2 == 0) {
                rule->setEventType(EventType(ET_StorageFailure + i % 6));
            } else {
                rule->setEventType(ET_CameraDisconnect);
                rule->setEventResources({cameras.last()});
            }
            if (withSchedule)
                rule->setSchedule(fullWeek);
            rules << rule;
        }
        processor->at_businessRuleReset(rules);
    }
};

void BM_ProcessBusinessEvent(benchmark::State &state)
{
    Fixture fixture(2);
    fixture.addRules(int(state.range(0)), state.range(1) != 0, 0);
    const OvAbstractBusinessEventPtr event(new OvCameraDisconnectedBusinessEvent(fixture.cameras.first(), 1));
    for (auto _: state)
        fixture.processor->processBusinessEvent(event);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(1) ? "with schedule" : "no schedule");
}
BENCHMARK(BM_ProcessBusinessEvent)->Args({1000, 0})->Args({1000, 1})->Args({10000, 0})->Args({10000, 1});

void BM_BareRuleScan(benchmark::State &state)
{
    std::vector<int> types;
    for (int i = 0; i < state.range(0); ++i)
        types.push_back(i % 100 == 0 ? ET_CameraDisconnect : ET_StorageFailure + i % 6);
    for (auto _: state) {
        int matches = 0;
        for (int type: types)
            matches += type == ET_CameraDisconnect;
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRuleScan)->Arg(1000)->Arg(10000);

// 1000 rules, ten of them aggregating for 60 s over events of 100 cameras:
// the windows stay open, every event is gathered.
void BM_ProcessAggregatingEvent(benchmark::State &state)
{
    Fixture fixture(100);
    fixture.addRules(1000, false, 60);
    QList<OvAbstractBusinessEventPtr> events;
    for (const OvSharedResourcePointer<BenchCamera> &camera: fixture.cameras)
        events << OvAbstractBusinessEventPtr(new OvCameraDisconnectedBusinessEvent(camera, 1));
    int next = 0;
    for (auto _: state) {
        fixture.processor->processBusinessEvent(events[next]);
        next = (next + 1) % events.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessAggregatingEvent);

// 10000 pending keys (100 aggregating rules over 100 cameras). range(0) 0:
// nothing is due; 1: every key is due and releases its action.
void BM_TimerWalk(benchmark::State &state)
{
    Fixture fixture(100);
    fixture.addRules(10000, false, 60);
    QList<OvAbstractBusinessEventPtr> events;
    for (const OvSharedResourcePointer<BenchCamera> &camera: fixture.cameras)
        events << OvAbstractBusinessEventPtr(new OvCameraDisconnectedBusinessEvent(camera, 1));
    const bool due = state.range(0) != 0;
    for (const OvAbstractBusinessEventPtr &event: events)
        fixture.processor->processBusinessEvent(event);
    if (fixture.processor->pendingKeysForTest().size() != 10000)
        state.SkipWithError("expected 10000 pending keys");
    for (auto _: state) {
        if (due) {
            // Gathered inside the window, released by the walk after it.
            state.PauseTiming();
            for (const OvAbstractBusinessEventPtr &event: events)
                fixture.processor->processBusinessEvent(event);
            g_nowMs.fetch_add(61000);
            state.ResumeTiming();
        }
        fixture.processor->at_timer();
    }
    state.SetLabel(due ? "all due" : "none due");
}
BENCHMARK(BM_TimerWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    ovRegisterCommonMetaTypes();
    OvSyncTime::instance()->setClocksForTest([] { return g_nowMs.load(); }, [] { return g_nowMs.load(); });
    benchmark::RunSpecifiedBenchmarks();
    OvSyncTime::instance()->setClocksForTest({}, {});
    return 0;
}
