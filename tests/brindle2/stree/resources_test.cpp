/*
 * Checks the table that ties resource ids to names and types, and the containers that carry values
 * by id. The table answers lookups by id and by name, which must still agree after a registration,
 * a refusal, a removal or a copy, so the tests query both ways. In the containers, the result of a
 * get tells whether the id is known, and the caller's value is written only on success. Readers
 * can be chained, and the first one that knows the id answers.
 */
#include <gtest/gtest.h>

#include "stree/resourcenametable.h"
#include "stree/resources.h"

namespace {

// A miss is an ordinary return value that shows in all three fields: id -1, a null name and an
// invalid type.
void expectNotFound(const stree::ResourceInfo &info)
{
    EXPECT_EQ(info.id, -1);
    EXPECT_TRUE(info.name.isNull());
    EXPECT_EQ(info.type, QVariant::Invalid);
}

} // namespace

TEST(ResourceNameTable, DecoderTableLookupsAreExact)
{
    const DecoderResourceNameTable table;
    for (const char *name: {"FPS", " fps", "fps ", "pixelspersecond", ""})
        expectNotFound(table.findResourceByName(QString::fromLatin1(name)));
    // The valid ids run from 1 to 25, so 0 and 26 are the nearest misses.
    for (int id: {0, 26, -1})
        expectNotFound(table.findResourceById(id));

    struct Case
    {
        int id;
        const char *name;
        QVariant::Type type;
    };
    const Case cases[] = {
        {1, "decoderName", QVariant::String},
        {11, "gpuVendorId", QVariant::UInt},
        {15, "framePictureWidth", QVariant::Int},
        {18, "fps", QVariant::Double},
        {20, "pixelsPerSecond", QVariant::ULongLong},
        {23, "simultaneousStreamCount", QVariant::Int},
        {25, "graphicAdapterCount", QVariant::UInt},
    };
    for (const Case &c: cases) {
        const stree::ResourceInfo byId = table.findResourceById(c.id);
        EXPECT_EQ(byId.name, QLatin1String(c.name)) << c.id;
        EXPECT_EQ(byId.type, c.type) << c.id;
        const stree::ResourceInfo byName = table.findResourceByName(QLatin1String(c.name));
        EXPECT_EQ(byName.id, c.id) << c.name;
    }
    for (int id = 1; id <= 25; ++id)
        EXPECT_NE(table.findResourceById(id).type, QVariant::Invalid) << id;
}

TEST(ResourceNameTable, RefusedRegistrationLeavesNoTrace)
{
    stree::ResourceNameTable table;
    ASSERT_TRUE(table.registerResource(5, QStringLiteral("width"), QVariant::Int));

    // Two clashes, each with one half free: id 6 with a taken name, then a new name with the taken
    // id 5. The free half must stay unregistered, or the two lookups would disagree.
    EXPECT_FALSE(table.registerResource(6, QStringLiteral("width"), QVariant::String));
    expectNotFound(table.findResourceById(6));
    EXPECT_EQ(table.findResourceByName(QStringLiteral("width")).type, QVariant::Int);

    EXPECT_FALSE(table.registerResource(5, QStringLiteral("height"), QVariant::Int));
    expectNotFound(table.findResourceByName(QStringLiteral("height")));
    EXPECT_EQ(table.findResourceById(5).name, QLatin1String("width"));
}

TEST(ResourceNameTable, RemovalDropsNameAndId)
{
    DecoderResourceNameTable table;
    // Removing an id that was never registered changes nothing.
    table.removeResource(99);
    EXPECT_EQ(table.findResourceById(18).name, QLatin1String("fps"));

    table.removeResource(18);
    expectNotFound(table.findResourceById(18));
    expectNotFound(table.findResourceByName(QStringLiteral("fps")));
    EXPECT_EQ(table.findResourceById(19).name, QLatin1String("speed"));

    // A copy has lookups of its own.
    DecoderResourceNameTable copy(table);
    table.removeResource(20);
    EXPECT_EQ(copy.findResourceById(20).name, QLatin1String("pixelsPerSecond"));
    EXPECT_EQ(copy.findResourceByName(QStringLiteral("pixelsPerSecond")).id, 20);
}

TEST(ResourceContainers, GetAndPut)
{
    stree::ResourceContainer container;
    container.put(21, 100);
    container.put(21, 250);
    QVariant value(QStringLiteral("untouched"));
    ASSERT_TRUE(container.get(21, value));
    EXPECT_EQ(value.toInt(), 250);
    value = QStringLiteral("untouched");
    EXPECT_FALSE(container.get(22, value));
    EXPECT_EQ(value.toString(), QLatin1String("untouched"));

    stree::SingleResourceContainer single;
    // A default-made container already answers for id 0, with an invalid value. A put replaces the
    // id as well as the value, so 0 is unknown afterwards.
    ASSERT_TRUE(single.get(0, value));
    EXPECT_FALSE(value.isValid());
    EXPECT_FALSE(single.get(7, value));
    single.put(7, 3.5);
    EXPECT_FALSE(single.get(0, value));
    ASSERT_TRUE(single.get(7, value));
    EXPECT_EQ(value.toDouble(), 3.5);
}

TEST(ResourceContainers, ChainAsksFirstReaderFirst)
{
    stree::ResourceContainer first;
    stree::ResourceContainer second;
    first.put(5, QStringLiteral("first"));
    second.put(5, QStringLiteral("second"));
    second.put(6, QStringLiteral("only second"));
    const stree::MultiSourceResourceReader chain(&first, &second);
    // A chain is a reader itself and can be nested. Id 6 is missed by first and found in second,
    // through the inner chain; id 7 is missed everywhere, and value stays 42.
    const stree::MultiSourceResourceReader nested(&chain, &first);

    QVariant value;
    ASSERT_TRUE(nested.get(5, value));
    EXPECT_EQ(value.toString(), QLatin1String("first"));
    ASSERT_TRUE(nested.get(6, value));
    EXPECT_EQ(value.toString(), QLatin1String("only second"));
    value = 42;
    EXPECT_FALSE(nested.get(7, value));
    EXPECT_EQ(value.toInt(), 42);
}
