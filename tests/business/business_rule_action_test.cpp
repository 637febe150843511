/*
 * Covers the data the rule engine works with: the defaults and weekly schedule of a rule, the
 * class the factory picks for an action type, the way actions read their settings, and the meta
 * types for carrying pointers in variants. Schedules are probed hour by hour over one fixed week.
 * Actions get runtime parameters when they are made and configured parameters afterwards through
 * setParams.
 */
#include <gtest/gtest.h>

#include <QtCore/QMetaType>

#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinessactions.h"
#include "business/ovbusinesseventrule.h"
#include "business/ovbusinessmetatypes.h"

namespace {

// Monday 2024-01-01 plus the given days and hours, local time.
QDateTime weekHour(int day, int hour)
{
    // Half past the hour keeps each probe clear of the boundary between two schedule bits.
    return QDateTime(QDate(2024, 1, 1).addDays(day), QTime(hour, 30));
}

// Probes all 7 * 24 = 168 hours of the week and counts the matches, so a bit that wrongly covers a
// second hour is noticed as well.
int matchingHours(const OvBusinessEventRule &rule)
{
    int count = 0;
    for (int day = 0; day < 7; ++day) {
        for (int hour = 0; hour < 24; ++hour)
            count += rule.isScheduleMatchTime(weekHour(day, hour)) ? 1 : 0;
    }
    return count;
}

} // namespace

TEST(BusinessEventRule, NewRuleHoldsTheDefaults)
{
    const OvBusinessEventRule rule;
    EXPECT_EQ(rule.getId(), OvId(0));
    EXPECT_EQ(rule.getEventType(), OvBusiness::ET_NotDefined);
    EXPECT_EQ(rule.getEventState(), OvBusiness::TS_On);
    EXPECT_EQ(rule.getActionType(), OvBusiness::AT_NotDefined);
    EXPECT_EQ(rule.getAggregationPeriod(), 0);
    EXPECT_FALSE(rule.isDisabled());
    EXPECT_FALSE(rule.isSystem());
    EXPECT_TRUE(rule.getSchedule().isEmpty());
    EXPECT_TRUE(rule.getActionParams().isDefault());
    // The id is followed by a closing underscore, also for the id 0 of a rule not yet numbered.
    EXPECT_EQ(rule.getUniqueId(), QStringLiteral("OvBusinessEventRule_0_"));
}

TEST(BusinessEventRule, ScheduleMaskHasOneBitPerHourFromMondayMidnight)
{
    struct Case
    {
        const char *name;
        QString schedule;
        int hours;
        QDateTime matching;
    };
    const QString zeros40(40, QLatin1Char('0'));
    // 42 hex digits are 21 bytes, or 168 bits, with the highest bit of a byte as its earliest
    // hour: "80" is Monday 00 and "01" Monday 07. An empty schedule matches always, but a short
    // one only as far as it reaches, so "ff" gives 8 hours. With an odd count of digits the first
    // one stands alone: "100" reads as 01 00.
    const Case cases[] = {
        {"empty", QString(), 168, weekHour(6, 23)},
        {"all set", QString(42, QLatin1Char('F')), 168, weekHour(6, 23)},
        {"none set", QString(42, QLatin1Char('0')), 0, QDateTime()},
        {"Monday 00", QStringLiteral("80") + zeros40, 1, weekHour(0, 0)},
        {"Monday 07", QStringLiteral("01") + zeros40, 1, weekHour(0, 7)},
        {"Sunday 23", zeros40 + QStringLiteral("01"), 1, weekHour(6, 23)},
        {"one byte", QStringLiteral("ff"), 8, weekHour(0, 7)},
        {"blanks skipped", QStringLiteral("8 0") + zeros40, 1, weekHour(0, 0)},
        {"odd digit alone", QStringLiteral("1") + zeros40.left(2), 1, weekHour(0, 7)},
    };
    for (const Case &c: cases) {
        OvBusinessEventRule rule;
        rule.setSchedule(c.schedule);
        EXPECT_EQ(rule.getSchedule(), c.schedule) << c.name;
        EXPECT_EQ(matchingHours(rule), c.hours) << c.name;
        // The "none set" case has no matching hour and leaves the time invalid; its count of 0
        // says enough.
        if (c.matching.isValid()) {
            EXPECT_TRUE(rule.isScheduleMatchTime(c.matching)) << c.name;
        }
    }
}

TEST(BusinessEventRule, UniqueIdCarriesTheId)
{
    OvBusinessEventRule rule;
    rule.setId(42);
    EXPECT_EQ(rule.getUniqueId(), QStringLiteral("OvBusinessEventRule_42_"));
}

TEST(BusinessActionFactory, TypeChoosesTheClass)
{
    OvBusinessEventParameters runtime;
    runtime.setEventResourceId(9);
    struct Case
    {
        int type;
        const char *className;
    };
    // Types 4 and 5 share one class. Numbers without a class of their own, even 42 and -3, get the
    // common action instead of a null pointer.
    const Case cases[] = {
        {0, typeid(OvRecordingBusinessAction).name()},
        {1, typeid(OvPanicBusinessAction).name()},
        {2, typeid(OvSendMailBusinessAction).name()},
        {3, typeid(OvCommonBusinessAction).name()},
        {4, typeid(OvCameraOutputBusinessAction).name()},
        {5, typeid(OvCameraOutputBusinessAction).name()},
        {10, typeid(OvCommonBusinessAction).name()},
        {42, typeid(OvCommonBusinessAction).name()},
        {-3, typeid(OvCommonBusinessAction).name()},
    };
    for (const Case &c: cases) {
        const OvAbstractBusinessActionPtr action =
            OvBusinessActionFactory::createAction(OvBusiness::ActionType(c.type), runtime);
        ASSERT_TRUE(action) << c.type;
        // The pointer is dereferenced so that typeid sees the class of the object made, not the
        // abstract one the pointer is declared with.
        EXPECT_STREQ(typeid(*action).name(), c.className) << c.type;
        // The action keeps the number it was asked for, also where the common class stands in for
        // an unknown type.
        EXPECT_EQ(action->getActionType(), c.type);
        EXPECT_EQ(action->getRuntimeParams(), runtime);
        EXPECT_EQ(action->getAggregationCount(), 1);
        EXPECT_EQ(action->getBusinessRuleId(), OvId(0));
        EXPECT_EQ(action->getToggleState(), OvBusiness::TS_NotDefined);
        EXPECT_FALSE(action->isReceivedFromRemoteHost());
    }
}

TEST(BusinessActions, KindsReadTheirFieldsFromTheParameters)
{
    OvBusinessActionParameters params;
    params.setFps(12);
    params.setBefore(3);
    params.setRelayOutputId(QStringLiteral("relay2"));
    params.setRelayAutoResetTimeout(30);

    OvRecordingBusinessAction recording{OvBusinessEventParameters()};
    recording.setParams(params);
    EXPECT_EQ(recording.getFps(), 12);
    // Quality was not set above, so the action passes on the parameters' default 4.
    EXPECT_EQ(recording.getQuality(), 4);
    EXPECT_EQ(recording.getBefore(), 3);

    OvCameraOutputBusinessAction output(false, OvBusinessEventParameters());
    output.setParams(params);
    EXPECT_EQ(output.getRelayOutputId(), QStringLiteral("relay2"));
    EXPECT_EQ(output.getRelayAutoResetTimeout(), 30);

    const OvSystemHealthBusinessAction health(3, OvId(15));
    EXPECT_EQ(health.getActionType(), OvBusiness::AT_ShowPopup);
    // The health value 3 arrives as event type 503, while the action itself is an ordinary popup.
    EXPECT_EQ(health.getRuntimeParams().getEventType(), 503);
    EXPECT_EQ(health.getRuntimeParams().getEventResourceId(), OvId(15));
    // The bound is a moment in 2017 in microseconds, so a timestamp in seconds or milliseconds
    // would fall far below it. The 64-bit constant keeps the product from overflowing.
    EXPECT_GT(health.getRuntimeParams().getEventTimestamp(), Q_INT64_C(1500000000) * 1000000);
    EXPECT_EQ(health.getParams().getUserGroup(), 1);
}

TEST(BusinessMetaTypes, PointersAndListsTravelInVariants)
{
    // Looking a type up by name works only once it is registered at run time, so this call must
    // come first.
    ovRegisterBusinessMetaTypes();
    for (const char *name: {"OvAbstractBusinessActionPtr", "OvAbstractBusinessActionList", "OvBusinessEventRulePtr",
                            "OvBusinessEventRuleList"})
        EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType)) << name;

    OvBusinessEventRulePtr rule(new OvBusinessEventRule());
    rule->setId(5);
    const QVariant value = QVariant::fromValue(OvBusinessEventRuleList{rule});
    EXPECT_EQ(value.value<OvBusinessEventRuleList>().value(0)->getId(), OvId(5));
}
