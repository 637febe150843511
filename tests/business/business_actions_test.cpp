/*
 * Checks how rules and events become actions and how repeated events are gathered beforehand. The
 * factory tests pass a rule from makeRule and an event to instantiateAction, then compare the
 * action's fields with both sources. The aggregation tests feed parameters from eventOf into
 * OvBusinessAggregationInfo and read back its groups, counts and order. The other tests cover
 * state keys and the static resource checks of the recording and camera output actions.
 */
#include <gtest/gtest.h>

#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinessactions.h"
#include "business/ovbusinessaggregationinfo.h"
#include "business/ovbusinessevents.h"
#include "support/camera_testcamera.h"
#include "support/resource_testresources.h"

using namespace OvBusiness;

namespace {

// The factory test expects the id 17 back as the action's rule id. The relay and frame rate give
// the parameters some content, so that comparing them with the action's parameters shows they were
// carried over.
OvBusinessEventRulePtr makeRule(ActionType actionType, const OvResourceList &actionResources = {})
{
    OvBusinessEventRulePtr rule(new OvBusinessEventRule());
    rule->setId(OvId(17));
    rule->setActionType(actionType);
    rule->setActionResources(actionResources);
    OvBusinessActionParameters params;
    params.setRelayOutputId(QStringLiteral("relay1"));
    params.setFps(15);
    rule->setActionParams(params);
    return rule;
}

OvBusinessEventParameters eventOf(EventType type, qint64 timestamp)
{
    OvBusinessEventParameters params;
    params.setEventType(type);
    params.setEventTimestamp(timestamp);
    return params;
}

} // namespace

TEST(BusinessActionFactory, ActionFromRuleAndEvent)
{
    const OvResourcePtr camera = makeTestResource(QStringLiteral("cam"), OvId(5));
    const OvAbstractBusinessEventPtr motionOn(new OvMotionBusinessEvent(camera, TS_On, 100, {}));
    const OvAbstractBusinessEventPtr motionOff(new OvMotionBusinessEvent(camera, TS_Off, 100, {}));
    // This event carries no on or off state, so even a requested TS_On must not reach an action
    // made from it.
    const OvAbstractBusinessEventPtr disconnect(new OvCameraDisconnectedBusinessEvent(camera, 100));
    struct Case
    {
        const char *name;
        ActionType actionType;
        OvResourceList resources;
        OvAbstractBusinessEventPtr event;
        ToggleState requested;
        bool made;
        ToggleState state;
    };
    // Recording, camera output and bookmark give no action for an empty resource list; mail and
    // popup do not need one. A requested state goes before the event's: motion on with TS_Off
    // requested gives TS_Off. The popup and the instant event stay at TS_NotDefined even with
    // TS_On requested.
    const Case cases[] = {
        {"recording without cameras", AT_CameraRecording, {}, motionOn, TS_NotDefined, false, TS_NotDefined},
        {"output without cameras", AT_CameraOutput, {}, motionOn, TS_NotDefined, false, TS_NotDefined},
        {"bookmark without cameras", AT_Bookmark, {}, motionOn, TS_NotDefined, false, TS_NotDefined},
        {"mail without users", AT_SendMail, {}, motionOn, TS_NotDefined, true, TS_NotDefined},
        {"output follows motion on", AT_CameraOutput, {camera}, motionOn, TS_NotDefined, true, TS_On},
        {"output follows motion off", AT_CameraOutput, {camera}, motionOff, TS_NotDefined, true, TS_Off},
        {"requested state wins", AT_CameraRecording, {camera}, motionOn, TS_Off, true, TS_Off},
        {"popup has no state", AT_ShowPopup, {}, motionOn, TS_On, true, TS_NotDefined},
        {"instant event gives no state", AT_CameraOutput, {camera}, disconnect, TS_On, true, TS_NotDefined},
    };
    for (const Case &c: cases) {
        const OvBusinessEventRulePtr rule = makeRule(c.actionType, c.resources);
        const OvAbstractBusinessActionPtr action = OvBusinessActionFactory::instantiateAction(rule, c.event, c.requested);
        // ASSERT ends the whole test on a mismatch, so an action missing by mistake is not
        // dereferenced; one that is rightly null skips the field checks.
        ASSERT_EQ(bool(action), c.made) << c.name;
        if (!action)
            continue;
        EXPECT_EQ(action->getActionType(), c.actionType) << c.name;
        EXPECT_EQ(action->getToggleState(), c.state) << c.name;
        EXPECT_EQ(action->getBusinessRuleId(), OvId(17)) << c.name;
        EXPECT_EQ(action->getResources(), c.resources) << c.name;
        EXPECT_EQ(action->getParams(), rule->getActionParams()) << c.name;
        EXPECT_EQ(action->getRuntimeParams(), c.event->getRuntimeParams()) << c.name;
        EXPECT_EQ(action->getAggregationCount(), 1) << c.name;
    }
}

// The info holds two equal network issues and one with another reason: two groups, three events.
// The triggering event with timestamp 300 is not in the info and does not add to the count.
TEST(BusinessActionFactory, AggregatedActionCountsAllRepeats)
{
    const OvResourcePtr camera = makeTestResource(QStringLiteral("cam"), OvId(5));
    const OvAbstractBusinessEventPtr event(new OvNetworkIssueBusinessEvent(camera, 300, ER_NetworkNoFrame, {}));
    OvBusinessAggregationInfo info;
    info.append(eventOf(ET_NetworkIssue, 100));
    info.append(eventOf(ET_NetworkIssue, 200));
    OvBusinessEventParameters other = eventOf(ET_NetworkIssue, 250);
    other.setReasonCode(ER_NetworkConnectionClosed);
    info.append(other);

    const OvAbstractBusinessActionPtr mail =
        OvBusinessActionFactory::instantiateAction(makeRule(AT_SendMail), event, info);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->getAggregationCount(), 3);
    const OvBusinessAggregationInfo carried = mail.dynamicCast<OvSendMailBusinessAction>()->getAggregationInfo();
    ASSERT_EQ(carried.size(), 2);
    EXPECT_EQ(carried.toList()[0].count, 2);
    EXPECT_EQ(carried.toList()[1].runtimeParams, other);

    // The popup gets the same total, but its runtime parameters are those of the triggering event,
    // not of the first gathered one.
    const OvAbstractBusinessActionPtr popup =
        OvBusinessActionFactory::instantiateAction(makeRule(AT_ShowPopup), event, info);
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->getAggregationCount(), 3);
    EXPECT_EQ(popup->getRuntimeParams(), event->getRuntimeParams());

    EXPECT_FALSE(OvBusinessActionFactory::instantiateAction(makeRule(AT_CameraRecording), event, info))
        << "still no action without cameras";
}

// Both camera output types add an underscore and the relay id to their name; the others leave the
// relay out although the same parameters are set on them. A number outside the known types, such
// as 12, still gives an action and a readable key.
TEST(BusinessActions, StateKeyNamesTheTypeAndTheRelay)
{
    OvBusinessActionParameters params;
    params.setRelayOutputId(QStringLiteral("out2"));
    struct Case
    {
        ActionType type;
        const char *key;
    };
    const Case cases[] = {
        {AT_CameraOutput, "Camera output_out2"},
        {AT_CameraOutputInstant, "Camera output for 30 sec_out2"},
        {AT_CameraRecording, "Camera recording"},
        {AT_PanicRecording, "Panic recording"},
        {AT_SayText, "Say"},
        {ActionType(12), "Unknown (12)"},
    };
    for (const Case &c: cases) {
        const OvAbstractBusinessActionPtr action = OvBusinessActionFactory::createAction(c.type, {});
        action->setParams(params);
        EXPECT_EQ(action->getStateKey(), QLatin1String(c.key)) << c.type;
    }
}

// One camera has a recording schedule and a relay output, the other has neither, so it is unfit
// for both action classes and one table can serve both. The relay input that both have does not
// help the second.
TEST(BusinessActions, CamerasThatCanRecordOrDriveARelay)
{
    const QMap<QString, QVariant> params{{QStringLiteral("cameraCapabilities"), 0}};
    CameraTestCameraPtr scheduled = makeCameraTestCamera(params);
    scheduled->setScheduleDisabled(false);
    scheduled->setCameraCapabilities(Ov::RelayOutputCapability | Ov::RelayInputCapability);
    CameraTestCameraPtr unscheduled = makeCameraTestCamera(params);
    unscheduled->setScheduleDisabled(true);
    unscheduled->setCameraCapabilities(Ov::RelayInputCapability);
    const OvResourcePtr plain = makeTestResource(QStringLiteral("user"), OvId(3));

    EXPECT_TRUE(OvRecordingBusinessAction::isResourceValid(scheduled));
    EXPECT_FALSE(OvRecordingBusinessAction::isResourceValid(unscheduled));
    EXPECT_TRUE(OvCameraOutputBusinessAction::isResourceValid(scheduled));
    EXPECT_FALSE(OvCameraOutputBusinessAction::isResourceValid(unscheduled));

    struct Case
    {
        const char *name;
        OvResourceList list;
        bool valid;
        int invalid;
    };
    // A valid list has at least one good camera and no bad one. Resources that are not cameras are
    // passed over: {plain} has no invalid entry yet is not valid, so a zero count alone does not
    // mean that a list can be used.
    const Case cases[] = {
        {"empty", {}, false, 0},
        {"no camera", {plain}, false, 0},
        {"good camera beside a user", {scheduled, plain}, true, 0},
        {"one bad camera", {scheduled, unscheduled}, false, 1},
    };
    for (const Case &c: cases) {
        EXPECT_EQ(OvRecordingBusinessAction::isResourcesListValid(c.list), c.valid) << c.name;
        EXPECT_EQ(OvRecordingBusinessAction::invalidResourcesCount(c.list), c.invalid) << c.name;
        EXPECT_EQ(OvCameraOutputBusinessAction::isResourcesListValid(c.list), c.valid) << c.name;
        EXPECT_EQ(OvCameraOutputBusinessAction::invalidResourcesCount(c.list), c.invalid) << c.name;
    }
}

TEST(BusinessAggregationInfo, GroupsRepeatsByKeyAndKeepsTheFirst)
{
    OvBusinessAggregationInfo empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.totalCount(), 0);
    EXPECT_TRUE(empty.toList().isEmpty());

    OvBusinessAggregationInfo motion;
    // 300 comes first to tell the first arrival from the earliest time. The three different
    // resource ids still give one group, because motion is not keyed by resource.
    for (qint64 t: {300, 100, 200}) {
        OvBusinessEventParameters p = eventOf(ET_CameraMotion, t);
        p.setEventResourceId(OvId(int(t)));
        motion.append(p);
    }
    ASSERT_EQ(motion.size(), 1);
    EXPECT_EQ(motion.totalCount(), 3);
    EXPECT_EQ(motion.toList()[0].count, 3);
    EXPECT_EQ(motion.toList()[0].runtimeParams.getEventTimestamp(), 300) << "the first event is kept";
    EXPECT_EQ(motion.toList()[0].runtimeParams.getEventResourceId(), OvId(300));

    // Network issues are grouped by reason and camera inputs by port. Six appends, namely two
    // network reasons, one storage failure, port 1 twice and port 2 once, make five groups.
    OvBusinessAggregationInfo mixed;
    OvBusinessEventParameters network = eventOf(ET_NetworkIssue, 1);
    network.setReasonCode(ER_NetworkNoFrame);
    mixed.append(network);
    network.setReasonCode(ER_NetworkConnectionClosed);
    mixed.append(network);
    mixed.append(eventOf(ET_StorageFailure, 2));
    OvBusinessEventParameters input = eventOf(ET_CameraInput, 3);
    input.setInputPortId(QStringLiteral("1"));
    mixed.append(input);
    mixed.append(input);
    input.setInputPortId(QStringLiteral("2"));
    mixed.append(input);
    EXPECT_EQ(mixed.size(), 5);
    EXPECT_EQ(mixed.totalCount(), 6);
    // The list is ordered by key, not by arrival: the storage failure was appended third but comes
    // first as 2_0. The part after the underscore is the reason or the port, and 5_1=2 is the port
    // seen twice.
    QStringList keys;
    for (const OvBusinessAggregationDetail &detail: mixed.toList())
        keys << detail.runtimeParams.getAggregationKey() + QLatin1Char('=') + QString::number(detail.count);
    EXPECT_EQ(keys, (QStringList{QStringLiteral("2_0=1"), QStringLiteral("3_1=1"), QStringLiteral("3_2=1"),
                                 QStringLiteral("5_1=2"), QStringLiteral("5_2=1")}));

    mixed.clear();
    EXPECT_TRUE(mixed.isEmpty());
    EXPECT_EQ(mixed.size(), 0);
    EXPECT_EQ(mixed.totalCount(), 0);
    EXPECT_TRUE(mixed.toList().isEmpty());

    // The next period starts afresh, whether its keys were seen before or
    // not, also after a period in which a key went unused.
    for (int period = 0; period < 3; ++period) {
        mixed.append(eventOf(ET_StorageFailure, 10 + period));
        mixed.append(eventOf(ET_StorageFailure, 20 + period));
        if (period == 1)
            mixed.append(eventOf(ET_NetworkIssue, 30));
        // Period 1 adds a network issue, giving two groups and three events. In period 2 that key
        // must be gone again. The storage failure stays at index 0 throughout, because its key
        // sorts before the network one.
        ASSERT_EQ(mixed.size(), period == 1 ? 2 : 1) << period;
        EXPECT_EQ(mixed.totalCount(), period == 1 ? 3 : 2);
        const QList<OvBusinessAggregationDetail> details = mixed.toList();
        EXPECT_EQ(details[0].runtimeParams.getEventTimestamp(), 10 + period) << "the period's first event is kept";
        EXPECT_EQ(details[0].count, 2);
        mixed.clear();
    }
}
