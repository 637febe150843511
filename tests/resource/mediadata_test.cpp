/*
 * Checks the packets that carry media: video, audio and motion. Most of it concerns the motion
 * packet, whose payload is a grid of 44 columns by 32 rows with one bit per cell. A column takes
 * four bytes, so the grid has 176 bytes, or eleven words of 16 bytes; methods that take a first
 * and last word count in these, both ends included. Timestamps and durations in a packet are in
 * microseconds, while the serial form and the record hold milliseconds.
 */
#include <gtest/gtest.h>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QRandomGenerator>

#include <cstring>

#include "foundation/ovsystemutils.h"
#include "resource/ovabstractmediadata.h"

namespace {

// QByteArray copies the bytes here, so the result stays usable after the packet is gone, even when
// the packet is a temporary.
QByteArray gridOf(const OvMetaDataV1 &packet)
{
    return QByteArray(packet.data.constData(), int(packet.data.size()));
}

// Counts through isMotionAt and not over the raw bytes, so it also relies on the mapping from
// cells to bits; a full grid gives 44 * 32 = 1408.
int setCells(const OvMetaDataV1 &packet)
{
    int count = 0;
    for (int x = 0; x < OvMetaDataV1::kGridWidth; ++x) {
        for (int y = 0; y < OvMetaDataV1::kGridHeight; ++y)
            count += packet.isMotionAt(x, y) ? 1 : 0;
    }
    return count;
}

TEST(MediaPacketTest, VideoPacketDefaultsAndCapacityCap)
{
    OvCompressedVideoData video(16, 0x1000000);
    // 16 MiB are asked for and 10 MiB granted.
    EXPECT_EQ(video.data.capacity(), 0xA00000u);
    EXPECT_EQ(video.dataType, OvAbstractMediaData::VIDEO);
    EXPECT_EQ(video.width, -1);
    EXPECT_EQ(video.height, -1);
    EXPECT_EQ(video.flags, 0);
    EXPECT_EQ(video.pts, OvAbstractDataPacket::kNoTime);
    EXPECT_EQ(video.timestamp, OvAbstractDataPacket::kNoTime);
    EXPECT_TRUE(video.context.isNull());

    OvCompressedAudioData audio(16, 0x1000000);
    EXPECT_EQ(audio.data.capacity(), 0x1000000u) << "audio has no cap";
    EXPECT_EQ(audio.dataType, OvAbstractMediaData::AUDIO);
    EXPECT_EQ(OvAbstractMediaData(16, 16).dataType, OvAbstractMediaData::EMPTY);
}

TEST(MediaPacketTest, CloneCopiesPayloadAndSharesMotionAndContext)
{
    OvCompressedVideoData video(32, 1000);
    // The length is passed because the payload starts with zero bytes and can't be measured as a C
    // string: four bytes plus the seven of "payload" make 11.
    video.data.write("\x00\x00\x01\x65payload", 11);
    video.flags = OvAbstractMediaData::MediaFlags_AVKey | 0x200;
    video.compressionType = 28;
    video.pts = 1234;
    video.timestamp = 5678;
    video.width = 640;
    video.height = 480;
    video.channelNumber = 3;
    video.opaque = 9;
    video.motion.reset(new OvMetaDataV1(true));
    // The test only compares the context pointer, so a plain int stands behind it. The deleter
    // casts back to int, since delete must see the type that new created.
    video.context = OvMediaContextPtr(reinterpret_cast<OvMediaContext *>(new int(1)), [](OvMediaContext *p) {
        delete reinterpret_cast<int *>(p);
    });

    std::unique_ptr<OvCompressedVideoData> copy(video.clone());
    ASSERT_NE(copy->data.constData(), video.data.constData());
    EXPECT_EQ(QByteArray(copy->data.constData(), int(copy->data.size())), QByteArray("\x00\x00\x01\x65payload", 11));
    // The copy gets room for its 11 bytes only, not the 1000 of the source, but keeps the
    // alignment of 32.
    EXPECT_EQ(copy->data.capacity(), 11u);
    EXPECT_EQ(copy->data.alignment(), 32u);
    EXPECT_EQ(copy->flags, video.flags);
    EXPECT_EQ(copy->compressionType, 28);
    EXPECT_EQ(copy->pts, 1234);
    EXPECT_EQ(copy->timestamp, 5678);
    EXPECT_EQ(copy->width, 640);
    EXPECT_EQ(copy->height, 480);
    EXPECT_EQ(copy->channelNumber, 3);
    EXPECT_EQ(copy->opaque, 9);
    // Both packets point to one motion object, so a change made through either shows in the other.
    EXPECT_EQ(copy->motion, video.motion) << "the motion packet is shared, not copied";
    EXPECT_EQ(copy->context, video.context);

    OvCompressedAudioData audio(16, 100);
    audio.extraValue = 77;
    audio.data.write("abc", 3);
    std::unique_ptr<OvCompressedAudioData> audioCopy(audio.clone());
    EXPECT_EQ(audioCopy->extraValue, 77);
    EXPECT_EQ(audioCopy->dataType, OvAbstractMediaData::AUDIO);
    EXPECT_EQ(audioCopy->data.size(), 3u);
}

TEST(MotionGridTest, CloneKeepsGridInputAndDurationButNotFirstTimestamp)
{
    OvMetaDataV1 motion(false);
    motion.setMotionAt(5, 7);
    motion.input = 2;
    motion.duration = 3000;
    // Set to a real time so that the copy's kNoTime below proves the field is left out of the
    // clone. The copy's first timestamp has to be set anew.
    motion.firstTimestamp = 100;
    std::unique_ptr<OvMetaDataV1> copy(motion.clone());
    EXPECT_EQ(gridOf(*copy), gridOf(motion));
    EXPECT_EQ(copy->input, 2);
    EXPECT_EQ(copy->duration, 3000);
    EXPECT_EQ(copy->timestamp, motion.timestamp);
    EXPECT_EQ(copy->firstTimestamp, OvAbstractDataPacket::kNoTime);
    EXPECT_EQ(copy->dataType, OvAbstractMediaData::META_V1);
}

TEST(MotionGridTest, CellsMapToBitsColumnByColumn)
{
    struct Case
    {
        int x, y, byte;
        quint8 mask;
    };
    // The byte is x * 4 + y / 8 and the mask 0x80 >> (y % 8), so the top row of a byte is its
    // highest bit. Cell (43, 31) gives 43 * 4 + 3 = 175 and 0x80 >> 7 = 0x01, the last bit of the
    // grid.
    const Case cases[] = {{0, 0, 0, 0x80}, {1, 0, 4, 0x80}, {0, 7, 0, 0x01}, {0, 8, 1, 0x80}, {43, 31, 175, 0x01}};
    for (const Case &c: cases) {
        OvMetaDataV1 motion(false);
        motion.setMotionAt(c.x, c.y);
        const QByteArray grid = gridOf(motion);
        // Every byte is compared, so a bit set in a wrong place fails as well as a missing one.
        for (int i = 0; i < grid.size(); ++i)
            EXPECT_EQ(quint8(grid[i]), i == c.byte ? c.mask : 0) << c.x << "," << c.y << " byte " << i;
        EXPECT_TRUE(motion.isMotionAt(c.x, c.y));
        EXPECT_TRUE(OvMetaDataV1::isMotionAt(reinterpret_cast<const quint8 *>(grid.constData()), c.x, c.y));
    }
}

TEST(MotionGridTest, CellsOffTheGridAreIgnored)
{
    OvMetaDataV1 motion(false);
    // Byte 176 lies in the spare room behind the grid; column 44 would be it.
    const quint8 behind = quint8(motion.data.constData()[OvMetaDataV1::kGridBytes]);
    motion.setMotionAt(44, 0);
    // Without a check of the row this would land in byte 0 * 4 + 32 / 8 = 4 and mark cell (1, 0),
    // inside the grid; isEmpty() below would notice.
    motion.setMotionAt(0, 32);
    motion.setMotionAt(-1, 0);
    motion.setMotionAt(0, -1);
    EXPECT_TRUE(motion.isEmpty());
    EXPECT_EQ(quint8(motion.data.constData()[OvMetaDataV1::kGridBytes]), behind);
    EXPECT_FALSE(motion.isMotionAt(44, 0));

    // The static form works on a bare array, so this one has a byte more than the grid to catch a
    // write for column 44.
    quint8 mask[OvMetaDataV1::kGridBytes + 1] = {};
    OvMetaDataV1::setMotionAt(mask, 44, 0);
    EXPECT_EQ(mask[OvMetaDataV1::kGridBytes], 0);
}

TEST(MotionGridTest, MapMotionScalesTheIntersectionToCells)
{
    OvMetaDataV1 motion(false);
    // The left edge maps to column 320 * 44 / 640 = 22 and the top to row 240 * 32 / 480 = 16, so
    // the lower right quarter is marked.
    EXPECT_TRUE(motion.mapMotion(QRect(0, 0, 640, 480), QRect(320, 240, 320, 240)));
    for (int x = 0; x < OvMetaDataV1::kGridWidth; ++x) {
        for (int y = 0; y < OvMetaDataV1::kGridHeight; ++y)
            EXPECT_EQ(motion.isMotionAt(x, y), x >= 22 && y >= 16) << x << "," << y;
    }

    OvMetaDataV1 outside(false);
    // The rectangle starts at 700, right of the 640 wide video, so they don't intersect: the call
    // returns false and marks nothing.
    EXPECT_FALSE(outside.mapMotion(QRect(0, 0, 640, 480), QRect(700, 0, 10, 10)));
    EXPECT_TRUE(outside.isEmpty());

    // A video rectangle away from the origin scales to columns 44 to 87:
    // none of them is on the grid, and nothing is written behind it.
    OvMetaDataV1 shifted(false);
    // True means that the rectangles intersect, not that a cell was marked: the grid stays empty
    // here.
    EXPECT_TRUE(shifted.mapMotion(QRect(640, 0, 640, 480), QRect(640, 0, 640, 480)));
    EXPECT_TRUE(shifted.isEmpty());
    OvMetaDataV1 partly(false);
    EXPECT_TRUE(partly.mapMotion(QRect(320, 0, 640, 480), QRect(320, 0, 640, 480)));
    // Positions are not taken relative to the video rectangle: 320 maps to column 22, and the
    // right half falls off the grid. Columns 22 to 43 over 32 rows make 704 cells.
    EXPECT_EQ(setCells(partly), (43 - 22 + 1) * 32);
}

TEST(MotionGridTest, AddRemoveAndTimes)
{
    // The two masks mark opposite corners, the first and the last bit of the grid, so each can be
    // followed on its own.
    quint8 left[OvMetaDataV1::kGridBytes] = {};
    quint8 right[OvMetaDataV1::kGridBytes] = {};
    OvMetaDataV1::setMotionAt(left, 0, 0);
    OvMetaDataV1::setMotionAt(right, 43, 31);

    OvMetaDataV1 motion(false);
    motion.timestamp = 1000;
    motion.addMotion(left, 1000);
    motion.addMotion(right, 5000);
    // The first mask added sets the first timestamp; the second stretches the duration to 5000 -
    // 1000 = 4000.
    EXPECT_EQ(motion.firstTimestamp, 1000);
    EXPECT_EQ(motion.duration, 4000);
    EXPECT_TRUE(motion.isMotionAt(0, 0));
    EXPECT_TRUE(motion.isMotionAt(43, 31));
    motion.addMotion(left, 3000);
    EXPECT_EQ(motion.duration, 4000) << "the duration never shrinks";

    // The end is exclusive: 1000 plus 4000 gives 5000, which no longer belongs to the packet.
    // Without a duration a packet still contains its own timestamp.
    EXPECT_TRUE(motion.containTime(1000));
    EXPECT_TRUE(motion.containTime(4999));
    EXPECT_FALSE(motion.containTime(5000));
    EXPECT_FALSE(motion.containTime(999));
    OvMetaDataV1 instant(false);
    instant.timestamp = 1000;
    EXPECT_TRUE(instant.containTime(1000));
    EXPECT_FALSE(instant.containTime(1001));

    // Word 0 holds column 0, word 10 column 43.
    motion.removeMotion(right, 0, 9);
    EXPECT_TRUE(motion.isMotionAt(43, 31)) << "word 10 lies outside 0 to 9";
    // Cell (43, 31) is in byte 175, and 175 / 16 = 10, so only a range with word 10 reaches it.
    motion.removeMotion(right, 10, 10);
    EXPECT_FALSE(motion.isMotionAt(43, 31));
    EXPECT_TRUE(motion.isMotionAt(0, 0));

    OvMetaDataV1 other(false);
    other.timestamp = 9000;
    other.setMotionAt(10, 10);
    // Adding a packet uses that packet's own timestamp: 9000 - 1000 = 8000.
    motion.addMotion(other);
    EXPECT_TRUE(motion.isMotionAt(10, 10));
    EXPECT_EQ(motion.duration, 8000);
}

TEST(MotionGridTest, FilledPacketsAreNotEmpty)
{
    EXPECT_FALSE(OvMetaDataV1(true).isEmpty());
    EXPECT_TRUE(OvMetaDataV1(false).isEmpty());
    const QByteArray filled = gridOf(OvMetaDataV1(true));
    EXPECT_EQ(filled, QByteArray(176, char(0xFF)));
}

// Both processor forms against a plain byte loop, over masks with a few
// bits set in varying words.
TEST(MotionGridTest, EmptinessAndIntersectionAgreeInBothProcessorForms)
{
    // The SSE4.1 form may run only where the processor has it; elsewhere its instructions would
    // end the test with a fault. The plain form is checked on every machine.
    const bool haveSse41 = (ovDetectCPUFeatures() & OV_CPU_SSE4_1) != 0;
    // A fixed seed gives the same masks on each run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    for (int round = 0; round < 400; ++round) {
        quint8 a[OvMetaDataV1::kGridBytes] = {};
        // Zero to two bits per mask: about a third of the masks stay empty, so both answers of the
        // emptiness check occur often.
        quint8 b[OvMetaDataV1::kGridBytes] = {};
        for (int i = 0, n = int(random.bounded(3)); i < n; ++i)
            a[random.bounded(OvMetaDataV1::kGridBytes)] |= quint8(1u << random.bounded(8));
        for (int i = 0, n = int(random.bounded(3)); i < n; ++i)
            b[random.bounded(OvMetaDataV1::kGridBytes)] |= quint8(1u << random.bounded(8));
        // first runs from 0 to 10, and last from first to 10, so the range is never reversed and
        // stays within the eleven words.
        const int first = int(random.bounded(11));
        const int last = first + int(random.bounded(11 - first));

        bool empty = true;
        bool shared = false;
        for (int i = 0; i < OvMetaDataV1::kGridBytes; ++i) {
            empty = empty && a[i] == 0;
            // A word covers 16 bytes and last is included, hence (last + 1) * 16; for word 10 that
            // is 176, the end of the grid.
            if (i >= first * 16 && i < (last + 1) * 16 && (a[i] & b[i]))
                shared = true;
        }
        EXPECT_EQ(OvMetaDataV1::isEmptyForTest(a, false), empty);
        EXPECT_EQ(OvMetaDataV1::intersectsForTest(a, b, first, last, false), shared);
        if (haveSse41) {
            EXPECT_EQ(OvMetaDataV1::isEmptyForTest(a, true), empty);
            EXPECT_EQ(OvMetaDataV1::intersectsForTest(a, b, first, last, true), shared);
        }
        EXPECT_EQ(OvMetaDataV1::intersects(a, b, first, last), shared);
    }
    quint8 full[OvMetaDataV1::kGridBytes];
    std::memset(full, 0xFF, sizeof(full));
    EXPECT_TRUE(OvMetaDataV1::intersects(full, full, -5, 40)) << "word range clamped";
}

TEST(MotionGridTest, SerialFormAndRecord)
{
    OvMetaDataV1 motion(false);
    // Both times are whole milliseconds, because the serial form has no place for a finer part and
    // the comparison at the end would fail.
    motion.timestamp = 1700000000123LL * 1000;
    motion.duration = 2500000;
    motion.channelNumber = 2;
    motion.input = 5;
    motion.setMotionAt(43, 31);

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    motion.serialize(&buffer);
    const QByteArray bytes = buffer.data();
    // 8 bytes of time, 4 of duration, one each for channel and input, 2 that are zero, then the
    // grid: 16 + 176 = 192.
    ASSERT_EQ(bytes.size(), 192);
    const quint64 ms = 1700000000123ULL;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(quint8(bytes[i]), quint8(ms >> (56 - 8 * i))) << i;
    // 2500000 microseconds are 2500 ms, or 0x09C4, with the highest byte first like the timestamp.
    EXPECT_EQ(bytes.mid(8, 4), QByteArray("\x00\x00\x09\xC4", 4));
    EXPECT_EQ(bytes[12], 2);
    EXPECT_EQ(bytes[13], 5);
    EXPECT_EQ(bytes.mid(14, 2), QByteArray(2, '\0'));
    EXPECT_EQ(bytes.mid(16), gridOf(motion));

    // The record's fields hold ordinary numbers in milliseconds, not the byte order of the serial
    // form; fromRecord multiplies the times by 1000.
    OvMetaDataRecord record;
    record.timestampMs = 1700000000123LL;
    record.durationMs = 2500;
    record.channel = 2;
    record.input = 5;
    record.reserved = 0;
    std::memcpy(record.grid, gridOf(motion).constData(), sizeof(record.grid));
    const OvMetaDataV1Ptr back = OvMetaDataV1::fromRecord(record);
    EXPECT_EQ(back->timestamp, motion.timestamp);
    EXPECT_EQ(back->duration, 2500000);
    EXPECT_EQ(back->channelNumber, 2);
    EXPECT_EQ(back->input, 5);
    EXPECT_EQ(gridOf(*back), gridOf(motion));
}

TEST(MotionGridTest, RegionToMask)
{
    quint8 mask[OvMetaDataV1::kGridBytes];
    // The mask starts with stray bits and the bounds with -1, so the checks show that an empty
    // region still clears the whole mask and sets both bounds to 0.
    std::memset(mask, 0xAA, sizeof(mask));
    int first = -1;
    int last = -1;
    EXPECT_EQ(OvMetaDataV1::regionToMask(QRegion(), mask, &first, &last), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(mask), sizeof(mask)), QByteArray(176, '\0'));

    QRegion region(QRect(4, 0, 2, 2));
    region += QRect(40, 30, 10, 10); // reaches past the grid's edge
    // The result fits the number of rectangles, not of cells; the one that is partly off the grid
    // counts too.
    EXPECT_EQ(OvMetaDataV1::regionToMask(region, mask, &first, &last), 2);
    // A word holds 128 cells, so cell (4, 0), number 128, opens word 1. Unclipped, the far corner
    // (49, 39) would be number 1607, in word 12.
    EXPECT_EQ(first, (4 * 32 + 0) / 128);
    EXPECT_EQ(last, 10) << "the last word is kept on the grid";
    int cells = 0;
    for (int x = 0; x < OvMetaDataV1::kGridWidth; ++x) {
        for (int y = 0; y < OvMetaDataV1::kGridHeight; ++y)
            cells += OvMetaDataV1::isMotionAt(mask, x, y) ? 1 : 0;
    }
    // Four cells come from the 2 x 2 rectangle; of the 10 x 10 one only columns 40 to 43 and rows
    // 30 and 31 are on the grid.
    EXPECT_EQ(cells, 4 + 4 * 2);
    EXPECT_TRUE(OvMetaDataV1::isMotionAt(mask, 43, 31));
    EXPECT_TRUE(OvMetaDataV1::isMotionAt(mask, 5, 1));
}

} // namespace
