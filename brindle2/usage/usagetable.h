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
    // Every process refreshes its record this often.
    static constexpr qint64 kRefreshPeriodMs = 500;
    // A record is stamped and read under the lock with the one clock of the
    // machine, so it is never ahead of a reader's now but for a step of that
    // clock. One further ahead than a refresh period and this skew comes from
    // no process that still refreshes: it would count for ever (and every
    // writer copies live records forward), so it is not live.
    static constexpr qint64 kFutureSkewMs = 100;
    // What one process can hold: as many decoders as the machine-wide limit
    // of the shipped configuration admits, each at most a stream of H.264's
    // highest level (6.2: frames of 139264 macroblocks, 16711680 macroblocks
    // per second, and the video memory such a frame takes with 16 reference
    // frames by the hardware decoder's estimate). A record beyond these (or
    // with a negative count, or an fps that is no number) was not written by
    // a host and is not counted; it also keeps the sums from wrapping.
    static constexpr qint32 kMaxDecodersPerProcess = 16;
    static constexpr quint64 kMaxPicturePerDecoder = 139264ull * 256;
    static constexpr quint64 kMaxPixelsPerSecondPerDecoder = 16711680ull * 256;
    static constexpr quint64 kMaxVideoMemoryPerDecoder = kMaxPicturePerDecoder * (16 + 5) * 3 / 2;

    qint32 lastId = 0;
    QVector<UsageRecord> records;

    static bool isLive(const UsageRecord &record, qint64 nowMs)
    {
        return record.timestamp > nowMs - kLifetimeMs && record.timestamp <= nowMs + kRefreshPeriodMs + kFutureSkewMs;
    }
    static bool isPlausible(const UsageRecord &record);
};

// Reads a table from size bytes. Records that are not live at nowMs or not
// plausible are skipped (and so dropped at the next write). False when a field does not fit before the end or the count
// exceeds kMaxRecords; table then keeps what was read before (lastId as soon
// as it was read).
bool parseUsageTable(const uchar *data, qint64 size, qint64 nowMs, UsageTable *table);

// Writes the table into size bytes. A table that does not fit (or holds more
// than kMaxRecords records) is not written at all and the bytes stay as they
// were; the answer is then false.
bool writeUsageTable(const UsageTable &table, uchar *data, qint64 size);
