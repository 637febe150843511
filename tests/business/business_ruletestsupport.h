/*
 * Gives rule processor tests a controlled world: a private resource pool, a clock moved by hand,
 * and a processor whose local runs can be read back. A test builds cameras, rules and events with
 * the fixture's helpers, passes them to the processor, moves the clock and then looks at the
 * recorded runs. Pool, processor and clock are reached through global instances, so SetUp installs
 * them and TearDown takes them out again while the fixture's members still exist.
 */
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <gtest/gtest.h>

#include <atomic>

#include "business/ovbusinessactions.h"
#include "business/ovbusinessevents.h"
#include "business/ovbusinessruleprocessor.h"
#include "foundation/ovcommonmetatypes.h"
#include "foundation/ovsynctime.h"
#include "resource/ovresourcepool.h"
#include "resource/ovresourcetype.h"
#include "support/camera_testcamera.h"
#include "support/resource_testresources.h"
#include "support/waituntil.h"

// One local run of an action, as the processor asked for it.
struct RecordedRun
{
    OvAbstractBusinessActionPtr action;
    OvResourcePtr resource;
    // What the base class returned, so an action it answered with false is recorded as well.
    bool handled = false;
};

// A processor that records every local run (from any thread) and lets the
// base run it.
class RecordingProcessor: public OvBusinessRuleProcessor
{
public:
    bool executeActionInternal(const OvAbstractBusinessActionPtr &action, const OvResourcePtr &resource) override
    {
        // The base runs before the lock is taken, so a slow action blocks no reader, and a run
        // appears in runs() only after the base has returned.
        const bool handled = OvBusinessRuleProcessor::executeActionInternal(action, resource);
        QMutexLocker lock(&m_mutex);
        m_runs.append(RecordedRun{action, resource, handled});
        return handled;
    }

    QImage eventSnapshot(const OvBusinessEventParameters &, const QSize &size) override
    {
        // Written without the mutex and overwritten by each call, so read it only once no event is
        // still being processed.
        snapshotSize = size;
        return snapshot;
    }

    // Set before events arrive.
    QImage snapshot;
    QSize snapshotSize;

    QList<RecordedRun> runs() const
    {
        QMutexLocker lock(&m_mutex);
        return m_runs;
    }
    // Leaves the locking to runs(): QMutex is not recursive by default, and taking it here as well
    // would deadlock.
    int runCount() const { return runs().size(); }
    void clearRuns()
    {
        QMutexLocker lock(&m_mutex);
        m_runs.clear();
    }

private:
    mutable QMutex m_mutex;
    QList<RecordedRun> m_runs;
};

// A pool, a processor published as the global one (its timer stopped: tests
// call at_timer themselves) and the synchronised clock on a clock the test
// moves (ms since the epoch).
class RuleProcessorTest: public ::testing::Test
{
protected:
    // Monday 2024-01-01 01:00 UTC.
    static constexpr qint64 kMonday1am = Q_INT64_C(1704070800000);

    void SetUp() override
    {
        ovRegisterCommonMetaTypes();
        OvResourcePool::setInstance(&pool);
        nowMs.store(kMonday1am);
        OvSyncTime::instance()->setClocksForTest([this] { return nowMs.load(); },
                                                 [this] { return nowMs.load(); });
        processor = new RecordingProcessor();
        processor->stopTimerForTest();
        OvBusinessRuleProcessor::init(processor);
    }

    void TearDown() override
    {
        OvBusinessRuleProcessor::fini();
        // The clock lambdas capture this, so they have to go before the fixture is destroyed.
        OvSyncTime::instance()->setClocksForTest({}, {});
        OvResourcePool::setInstance(nullptr);
    }

    CameraTestCameraPtr addCamera(int id, OvId parentId = OvId())
    {
        CameraTestCameraPtr camera = makeCameraTestCamera();
        // Id 5 gives the name cam5 and the physical id phys-5. The fields are filled before
        // addResource, so the pool receives a complete camera.
        camera->setId(OvId(id));
        camera->setName(QStringLiteral("cam%1").arg(id));
        camera->setPhysicalId(QStringLiteral("phys-%1").arg(id));
        camera->setParentId(parentId);
        pool.addResource(camera);
        return camera;
    }

    static OvBusinessEventRulePtr makeRule(int id, OvBusiness::EventType eventType, OvBusiness::ActionType actionType,
                                           const OvResourceList &actionResources = {})
    {
        // The rule is only built here; the test hands it to the processor itself.
        OvBusinessEventRulePtr rule(new OvBusinessEventRule());
        rule->setId(OvId(id));
        rule->setEventType(eventType);
        rule->setActionType(actionType);
        rule->setActionResources(actionResources);
        rule->setEventState(OvBusiness::TS_NotDefined);
        return rule;
    }

    static OvAbstractBusinessEventPtr motion(const OvResourcePtr &camera, bool on)
    {
        return OvAbstractBusinessEventPtr(
            new OvMotionBusinessEvent(camera, on ? OvBusiness::TS_On : OvBusiness::TS_Off, 1, {}));
    }

    static OvAbstractBusinessEventPtr disconnect(const OvResourcePtr &camera, qint64 timestamp = 1)
    {
        return OvAbstractBusinessEventPtr(new OvCameraDisconnectedBusinessEvent(camera, timestamp));
    }

    // advanceSeconds(60) adds 60000 ms; between calls the clock stands still.
    void advanceSeconds(qint64 seconds) { nowMs.fetch_add(seconds * 1000); }

    OvResourcePool pool;
    std::atomic<qint64> nowMs{0};
    RecordingProcessor *processor = nullptr;
};
