/*
 * Checks the VC-1 sequence and picture header parsers against headers built bit by bit.
 * simpleHeader and advancedHeader write a valid header with a few parts left open, and the tests
 * vary those parts and compare the parsed fields, return codes and logged warnings. A picture
 * header can be read only with a parsed sequence header at hand, so the picture tests prepare one
 * for each profile first.
 */
#include <gtest/gtest.h>

#include "media/vc1headers.h"
#include "media_bitbuilder.h"
#include "support/messagecapture.h"

using namespace mediatest;

namespace {

// The defaults describe a simple profile header that parse accepts, so a case needs to set only
// the field it is about.
struct SimpleHeader
{
    int profile = 0;
    int fastuvmc = 1;
    int extendedMv = 0;
    int resTranstab = 0;
    int maxbframes = 1;
    int rangered = 0;
    int finterp = 0;
};

QByteArray simpleHeader(const SimpleHeader &h)
{
    BitBuilder b;
    // The fields of this line add up to 16 bits and those of the next two to another 16, so the
    // header is exactly four bytes long.
    b.bits(2, quint32(h.profile)).bits(2, 0).bits(3, 2).bits(5, 10).bit(0).bit(0).bit(0).bit(1); // up to RES_FASTTX
    b.bit(h.fastuvmc).bit(h.extendedMv).bits(2, 0).bit(1).bit(h.resTranstab).bit(0).bit(0).bit(h.rangered);
    b.bits(3, quint32(h.maxbframes)).bits(2, 0).bit(h.finterp).bit(0);
    return b.finish(false);
}

// An advanced sequence header with a display extension; frameRate writes
// the frame-rate part.
QByteArray advancedHeader(const std::function<void(BitBuilder &)> &frameRate, int aspect = 0, bool aspectSizes = false)
{
    BitBuilder b;
    b.bits(2, 3).bits(3, 2).bits(2, 1).bits(3, 0).bits(5, 0).bit(0);
    // Sizes are coded as half the value minus one: (959 + 1) * 2 is 1920 and (539 + 1) * 2 is
    // 1080. The display size in the next statement is coded as the value minus one.
    b.bits(12, 959).bits(12, 539).bit(1).bit(0).bit(0).bit(0).bit(0).bit(0); // 1920x1080, pulldown
    b.bit(1).bits(14, 1919).bits(14, 1079);
    b.bit(aspect != 0);
    if (aspect) {
        b.bits(4, quint32(aspect));
        // The two explicit sizes belong to aspect code 15. A caller that passes 15 has to set
        // aspectSizes too, or the parser would take the frame-rate bits for them.
        if (aspectSizes)
            b.bits(8, 4).bits(8, 3);
    }
    // Announces the frame-rate part. The callback then writes a 0 followed by an 8-bit and a 4-bit
    // code, or a 1 followed by a 16-bit value.
    b.bit(1);
    frameRate(b);
    b.bit(0); // no colour format
    b.bit(0); // no HRD
    return b.finish();
}

TEST(Vc1SequenceHeaderTest, SimpleProfileRefusals)
{
    struct Case
    {
        const char *name;
        SimpleHeader header;
        int result;
        const char *warning;
    };
    SimpleHeader noFastUv;
    noFastUv.fastuvmc = 0;
    SimpleHeader extended;
    extended.extendedMv = 1;
    SimpleHeader transtab;
    // Uses profile 1 to show that this refusal is not tied to the simple profile.
    transtab.profile = 1;
    transtab.resTranstab = 1;
    // The same FASTUVMC value of 0 that the simple profile refuses is accepted with profile 1.
    SimpleHeader mainNoFastUv = noFastUv;
    mainNoFastUv.profile = 1;
    SimpleHeader rangered;
    // This one is only warned about: parse still returns 0.
    rangered.rangered = 1;
    const Case cases[] = {
        {"simple", SimpleHeader(), 0, nullptr},
        {"FASTUVMC 0", noFastUv, 3, "FASTUVMC unavailable in Simple Profile"},
        {"extended MVs", extended, 3, "Extended MVs unavailable in Simple Profile"},
        {"RES_TRANSTAB", transtab, 3, "1 for reserved RES_TRANSTAB is forbidden"},
        {"main FASTUVMC 0", mainNoFastUv, 0, nullptr},
        {"RANGERED", rangered, 0, "RANGERED should be set to 0 in simple profile"},
    };
    for (const Case &c: cases) {
        // A fresh capture for each case, so that a warning from an earlier one cannot satisfy this
        // check.
        TestMessageCapture capture;
        VC1SequenceHeader header;
        const QByteArray data = simpleHeader(c.header);
        header.setData(u8(data), data.size());
        EXPECT_EQ(header.parse(), c.result) << c.name;
        if (c.warning) {
            EXPECT_TRUE(capture.contains(QString::fromLatin1(c.warning))) << c.name << ": " << capture.all().toStdString();
        }
    }
    VC1SequenceHeader cut;
    const QByteArray data = simpleHeader(SimpleHeader());
    // Two of the four bytes end right before FASTUVMC. Running out of data gives -1, which callers
    // can tell from the 3 of a refused header.
    cut.setData(u8(data), 2);
    EXPECT_EQ(cut.parse(), -1);
}

TEST(Vc1SequenceHeaderTest, AdvancedFrameRatesAndAspect)
{
    struct Case
    {
        const char *name;
        std::function<void(BitBuilder &)> rate;
        int numerator;
        int denominator;
    };
    const Case cases[] = {
        {"NR 2 DR 2", [](BitBuilder &b) { b.bit(0).bits(8, 2).bits(4, 2); }, 25000, 1001},
        {"NR 6 DR 1", [](BitBuilder &b) { b.bit(0).bits(8, 6).bits(4, 1); }, 48000, 1000},
        {"FRAMERATEEXP 799", [](BitBuilder &b) { b.bit(1).bits(16, 799); }, 800, 32},
    };
    for (const Case &c: cases) {
        VC1SequenceHeader header;
        const QByteArray data = advancedHeader(c.rate);
        header.setData(u8(data), data.size());
        ASSERT_EQ(header.parse(), 0) << c.name;
        EXPECT_EQ(header.fpsNumerator, c.numerator) << c.name;
        EXPECT_EQ(header.fpsDenominator, c.denominator) << c.name;
        EXPECT_EQ(header.codedWidth, 1920);
        // advancedHeader writes no such field, so the 7 is set by the parser itself for this
        // profile.
        EXPECT_EQ(header.maxbframes, 7);
    }
    VC1SequenceHeader exp;
    const QByteArray expData = advancedHeader([](BitBuilder &b) { b.bit(1).bits(16, 799); });
    exp.setData(u8(expData), expData.size());
    ASSERT_EQ(exp.parse(), 0);
    // The 16-bit form counts in steps of 1/32 frame per second, starting from one: (799 + 1) / 32
    // is 25.
    EXPECT_DOUBLE_EQ(exp.getFps(), 25.0);
    EXPECT_EQ(exp.toString(), "Profile: Advanced@2 Resolution: 1920:1080p  Frame rate: 25");

    TestMessageCapture capture;
    VC1SequenceHeader invalid;
    // A numerator code of 0 stands for no rate. The header still parses, with a warning, and the
    // rate is left at 0.
    const QByteArray invalidData = advancedHeader([](BitBuilder &b) { b.bit(0).bits(8, 0).bits(4, 1); });
    invalid.setData(u8(invalidData), invalidData.size());
    EXPECT_EQ(invalid.parse(), 0);
    EXPECT_TRUE(capture.contains("Invalid fps value"));
    EXPECT_EQ(invalid.getFps(), 0.0);

    const auto rate = [](BitBuilder &b) { b.bit(0).bits(8, 1).bits(4, 1); };
    VC1SequenceHeader sized;
    // Code 15 takes the ratio from the two explicit sizes, here 4:3, while code 14 further down
    // falls back to 1:1.
    const QByteArray sizedData = advancedHeader(rate, 15, true);
    sized.setData(u8(sizedData), sizedData.size());
    ASSERT_EQ(sized.parse(), 0);
    EXPECT_EQ(sized.sarNumerator, 4);
    EXPECT_EQ(sized.sarDenominator, 3);
    VC1SequenceHeader reserved;
    const QByteArray reservedData = advancedHeader(rate, 14);
    reserved.setData(u8(reservedData), reservedData.size());
    ASSERT_EQ(reserved.parse(), 0);
    EXPECT_EQ(reserved.sarNumerator, 1);
    EXPECT_EQ(reserved.sarDenominator, 1);
}

TEST(Vc1SequenceHeaderTest, SetFpsRewritesOnlyStandardRates)
{
    VC1SequenceHeader header;
    // Starts as 25000/1000, so the values read back below can only come from the rewrite.
    const QByteArray data = advancedHeader([](BitBuilder &b) { b.bit(0).bits(8, 2).bits(4, 1); });
    header.setData(u8(data), data.size());
    ASSERT_EQ(header.parse(), 0);
    EXPECT_TRUE(header.setFps(29.97));
    VC1SequenceHeader reread;
    // Parsing the header's own data again shows that setFps changed the stored bits and not just
    // the members. The coded height is checked to see that other fields kept their place.
    reread.setData(header.data(), header.dataSize());
    ASSERT_EQ(reread.parse(), 0);
    // 30000 / 1001 is about 29.97003, so the requested 29.97 is matched with some tolerance and
    // not exactly.
    EXPECT_EQ(reread.fpsNumerator, 30000); // NR 3
    EXPECT_EQ(reread.fpsDenominator, 1001); // DR 2
    EXPECT_EQ(reread.codedHeight, 1080);

    TestMessageCapture capture;
    // 23 is not among the rates the two codes can express. The second header below uses the 16-bit
    // form, which has no such codes to overwrite, so even 29.97 is refused there; together that
    // makes two warnings.
    EXPECT_FALSE(header.setFps(23.0));
    VC1SequenceHeader exp;
    const QByteArray expData = advancedHeader([](BitBuilder &b) { b.bit(1).bits(16, 799); });
    exp.setData(u8(expData), expData.size());
    ASSERT_EQ(exp.parse(), 0);
    EXPECT_FALSE(exp.setFps(29.97));
    EXPECT_EQ(capture.count("Can't overwrite stream fps. Non standart fps values not supported for VC-1 streams"), 2);
}

TEST(Vc1SequenceHeaderTest, SetDataDropsEmulationPrevention)
{
    struct Case
    {
        QByteArray in;
        QByteArray out;
    };
    // An 03 behind two zeros is dropped only if a byte of at most 3 follows. As the last byte, or
    // before 04, it is data and stays.
    const Case cases[] = {
        {QByteArray("\x00\x00\x03\x01", 4), QByteArray("\x00\x00\x01", 3)},
        {QByteArray("\x00\x00\x03", 3), QByteArray("\x00\x00\x03", 3)},
        {QByteArray("\x11\x00\x00\x03", 4), QByteArray("\x11\x00\x00\x03", 4)},
        {QByteArray("\x00\x00\x03\x04", 4), QByteArray("\x00\x00\x03\x04", 4)},
    };
    for (const Case &c: cases) {
        VC1SequenceHeader header;
        header.setData(u8(c.in), c.in.size());
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(header.data()), header.dataSize()).toHex(), c.out.toHex());
    }
}

TEST(Vc1PictureHeaderTest, PictureTypes)
{
    VC1SequenceHeader advanced;
    const QByteArray data = advancedHeader([](BitBuilder &b) { b.bit(0).bits(8, 2).bits(4, 1); });
    advanced.setData(u8(data), data.size());
    ASSERT_EQ(advanced.parse(), 0);
    struct Case
    {
        const char *bits;
        // The expected numbers are 0 for I, 1 for P, 2 for B and 3 for BI.
        int type;
    };
    // PTYPE: 0 P, 10 B, 110 I, 1110 BI, 1111 (skipped) P; pulldown: RPTFRM.
    const Case cases[] = {{"0 00", 1}, {"10 00", 2}, {"110 00", 0}, {"1110 00", 3}, {"1111 00", 1}};
    for (const Case &c: cases) {
        BitBuilder b;
        // Writes one bit per digit; the spaces only separate the fields for the reader.
        for (const char *p = c.bits; *p; ++p) {
            if (*p != ' ')
                b.bit(*p == '1');
        }
        const QByteArray picture = b.finish();
        VC1PictureHeader header;
        ASSERT_EQ(header.parse(advanced, u8(picture), u8(picture) + picture.size()), 0) << c.bits;
        EXPECT_EQ(header.pictureType, c.type) << c.bits;
    }

    VC1SequenceHeader simple;
    const QByteArray simpleData = simpleHeader(SimpleHeader());
    simple.setData(u8(simpleData), simpleData.size());
    ASSERT_EQ(simple.parse(), 0);
    const Case simpleCases[] = {{"00 1", 1}, {"00 01", 0}, {"00 00", 2}};
    for (const Case &c: simpleCases) {
        BitBuilder b;
        for (const char *p = c.bits; *p; ++p) {
            if (*p != ' ')
                b.bit(*p == '1');
        }
        const QByteArray picture = b.finish(false);
        VC1PictureHeader header;
        ASSERT_EQ(header.parse(simple, u8(picture), u8(picture) + picture.size()), 0) << c.bits;
        EXPECT_EQ(header.pictureType, c.type) << c.bits;
    }
}

} // namespace
