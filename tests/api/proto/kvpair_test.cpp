/*
 * Checks the name and value pairs used for resource settings: how typed values turn into text, how
 * pairs from the wire are grouped by resource id, and that the Qt meta-type system can find and
 * copy the types by name.
 */
#include <QtCore/QMetaType>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include "api/proto/kvpair.pb.h"
#include "api/proto/ovkvpair.h"

#include "proto_fixtures.h"

// The "text" row guards overload choice: a string literal converts to bool by a built-in
// conversion, which would win over building a QString and give "True".
TEST(OvKvPair, TypedValuesBecomeTheirTextForms)
{
    const struct
    {
        OvKvPair pair;
        const char *value;
    } cases[] = {
        {OvKvPair(QStringLiteral("n"), 25), "25"},
        {OvKvPair(QStringLiteral("n"), -5), "-5"},
        {OvKvPair(QStringLiteral("n"), 0), "0"},
        {OvKvPair(QStringLiteral("n"), true), "True"},
        {OvKvPair(QStringLiteral("n"), false), "False"},
        {OvKvPair(QStringLiteral("n"), "text"), "text"}, // not taken for a bool
        {OvKvPair(QStringLiteral("n"), QString()), ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.pair.name(), QStringLiteral("n"));
        EXPECT_EQ(c.pair.value(), QString::fromLatin1(c.value));
    }

    OvKvPair pair;
    EXPECT_TRUE(pair.name().isEmpty());
    EXPECT_TRUE(pair.value().isEmpty());
    pair.setName(QStringLiteral("EMAIL_PORT"));
    pair.setValue(QStringLiteral("587"));
    EXPECT_EQ(pair.name(), QStringLiteral("EMAIL_PORT"));
    EXPECT_EQ(pair.value(), QStringLiteral("587"));
}

// The reply to a load may mix the pairs of several resources; grouped by
// resource id they iterate in ascending id, each list in wire order.
TEST(OvKvPair, PairsOfSeveralResourcesGroupByAscendingId)
{
    pb::KvPairs wire;
    ASSERT_TRUE(parseBytes(&wire, protoFixture("kvpairs_7_3_7")));

    OvKvPairs pairs;
    for (const pb::KvPair &p : wire.kvpair()) {
        // operator[] creates an empty list the first time an id appears, so no separate insert is
        // needed.
        pairs[p.resourceid()].append(
            OvKvPair(QString::fromUtf8(p.name().c_str()), QString::fromUtf8(p.value().c_str())));
    }

    ASSERT_EQ(pairs.keys(), (QList<int>{3, 7}));
    // Checked first because first() and at() must not be called on a list that is too short.
    ASSERT_EQ(pairs.value(3).size(), 1);
    EXPECT_TRUE(pairs.value(3).first().value().isEmpty());
    ASSERT_EQ(pairs.value(7).size(), 2);
    EXPECT_EQ(pairs.value(7).at(0).value(), QStringLiteral("first"));
    EXPECT_EQ(pairs.value(7).at(1).value(), QStringLiteral("second"));
}

TEST(OvKvPair, RegisteredUnderTheirNamesForQueuedSignals)
{
    // The lookup by text yields UnknownType for a name that was never registered.
    EXPECT_EQ(QMetaType::type("OvKvPair"), qMetaTypeId<OvKvPair>());
    EXPECT_EQ(QMetaType::type("OvKvPairList"), qMetaTypeId<OvKvPairList>());
    EXPECT_EQ(QMetaType::type("OvKvPairs"), qMetaTypeId<OvKvPairs>());

    OvKvPairs pairs;
    pairs[7].append(OvKvPair(QStringLiteral("a"), true));
    const int id = QMetaType::type("OvKvPairs");
    // Copies the map through its type id alone, as a queued signal does with its arguments. The
    // copy belongs to the caller and has to be destroyed under the same id.
    void *copy = QMetaType::create(id, &pairs);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<OvKvPairs *>(copy)->value(7).first().value(), QStringLiteral("True"));
    QMetaType::destroy(id, copy);
}
