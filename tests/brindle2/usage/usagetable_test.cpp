#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "usage/usagetable.h"
#include "usagetestsupport.h"

namespace {

constexpr qint64 kNow = 1700000000000;

RawRecord rawRecord(qint32 id, qint64 timestamp)
{
    RawRecord r;
    r.id = id;
    r.timestamp = timestamp;
    // Distinct bytes in every field, within what one process can hold.
    r.framePictureSize = 0x1A2B3C4Du;
    r.fps = 29.97;
    r.pixelsPerSecond = Q_UINT64_C(0x0102030405);
    r.videoMemoryUsage = Q_UINT64_C(0x0111121314);
    r.decoderCount = 16;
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
    EXPECT_EQ(r.framePictureSize, 0x1A2B3C4Du);
    EXPECT_EQ(r.fps, 29.97);
    EXPECT_EQ(r.pixelsPerSecond, Q_UINT64_C(0x0102030405));
    EXPECT_EQ(r.videoMemoryUsage, Q_UINT64_C(0x0111121314));
    EXPECT_EQ(r.decoderCount, 16);
    EXPECT_EQ(table.records[2].id, 4);
}

// A record stamped ahead of now by more than a refresh period (and a little
// skew) or holding more than one process can, was not written by a host:
// left unskipped, every writer would copy it forward and it would count for
// ever.
TEST(UsageTable, RecordsNoHostCanHaveWrittenAreSkipped)
{
    const auto record = [](qint64 timestamp, qint32 decoders) {
        RawRecord r;
        r.id = 2;
        r.timestamp = timestamp;
        r.framePictureSize = quint32(decoders) * 1920 * 1088;
        r.fps = 25.0 * decoders;
        r.pixelsPerSecond = quint64(r.framePictureSize) * 25;
        r.videoMemoryUsage = quint64(r.framePictureSize) * 30;
        r.decoderCount = decoders;
        return r;
    };
    const auto with = [&](const std::function<void(RawRecord &)> &change) {
        RawRecord r = record(kNow, 2);
        change(r);
        return r;
    };
    const qint64 perDecoderPixels = 16711680ll * 256;
    struct Case
    {
        const char *what;
        RawRecord record;
        bool counts;
    };
    const Case cases[] = {
        {"600 ms ahead", record(kNow + 600, 16), true},
        {"601 ms ahead", record(kNow + 601, 16), false},
        {"10^12 ms ahead", record(kNow + 1000000000000ll, 16), false},
        {"17 decoders", record(kNow, 17), false},
        {"-1 decoders", record(kNow, -1), false},
        {"no decoders and a load", with([](RawRecord &r) { r.decoderCount = 0; }), false},
        {"no decoders, no load", record(kNow, 0), true},
        {"pixel rate of two highest-level streams", with([&](RawRecord &r) { r.pixelsPerSecond = 2 * perDecoderPixels; }), true},
        {"more pixels per second", with([&](RawRecord &r) { r.pixelsPerSecond = 2 * perDecoderPixels + 1; }), false},
        {"wrapping pixel rate", with([](RawRecord &r) { r.pixelsPerSecond = ~quint64(0); }), false},
        {"video memory beyond", with([](RawRecord &r) { r.videoMemoryUsage = quint64(1) << 40; }), false},
        {"picture beyond", with([](RawRecord &r) { r.framePictureSize = 0xFFFFFFFFu; }), false},
        {"fps not a number", with([](RawRecord &r) { r.fps = std::nan(""); }), false},
        {"negative fps", with([](RawRecord &r) { r.fps = -25; }), false},
    };
    for (const Case &c: cases) {
        const QByteArray bytes = encodeRawTable(9, 2, {c.record, record(kNow, 1)});
        UsageTable table;
        ASSERT_TRUE(parseUsageTable(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), kNow, &table))
            << c.what;
        EXPECT_EQ(table.records.size(), c.counts ? 2 : 1) << c.what;
    }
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
