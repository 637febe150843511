#pragma once

#include <QtCore/QVector>
#include <QtCore/QtGlobal>

// The usage of one process: the sums over its live hardware decoders.
struct UsageRecord
{
    qint32 id = 0; // 2 and up; 0 while the process has no id
    qint64 timestamp = 0; // last refresh, ms since 1970-01-01 UTC
    quint32 framePictureSize = 0;
    double fps = 0.0;
    quint64 pixelsPerSecond = 0;
    quint64 videoMemoryUsage = 0;
    qint32 decoderCount = 0;
};

// The machine-wide table of usage records as the shared region holds it:
// lastId (int32), the record count (uint32), then the records of 44 bytes
// each, little-endian and packed.
struct UsageTable
{
    static constexpr int kHeaderSize = 8;
    static constexpr int kRecordSize = 44;
    static constexpr int kRegionSize = 16384;
    // 8 + 372 * 44 = 16376: a larger count marks a damaged table.
    static constexpr int kMaxRecords = 372;
    // A record counts while its timestamp is less than this old.
    static constexpr qint64 kLifetimeMs = 1000;

    qint32 lastId = 0;
    QVector<UsageRecord> records;

    static bool isLive(const UsageRecord &record, qint64 nowMs) { return record.timestamp > nowMs - kLifetimeMs; }
};

// Reads a table from size bytes. Records that are not live at nowMs are
// skipped. False when a field does not fit before the end or the count
// exceeds kMaxRecords; table then keeps what was read before (lastId as soon
// as it was read).
bool parseUsageTable(const uchar *data, qint64 size, qint64 nowMs, UsageTable *table);

// Writes the table into size bytes. A table that does not fit (or holds more
// than kMaxRecords records) is not written at all and the bytes stay as they
// were; the answer is then false.
bool writeUsageTable(const UsageTable &table, uchar *data, qint64 size);
