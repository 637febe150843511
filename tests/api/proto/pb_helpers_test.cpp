#include <string>

#include <gtest/gtest.h>

#include "api/proto/businessRule.pb.h"
#include "api/proto/ovpbhelpers.h"
#include "api/proto/user.pb.h"

#include "proto_fixtures.h"

// Kinds of 500 and above that the closed enum does not declare are kept as
// raw numbers; the helper must give them back instead of NotDefinedEvent.
TEST(PbHelpers, EventKindSurvivesTheClosedEnum)
{
    pb::BusinessRules rules;
    ASSERT_TRUE(parseBytes(&rules, protoFixture("businessrules_raw_kinds")));
    ASSERT_EQ(rules.businessrule_size(), 4);

    const pb::BusinessRule &group = rules.businessrule(0);
    EXPECT_FALSE(group.has_eventtype());
    EXPECT_EQ(group.eventtype(), pb::NotDefinedEvent);
    EXPECT_EQ(ovBusinessEventTypeNumber(group), 600);
    // The packed resource list beside it reads as the unpacked form would.
    ASSERT_EQ(group.eventresource_size(), 2);
    EXPECT_EQ(group.eventresource(0), 3);
    EXPECT_EQ(group.eventresource(1), 4);
    EXPECT_EQ(group.actiontype(), pb::SendMail);

    EXPECT_EQ(ovBusinessEventTypeNumber(rules.businessrule(1)), 500);
    EXPECT_EQ(ovBusinessEventTypeNumber(rules.businessrule(2)), 1001);
    EXPECT_EQ(ovBusinessEventTypeNumber(rules.businessrule(3)), pb::Camera_Input);
    EXPECT_EQ(ovBusinessEventTypeNumber(pb::BusinessRule()), pb::NotDefinedEvent);
}

TEST(PbHelpers, WrittenEventKindTravelsWithItsNumber)
{
    for (int kind : {0, 2, 8, 500, 501, 600, 601, 602, 1000, 1005, -3}) {
        SCOPED_TRACE(kind);
        pb::BusinessRule rule;
        rule.set_id(1);
        ovSetBusinessEventTypeNumber(&rule, 600); // replaced below
        ovSetBusinessEventTypeNumber(&rule, kind);
        EXPECT_EQ(ovBusinessEventTypeNumber(rule), kind);

        pb::BusinessRule back;
        ASSERT_TRUE(back.ParseFromString(rule.SerializeAsString()));
        EXPECT_EQ(ovBusinessEventTypeNumber(back), kind);
        EXPECT_EQ(back.has_eventtype(), pb::BusinessEventType_IsValid(kind));
    }

    // On the wire an undeclared kind is the same field 2 varint as a declared one.
    pb::BusinessRule rule;
    ovSetBusinessEventTypeNumber(&rule, 600);
    EXPECT_EQ(rule.SerializeAsString(), std::string("\x10\xd8\x04", 3));
}

TEST(PbHelpers, EmptyPasswordIsLeftUnsetSoSavingCannotWipeTheStoredOne)
{
    pb::User user;
    user.set_isadmin(false);
    ovSetUserPassword(&user, QString::fromUtf8(u8"p\u00e4ss"));
    EXPECT_EQ(user.password(), std::string(u8"p\u00e4ss"));

    // A user read without a password and saved again sends no password field.
    ovSetUserPassword(&user, QString());
    EXPECT_FALSE(user.has_password());
    pb::User back;
    ASSERT_TRUE(back.ParseFromString(user.SerializeAsString()));
    EXPECT_FALSE(back.has_password());
}
