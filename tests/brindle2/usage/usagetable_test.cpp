#include <gtest/gtest.h>

#include "usage/usagetable.h"
#include "usagetestsupport.h"

namespace {

constexpr qint64 kNow = 1700000000000;

RawRecord rawRecord(qint32 id, qint64 timestamp)
{
    RawRecord r;
    r.id = id;
    r.timestamp = timestamp;
    r.framePictureSize = 0xA1B2C3D4u;
    r.fps = 29.97;
    r.pixelsPerSecond = Q_UINT64_C(0x0102030405060708);
    r.videoMemoryUsage = Q_UINT64_C(0x1112131415161718);
    r.decoderCount = -3;
    return r;
}

UsageRecord usageRecord(const RawRecord &raw)
{
    UsageRecord r;
    r.id = raw.id;
    r.timestamp = raw.timestamp;
    r.framePictureSize = raw.framePictureSize;
    r.fps = raw.fps;
    r.pixelsPerSecond = raw.pixelsPerSecond;
    r.videoMemoryUsage = raw.videoMemoryUsage;
    r.decoderCount = raw.decoderCount;
    return r;
}

} // namespace

TEST(UsageTable, WritesThePackedLittleEndianLayout)
{
    UsageTable table;
    table.lastId = 7;
    table.records = {usageRecord(rawRecord(5, kNow)), usageRecord(rawRecord(6, kNow))};

    QByteArray region(100, '\x55');
    ASSERT_TRUE(writeUsageTable(table, reinterpret_cast<uchar *>(region.data()), region.size()));
    const QByteArray expected = encodeRawTable(7, 2, {rawRecord(5, kNow), rawRecord(6, kNow)});
    EXPECT_EQ(region.left(96).toHex(), expected.toHex());
    EXPECT_EQ(region.mid(96), QByteArray(4, '\x55')) << "bytes after the last record are not touched";
}

TEST(UsageTable, ParsesLiveRecordsOnly)
{
    const QByteArray bytes = encodeRawTable(
        9, 3, {rawRecord(2, kNow - 999), rawRecord(3, kNow - 1000), rawRecord(4, kNow + 5)});
    UsageTable table;
    table.records.append(UsageRecord());
    ASSERT_TRUE(parseUsageTable(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), kNow, &table));
    EXPECT_EQ(table.lastId, 9);
    ASSERT_EQ(table.records.size(), 3) << "parsing appends to what the caller cleared";
    const UsageRecord &r = table.records[1];
    EXPECT_EQ(r.id, 2);
    EXPECT_EQ(r.framePictureSize, 0xA1B2C3D4u);
    EXPECT_EQ(r.fps, 29.97);
    EXPECT_EQ(r.pixelsPerSecond, Q_UINT64_C(0x0102030405060708));
    EXPECT_EQ(r.videoMemoryUsage, Q_UINT64_C(0x1112131415161718));
    EXPECT_EQ(r.decoderCount, -3);
    EXPECT_EQ(table.records[2].id, 4);
}

TEST(UsageTable, DamagedTablesFailToParse)
{
    const QByteArray two = encodeRawTable(3, 5, {rawRecord(2, kNow), rawRecord(3, kNow)});
    QByteArray full(UsageTable::kRegionSize, '\0');
    const QByteArray header373 = encodeRawTable(1, 373, {});
    full.replace(0, 8, header373);
    struct Case
    {
        const char *what;
        QByteArray bytes;
        int kept;
    };
    const Case cases[] = {
        {"count 5, two records", two, 2},
        {"count 373 in a full region", full, 0},
        {"record cut short", two.left(8 + 44 + 40), 1},
        {"no count", two.left(6), 0},
        {"nothing", QByteArray(), 0},
    };
    for (const Case &c: cases) {
        UsageTable table;
        EXPECT_FALSE(parseUsageTable(reinterpret_cast<const uchar *>(c.bytes.constData()), c.bytes.size(), kNow, &table))
            << c.what;
        EXPECT_EQ(table.records.size(), c.kept) << c.what;
    }
}

TEST(UsageTable, TableThatDoesNotFitIsNotWritten)
{
    UsageTable table;
    table.lastId = 400;
    table.records.resize(UsageTable::kMaxRecords);
    QByteArray region(UsageTable::kRegionSize, '\0');
    uchar *data = reinterpret_cast<uchar *>(region.data());
    ASSERT_TRUE(writeUsageTable(table, data, region.size()));
    // A deep copy: a plain copy would share the bytes written through data.
    const QByteArray before(region.constData(), region.size());

    table.records.resize(UsageTable::kMaxRecords + 1);
    EXPECT_FALSE(writeUsageTable(table, data, region.size()));
    EXPECT_EQ(region, before);
    // A smaller region than usual bounds the table too.
    table.records.resize(2);
    EXPECT_FALSE(writeUsageTable(table, data, 8 + 44 + 43));
    EXPECT_EQ(region, before);

    UsageTable read;
    EXPECT_TRUE(parseUsageTable(data, region.size(), 0, &read));
    EXPECT_EQ(read.lastId, 400);
}
