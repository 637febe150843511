/*
 * Implements media packets for video, audio and motion, with the motion packet holding a bit grid
 * of cells. clone() makes a new packet of the same kind and fills it with assign(), which copies
 * the shared fields through the base class and then its own. The grid is stored column by column,
 * highest bit first, and is handled both as single bits and as 16-byte words; word ranges are
 * inclusive and clamped to the grid. Whole-word tests choose between SSE4.1 and SSE2 at run time.
 */
#include "ovabstractmediadata.h"

#include <QtCore/QIODevice>

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "foundation/ovsynctime.h"
#include "foundation/ovsystemutils.h"

OvAbstractMediaData::OvAbstractMediaData(unsigned int alignment, unsigned int capacity, int type):
    data(alignment, capacity),
    dataType(type)
{
}

OvAbstractMediaData::~OvAbstractMediaData() = default;

OvAbstractMediaData *OvAbstractMediaData::clone() const
{
    auto *copy = new OvAbstractMediaData(data.alignment(), data.size(), dataType);
    copy->assign(this);
    return copy;
}

void OvAbstractMediaData::assign(const OvAbstractMediaData *other)
{
    dataProvider = other->dataProvider;
    timestamp = other->timestamp;
    // The buffer is emptied before other's payload is written, so other must be a different
    // packet.
    data.clear();
    data.write(other->data);
    dataType = other->dataType;
    compressionType = other->compressionType;
    flags = other->flags;
    channelNumber = other->channelNumber;
    context = other->context;
    opaque = other->opaque;
}

// A capacity above kMaxCapacity is reduced to it rather than refused.
OvCompressedVideoData::OvCompressedVideoData(unsigned int alignment, unsigned int capacity, const OvMediaContextPtr &ctx):
    OvAbstractMediaData(alignment, std::min(capacity, kMaxCapacity), VIDEO)
{
    context = ctx;
}

OvCompressedVideoData::~OvCompressedVideoData() = default;

OvCompressedVideoData *OvCompressedVideoData::clone() const
{
    auto *copy = new OvCompressedVideoData(data.alignment(), data.size());
    copy->assign(this);
    return copy;
}

void OvCompressedVideoData::assign(const OvCompressedVideoData *other)
{
    OvAbstractMediaData::assign(other);
    width = other->width;
    height = other->height;
    motion = other->motion;
    pts = other->pts;
}

OvCompressedAudioData::OvCompressedAudioData(unsigned int alignment, unsigned int capacity, const OvMediaContextPtr &ctx):
    OvAbstractMediaData(alignment, capacity, AUDIO)
{
    context = ctx;
}

OvCompressedAudioData::~OvCompressedAudioData() = default;

OvCompressedAudioData *OvCompressedAudioData::clone() const
{
    auto *copy = new OvCompressedAudioData(data.alignment(), data.size());
    copy->assign(this);
    return copy;
}

void OvCompressedAudioData::assign(const OvCompressedAudioData *other)
{
    OvAbstractMediaData::assign(other);
    extraValue = other->extraValue;
}

// --- motion grid --------------------------------------------------------

namespace {

constexpr int kGridAlignment = 32;
constexpr int kLastWord = OvMetaDataV1::kWordCount - 1;

bool insideGrid(int x, int y)
{
    return x >= 0 && x < OvMetaDataV1::kGridWidth && y >= 0 && y < OvMetaDataV1::kGridHeight;
}

// Takes 64 bits so that products of large coordinates arrive intact; -3 becomes 0 and anything
// past the end becomes kLastWord.
int clampWord(qint64 word)
{
    return int(std::clamp<qint64>(word, 0, kLastWord));
}

// The unaligned load is needed because masks from callers need not be aligned. Word 2 starts at
// byte 32.
__m128i loadWord(const quint8 *mask, int word)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask + word * 16));
}

// Each zero byte compares to 0xFF and movemask gathers one bit per byte, so 0xFFFF means all 16
// bytes are zero.
bool isZeroSse2(__m128i value)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(value, _mm_setzero_si128())) == 0xFFFF;
}

// The target attribute enables SSE4.1 for this function alone, so it may run only on a CPU that
// has it; isEmpty and intersects ask hasSse41() first.
__attribute__((target("sse4.1"))) bool isZeroSse41(__m128i value)
{
    return _mm_testz_si128(value, value) != 0;
}

__attribute__((target("sse4.1"))) bool isEmptySse41(const quint8 *mask)
{
    __m128i any = _mm_setzero_si128();
    for (int word = 0; word < OvMetaDataV1::kWordCount; ++word)
        any = _mm_or_si128(any, loadWord(mask, word));
    return isZeroSse41(any);
}

bool isEmptySse2(const quint8 *mask)
{
    __m128i any = _mm_setzero_si128();
    for (int word = 0; word < OvMetaDataV1::kWordCount; ++word)
        any = _mm_or_si128(any, loadWord(mask, word));
    return isZeroSse2(any);
}

// Returns at the first word sharing a set bit; when first is greater than last, no word is read
// and the result is false.
__attribute__((target("sse4.1"))) bool intersectsSse41(const quint8 *a, const quint8 *b, int first, int last)
{
    for (int word = first; word <= last; ++word) {
        if (!isZeroSse41(_mm_and_si128(loadWord(a, word), loadWord(b, word))))
            return true;
    }
    return false;
}

bool intersectsSse2(const quint8 *a, const quint8 *b, int first, int last)
{
    for (int word = first; word <= last; ++word) {
        if (!isZeroSse2(_mm_and_si128(loadWord(a, word), loadWord(b, word))))
            return true;
    }
    return false;
}

bool hasSse41()
{
    static const bool has = (ovDetectCPUFeatures() & OV_CPU_SSE4_1) != 0;
    return has;
}

// Writes the most significant byte first: 0x1234 in 2 bytes gives 0x12, then 0x34.
void putBigEndian(char *out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = char(value >> (8 * (bytes - 1 - i)));
}

} // namespace

OvMetaDataV1::OvMetaDataV1(bool filled):
    OvAbstractMediaData(kGridAlignment, kGridBytes, META_V1)
{
    data.writeFiller(filled ? char(0xFF) : char(0), kGridBytes);
    timestamp = OvSyncTime::instance()->currentMSecsSinceEpoch() * 1000;
}

OvMetaDataV1::~OvMetaDataV1() = default;

OvMetaDataV1 *OvMetaDataV1::clone() const
{
    auto *copy = new OvMetaDataV1(false);
    copy->assign(this);
    return copy;
}

void OvMetaDataV1::assign(const OvMetaDataV1 *other)
{
    OvAbstractMediaData::assign(other);
    input = other->input;
    duration = other->duration;
}

quint8 *OvMetaDataV1::grid()
{
    return reinterpret_cast<quint8 *>(data.data());
}

const quint8 *OvMetaDataV1::grid() const
{
    return reinterpret_cast<const quint8 *>(data.constData());
}

bool OvMetaDataV1::isMotionAt(int x, int y) const
{
    return isMotionAt(grid(), x, y);
}

bool OvMetaDataV1::isMotionAt(const quint8 *mask, int x, int y)
{
    if (!insideGrid(x, y))
        return false;
    // Cells of a column are consecutive bits, counted from the top bit of each byte: bit 10 is in
    // byte 1 with mask 0x80 >> 2 = 0x20.
    const int bit = x * kGridHeight + y;
    return (mask[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

void OvMetaDataV1::setMotionAt(int x, int y)
{
    setMotionAt(grid(), x, y);
}

void OvMetaDataV1::setMotionAt(quint8 *mask, int x, int y)
{
    if (!insideGrid(x, y))
        return;
    const int bit = x * kGridHeight + y;
    mask[bit / 8] |= quint8(0x80 >> (bit % 8));
}

bool OvMetaDataV1::mapMotion(const QRect &videoRect, const QRect &motionRect)
{
    const QRect area = motionRect.intersected(videoRect);
    if (area.isEmpty())
        return false;
    const qint64 width = videoRect.width();
    const qint64 height = videoRect.height();
    // QRect's right() and bottom() are inclusive, so the last covered cell comes from the last
    // pixel itself. The 64-bit products keep large coordinates from overflowing.
    const int left = int(area.left() * qint64(kGridWidth) / width);
    const int right = int(area.right() * qint64(kGridWidth) / width);
    const int top = int(area.top() * qint64(kGridHeight) / height);
    const int bottom = int(area.bottom() * qint64(kGridHeight) / height);
    // A video rectangle away from the origin scales to cells beyond the
    // grid; only the cells inside it are set.
    quint8 *mask = grid();
    for (int x = std::max(left, 0); x <= std::min(right, kGridWidth - 1); ++x) {
        for (int y = std::max(top, 0); y <= std::min(bottom, kGridHeight - 1); ++y)
            setMotionAt(mask, x, y);
    }
    return true;
}

bool OvMetaDataV1::isEmpty() const
{
    return isEmptyForTest(grid(), hasSse41());
}

bool OvMetaDataV1::isEmptyForTest(const quint8 *mask, bool sse41)
{
    return sse41 ? isEmptySse41(mask) : isEmptySse2(mask);
}

bool OvMetaDataV1::intersects(const quint8 *maskA, const quint8 *maskB, int firstWord, int lastWord)
{
    return intersectsForTest(maskA, maskB, firstWord, lastWord, hasSse41());
}

bool OvMetaDataV1::intersectsForTest(const quint8 *maskA, const quint8 *maskB, int firstWord, int lastWord, bool sse41)
{
    const int first = clampWord(firstWord);
    const int last = clampWord(lastWord);
    return sse41 ? intersectsSse41(maskA, maskB, first, last) : intersectsSse2(maskA, maskB, first, last);
}

void OvMetaDataV1::removeMotion(const quint8 *mask, int firstWord, int lastWord)
{
    quint8 *own = grid();
    // Converts inclusive words to bytes: words 1 to 2 cover bytes 16 to 47. Cells set in mask are
    // cleared here, others stay.
    for (int i = clampWord(firstWord) * 16; i < (clampWord(lastWord) + 1) * 16; ++i)
        own[i] &= quint8(~mask[i]);
}

void OvMetaDataV1::addMotion(const quint8 *mask, qint64 time)
{
    // The first call only sets the reference time. From a duration of 0, times 1000, 4000 and 3000
    // leave 3000, since an earlier time never shortens it.
    if (firstTimestamp == kNoTime)
        firstTimestamp = time;
    else
        duration = std::max(duration, time - firstTimestamp);
    quint8 *own = grid();
    for (int i = 0; i < kGridBytes; ++i)
        own[i] |= mask[i];
}

void OvMetaDataV1::addMotion(const OvMetaDataV1 &other)
{
    addMotion(other.grid(), other.timestamp);
}

bool OvMetaDataV1::containTime(qint64 time) const
{
    // A zero duration would make the half-open range below empty, so it matches only the exact
    // time. With timestamp 1000 and duration 500, 1499 is inside and 1500 is not.
    if (duration == 0)
        return time == timestamp;
    return time >= timestamp && time < timestamp + duration;
}

void OvMetaDataV1::serialize(QIODevice *device) const
{
    // Zeroed first because bytes 14 and 15 are not written. Times go out in milliseconds, so 1999
    // microseconds become 1.
    char out[kSerializedSize] = {};
    putBigEndian(out, quint64(timestamp / 1000), 8);
    putBigEndian(out + 8, quint32(duration / 1000), 4);
    out[12] = char(channelNumber);
    out[13] = char(input);
    std::memcpy(out + 16, grid(), kGridBytes);
    device->write(out, kSerializedSize);
}

OvMetaDataV1Ptr OvMetaDataV1::fromRecord(const OvMetaDataRecord &record)
{
    OvMetaDataV1Ptr packet(new OvMetaDataV1(false));
    packet->timestamp = record.timestampMs * 1000;
    // Widened first so that the product is computed in 64 bits.
    packet->duration = qint64(record.durationMs) * 1000;
    packet->channelNumber = record.channel;
    packet->input = record.input;
    std::memcpy(packet->grid(), record.grid, kGridBytes);
    return packet;
}

int OvMetaDataV1::regionToMask(const QRegion &region, quint8 *mask, int *firstWord, int *lastWord)
{
    std::memset(mask, 0, kGridBytes);
    // Starts as a reversed range so that the first rectangle sets both ends through min and max.
    int first = kLastWord;
    int last = 0;
    int count = 0;
    for (const QRect &rect: region) {
        ++count;
        for (int x = std::max(rect.left(), 0); x <= std::min(rect.right(), kGridWidth - 1); ++x) {
            for (int y = std::max(rect.top(), 0); y <= std::min(rect.bottom(), kGridHeight - 1); ++y)
                setMotionAt(mask, x, y);
        }
        // A word has 128 bits: bit 300 lies in word 2. The top-left cell gives the lowest bit of
        // the rectangle and the bottom-right the highest, so the range covers each cell set; it
        // may be wider when the rectangle leaves the grid.
        first = std::min(first, clampWord((qint64(rect.left()) * kGridHeight + rect.top()) / 128));
        last = std::max(last, clampWord((qint64(rect.right()) * kGridHeight + rect.bottom()) / 128));
    }
    // Without rectangles the range would still hold its starting values; word 0 alone is reported
    // instead.
    if (count == 0)
        first = last = 0;
    if (firstWord)
        *firstWord = first;
    if (lastWord)
        *lastWord = last;
    return count;
}
