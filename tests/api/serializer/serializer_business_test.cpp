/*
 * Exercises the translation of business rules, actions and event-log records between program
 * objects and their protobuf form. Reading tests pass stored bytes to the serializer and inspect
 * the objects; writing tests parse the output again with the generated message classes, so
 * presence flags and raw values can be checked without relying on the reader. Resource ids in the
 * messages are looked up in the process-wide pool, so the fixture has to install its own pool
 * before a read. Kinds pass through number maps in both directions, and parameters travel as JSON
 * in rules but as text packed with dollar signs in actions.
 */
#include <gtest/gtest.h>

#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinessactions.h"
#include "business/ovbusinesseventrule.h"
#include "resource/ovresourcepool.h"
#include "serializer_testsupport.h"
#include "support/messagecapture.h"
#include "support/resource_testresources.h"

namespace {

// Resources 100 and 101 are in the process-wide pool; 998 and 999 are not.
class SerializerBusiness: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before the test body runs, so that ids 100 and 101 in a message resolve to the
        // two objects created here.
        OvResourcePool::setInstance(&pool);
        r100 = makeTestResource(QStringLiteral("r100"), 100);
        r101 = makeTestResource(QStringLiteral("r101"), 101);
        pool.addResources({r100, r101});
    }

    // The pool is a member and dies with the fixture object, so the global pointer must be cleared
    // first or it would dangle into the next test.
    void TearDown() override { OvResourcePool::setInstance(nullptr); }

    // Starts from an empty list. The reader appends, so index 0 of the result is the first rule of
    // the message.
    OvBusinessEventRuleList readRules(const char *fixture)
    {
        OvBusinessEventRuleList rules;
        serializer.deserializeBusinessRules(rules, serializerFixture(fixture));
        return rules;
    }

    // Declared ahead of the resource pointers, which means it is destroyed after them.
    OvResourcePool pool;
    OvResourcePtr r100;
    OvResourcePtr r101;
    OvApiPbSerializer serializer;
};

// Turns a null entry into -1 instead of skipping it, so a comparison also shows where in the list
// an unresolved resource sits.
QList<int> ids(const OvResourceList &resources)
{
    QList<int> result;
    for (const OvResourcePtr &resource: resources)
        result << (resource ? resource->getId().toInt() : -1);
    return result;
}

} // namespace

TEST_F(SerializerBusiness, RuleFieldsAreReadThroughTheKindMapsAndTheJsonParameters)
{
    TestMessageCapture capture;
    // One rule is already in the list, so the three rules read land at indexes 1 to 3 and the size
    // becomes 1 + 3 = 4.
    OvBusinessEventRuleList rules{OvBusinessEventRulePtr(new OvBusinessEventRule)};
    serializer.deserializeBusinessRules(rules, serializerFixture("rules"));
    ASSERT_EQ(rules.size(), 4) << "appended after what the list held";

    const OvBusinessEventRulePtr rule = rules[1];
    EXPECT_EQ(rule->getId(), OvId(1));
    EXPECT_EQ(rule->getEventType(), OvBusiness::ET_CameraInput);
    EXPECT_EQ(rule->getEventParams().getInputPortId(), QStringLiteral("2"));
    EXPECT_EQ(rule->getEventParams().getReasonCode(), OvBusiness::ER_NetworkRtpPacketLoss);
    EXPECT_EQ(rule->getEventState(), OvBusiness::TS_Off);
    EXPECT_EQ(rule->getActionType(), OvBusiness::AT_CameraOutput);
    EXPECT_EQ(rule->getActionParams().getRelayOutputId(), QStringLiteral("r1"));
    EXPECT_EQ(rule->getActionParams().getFps(), 25);
    EXPECT_EQ(rule->getAggregationPeriod(), 60);
    EXPECT_TRUE(rule->isDisabled());
    // Protobuf strings carry UTF-8; the umlaut would come out as two characters if the bytes were
    // taken as Latin-1.
    EXPECT_EQ(rule->getComments(), QStringLiteral("Kommentar \u00fc"));
    EXPECT_EQ(rule->getSchedule(), QStringLiteral("ff00"));
    // The date is a Monday. Read as hexadecimal with one bit per hour from the start of the week,
    // ff00 sets the bits for hours 0 to 7 and clears those for 8 to 15, so 07:00 matches and 08:00
    // does not.
    EXPECT_TRUE(rule->isScheduleMatchTime(QDateTime(QDate(2024, 1, 1), QTime(7, 0))));
    EXPECT_FALSE(rule->isScheduleMatchTime(QDateTime(QDate(2024, 1, 1), QTime(8, 0))));
    EXPECT_TRUE(rule->isSystem());

    // Absent fields read as zero, not as a new rule's defaults.
    const OvBusinessEventRulePtr bare = rules[2];
    // Zero passes through the same conversions as a sent value: the kind maps turn it into the two
    // NotDefined kinds, while a state of zero is Off.
    EXPECT_EQ(bare->getEventType(), OvBusiness::ET_NotDefined);
    EXPECT_EQ(bare->getEventState(), OvBusiness::TS_Off);
    EXPECT_EQ(bare->getActionType(), OvBusiness::AT_NotDefined);

    const OvBusinessEventRulePtr notJson = rules[3];
    // Unreadable parameter text costs the rule its parameters, not its place in the list: both
    // parameter sets stay at their defaults and the other fields are still read.
    EXPECT_EQ(notJson->getEventParams(), OvBusinessEventParameters());
    EXPECT_TRUE(notJson->getActionParams().isDefault());
    EXPECT_EQ(notJson->getEventState(), OvBusiness::TS_NotDefined);
}

TEST_F(SerializerBusiness, UnknownEventResourceKeepsItsIdWhileUnknownActionResourceIsDropped)
{
    TestMessageCapture capture;
    const OvBusinessEventRuleList rules = readRules("rules");
    ASSERT_FALSE(rules.isEmpty());
    const OvBusinessEventRulePtr rule = rules[0];
    EXPECT_EQ(ids(rule->getEventResources()), (QList<int>{100, 999}));
    // Pointer equality: a known id must yield the pooled object itself, not another object with
    // the same id.
    EXPECT_EQ(rule->getEventResources()[0], r100);
    EXPECT_FALSE(pool.getResourceById(999, true)) << "the stand-in is not pooled";
    // An action resource that cannot be found leaves no gap, so the positions of later entries
    // shift.
    EXPECT_EQ(ids(rule->getActionResources()), QList<int>{101});
    // The two kinds of missing resource are treated differently but each is reported, once, with
    // the id of the rule.
    EXPECT_EQ(capture.count(QStringLiteral("NULL event resource while reading rule 1")), 1) << qPrintable(capture.all());
    EXPECT_EQ(capture.count(QStringLiteral("NULL action resource while reading rule 1")), 1) << qPrintable(capture.all());

    // Writing the rule again shows what the difference costs: event id 999 survives a read and
    // write cycle, while the dropped action id is gone from the output for good.
    QByteArray data;
    serializer.serializeBusinessRule(rule, data);
    const pb::BusinessRules written = parsedOutput<pb::BusinessRules>(data);
    ASSERT_EQ(written.businessrule_size(), 1);
    EXPECT_EQ(written.businessrule(0).eventresource_size(), 2);
    EXPECT_EQ(written.businessrule(0).eventresource(1), 999) << "written back with its id";
    EXPECT_EQ(written.businessrule(0).actionresource_size(), 1);
}

TEST_F(SerializerBusiness, WriterSetsAllThirteenFields)
{
    OvBusinessEventRulePtr rule(new OvBusinessEventRule);
    rule->setId(9);
    rule->setEventType(OvBusiness::ET_CameraDisconnect);
    OvBusinessEventParameters eventParams;
    eventParams.setInputPortId(QStringLiteral("in"));
    rule->setEventParams(eventParams);
    rule->setActionType(OvBusiness::AT_Bookmark);
    rule->setSchedule(QStringLiteral("F0"));

    QByteArray data;
    // The second rule is left exactly as constructed, to show what the writer sends when nothing
    // was set.
    serializer.serializeBusinessRules({rule, OvBusinessEventRulePtr(new OvBusinessEventRule)}, data);
    const pb::BusinessRules written = parsedOutput<pb::BusinessRules>(data);
    ASSERT_EQ(written.businessrule_size(), 2);
    const pb::BusinessRule &r = written.businessrule(0);
    // Eleven single fields are checked by presence. The two resource fields are repeated and have
    // no presence flag, so their sizes are checked instead, which makes thirteen.
    EXPECT_TRUE(r.has_id() && r.has_eventtype() && r.has_eventcondition() && r.has_eventstate() && r.has_actiontype()
                && r.has_actionparams() && r.has_aggregationperiod() && r.has_disabled() && r.has_comments()
                && r.has_schedule() && r.has_system());
    EXPECT_EQ(r.eventresource_size() + r.actionresource_size(), 0);
    EXPECT_EQ(r.eventtype(), pb::Camera_Disconnect);
    EXPECT_EQ(r.actiontype(), pb::Bookmark);
    // No state was set on this rule, yet On is written. An absent state reads as Off, so leaving
    // the field out would change the rule on the way.
    EXPECT_EQ(r.eventstate(), pb::State_On);
    // Compared as a parsed map, so the test does not depend on how the JSON text is laid out. The
    // single entry also shows that parameters at their default are left out.
    QVariantMap condition;
    condition.insert(QStringLiteral("inputPortId"), QStringLiteral("in"));
    EXPECT_EQ(deserializeBusinessParams(QByteArray::fromStdString(r.eventcondition())), condition);
    EXPECT_EQ(r.actionparams(), "{}") << "an object of the parameters that differ from their defaults";
    EXPECT_EQ(r.schedule(), "F0");

    const pb::BusinessRule &defaults = written.businessrule(1);
    // Not defined is 0 on the wire, the same value an absent field reads as; the presence check
    // proves that it is sent explicitly.
    EXPECT_TRUE(defaults.has_eventtype());
    EXPECT_EQ(defaults.eventtype(), pb::NotDefinedEvent) << "the program's 8";
    EXPECT_EQ(defaults.actiontype(), pb::NotDefinedAction) << "the program's 10";
}

TEST_F(SerializerBusiness, KindMapsTranslateBothWays)
{
    // The index is the program's number and the element is the wire's: events[5] is 2, so program
    // kind 5 is written as 2 and wire kind 2 is read as 5. No element repeats, which is what makes
    // the reverse lookup possible.
    const int events[] = {1, 3, 4, 5, 6, 2, 7, 8};
    for (int type = 0; type < 8; ++type) {
        EXPECT_EQ(OvApiPbSerializer::eventTypeToPb(type), events[type]) << type;
        EXPECT_EQ(OvApiPbSerializer::eventTypeFromPb(events[type]), type) << type;
    }
    const int actions[] = {3, 4, 5, 7, 1, 8, 9, 10, 6, 2};
    for (int type = 0; type < 10; ++type) {
        EXPECT_EQ(OvApiPbSerializer::actionTypeToPb(type), actions[type]) << type;
        EXPECT_EQ(OvApiPbSerializer::actionTypeFromPb(actions[type]), type) << type;
    }
    // Numbers without a counterpart collapse to not defined, so they cannot be restored: 9 is
    // written as 0, and 0 reads back as 8.
    for (int other: {8, -1, 9, 499})
        EXPECT_EQ(OvApiPbSerializer::eventTypeToPb(other), 0) << other;
    for (int other: {0, -1, 9, 499})
        EXPECT_EQ(OvApiPbSerializer::eventTypeFromPb(other), 8) << other;
    // From 500 up both sides share the numbers and the table is bypassed; 499 above is the last
    // value below that limit.
    for (int shared: {500, 501, 600, 602, 1000, 1005}) {
        EXPECT_EQ(OvApiPbSerializer::eventTypeToPb(shared), shared);
        EXPECT_EQ(OvApiPbSerializer::eventTypeFromPb(shared), shared);
    }
    // For actions not defined is 10 in the program and 0 on the wire, and unknown numbers end up
    // there in both directions.
    for (int other: {10, 11, -1})
        EXPECT_EQ(OvApiPbSerializer::actionTypeToPb(other), 0) << other;
    for (int other: {0, 11, -1})
        EXPECT_EQ(OvApiPbSerializer::actionTypeFromPb(other), 10) << other;
}

TEST_F(SerializerBusiness, EventKindsFromFiveHundredUpTravelUnchanged)
{
    const OvBusinessEventRuleList read = readRules("rules_kinds");
    ASSERT_EQ(read.size(), 5);
    EXPECT_EQ(read[0]->getEventType(), 501);
    EXPECT_EQ(read[1]->getEventType(), 602);
    EXPECT_EQ(read[2]->getEventType(), 1005);
    EXPECT_EQ(read[3]->getEventType(), OvBusiness::ET_NotDefined) << "9 has no counterpart";
    EXPECT_EQ(read[4]->getEventType(), 500);
    EXPECT_EQ(read[4]->getActionType(), OvBusiness::AT_NotDefined) << "wire action 11 is undeclared";

    for (int kind: {500, 501, 600, 601, 602, 1000, 1005}) {
        OvBusinessEventRulePtr rule(new OvBusinessEventRule);
        rule->setEventType(OvBusiness::EventType(kind));
        QByteArray data;
        serializer.serializeBusinessRule(rule, data);
        // Needs a new list for every kind. The reader appends, so a shared list would fail the
        // size check on the second pass.
        OvBusinessEventRuleList back;
        serializer.deserializeBusinessRules(back, data);
        ASSERT_EQ(back.size(), 1);
        EXPECT_EQ(back[0]->getEventType(), kind);
    }
}

TEST_F(SerializerBusiness, ActionReadsPackedParametersAndKeepsUnknownResourcesAsNull)
{
    OvAbstractBusinessActionPtr action;
    serializer.deserializeBusinessAction(action, serializerFixture("action"));
    ASSERT_TRUE(action);
    EXPECT_TRUE(dynamic_cast<OvCommonBusinessAction *>(action.data()));
    EXPECT_EQ(action->getActionType(), OvBusiness::AT_SayText);
    // Unlike a rule, an action keeps a null at the position of an unknown resource, shown here as
    // -1.
    EXPECT_EQ(ids(action->getResources()), (QList<int>{100, -1, 101}));
    EXPECT_EQ(action->getParams().getFps(), 25);
    EXPECT_EQ(action->getBusinessRuleId(), OvId(7));
    const OvBusinessEventParameters runtime = action->getRuntimeParams();
    EXPECT_EQ(runtime.getEventType(), OvBusiness::ET_CameraInput);
    EXPECT_EQ(runtime.getEventTimestamp(), 123);
    EXPECT_EQ(runtime.getEventResourceId(), OvId(100));
    EXPECT_EQ(runtime.getInputPortId(), QStringLiteral("port"));
    EXPECT_EQ(action->getToggleState(), OvBusiness::TS_Off) << "absent reads as 0";
    EXPECT_EQ(action->getAggregationCount(), 0) << "absent reads as 0";

    QByteArray data;
    serializer.serializeBusinessAction(action, data);
    const pb::BusinessAction written = parsedOutput<pb::BusinessAction>(data);
    // The writer drops the null that the reader kept, so resource 101 moves from index 2 to index
    // 1.
    EXPECT_EQ(written.actionresource_size(), 2) << "the null entry is skipped";
    EXPECT_EQ(written.actionresource(1), 101);
    EXPECT_TRUE(written.has_actiontype() && written.has_actionparams() && written.has_businessruleid()
                && written.has_runtimeparams() && written.has_togglestate() && written.has_aggregationcount());
    EXPECT_EQ(written.actiontype(), pb::SayText);
    // Three separators precede 25 and ten follow, thirteen in all, so the text has fourteen slots
    // and the frame rate is the fourth, at index 3.
    EXPECT_EQ(written.actionparams(), "$$$25" + std::string(10, '$'));
    // The empty slot before the port is a parameter still at its default; its separator must stay
    // or the port would be read from the wrong slot.
    EXPECT_EQ(written.runtimeparams(), "5$123$100$$port");
}

TEST_F(SerializerBusiness, ActionListAndFactoryClasses)
{
    OvAbstractBusinessActionPtr recording =
        OvBusinessActionFactory::createAction(OvBusiness::AT_CameraRecording, OvBusinessEventParameters());
    recording->setResources({r100});
    OvAbstractBusinessActionPtr output =
        OvBusinessActionFactory::createAction(OvBusiness::AT_CameraOutputInstant, OvBusinessEventParameters());
    output->setToggleState(OvBusiness::TS_On);

    QByteArray data;
    serializer.serializeBusinessActionList({recording, output}, data);
    const pb::BusinessActionList written = parsedOutput<pb::BusinessActionList>(data);
    ASSERT_EQ(written.businessaction_size(), 2);
    EXPECT_EQ(written.businessaction(0).actiontype(), pb::CameraRecording);
    EXPECT_EQ(written.businessaction(0).actionparams(), std::string(13, '$'));
    // Default runtime parameters become empty text, whereas default action parameters keep their
    // thirteen separators.
    EXPECT_EQ(written.businessaction(0).runtimeparams(), "");
    // A new action counts as one occurrence. Read from a message without the field, the count
    // would be 0.
    EXPECT_EQ(written.businessaction(0).aggregationcount(), 1);
    EXPECT_EQ(written.businessaction(1).actiontype(), pb::CameraOutputInstant);
    EXPECT_EQ(written.businessaction(1).togglestate(), pb::State_On);

    OvAbstractBusinessActionList back;
    // Called without a serializer object, directly on the repeated field of a parsed message.
    OvApiPbSerializer::parseBusinessActions(back, written.businessaction());
    ASSERT_EQ(back.size(), 2);
    EXPECT_TRUE(dynamic_cast<OvRecordingBusinessAction *>(back[0].data()));
    // The instant variant gets the camera output class, so the class alone does not tell the kind;
    // the action type has to be checked as well.
    EXPECT_TRUE(dynamic_cast<OvCameraOutputBusinessAction *>(back[1].data()));
    EXPECT_EQ(back[1]->getActionType(), OvBusiness::AT_CameraOutputInstant);
}

TEST_F(SerializerBusiness, EventsLogVectorIsResizedToTheList)
{
    // Three records go in and the message holds two, so the vector has to shrink. The values set
    // beforehand reveal which fields the reader overwrites and which it leaves alone.
    OvBusinessActionDataListPtr records(new OvBusinessActionDataList(3));
    for (OvBusinessActionData &record: *records) {
        record.setText(QStringLiteral("kept"));
        OvBusinessEventParameters runtime;
        runtime.setSource(QStringLiteral("old"));
        record.setRuntimeParams(runtime);
    }
    serializer.deserializeBusinessActionVector(records, serializerFixture("actions"));
    ASSERT_EQ(records->size(), 2);
    const OvBusinessActionData &first = records->at(0);
    EXPECT_EQ(first.getActionType(), OvBusiness::AT_CameraRecording) << "converted from the wire's 3";
    EXPECT_EQ(first.getRuntimeParams().getEventType(), OvBusiness::ET_CameraMotion);
    EXPECT_EQ(first.getRuntimeParams().getEventTimestamp(), 55);
    EXPECT_EQ(first.getBusinessRuleId(), 3);
    EXPECT_EQ(first.getAggregationCount(), 4);
    EXPECT_TRUE(first.getActionParams().isDefault()) << "the wire's action parameters are not read";
    // Existing records are updated in place, not rebuilt, so text from earlier use stays. A caller
    // that wants clean records must pass a new vector.
    EXPECT_EQ(first.getText(), QStringLiteral("kept"));

    const OvBusinessActionData &second = records->at(1);
    EXPECT_EQ(second.getActionType(), OvBusiness::AT_NotDefined);
    EXPECT_EQ(second.getRuntimeParams().getSource(), QStringLiteral("old")) << "no runtime parameters, no change";
    EXPECT_EQ(second.getAggregationCount(), 0);

    // The opposite case: the vector grows from empty, and a missing rule id reads as 0.
    OvBusinessActionDataListPtr fresh(new OvBusinessActionDataList());
    serializer.deserializeBusinessActionVector(fresh, serializerFixture("actions"));
    EXPECT_EQ(fresh->size(), 2);
    EXPECT_EQ(fresh->at(1).getBusinessRuleId(), 0);
}
