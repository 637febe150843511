/*
 * Checks buildSpsPps against known bytes, at the limits of its arguments, and by decoding. For the
 * last, the simulator's pictures follow the sets into libavcodec, and the result is compared with
 * the pattern they were made from. A field width on which the sets and the slices disagree
 * therefore shows up as a failed decode or wrong samples.
 */
#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include "dornsimh264.h"
#include "h264headerwriter.h"
#include "h264testdecoder.h"

namespace {

// A refused size makes buildSpsPps return 0, which gives an empty array here.
QByteArray setsFor(int width, int height)
{
    quint8 buffer[128];
    const int n = buildSpsPps(width, height, buffer, sizeof(buffer));
    return QByteArray(reinterpret_cast<const char *>(buffer), n);
}

// The picture parameter set with its start code, 8 bytes in all.
const QByteArray kPps = QByteArray::fromHex("0000000168CE3228");

TEST(H264HeaderWriter, WritesTheKnownParameterSets)
{
    struct Case
    {
        int width;
        int height;
        const char *hex;
    };
    const Case cases[] = {
        {704, 576, "00000001674200 1E9A740580932000000001 68CE3228"},
        {352, 288, "00000001674200 1E9A740B04B200000001 68CE3228"},
        // 68 macroblock rows, 4 pixel pairs cropped at the bottom.
        {1920, 1080, "00000001674200 1E9A7403C0113F2A00000001 68CE3228"},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // The blanks in the expected strings are only for reading and are removed before the
        // comparison.
        EXPECT_EQ(setsFor(c.width, c.height).toHex().toUpper(), QByteArray(c.hex).replace(' ', "").toUpper());
    }
}

TEST(H264HeaderWriter, ThePictureSetIsTheSameForEverySize)
{
    for (const auto &size: {std::make_pair(16, 16), std::make_pair(1001, 563), std::make_pair(8192, 8192)}) {
        const QByteArray sets = setsFor(size.first, size.second);
        // Something must stand in front of the picture set, or a result without a sequence set
        // would pass the check below.
        ASSERT_GT(sets.size(), kPps.size());
        EXPECT_TRUE(sets.endsWith(kPps)) << size.first << "x" << size.second;
    }
}

TEST(H264HeaderWriter, RefusesSidesOutsideTheSupportedRange)
{
    quint8 buffer[128];
    // 15 and 8193 lie just outside the range; 16 and 8192 are accepted in the test above, so both
    // limits are inclusive.
    for (const auto &size: {std::make_pair(15, 576), std::make_pair(704, 0), std::make_pair(8193, 576),
             std::make_pair(704, -16), std::make_pair(704, 8200)}) {
        EXPECT_EQ(buildSpsPps(size.first, size.second, buffer, sizeof(buffer)), 0) << size.first << "x" << size.second;
    }
    // Too small a buffer writes nothing either.
    EXPECT_EQ(buildSpsPps(704, 576, buffer, 21), 0);
    // For 704x576 the sequence set takes 14 bytes and the picture set 8, so 22 is an exact fit and
    // 21 is one short.
    EXPECT_EQ(buildSpsPps(704, 576, buffer, 22), 22);
}

// What libavcodec makes of the sets in front of a picture of that size: the
// exact size and the exact samples, also for sides that are not multiples of
// 16 and for odd sides (shown one larger, since cropping counts pixel pairs).
TEST(H264HeaderWriter, DescribesPicturesThatDecodeToTheirSize)
{
    struct Case
    {
        int width;
        int height;
        int shownWidth;
        int shownHeight;
    };
    const Case cases[] = {
        {16, 16, 16, 16},
        {1920, 1080, 1920, 1080},
        {1000, 562, 1000, 562},
        {1001, 563, 1002, 564},
        {17, 8192, 18, 8192},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        H264TestDecoder decoder;
        ASSERT_TRUE(decoder.isValid());
        const std::vector<quint8> idr = dornSimIdrPicture(c.width, c.height);
        QByteArray unit = setsFor(c.width, c.height);
        ASSERT_FALSE(unit.isEmpty());
        // The sets go in the same unit ahead of the slice, because the decoder needs them to parse
        // it.
        unit.append(reinterpret_cast<const char *>(idr.data()), int(idr.size()));
        std::vector<H264TestDecoder::Picture> pictures;
        ASSERT_TRUE(decoder.decode(unit, &pictures));
        // Index 1 directly follows the IDR picture. All its macroblocks are skipped, so it must
        // show the same samples, and one pattern check serves both pictures.
        const std::vector<quint8> skip = dornSimSkipPicture(c.width, c.height, 1);
        ASSERT_TRUE(decoder.decode(QByteArray(reinterpret_cast<const char *>(skip.data()), int(skip.size())), &pictures));
        // The decoder may hold pictures back, so the count is certain only after the flush.
        decoder.flush(&pictures);
        ASSERT_EQ(pictures.size(), 2u);
        for (const H264TestDecoder::Picture &picture: pictures) {
            EXPECT_EQ(picture.width, c.shownWidth);
            EXPECT_EQ(picture.height, c.shownHeight);
            EXPECT_FALSE(picture.damaged);
            EXPECT_EQ(countPatternMismatches(picture), 0);
        }
    }
}

} // namespace
