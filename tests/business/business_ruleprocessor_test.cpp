/*
 * Drives a rule processor by hand with rule changes, events, clock steps and bus actions, and
 * reads what it would execute from a list of recorded runs. Events are matched against the stored
 * rules; a match starts an action at once, switches it on or off, or is held in an aggregation
 * until its period is over. The tests also look at the state behind this: toggle counts, runtime
 * entries, pending keys and the cameras' attachments. Much of it is about balance, since what a
 * rule switched on or attached must be undone exactly once when the rule goes. Time stands still
 * unless a test moves the clock, and held aggregations are released by a later event or by calling
 * at_timer().
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <atomic>
#include <memory>
#include <thread>

#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinessmessagebus.h"
#include "business_ruletestsupport.h"

using namespace OvBusiness;

namespace {

// The toggle states of the runs, in order.
QList<int> statesOf(const QList<RecordedRun> &runs)
{
    QList<int> states;
    for (const RecordedRun &run: runs)
        states << run.action->getToggleState();
    return states;
}

// The empty subclass only gives these tests a suite name of their own; gtest builds a fresh
// fixture, and so a fresh processor state, for each of them.
class RuleStore: public RuleProcessorTest
{
};

class EventMatching: public RuleProcessorTest
{
};

} // namespace

TEST_F(RuleStore, ResetWithoutRulesSwitchesOffWhatIsOnAndClearsTheRules)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr recorder = addCamera(2);
    processor->addBusinessRule(makeRule(1, ET_CameraMotion, AT_CameraRecording, {recorder}));
    // This rule has never switched anything on, so the reset must not produce an "off" for it.
    processor->addBusinessRule(makeRule(2, ET_CameraDisconnect, AT_Diagnostics));
    processor->processBusinessEvent(motion(a, true));
    ASSERT_EQ(statesOf(processor->runs()), QList<int>{TS_On});

    // Motion on the camera has not ended, so the "off" that follows can come only from the reset.
    processor->at_businessRuleReset({});
    EXPECT_EQ(statesOf(processor->runs()), (QList<int>{TS_On, TS_Off}));
    EXPECT_TRUE(processor->rulesForTest().isEmpty());
    EXPECT_TRUE(processor->toggleCountsForTest().isEmpty());
    // The runtime entry goes too; left behind, it would make a later rule with the id 1 look as if
    // it were already on.
    EXPECT_FALSE(processor->hasRuntimeForTest(QStringLiteral("OvBusinessEventRule_1_")));
}


// A stop of the resetting thread ends the reset before its next rule: the
// rules go, and what they switched on stays on, as at the processor's end;
// neither an old rule's "off" nor a new rule is left to run after the stop.
TEST_F(RuleStore, AStoppedResetSwitchesNothingOffAndStoresNothing)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr recorder = addCamera(2);
    processor->addBusinessRule(makeRule(1, ET_CameraMotion, AT_CameraRecording, {recorder}));
    processor->processBusinessEvent(motion(a, true));
    ASSERT_EQ(statesOf(processor->runs()), QList<int>{TS_On});

    // The thread interrupts itself before calling the reset, so the request is in place at the
    // first check and the result does not depend on timing. It has to be a QThread, as the request
    // belongs to the current QThread.
    std::unique_ptr<QThread> resetting(QThread::create([this, recorder] {
        QThread::currentThread()->requestInterruption();
        processor->at_businessRuleReset({makeRule(2, ET_CameraMotion, AT_CameraRecording, {recorder})});
    }));
    resetting->start();
    ASSERT_TRUE(resetting->wait(60000));
    // The missing TS_Off shows that the old rule was not wound down, and the empty store that rule
    // 1 went and rule 2 was not added.
    EXPECT_EQ(statesOf(processor->runs()), QList<int>{TS_On});
    EXPECT_TRUE(processor->rulesForTest().isEmpty());
}
TEST_F(RuleStore, ChangedRuleIsSwitchedOffAndStartsAfresh)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr recorder = addCamera(2);
    processor->addBusinessRule(makeRule(1, ET_CameraMotion, AT_CameraRecording, {recorder}));
    processor->processBusinessEvent(motion(a, true));
    // The new rule equals the old one, yet it counts as a change: the id finds the old rule, which
    // is switched off before the new one takes its place.
    processor->at_businessRuleChanged(makeRule(1, ET_CameraMotion, AT_CameraRecording, {recorder}));
    EXPECT_EQ(statesOf(processor->runs()), (QList<int>{TS_On, TS_Off}));
    EXPECT_EQ(processor->rulesForTest().size(), 1);

    // The new rule knows nothing of the old "on": the next "on" starts it.
    processor->processBusinessEvent(motion(a, true));
    EXPECT_EQ(statesOf(processor->runs()), (QList<int>{TS_On, TS_Off, TS_On}));
}

TEST_F(RuleStore, ChangeOrDeletionDropsOnlyThatRulesPendingAggregations)
{
    const CameraTestCameraPtr a = addCamera(1);
    // The ids 1 and 12 are chosen because one begins like the other. Pending keys start with the
    // rule's unique id, and only its closing underscore keeps "..._1_" from matching the keys of
    // rule 12.
    for (int id: {1, 12, 2}) {
        OvBusinessEventRulePtr rule = makeRule(id, ET_CameraDisconnect, AT_Diagnostics);
        rule->setAggregationPeriod(60);
        processor->addBusinessRule(rule);
    }
    processor->processBusinessEvent(disconnect(a));
    const QString camKey = a->getUniqueId();
    // The keys are expected in text order, where "12_" precedes "1_" because '2' sorts before the
    // underscore.
    ASSERT_EQ(processor->pendingKeysForTest(),
              (QStringList{"OvBusinessEventRule_12_" + camKey, "OvBusinessEventRule_1_" + camKey,
                           "OvBusinessEventRule_2_" + camKey}));

    // The change drops what rule 1 had gathered, although its period is the same; its next
    // aggregation would open with the next event.
    OvBusinessEventRulePtr changed = makeRule(1, ET_CameraDisconnect, AT_Diagnostics);
    changed->setAggregationPeriod(60);
    processor->at_businessRuleChanged(changed);
    EXPECT_EQ(processor->pendingKeysForTest(),
              (QStringList{"OvBusinessEventRule_12_" + camKey, "OvBusinessEventRule_2_" + camKey}));

    processor->at_businessRuleDeleted(2);
    EXPECT_EQ(processor->pendingKeysForTest(), QStringList{"OvBusinessEventRule_12_" + camKey});
    // 61 seconds are just past the period of 60, so the aggregation of rule 12, the only one left,
    // is due.
    advanceSeconds(61);
    processor->at_timer();
    EXPECT_EQ(processor->runCount(), 1) << "dropped aggregations never run";
}

TEST_F(RuleStore, DeletingUnknownOrDeletedIdsChangesNothing)
{
    processor->addBusinessRule(makeRule(3, ET_CameraDisconnect, AT_Diagnostics));
    processor->addBusinessRule(makeRule(4, ET_CameraDisconnect, AT_Diagnostics));
    // Each id is deleted twice: the second call finds nothing and must not take a neighbouring
    // rule instead.
    processor->at_businessRuleDeleted(99);
    processor->at_businessRuleDeleted(99);
    EXPECT_EQ(processor->rulesForTest().size(), 2);
    processor->at_businessRuleDeleted(3);
    processor->at_businessRuleDeleted(3);
    ASSERT_EQ(processor->rulesForTest().size(), 1);
    EXPECT_EQ(processor->rulesForTest().first()->getId(), OvId(4));
}

TEST_F(RuleStore, DisabledRuleIsStoredButNeitherListensNorMatches)
{
    const CameraTestCameraPtr a = addCamera(1);
    OvBusinessEventRulePtr rule = makeRule(5, ET_CameraInput, AT_Diagnostics);
    rule->setEventResources({a});
    rule->setDisabled(true);
    processor->addBusinessRule(rule);
    processor->processBusinessEvent(
        OvAbstractBusinessEventPtr(new OvCameraInputEvent(a, TS_On, 1, QStringLiteral("1"))));
    // The disabled rule stays in the store, so that it can still be found by its id and deleted.
    EXPECT_EQ(processor->rulesForTest().size(), 1);
    EXPECT_EQ(a->monitoringStarts.load(), 0);
    EXPECT_EQ(processor->runCount(), 0);

    processor->at_businessRuleDeleted(5);
    // Adding it started no monitoring, so deleting it must not stop any; a stop without its start
    // would take away the monitoring of another rule.
    EXPECT_EQ(a->monitoringStops.load(), 0);
    EXPECT_TRUE(processor->rulesForTest().isEmpty());
}

// A rule on every camera's input detaches from the cameras it attached to,
// not from those enabled at the time it goes.
TEST_F(RuleStore, InputRuleWithoutResourcesDetachesExactlyTheCamerasItAttached)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr b = addCamera(2);
    processor->addBusinessRule(makeRule(6, ET_CameraInput, AT_Diagnostics));
    // Without event resources the rule attaches to each camera known at this moment, here a and b.
    EXPECT_EQ(a->monitoringStarts.load(), 1);
    EXPECT_EQ(b->monitoringStarts.load(), 1);

    // This camera comes after the rule was added and is not attached by it, so the deletion must
    // leave it alone.
    const CameraTestCameraPtr late = addCamera(3);
    b->setDisabled(true);
    // Read after disabling the camera, so that a stop caused by the disabling itself is not
    // mistaken for the one made by the deletion.
    const int bStops = b->monitoringStops.load();
    processor->at_businessRuleDeleted(6);
    EXPECT_EQ(a->monitoringStops.load(), 1);
    EXPECT_EQ(b->monitoringStops.load(), bStops + 1) << "disabled since, still detached";
    EXPECT_EQ(late->monitoringStops.load(), 0);

    // The late camera's first rule still starts its monitoring.
    OvBusinessEventRulePtr own = makeRule(7, ET_CameraInput, AT_Diagnostics);
    own->setEventResources({late});
    processor->addBusinessRule(own);
    EXPECT_EQ(late->monitoringStarts.load(), 1);
}

TEST_F(RuleStore, RecordingRuleCountsItsCameras)
{
    const CameraTestCameraPtr a = addCamera(1);
    processor->addBusinessRule(makeRule(8, ET_CameraMotion, AT_CameraRecording, {a}));
    // The recording camera is marked as soon as the rule is added, before any event, and the reset
    // takes the mark away again.
    EXPECT_TRUE(a->isRecordingEventAttached());
    processor->at_businessRuleReset({});
    EXPECT_FALSE(a->isRecordingEventAttached());
}

TEST_F(EventMatching, MotionOnTwoCamerasSwitchesRecordingOnOnceAndOffAtTheLast)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr b = addCamera(2);
    const CameraTestCameraPtr recorder = addCamera(3);
    processor->addBusinessRule(makeRule(1, ET_CameraMotion, AT_CameraRecording, {recorder}));

    // The action follows the number of cameras in motion: the first "on" (0 to 1) starts it, the
    // second changes nothing, the first "off" (2 to 1) leaves it running, and the last (1 to 0)
    // stops it.
    const struct
    {
        OvAbstractBusinessEventPtr event;
        QList<int> statesAfter;
    } steps[] = {
        {motion(a, true), {TS_On}},
        {motion(b, true), {TS_On}},
        {motion(a, false), {TS_On}},
        {motion(b, false), {TS_On, TS_Off}},
    };
    int step = 0;
    for (const auto &s: steps) {
        processor->processBusinessEvent(s.event);
        EXPECT_EQ(statesOf(processor->runs()), s.statesAfter) << "step " << step;
        ++step;
    }
    for (const RecordedRun &run: processor->runs())
        EXPECT_EQ(run.resource, OvResourcePtr(recorder));
    // Once the last camera is quiet, the rule keeps no runtime entry, so its next motion starts
    // from nothing.
    EXPECT_FALSE(processor->hasRuntimeForTest(QStringLiteral("OvBusinessEventRule_1_")));
}

// The schedule "ff" covers Monday 00:00 to 08:00; at 09:00 the condition no
// longer holds.
TEST_F(EventMatching, ConditionTurningFalseSwitchesTheActionOff)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr recorder = addCamera(2);
    // The first pass sends another "on" at 09:00, the second the "off". Both must end the
    // recording, as an "off" outside the schedule may not be ignored while the action is running.
    for (bool viaOff: {false, true}) {
        processor->clearRuns();
        OvBusinessEventRulePtr rule = makeRule(1, ET_CameraMotion, AT_CameraRecording, {recorder});
        rule->setSchedule(QStringLiteral("ff"));
        // Each pass ends with the action off, so this reset adds no run of its own to the list
        // just cleared.
        processor->at_businessRuleReset({rule});
        nowMs.store(kMonday1am);
        processor->processBusinessEvent(motion(a, true));
        nowMs.store(kMonday1am + 8 * 3600 * 1000);
        processor->processBusinessEvent(motion(a, !viaOff));
        EXPECT_EQ(statesOf(processor->runs()), (QList<int>{TS_On, TS_Off})) << (viaOff ? "last off" : "next on");
        // Out of schedule nothing switches it on again.
        processor->processBusinessEvent(motion(a, true));
        EXPECT_EQ(processor->runCount(), 2);
    }
}

TEST_F(EventMatching, InstantActionFiresOncePerOnOfEachResource)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr b = addCamera(2);
    OvBusinessEventRulePtr rule = makeRule(1, ET_CameraMotion, AT_Diagnostics);
    rule->setEventState(TS_On);
    processor->addBusinessRule(rule);

    // The processor remembers the last state per camera and fires on the change to "on". A
    // repeated "on" of a is ignored, b counts separately, and the "off" of a only arms it again
    // for the fifth step.
    const struct
    {
        OvAbstractBusinessEventPtr event;
        int runsAfter;
    } steps[] = {
        {motion(a, true), 1}, {motion(a, true), 1}, {motion(b, true), 2}, {motion(a, false), 2},
        {motion(a, true), 3}, {motion(b, true), 3},
    };
    int step = 0;
    for (const auto &s: steps) {
        processor->processBusinessEvent(s.event);
        EXPECT_EQ(processor->runCount(), s.runsAfter) << "step " << step;
        ++step;
    }
}

TEST_F(EventMatching, InstantEventStateFilter)
{
    const CameraTestCameraPtr a = addCamera(1);
    // TS_NotDefined in a rule lets both directions pass. An "off" fires a TS_Off rule even though
    // no "on" went before it.
    const struct
    {
        ToggleState ruleState;
        bool eventOn;
        bool fires;
    } cases[] = {
        {TS_On, true, true},         {TS_On, false, false},        {TS_Off, true, false},
        {TS_Off, false, true},       {TS_NotDefined, true, true},  {TS_NotDefined, false, true},
    };
    for (const auto &c: cases) {
        processor->clearRuns();
        OvBusinessEventRulePtr rule = makeRule(1, ET_CameraMotion, AT_Diagnostics);
        rule->setEventState(c.ruleState);
        // The reset forgets the camera state left by the case before; otherwise a repeated "on"
        // would be taken as no change and would not fire.
        processor->at_businessRuleReset({rule});
        processor->processBusinessEvent(motion(a, c.eventOn));
        EXPECT_EQ(processor->runCount(), c.fires ? 1 : 0) << c.ruleState << " " << c.eventOn;
    }
}

TEST_F(EventMatching, ResourceFilter)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr b = addCamera(2);
    OvBusinessEventRulePtr onA = makeRule(1, ET_CameraDisconnect, AT_Diagnostics);
    onA->setEventResources({a});
    processor->addBusinessRule(onA);
    processor->addBusinessRule(makeRule(2, ET_CameraDisconnect, AT_Diagnostics));

    // Camera b passes only the rule without a list, giving 1 run. Camera a passes both, giving 3,
    // and so does the event without resource, giving 5.
    processor->processBusinessEvent(disconnect(b));
    ASSERT_EQ(processor->runCount(), 1);
    EXPECT_EQ(processor->runs().last().action->getBusinessRuleId(), OvId(2));
    processor->processBusinessEvent(disconnect(a));
    EXPECT_EQ(processor->runCount(), 3);
    processor->processBusinessEvent(disconnect(OvResourcePtr()));
    EXPECT_EQ(processor->runCount(), 5) << "an event without resource passes every resource list";
}

// Rules naming one, two or three cameras, changed and deleted often enough
// that the processor packs its copies of the lists again: each event still
// reaches exactly the rules whose final list holds its camera.
TEST_F(EventMatching, ResourceListsHoldThroughChangesAndDeletions)
{
    const QList<CameraTestCameraPtr> cameras = {addCamera(1), addCamera(2), addCamera(3)};
    // Kind 0 names one camera, kind 1 all three, and the others exactly two, since the three
    // values of c give three different remainders. For rule 2 in round 5 the kind is 2 and camera
    // 3 drops out, as (2 + 5 + 2) % 3 is 0. The list is never empty, which would mean every
    // camera.
    const auto listFor = [&](int rule, int round) {
        OvResourceList list;
        const int kind = (rule + round) % 5;
        for (int c = 0; c < 3; ++c) {
            if (kind == 0 ? c == rule % 3 : kind == 1 || (rule + round + c) % 3 != 0)
                list << cameras[c];
        }
        return list;
    };
    constexpr int kRules = 60;
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        for (int id = 1; id <= kRules; ++id) {
            OvBusinessEventRulePtr rule = makeRule(id, ET_CameraDisconnect, AT_Diagnostics);
            rule->setEventResources(listFor(id, round));
            // In the first round the ids are still unknown, so the change call adds the rules; the
            // five later rounds replace them, 300 replacements in all.
            processor->at_businessRuleChanged(rule);
        }
    }
    // Removes the ids 1, 4, 7 up to 58, which is every third rule, so that gaps arise between
    // those that stay.
    for (int id = 1; id <= kRules; id += 3)
        processor->at_businessRuleDeleted(id);

    for (int c = 0; c < 3; ++c) {
        processor->clearRuns();
        processor->processBusinessEvent(disconnect(cameras[c]));
        QList<int> fired;
        for (const RecordedRun &run: processor->runs())
            fired << run.action->getBusinessRuleId().toInt();
        QList<int> expected;
        // Works out the answer from the list of the last round alone, leaving out the deleted ids.
        // The comparison includes the order, so the rules must also fire by ascending id.
        for (int id = 1; id <= kRules; ++id) {
            if ((id - 1) % 3 != 0 && listFor(id, kRounds - 1).contains(cameras[c]))
                expected << id;
        }
        EXPECT_EQ(fired, expected) << "camera " << c + 1;
    }
}

TEST_F(EventMatching, AggregationReleasesOnePerWindow)
{
    const CameraTestCameraPtr a = addCamera(1);
    OvBusinessEventRulePtr rule = makeRule(1, ET_CameraDisconnect, AT_Diagnostics);
    rule->setAggregationPeriod(60);
    processor->addBusinessRule(rule);

    // This event opens the aggregation at t+0, and the one at t+10 joins it without moving the due
    // time. Release needs more than 60 seconds: the timer call at t+60 does nothing, the one at
    // t+61 runs a single action for both events.
    processor->processBusinessEvent(disconnect(a, 1000));
    advanceSeconds(10);
    processor->processBusinessEvent(disconnect(a, 2000));
    EXPECT_EQ(processor->runCount(), 0);
    advanceSeconds(50);
    processor->at_timer();
    EXPECT_EQ(processor->runCount(), 0) << "exactly at the due time nothing is released";
    advanceSeconds(1);
    processor->at_timer();
    ASSERT_EQ(processor->runCount(), 1);
    EXPECT_EQ(processor->runs()[0].action->getAggregationCount(), 2);
    // The action carries the parameters of the event that opened the window, not those of the
    // latest one.
    EXPECT_EQ(processor->runs()[0].action->getRuntimeParams().getEventTimestamp(), 1000);
    processor->at_timer();
    EXPECT_EQ(processor->runCount(), 1) << "an empty window releases nothing";

    // Released at t+61: an event at t+121 is exactly due and waits, one at
    // t+200 after the next release...
    advanceSeconds(60);
    processor->processBusinessEvent(disconnect(a, 3000));
    EXPECT_EQ(processor->runCount(), 1);
    advanceSeconds(1);
    processor->at_timer();
    ASSERT_EQ(processor->runCount(), 2);

    // ...and one long after the last release goes at once, alone.
    advanceSeconds(200);
    // This is t+322, 200 seconds after the release at t+122, so the period has already passed and
    // the event itself triggers the release, with no timer call.
    processor->processBusinessEvent(disconnect(a, 4000));
    ASSERT_EQ(processor->runCount(), 3);
    EXPECT_EQ(processor->runs()[2].action->getAggregationCount(), 1);
    EXPECT_EQ(processor->runs()[2].action->getRuntimeParams().getEventTimestamp(), 1000)
        << "built from the event that opened the aggregation";
}

TEST_F(EventMatching, AggregationKeepsResourcesApart)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr b = addCamera(2);
    OvBusinessEventRulePtr rule = makeRule(1, ET_CameraDisconnect, AT_Diagnostics);
    rule->setAggregationPeriod(60);
    processor->addBusinessRule(rule);

    // Each camera has a window of its own, counted from its own first event. At t+61 a has waited
    // 61 seconds but b only 31; at t+91 b has reached 61 and follows.
    processor->processBusinessEvent(disconnect(a));
    advanceSeconds(30);
    processor->processBusinessEvent(disconnect(b));
    advanceSeconds(31);
    processor->at_timer();
    ASSERT_EQ(processor->runCount(), 1);
    EXPECT_EQ(processor->runs()[0].action->getRuntimeParams().getEventResourceId(), a->getId());
    advanceSeconds(30);
    processor->at_timer();
    ASSERT_EQ(processor->runCount(), 2);
    EXPECT_EQ(processor->runs()[1].action->getRuntimeParams().getEventResourceId(), b->getId());
}

TEST_F(EventMatching, GroupRulesTakeTheirMembers)
{
    const CameraTestCameraPtr a = addCamera(1);
    const struct
    {
        EventType ruleType;
        // A group takes its member types, and "any event" also takes 505 and 1005, which belong to
        // neither smaller group. Type 8 is sent as well and is taken by none of these rules.
        QList<int> takes;
    } cases[] = {
        {ET_AnyCameraIssue, {1, 3, 4}},
        {ET_AnyServerIssue, {2, 6, 7}},
        {ET_AnyEvent, {0, 1, 2, 3, 4, 5, 6, 7, 505, 1005}},
        {ET_NetworkIssue, {3}},
    };
    const QList<int> eventTypes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 505, 1005};
    for (const auto &c: cases) {
        processor->at_businessRuleReset({makeRule(1, c.ruleType, AT_Diagnostics)});
        QList<int> taken;
        for (int type: eventTypes) {
            processor->clearRuns();
            // The plain instant event accepts an arbitrary type, so one class is enough for all
            // types in the list.
            processor->processBusinessEvent(
                OvAbstractBusinessEventPtr(new OvInstantBusinessEvent(EventType(type), a, 1)));
            if (processor->runCount() > 0)
                taken << type;
        }
        EXPECT_EQ(taken, c.takes) << "rule type " << c.ruleType;
    }
}

// An "any event" rule that records: a disconnect in between is no motion-off,
// so the recording stays on until motion ends.
TEST_F(EventMatching, AnEventWithoutStateLeavesAGroupRulesToggledActionOn)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr b = addCamera(2);
    const CameraTestCameraPtr recorder = addCamera(3);
    // For a toggled action the rule's state is no filter: even the TS_On rule has to see the
    // motion end, or its recording would stay on.
    for (ToggleState ruleState: {TS_On, TS_NotDefined}) {
        SCOPED_TRACE(int(ruleState));
        processor->clearRuns();
        OvBusinessEventRulePtr rule = makeRule(1, ET_AnyEvent, AT_CameraRecording, {recorder});
        rule->setEventState(ruleState);
        processor->at_businessRuleReset({rule});
        processor->processBusinessEvent(motion(a, true));
        // The disconnect comes from the other camera and matches the group, but it carries no
        // state, so it must neither end the recording nor start it a second time.
        processor->processBusinessEvent(disconnect(b));
        EXPECT_EQ(statesOf(processor->runs()), QList<int>{TS_On});
        processor->processBusinessEvent(motion(a, false));
        EXPECT_EQ(statesOf(processor->runs()), (QList<int>{TS_On, TS_Off}));
    }
}

// Actions arriving from the bus run in the processor's thread under its
// mutex, so they never race the event path on the toggle counts.
TEST_F(EventMatching, BusActionsAndEventsShareTheToggleCounts)
{
    const CameraTestCameraPtr a = addCamera(1);
    const CameraTestCameraPtr recorder = addCamera(2);
    processor->addBusinessRule(makeRule(1, ET_CameraMotion, AT_CameraRecording, {recorder}));
    OvBusinessMessageBus *bus = OvBusinessMessageBus::instance();
    ASSERT_NE(bus, nullptr);

    const int rounds = 2000;
    std::atomic<bool> stop{false};
    // Events run until every remote action has been taken in.
    std::thread events([&] {
        while (!stop) {
            processor->processBusinessEvent(motion(a, true));
            processor->processBusinessEvent(motion(a, false));
        }
    });
    std::thread remote([&] {
        for (int i = 0; i < rounds; ++i) {
            OvAbstractBusinessActionPtr action =
                OvBusinessActionFactory::createAction(AT_CameraRecording, OvBusinessEventParameters());
            // These actions are switched on and never off, so each adds one to the count for good
            // and 2000 must remain.
            action->setToggleState(TS_On);
            bus->at_actionReceived(action, recorder);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    remote.join();
    // Toggle counts are kept per action name and resource, which is why the remote actions and the
    // local rule meet in the same entry.
    const QString key = QStringLiteral("Camera recording_") + recorder->getUniqueId();
    const bool settled = testWaitUntil([&] {
        // The bus hands actions over to the processor's thread, here the one running the test, so
        // its event loop must be turned for them to be taken in.
        QCoreApplication::processEvents();
        // At least, not exactly: while the event thread is between "on" and "off", the count is
        // one higher.
        return processor->toggleCountsForTest().value(key) >= rounds;
    }, 20000);
    stop = true;
    events.join();
    // Compared only after both threads have ended, when no "on" is waiting for its "off". An
    // update lost between the two paths would leave another number than 2000.
    EXPECT_EQ(processor->toggleCountsForTest().value(key), rounds);
    EXPECT_TRUE(settled) << processor->toggleCountsForTest().value(key);
}
