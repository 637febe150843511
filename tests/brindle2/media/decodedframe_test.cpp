/*
 * Exercises picture frames in memory: allocation, borrowed planes, black filling, comparison,
 * copying, saving and deinterlacing. The borrowed pictures come from a helper that gives each row
 * of each plane a predictable value, so a copied or saved byte can be traced to its plane and row.
 * Many tests then look at the first byte behind a row's used width, since line widths may exceed
 * the picture. Luma is black at 0 and chroma at 128, which is why the expected fill differs by
 * plane.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstring>
#include <vector>

#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "media/ovdeinterlace.h"

namespace {

// A borrowed 4:2:0 picture whose planes are exactly width bytes wide, in
// buffers of exactly their size, so that any read past a row's end or the
// last row leaves them.
struct TightPicture
{
    // Each row is filled with base + row + 10 * plane. With base 20, row 3 of plane 1 holds 33.
    // Width and height should be even, because the chroma sizes are halved as integers.
    TightPicture(int w, int h, quint8 base): width(w), height(h)
    {
        for (int p = 0; p < 3; ++p) {
            const int pw = p == 0 ? w : w / 2;
            const int ph = p == 0 ? h : h / 2;
            planes[p].resize(size_t(pw) * size_t(ph));
            for (int row = 0; row < ph; ++row)
                std::memset(planes[p].data() + row * pw, base + row + 10 * p, size_t(pw));
        }
        // This has to come before the fields are set: switching the mode clears the plane
        // pointers, line sizes and width.
        frame.setUseExternalData(true);
        frame.width = w;
        frame.height = h;
        frame.format = OV_PIX_FMT_YUV420P;
        for (int p = 0; p < 3; ++p) {
            frame.data[p] = planes[p].data();
            frame.linesize[p] = p == 0 ? w : w / 2;
        }
    }

    int width;
    int height;
    // The planes are declared before the frame that points into them, so they are destroyed after
    // it.
    std::vector<quint8> planes[3];
    OvDecodedFrame frame;
};

TEST(DecodedFrameTest, ReallocateRoundsLineWidths)
{
    struct Case
    {
        int width, height, format;
        int linesize0, linesize1;
    };
    // Expected line sizes are in bytes. For a width of 100 the planar formats give 128, BGRA and
    // RGBA give 104 pixels or 416 bytes, and ARGB gives 128 pixels or 512 bytes. The packed
    // formats have one plane, so their second line size is 0.
    const Case cases[] = {
        {1920, 1080, OV_PIX_FMT_YUV420P, 1920, 960},
        {1000, 720, OV_PIX_FMT_YUV420P, 1024, 512},
        {100, 100, OV_PIX_FMT_BGRA, 104 * 4, 0},
        {100, 100, OV_PIX_FMT_RGBA, 104 * 4, 0},
        {100, 100, OV_PIX_FMT_ARGB, 128 * 4, 0},
        {100, 10, OV_PIX_FMT_YUV422P, 128, 64},
    };
    for (const Case &c: cases) {
        OvDecodedFrame frame;
        frame.reallocate(c.width, c.height, c.format);
        ASSERT_NE(frame.data[0], nullptr) << c.width;
        EXPECT_EQ(frame.linesize[0], c.linesize0) << c.width << " format " << c.format;
        EXPECT_EQ(frame.linesize[1], c.linesize1) << c.width << " format " << c.format;
        EXPECT_EQ(frame.width, c.width);
        EXPECT_EQ(frame.height, c.height);
        EXPECT_EQ(frame.format, c.format);
        EXPECT_FALSE(frame.useExternalData);
    }

    OvDecodedFrame none;
    none.reallocate(640, 480, OV_PIX_FMT_NONE);
    EXPECT_EQ(none.data[0], nullptr);
    EXPECT_EQ(none.data[1], nullptr);
    EXPECT_EQ(none.data[2], nullptr);

    OvDecodedFrame exact;
    // The fourth argument sets the luma line width as it is: 100 stays 100 instead of becoming
    // 128, and chroma gets half.
    exact.reallocate(100, 10, OV_PIX_FMT_YUV420P, 100);
    EXPECT_EQ(exact.linesize[0], 100);
    EXPECT_EQ(exact.linesize[1], 50);
}

TEST(DecodedFrameTest, PaddingIsBlackInEveryPlane)
{
    OvDecodedFrame frame;
    frame.reallocate(1000, 720, OV_PIX_FMT_YUV420P);
    EXPECT_EQ(frame.data[0][719 * 1024 + 1023], 0) << "reallocate fills the padding";
    // Chroma is 500 bytes wide in a line of 512, so column 500 is the first padding byte of the
    // last row.
    EXPECT_EQ(frame.data[2][359 * 512 + 500], 128);
    // 0x55 is neither black value, so the loops below can tell padding that was refilled from
    // picture bytes that must stay.
    for (int p = 0; p < 3; ++p)
        std::memset(frame.data[p], 0x55, size_t(frame.linesize[p]) * (p == 0 ? 720 : 360));
    frame.fillPadding();
    for (int row = 0; row < 720; ++row) {
        const quint8 *luma = frame.data[0] + row * frame.linesize[0];
        // The last picture column must survive, which catches a fill that starts one byte early.
        EXPECT_EQ(luma[999], 0x55);
        for (int i = 1000; i < 1024; ++i)
            ASSERT_EQ(luma[i], 0) << row << " " << i;
    }
    for (int p = 1; p < 3; ++p) {
        for (int row = 0; row < 360; ++row) {
            const quint8 *chroma = frame.data[p] + row * frame.linesize[p];
            EXPECT_EQ(chroma[499], 0x55);
            for (int i = 500; i < 512; ++i)
                ASSERT_EQ(chroma[i], 128) << p << " " << row << " " << i;
        }
    }

    frame.fillBlack();
    EXPECT_EQ(frame.data[0][5], 0);
    // The very last chroma byte, padding included: unlike fillPadding(), this call covers the
    // picture as well.
    EXPECT_EQ(frame.data[1][frame.linesize[1] * 359 + 511], 128);
    EXPECT_EQ(frame.data[2][0], 128);
}

TEST(DecodedFrameTest, ExternalDataIsBorrowedAndNeverFreed)
{
    // Lives outside the inner block, so its contents can be checked after the frame is destroyed.
    std::vector<quint8> borrowed(64, 7);
    {
        OvDecodedFrame frame;
        frame.reallocate(64, 64, OV_PIX_FMT_YUV420P);
        // Switching from an own buffer to borrowed data must leave no pointer or size of the old
        // picture behind.
        frame.setUseExternalData(true);
        EXPECT_TRUE(frame.useExternalData);
        EXPECT_EQ(frame.data[0], nullptr);
        EXPECT_EQ(frame.linesize[0], 0);
        EXPECT_EQ(frame.width, 0);

        frame.data[0] = borrowed.data();
        frame.linesize[0] = 8;
        frame.width = 8;
        frame.setUseExternalData(true);
        EXPECT_EQ(frame.data[0], borrowed.data()) << "the same value changes nothing";
        // Forgets the borrowed planes but stays in borrowing mode, so new pointers can be set
        // directly.
        frame.clean();
        EXPECT_EQ(frame.data[0], nullptr);
        EXPECT_TRUE(frame.useExternalData);
        // Set again so that the destructor runs while the frame holds a borrowed pointer.
        frame.data[0] = borrowed.data();
    }
    EXPECT_EQ(borrowed[0], 7);
    EXPECT_EQ(borrowed[63], 7);
}

TEST(DecodedFrameTest, ImagesAreEqualToleratesIsolatedDifferences)
{
    OvDecodedFrame a;
    OvDecodedFrame b;
    a.reallocate(64, 16, OV_PIX_FMT_YUV420P);
    b.reallocate(64, 16, OV_PIX_FMT_YUV420P);
    a.fillBlack();
    b.fillBlack();
    EXPECT_TRUE(a.imagesAreEqual(b, 0));

    // Each difference is 3, above the tolerance of 2, but no two of them are adjacent, so the
    // images still count as equal.
    b.data[0][10] = 3;
    b.data[0][20] = 3;
    b.data[1][5] = 131;
    b.data[0][b.linesize[0] * 15 + 63] = 3; // the last byte of a plane
    EXPECT_TRUE(a.imagesAreEqual(b, 2));

    b.data[0][11] = 3;
    EXPECT_FALSE(a.imagesAreEqual(b, 2)) << "two neighbouring bytes differ";
    // With a tolerance of 3 none of the bytes counts as different, so being neighbours no longer
    // matters.
    EXPECT_TRUE(a.imagesAreEqual(b, 3));

    // The last byte of one row and the first of the next are neighbours.
    OvDecodedFrame c;
    c.reallocate(64, 16, OV_PIX_FMT_YUV420P);
    c.fillBlack();
    c.data[0][63] = 9;
    c.data[0][c.linesize[0]] = 9;
    EXPECT_FALSE(a.imagesAreEqual(c, 2));

    OvDecodedFrame other;
    other.reallocate(64, 18, OV_PIX_FMT_YUV420P);
    // A tolerance of 255 would accept any byte values, so only the height can be the reason here,
    // and only the format below.
    EXPECT_FALSE(a.imagesAreEqual(other, 255));
    other.reallocate(64, 16, OV_PIX_FMT_YUV422P);
    EXPECT_FALSE(a.imagesAreEqual(other, 255));
}

TEST(DecodedFrameTest, CopyFromCopiesUsedBytesOnly)
{
    TightPicture source(100, 8, 20);
    source.frame.pts = 11;
    source.frame.pkt_pts = 12;
    source.frame.pkt_dts = 13;
    source.frame.flags = 0x4000;
    source.frame.sampleAspectRatio = 1.5;
    source.frame.channel = 3;

    OvDecodedFrame copy;
    copy.copyFrom(source.frame);
    // The source has lines of 100 bytes and the copy lines of 128, so the rows have to be copied
    // one by one.
    ASSERT_NE(copy.data[0], nullptr);
    EXPECT_FALSE(copy.useExternalData);
    EXPECT_EQ(copy.width, 100);
    EXPECT_EQ(copy.height, 8);
    EXPECT_EQ(copy.format, OV_PIX_FMT_YUV420P);
    EXPECT_EQ(copy.linesize[0], 128);
    EXPECT_EQ(copy.pts, 11);
    EXPECT_EQ(copy.pkt_pts, 12);
    EXPECT_EQ(copy.pkt_dts, 13);
    EXPECT_EQ(copy.flags, 0x4000);
    EXPECT_EQ(copy.sampleAspectRatio, 1.5);
    EXPECT_EQ(copy.channel, 3);
    EXPECT_TRUE(copy.imagesAreEqual(source.frame, 0));

    // The same size again writes into the existing buffer: the bytes behind
    // each row's used width stay as they were.
    for (int p = 0; p < 3; ++p)
        std::memset(copy.data[p], 0xEE, size_t(copy.linesize[p]) * (p == 0 ? 8 : 4));
    copy.copyFrom(source.frame);
    for (int row = 0; row < 8; ++row) {
        // Byte 99 is the last one used in a row, and bytes 100 to 127 are padding that must keep
        // the 0xEE marker.
        EXPECT_EQ(copy.data[0][row * copy.linesize[0] + 99], quint8(20 + row));
        EXPECT_EQ(copy.data[0][row * copy.linesize[0] + 100], 0xEE) << row;
        EXPECT_EQ(copy.data[0][row * copy.linesize[0] + 127], 0xEE) << row;
    }
    // Chroma is 50 bytes wide, so byte 49 is the last one copied. Its value is base 20, row 3 and
    // 10 for plane 1.
    EXPECT_EQ(copy.data[1][3 * copy.linesize[1] + 49], quint8(20 + 3 + 10));
    EXPECT_EQ(copy.data[1][3 * copy.linesize[1] + 50], 0xEE);

    // A frame that borrows planes of the same size gets a buffer of its own.
    TightPicture target(100, 8, 90);
    target.frame.copyFrom(source.frame);
    EXPECT_FALSE(target.frame.useExternalData);
    EXPECT_NE(target.frame.data[0], target.planes[0].data());
    // The target began with base 90 and the source has base 20, so a write into the borrowed plane
    // would show here.
    EXPECT_EQ(target.planes[0][0], 90);
    EXPECT_TRUE(target.frame.imagesAreEqual(source.frame, 0));
}

TEST(DecodedFrameTest, CopyPlanesCopiesThisFramesWidth)
{
    TightPicture source(60, 4, 1);
    OvDecodedFrame target;
    target.reallocate(60, 4, OV_PIX_FMT_YUV420P);
    target.copyPlanes(source.frame);
    EXPECT_TRUE(target.imagesAreEqual(source.frame, 0));
    // Row 3 of the source holds 1 + 3 = 4.
    EXPECT_EQ(target.data[0][target.linesize[0] * 3 + 59], 4);
    EXPECT_EQ(target.data[0][target.linesize[0] * 3 + 60], 0) << "padding untouched";
}

TEST(DecodedFrameTest, CopyPlanesReadsNothingBeyondTheSourcesPicture)
{
    // The source's memory goes on behind its 40x2 picture, so that what is
    // read there would show in the target.
    TightPicture source(60, 4, 1);
    // Only the stated size shrinks. The line sizes and the memory stay those of the 60x4 picture.
    source.frame.width = 40;
    source.frame.height = 2;
    OvDecodedFrame target;
    target.reallocate(60, 4, OV_PIX_FMT_YUV420P);
    // Gives the area outside the copy a known value that no source byte has: luma there would be 1
    // to 4 and chroma 11, 12, 21 or 22.
    target.fillBlack();
    target.copyPlanes(source.frame);
    for (int p = 0; p < 3; ++p) {
        const int width = p == 0 ? 60 : 30;
        const int height = p == 0 ? 4 : 2;
        const int copiedWidth = p == 0 ? 40 : 20;
        // A 40x2 picture has 20x1 chroma planes.
        const int copiedRows = p == 0 ? 2 : 1;
        const quint8 fill = p == 0 ? 0 : 128;
        for (int row = 0; row < height; ++row) {
            for (int x = 0; x < width; ++x) {
                const quint8 expected = row < copiedRows && x < copiedWidth ? quint8(1 + row + 10 * p) : fill;
                ASSERT_EQ(target.data[p][row * target.linesize[p] + x], expected) << "plane " << p << " row " << row << " x " << x;
            }
        }
    }
}

TEST(DecodedFrameTest, SaveToFileTruncatesOnceThenAppends)
{
    // Only the process's first call truncates; the test plays that call.
    OvDecodedFrame::resetSaveToFileForTest();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("frames.yuv"));
    {
        // The file starts longer than one picture, so a first call that appended or merely
        // overwrote would leave a wrong size.
        QFile junk(path);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(1000, 'x'));
    }
    TightPicture picture(16, 8, 0);
    EXPECT_TRUE(picture.frame.saveToFile(path));
    // One picture is 128 luma bytes and two chroma planes of 32, 192 bytes in all. The second call
    // doubles that to 384.
    EXPECT_EQ(QFile(path).size(), 16 * 8 * 3 / 2);
    EXPECT_TRUE(picture.frame.saveToFile(path));
    EXPECT_EQ(QFile(path).size(), 2 * 16 * 8 * 3 / 2);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Offset 112 is the start of luma row 7, which holds base 0 + 7.
    EXPECT_EQ(quint8(bytes[16 * 7]), 7);
    EXPECT_EQ(quint8(bytes[16 * 8]), 10) << "the first chroma row follows the luma";
}

TEST(DecodedFrameTest, SupportedPixelFormats)
{
    for (int format = -1; format <= 30; ++format)
        EXPECT_EQ(OvDecodedFrame::isPixelFormatSupported(format), format == 0 || format == 4 || format == 5) << format;
}

// The bottom field's lines become (-1 4 2 4 -1) / 8 of their neighbours,
// clamped to 0 to 255; the top field is kept. 40 columns: whole blocks of 16
// and a tail.
TEST(DeinterlaceTest, FiltersTheBottomFieldAndKeepsTheTop)
{
    constexpr int w = 40;
    constexpr int h = 8;
    std::vector<quint8> in[3];
    std::vector<quint8> out[3];
    // In columns with x % 5 == 0, row 3 sums to 4 * 255 + 2 * 255 + 4 * 255 = 2550, which gives
    // 319 before clamping. With x % 5 == 1 the sum is -510, which gives -64. The other columns
    // hold mixed values.
    auto sample = [](int plane, int x, int y) {
        // Columns whose row 3 filters above 255 and below 0.
        const bool outer = y == 1 || y == 5;
        if (x % 5 == 0)
            return quint8(outer ? 0 : 255);
        if (x % 5 == 1)
            return quint8(outer ? 255 : 0);
        return quint8((x * 37 + y * 91 + plane * 13) % 256);
    };
    for (int p = 0; p < 3; ++p) {
        const int pw = p == 0 ? w : w / 2;
        const int ph = p == 0 ? h : h / 2;
        in[p].resize(size_t(pw * ph));
        // The marker 0xCC makes output bytes that were not written likely to differ from the
        // expected ones.
        out[p].assign(size_t(pw * ph), 0xCC);
        for (int y = 0; y < ph; ++y) {
            for (int x = 0; x < pw; ++x)
                in[p][size_t(y * pw + x)] = sample(p, x, y);
        }
    }
    const quint8 *src[3] = {in[0].data(), in[1].data(), in[2].data()};
    quint8 *dst[3] = {out[0].data(), out[1].data(), out[2].data()};
    const int lines[3] = {w, w / 2, w / 2};
    ASSERT_TRUE(ovDeinterlace(dst, lines, src, lines, OV_PIX_FMT_YUV420P, w, h));

    for (int p = 0; p < 3; ++p) {
        const int pw = p == 0 ? w : w / 2;
        const int ph = p == 0 ? h : h / 2;
        for (int y = 0; y < ph; ++y) {
            for (int x = 0; x < pw; ++x) {
                // Rows outside the plane repeat the nearest edge row: for y = 7 of 8, rows 8 and 9
                // both read as row 7.
                auto at = [&](int r) { return int(sample(p, x, std::min(std::max(r, 0), ph - 1))); };
                int expected = at(y);
                if (y % 2 == 1) {
                    // The weights add up to 8, so a flat area keeps its value. Adding 4 before the
                    // shift rounds to the nearest integer.
                    const int sum = -at(y - 2) + 4 * at(y - 1) + 2 * at(y) + 4 * at(y + 1) - at(y + 2);
                    expected = std::min(std::max((sum + 4) >> 3, 0), 255);
                }
                ASSERT_EQ(out[p][size_t(y * pw + x)], expected) << "plane " << p << " x " << x << " y " << y;
            }
        }
    }
    EXPECT_EQ(out[0][3 * w + 5], 255) << "clamped above";
    EXPECT_EQ(out[0][3 * w + 6], 0) << "clamped below";

    // An unsupported format and an empty width are refused through the return value.
    EXPECT_FALSE(ovDeinterlace(dst, lines, src, lines, OV_PIX_FMT_BGRA, w, h));
    EXPECT_FALSE(ovDeinterlace(dst, lines, src, lines, OV_PIX_FMT_YUV420P, 0, h));
}

} // namespace
