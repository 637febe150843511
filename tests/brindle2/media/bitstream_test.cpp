/*
 * Checks the bit reader, the bit writer and the in-place bit edits against hand-worked codes and
 * seeded random data. Bits count from the top bit of the first byte. The reader tests start from
 * literal bit strings or bytes, the Golomb writer test feeds its output back through the reader,
 * and the edit tests compare whole buffers so that a stray change outside the target shows. Failed
 * operations are expected to throw BitStreamException.
 */
#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "media/bitstream.h"

namespace {

// Builds bytes from a string of '0' and '1' (other characters ignored),
// padded with zero bits to a whole byte.
std::vector<quint8> bitsToBytes(const char *bits)
{
    std::vector<quint8> bytes;
    int count = 0;
    for (const char *p = bits; *p; ++p) {
        if (*p != '0' && *p != '1')
            continue;
        // A new zero byte starts at each multiple of eight, so the last byte is padded without
        // further work. An empty string gives an empty vector.
        if (count % 8 == 0)
            bytes.push_back(0);
        // Digits fill a byte from its top: digit 9, counted from 0, sets 0x80 >> 1 = 0x40 in the
        // second byte.
        if (*p == '1')
            bytes.back() |= quint8(0x80 >> (count % 8));
        // Only digits advance the position, so blanks between codes do not shift the bits.
        ++count;
    }
    return bytes;
}

TEST(BitReaderTest, EmptyRangeRaisesAtOnce)
{
    const quint8 byte = 0;
    BitReader reader;
    EXPECT_THROW(reader.setBuffer(&byte, &byte), BitStreamException);
    BitWriter writer;
    quint8 out = 0;
    EXPECT_THROW(writer.setBuffer(&out, &out), BitStreamException);
}

TEST(BitReaderTest, FiveBytesYieldFortyBitsAndFailedReadsConsumeNothing)
{
    const quint8 data[5] = {0xA5, 0x5A, 0xFF, 0x00, 0x81};
    BitReader reader(data, data + 5);
    EXPECT_EQ(reader.getBits(0), 0u);
    EXPECT_EQ(reader.bitsRead(), 0);
    // The width itself is refused here: 40 bits are left, but the result is a quint32.
    EXPECT_THROW(reader.getBits(33), BitStreamException);
    EXPECT_EQ(reader.bitsLeft(), 40u);

    EXPECT_EQ(reader.getBits(3), 0x5u);                     // 101
    // These are bits 3 to 32, so the read crosses the first 32-bit boundary. The 37 bits left are
    // 0x055AFF0081, and dropping the lowest 7 gives 0x0AB5FE01.
    EXPECT_EQ(reader.getBits(30), 0x0AB5FE01u);
    EXPECT_EQ(reader.bitsRead(), 33);
    // Only 7 bits are left. The position must stay at 33, or the 7-bit read below would fail or
    // return other bits.
    EXPECT_THROW(reader.getBits(8), BitStreamException);
    EXPECT_EQ(reader.bitsRead(), 33);
    EXPECT_EQ(reader.bitsLeft(), 7u);
    EXPECT_EQ(reader.getBits(7), 0x01u);
    EXPECT_THROW(reader.getBit(), BitStreamException);
    EXPECT_THROW(reader.skipBit(), BitStreamException);
}

TEST(BitReaderTest, ReadsAcrossWordBoundariesInStreamOrder)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    std::vector<quint8> data(64);
    for (quint8 &b: data)
        b = quint8(rng());
    // Reads of every width from 1 to 32 bits agree with a bit-by-bit reading.
    for (int width = 1; width <= 32; ++width) {
        BitReader wide(data.data(), data.data() + data.size());
        BitReader single(data.data(), data.data() + data.size());
        // The offset of 3 makes even a 32-bit read straddle words: the first one covers bits 3 to
        // 34.
        wide.getBits(3);
        single.getBits(3);
        // Stops when a full read no longer fits. Of the 509 bits after the offset, width 32 takes
        // 15 reads and leaves 29.
        while (wide.bitsLeft() >= quint32(width)) {
            quint32 expected = 0;
            for (int i = 0; i < width; ++i)
                expected = (expected << 1) | quint32(single.getBit());
            ASSERT_EQ(wide.getBits(width), expected) << "width " << width << " at " << wide.bitsRead();
            ASSERT_EQ(wide.bitsRead(), single.bitsRead());
        }
    }
}

TEST(BitReaderTest, ExpGolombCodes)
{
    struct Case
    {
        std::string bits;
        quint32 unsignedValue;
    };
    const std::string zeros32(32, '0');
    // A code is n zeros, a one and n suffix bits, and its value is 2^n - 1 plus the suffix.
    // "00111" has n = 2 and suffix 3, hence 3 + 3 = 6. The last case is 65 bits long, more than
    // two 32-bit words.
    const Case cases[] = {{"1", 0}, {"010", 1}, {"011", 2}, {"00100", 3}, {"00111", 6},
                          {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu},
                          {zeros32 + "1" + zeros32, 0xFFFFFFFFu}};
    for (const Case &c: cases) {
        const std::vector<quint8> bytes = bitsToBytes(c.bits.c_str());
        BitReader reader(bytes.data(), bytes.data() + bytes.size());
        EXPECT_EQ(reader.getGolomb(), c.unsignedValue) << c.bits;
        // The buffer is padded to whole bytes, so this shows that the reader stopped at the code's
        // end and took no padding.
        EXPECT_EQ(reader.bitsRead(), int(c.bits.size())) << c.bits;
    }
    // Code numbers 1, 2, 3, 4 read signed as 1, -1, 2, -2.
    const std::vector<quint8> signedBytes = bitsToBytes("010 011 00100 00101");
    BitReader reader(signedBytes.data(), signedBytes.data() + signedBytes.size());
    EXPECT_EQ(reader.getSignedGolomb(), 1);
    EXPECT_EQ(reader.getSignedGolomb(), -1);
    EXPECT_EQ(reader.getSignedGolomb(), 2);
    EXPECT_EQ(reader.getSignedGolomb(), -2);

    // Codes past 2^32 - 1: more than 32 leading zeros, or 32 with a suffix
    // above zero.
    for (const std::string &bits: {std::string(64, '0'), zeros32 + "1" + std::string(31, '0') + "1"}) {
        const std::vector<quint8> bytes = bitsToBytes(bits.c_str());
        BitReader bad(bytes.data(), bytes.data() + bytes.size());
        // The first string has no one bit at all. The second stands for 2^32 - 1 + 1 = 2^32, one
        // more than a quint32 holds.
        EXPECT_THROW(bad.getGolomb(), BitStreamException) << bits;
    }
    // Signed, code 2^32 - 2 is -(2^31 - 1); 2^32 - 1 would be +2^31.
    const std::vector<quint8> lowest = bitsToBytes((std::string(31, '0') + "1" + std::string(31, '1')).c_str());
    BitReader lowestReader(lowest.data(), lowest.data() + lowest.size());
    EXPECT_EQ(lowestReader.getSignedGolomb(), -std::numeric_limits<int>::max());
    const std::vector<quint8> tooHigh = bitsToBytes((zeros32 + "1" + zeros32).c_str());
    BitReader tooHighReader(tooHigh.data(), tooHigh.data() + tooHigh.size());
    EXPECT_THROW(tooHighReader.getSignedGolomb(), BitStreamException);
}

TEST(BitReaderTest, UnaryAndZeroOneTwoCodes)
{
    const std::vector<quint8> bytes = bitsToBytes("1110 11111 0 10 11");
    BitReader reader(bytes.data(), bytes.data() + bytes.size());
    // Counts ones up to the stop bit 0, which is consumed too: "1110" gives 3 and takes four bits.
    EXPECT_EQ(reader.getUnary(0, 4), 3);
    EXPECT_EQ(reader.getUnary(0, 4), 4); // no stop bit within four
    // The limit of four left the fifth one of "11111" unread. This read removes it, so that the
    // next code starts at its own first bit.
    EXPECT_EQ(reader.getBit(), 1);
    EXPECT_EQ(reader.get012(), 0);
    EXPECT_EQ(reader.get012(), 1);
    EXPECT_EQ(reader.get012(), 2);
}

TEST(BitWriterTest, GolombRoundTripsOverTheWholeRange)
{
    std::vector<quint8> buffer(64 * 1024);
    std::vector<quint32> values;
    for (quint32 v = 0; v < 4096; ++v)
        values.push_back(v);
    for (int shift = 12; shift <= 30; ++shift) {
        // Code lengths change at these values: 4094 takes 23 bits, 4095 takes 25. Testing both
        // sides of each power of two covers every such step from 2^12 to 2^30.
        const quint32 p = 1u << shift;
        values.insert(values.end(), {p - 2, p - 1, p, p + 1});
    }
    values.insert(values.end(), {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu});
    const int signedEnds[] = {std::numeric_limits<int>::max(), -std::numeric_limits<int>::max()};
    BitWriter writer(buffer.data(), buffer.data() + buffer.size());
    for (quint32 v: values) {
        writer.putGolomb(v);
        // The mask keeps the magnitude below 2^30, so that the conversion to int and the sign
        // change cannot overflow. Odd values become negative. The reading loop must use the same
        // expression and the same alternation of unsigned and signed codes.
        writer.putSignedGolomb(int(v & 0x3FFFFFFF) * ((v & 1) ? -1 : 1));
    }
    for (int v: signedEnds)
        writer.putSignedGolomb(v);
    // INT_MIN has no code the reader takes.
    EXPECT_THROW(writer.putSignedGolomb(std::numeric_limits<int>::min()), BitStreamException);
    // The last bits may still be pending in the writer, and the reader looks at the memory.
    writer.flushBits();
    BitReader reader(buffer.data(), buffer.data() + buffer.size());
    for (quint32 v: values) {
        ASSERT_EQ(reader.getGolomb(), v);
        ASSERT_EQ(reader.getSignedGolomb(), int(v & 0x3FFFFFFF) * ((v & 1) ? -1 : 1));
    }
    for (int v: signedEnds)
        ASSERT_EQ(reader.getSignedGolomb(), v);
    // Equal positions also show that the refused INT_MIN added nothing to the written count.
    EXPECT_EQ(reader.bitsRead(), writer.bitsWritten());

    // The four codes take 12 bits, which are the bytes 0xA6 and 0x40 with the padding.
    const std::vector<quint8> expected = bitsToBytes("1 010 011 00100");
    quint8 small[2] = {0, 0};
    BitWriter w(small, small + 2);
    for (quint32 v = 0; v < 4; ++v)
        w.putGolomb(v);
    w.flushBits();
    EXPECT_EQ(small[0], expected[0]);
    EXPECT_EQ(small[1], expected[1]);
}

TEST(BitWriterTest, PendingBitsReachMemoryOnlyOnFlushAndFlushKeepsOtherBits)
{
    quint8 buffer[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    BitWriter writer(buffer, buffer + 6);
    writer.putBits(32, 0x12345678);
    writer.putBits(4, 0x0);
    // A full 32-bit word reaches memory without a flush, its highest byte first.
    EXPECT_EQ(buffer[3], 0x78);
    EXPECT_EQ(buffer[4], 0xFF); // still pending
    writer.flushBits();
    // The flush clears the upper four bits, which were written, and keeps the lower four, which
    // were not.
    EXPECT_EQ(buffer[4], 0x0F);
    EXPECT_EQ(buffer[5], 0xFF);
    EXPECT_EQ(writer.bitsWritten(), 36);
    // Writing goes on at bit 36 after the flush. 36 + 12 fills the 48 bits of the buffer, so not
    // even one more bit fits.
    writer.putBits(12, 0);
    EXPECT_THROW(writer.putBit(0), BitStreamException);
    EXPECT_THROW(writer.putBits(33, 0), BitStreamException);
}

TEST(BitWriterTest, TrailingBitsAndOneBitAlignment)
{
    quint8 buffer[3] = {0, 0, 0};
    BitWriter writer(buffer, buffer + 3);
    writer.alignWithOneBit(); // aligned: nothing
    EXPECT_EQ(writer.bitsWritten(), 0);
    writer.putBits(3, 0x5);
    writer.alignWithOneBit();
    EXPECT_EQ(writer.bitsWritten(), 8);
    EXPECT_EQ(buffer[0], 0xB0); // 101 1 0000
    // On a byte boundary this still writes a one and seven zeros, where alignWithOneBit() writes
    // nothing.
    writer.putTrailingBits();
    EXPECT_EQ(buffer[1], 0x80);
    EXPECT_EQ(writer.bitsWritten(), 16);
}

TEST(BitEditTest, OverwriteChangesOnlyItsBits)
{
    // The field value 0x2AA alternates ones and zeros. Over 0x00 the edit has to set bits, over
    // 0xFF it has to clear them.
    for (quint8 fill: {quint8(0x00), quint8(0xFF), quint8(0x5A)}) {
        quint8 buffer[4] = {fill, fill, fill, fill};
        overwriteBits(buffer, 5, 10, 0x2AA); // bits 5 to 14
        BitReader reader(buffer, buffer + 4);
        const quint32 word = reader.getBits(32);
        const quint32 fillWord = quint32(fill) * 0x01010101u;
        // Bit 14, the field's last, lies 31 - 14 = 17 places above the word's lowest bit, so the
        // ten-bit mask moves up by 17.
        const quint32 fieldMask = ((1u << 10) - 1) << (32 - 15);
        EXPECT_EQ(word & ~fieldMask, fillWord & ~fieldMask) << int(fill);
        EXPECT_EQ((word & fieldMask) >> 17, 0x2AAu) << int(fill);
    }
}

TEST(BitEditTest, MoveBitsHandlesOverlapBothWays)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<quint8> buffer(40);
        for (quint8 &b: buffer)
            b = quint8(rng());
        // Expected bits come from this copy, because an overlapping move changes part of its own
        // source.
        const std::vector<quint8> before = buffer;
        const int count = 1 + int(rng() % 150);
        // Count is at most 150, and both ranges end inside the buffer's 320 bits.
        const int from = int(rng() % (320 - count));
        const int to = int(rng() % (320 - count));
        moveBits(buffer.data(), from, to, count);
        auto bitAt = [](const std::vector<quint8> &b, int i) { return (b[size_t(i / 8)] >> (7 - i % 8)) & 1; };
        for (int i = 0; i < 320; ++i) {
            // Bits outside the target keep their old value, including the part of the source that
            // the target does not cover.
            const int expected = (i >= to && i < to + count) ? bitAt(before, from + (i - to)) : bitAt(before, i);
            ASSERT_EQ(bitAt(buffer, i), expected) << "from " << from << " to " << to << " count " << count << " bit " << i;
        }
    }
}

TEST(BitStreamExceptionTest, IsCopyableWithAsciiText)
{
    BitStreamException empty;
    // Without a message the text is an empty string, not a null pointer.
    EXPECT_STREQ(empty.what(), "");
    BitStreamException named(QStringLiteral("cut"));
    const BitStreamException copy = named;
    EXPECT_STREQ(copy.what(), "cut");
}

} // namespace
