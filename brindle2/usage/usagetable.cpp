/*
 * Converts the machine-wide usage table between its packed little-endian bytes and UsageTable.
 * Parsing and writing each step a cursor through the same field order, so a field added or moved
 * on one side has to change on the other and in kRecordSize. Parsing also filters: records that
 * are stale or beyond what one process can hold are read but not kept. Neither function takes a
 * lock itself.
 */
#include "usagetable.h"

#include <QtCore/QtEndian>

#include <cmath>
#include <cstring>

namespace {

// The position moves on only after a successful read, so a failed one leaves both the position and
// the output as they were.
class TableReader
{
public:
    TableReader(const uchar *data, qint64 size): m_data(data), m_size(size) {}

    template <class T>
    bool read(T *out)
    {
        // With 10 bytes in all, 2 are left after the header, so the next qint32 is refused.
        if (m_size - m_pos < qint64(sizeof(T)))
            return false;
        *out = qFromLittleEndian<T>(m_data + m_pos);
        m_pos += sizeof(T);
        return true;
    }

    bool read(double *out)
    {
        quint64 bits = 0;
        if (!read(&bits))
            return false;
        std::memcpy(out, &bits, sizeof(bits));
        return true;
    }

private:
    const uchar *m_data;
    qint64 m_size;
    qint64 m_pos = 0;
};

// Has no bounds check of its own: writeUsageTable compares the whole size before it makes one.
class TableWriter
{
public:
    explicit TableWriter(uchar *data): m_data(data) {}

    template <class T>
    void write(T value)
    {
        qToLittleEndian<T>(value, m_data + m_pos);
        m_pos += sizeof(T);
    }

    void write(double value)
    {
        quint64 bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        write(bits);
    }

private:
    uchar *m_data;
    qint64 m_pos = 0;
};

} // namespace

bool UsageTable::isPlausible(const UsageRecord &record)
{
    // The count is checked before the cast below, where -1 would become a huge limit. NaN needs
    // isfinite, since it passes the test for fps < 0.
    if (record.decoderCount < 0 || record.decoderCount > kMaxDecodersPerProcess || !std::isfinite(record.fps)
        || record.fps < 0)
        return false;
    const quint64 decoders = quint64(record.decoderCount);
    // The limits scale with the count, so a record with 0 decoders is plausible only if these
    // three sums are 0 too.
    return record.framePictureSize <= decoders * kMaxPicturePerDecoder
        && record.pixelsPerSecond <= decoders * kMaxPixelsPerSecondPerDecoder
        && record.videoMemoryUsage <= decoders * kMaxVideoMemoryPerDecoder;
}

bool parseUsageTable(const uchar *data, qint64 size, qint64 nowMs, UsageTable *table)
{
    if (!data)
        size = 0;
    TableReader reader(data, size);
    qint32 lastId = 0;
    if (!reader.read(&lastId))
        return false;
    table->lastId = lastId;
    quint32 count = 0;
    if (!reader.read(&count) || count > quint32(UsageTable::kMaxRecords))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        UsageRecord r;
        if (!reader.read(&r.id) || !reader.read(&r.timestamp) || !reader.read(&r.framePictureSize)
            || !reader.read(&r.fps) || !reader.read(&r.pixelsPerSecond) || !reader.read(&r.videoMemoryUsage)
            || !reader.read(&r.decoderCount))
            return false;
        // The record has been read in full by now, so skipping it leaves the reader at the start
        // of the next one.
        if (UsageTable::isLive(r, nowMs) && UsageTable::isPlausible(r))
            table->records.append(r);
    }
    return true;
}

bool writeUsageTable(const UsageTable &table, uchar *data, qint64 size)
{
    const int count = table.records.size();
    // 372 records take 8 + 372 * 44 = 16376 bytes and fit the region of 16384.
    if (!data || count > UsageTable::kMaxRecords
        || qint64(UsageTable::kHeaderSize) + qint64(count) * UsageTable::kRecordSize > size)
        return false;
    // Checked before the first byte changes: a refused table leaves the last
    // valid one in place.
    TableWriter writer(data);
    writer.write(table.lastId);
    writer.write(quint32(count));
    for (const UsageRecord &r: table.records) {
        writer.write(r.id);
        writer.write(r.timestamp);
        writer.write(r.framePictureSize);
        writer.write(r.fps);
        writer.write(r.pixelsPerSecond);
        writer.write(r.videoMemoryUsage);
        writer.write(r.decoderCount);
    }
    return true;
}
