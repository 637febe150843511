/*
 * Checks helpers that need neither a server nor a session: the mapping between numbers and names,
 * the reading of string lists from JSON, and the picking of one resource type out of a mixed list.
 */
#include <gtest/gtest.h>

#include "connection_bodies.h"
#include "devices/ovenumnamemapper.h"
#include "foundation/ovjson.h"

TEST(OvEnumNameMapper, FirstNameOfAValueLastValueOfAName)
{
    OvEnumNameMapper mapper;
    mapper.addValue(3, "A");
    // Copied between the two additions, so the last checks can tell whether B, added later,
    // reaches the copy.
    const OvEnumNameMapper copy(mapper);
    mapper.addValue(3, QStringLiteral("B"));
    EXPECT_EQ(mapper.name(3), QStringLiteral("A"));
    EXPECT_EQ(mapper.value(QStringLiteral("A")), 3);
    EXPECT_EQ(mapper.value(QStringLiteral("B")), 3);

    // Now A belongs to both 3 and 4. Looking up the value gives the newer 4, while 3 keeps A as
    // its name.
    mapper.addValue(4, "A");
    EXPECT_EQ(mapper.value(QStringLiteral("A")), 4);
    EXPECT_EQ(mapper.name(3), QStringLiteral("A"));
    EXPECT_EQ(mapper.name(4), QStringLiteral("A"));

    EXPECT_EQ(mapper.name(9), QString());
    EXPECT_EQ(mapper.name(9, QStringLiteral("none")), QStringLiteral("none"));
    EXPECT_EQ(mapper.value(QStringLiteral("C"), 77), 77);

    // The byte 0xe9 alone is malformed UTF-8, so the result tells the two decodings apart.
    mapper.addValue(5, "caf\xe9");
    EXPECT_EQ(mapper.name(5), QString::fromUtf8("caf\xc3\xa9")) << "C text is Latin-1";

    EXPECT_EQ(copy.value(QStringLiteral("B"), -5), -5) << "a copy keeps what it had";
    EXPECT_EQ(copy.value(QStringLiteral("A")), 3);
}

TEST(ConnectionJsonReaders, NameListsOnlyFromJsonArraysOfScalars)
{
    // Filled beforehand to show that a failed read leaves the list alone, while the successful one
    // below replaces its content.
    QStringList names{QStringLiteral("kept")};
    EXPECT_FALSE(OvJson::deserialize(QByteArray("not json"), &names));
    EXPECT_FALSE(OvJson::deserialize(QByteArray("{\"a\": 1}"), &names));
    EXPECT_FALSE(OvJson::deserialize(QByteArray("[1, [2]]"), &names));
    EXPECT_FALSE(OvJson::deserialize(QVariant(QStringList{QStringLiteral("x")}), &names))
        << "only what a JSON array parses to";
    EXPECT_EQ(names, QStringList{QStringLiteral("kept")});
    EXPECT_TRUE(OvJson::deserialize(QByteArray("[7, \"b\"]"), &names));
    EXPECT_EQ(names, (QStringList{QStringLiteral("7"), QStringLiteral("b")}));
}

TEST(ConnectionResourceLists, FilteredKeepsOneKindInOrder)
{
    const OvMediaServerResourcePtr first = ConnectionBodies::server(1);
    const OvMediaServerResourcePtr second = ConnectionBodies::server(2);
    // The camera stands between the servers, so both the skipping and the order are tested.
    const OvResourceList mixed{first, OvResourcePtr(CameraTestCameraPtr(new CameraTestCamera())), second};
    const OvMediaServerResourceList servers = mixed.filtered<OvMediaServerResource>();
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0], first);
    EXPECT_EQ(servers[1], second);
    EXPECT_EQ(mixed.size(), 3);
}
