/*
 * Checks the contrast settings in two halves. The first converts parameters to and from text and
 * compares them; the second feeds small hand-made brightness planes to the analysis and looks at
 * the histogram, scale, offset and gamma that come out. computeFromRegion takes the plane with its
 * width, height and stride, the parameters, and a region given in fractions of the picture, so
 * QRectF(0, 0, 1, 1) is the whole of it. A gamma of zero in the parameters asks the analysis to
 * choose one, which is why several tests pass it. The results count only while valid is set.
 */
#include <gtest/gtest.h>

#include <vector>

#include "resource/ovcontrastparams.h"

namespace {

// The floats are compared exactly, so text that is read back must give the very same float as the
// literal, not merely a close one.
void expectDefaults(const OvContrastParams &p)
{
    EXPECT_EQ(p.blackFraction, 0.001f);
    EXPECT_EQ(p.whiteFraction, 0.0005f);
    EXPECT_EQ(p.gamma, 1.0f);
    EXPECT_FALSE(p.enabled);
}

} // namespace

TEST(ContrastParams, DefaultsRoundTripThroughText)
{
    const OvContrastParams defaults;
    EXPECT_EQ(defaults.serialize(), QByteArray("0.001;0.0005;1;0"));
    expectDefaults(OvContrastParams::deserialize("0.001;0.0005;1;0"));
}

TEST(ContrastParams, ReadsTextForms)
{
    const OvContrastParams automatic = OvContrastParams::deserialize("0.01;0.02;0;1");
    EXPECT_EQ(automatic.blackFraction, 0.01f);
    EXPECT_EQ(automatic.whiteFraction, 0.02f);
    EXPECT_EQ(automatic.gamma, 0.0f);
    EXPECT_TRUE(automatic.enabled);

    // With all four fields present, a field that can't be read becomes zero or false on its own,
    // and its neighbours keep their values.
    const OvContrastParams garbled = OvContrastParams::deserialize("0.01;x;1.2;y");
    EXPECT_EQ(garbled.blackFraction, 0.01f);
    EXPECT_EQ(garbled.whiteFraction, 0.0f);
    EXPECT_EQ(garbled.gamma, 1.2f);
    EXPECT_FALSE(garbled.enabled);

    // With a field missing, none of the others is used: the result is the full set of defaults,
    // not 1, 2 and 3 with the flag left out.
    expectDefaults(OvContrastParams::deserialize("1;2;3"));
    expectDefaults(OvContrastParams::deserialize(""));
}

TEST(ContrastParams, EqualityIsFuzzyButZeroIsExact)
{
    OvContrastParams a, b;
    b.gamma = 1.000001f;
    EXPECT_TRUE(layoutItemImageParamsEqual(a, b));

    // Zero selects automatic gamma, so it must differ even from a value as near as 0.000001. The
    // same distance around 1 counts as equal.
    a.gamma = 0.0f;
    b.gamma = 0.000001f;
    EXPECT_FALSE(layoutItemImageParamsEqual(a, b));

    OvContrastParams c, d;
    d.enabled = true;
    EXPECT_FALSE(layoutItemImageParamsEqual(c, d));
}

namespace {

struct Plane
{
    // The extra byte makes up for the shift in data(): the last sample lies at index s * h of
    // bytes.
    Plane(int w, int h, int s): width(w), height(h), stride(s), bytes(size_t(s) * h + 1, 0) {}
    // One byte in front, so that the rows start at an odd address and word
    // reads would be unaligned.
    quint8 *data() { return bytes.data() + 1; }
    int width, height, stride;
    std::vector<quint8> bytes;
};

OvContrastParams enabledParams(float gamma)
{
    OvContrastParams p;
    p.enabled = true;
    p.gamma = gamma;
    return p;
}

} // namespace

TEST(ContrastAnalysis, UniformPlaneStretchesAroundItsLevel)
{
    Plane plane(100, 100, 100);
    std::fill(plane.bytes.begin(), plane.bytes.end(), quint8(100));

    OvContrastAnalysis automatic;
    automatic.computeFromRegion(plane.data(), 100, 100, 100, enabledParams(0.0f), QRectF(0, 0, 1, 1));
    ASSERT_TRUE(automatic.valid);
    EXPECT_EQ(automatic.histogram[100], 10000);
    // The offset is -100/256, the one level present, and the scale is that of a span six levels
    // wide. The offset is a binary fraction and can be compared exactly; 256/6 is not.
    EXPECT_FLOAT_EQ(automatic.scale, 256.0f / 6.0f);
    EXPECT_EQ(automatic.offset, -0.390625f);
    EXPECT_EQ(automatic.gamma, 0.5f);

    OvContrastAnalysis fixed;
    fixed.computeFromRegion(plane.data(), 100, 100, 100, enabledParams(1.0f), QRectF(0, 0, 1, 1));
    EXPECT_EQ(fixed.gamma, 1.0f);
}

TEST(ContrastAnalysis, FullRangeGivesIdentityAndUnitGamma)
{
    Plane plane(160, 160, 160);
    // 160 * 160 = 25600 samples are 100 for each of the 256 levels. The default fractions come to
    // 25.6 and 12.8 samples, less than either end level holds, which agrees with the identity
    // expected below.
    for (int i = 0; i < 160 * 160; ++i)
        plane.data()[i] = quint8(i % 256);

    OvContrastAnalysis a;
    a.computeFromRegion(plane.data(), 160, 160, 160, enabledParams(0.0f), QRectF(0, 0, 1, 1));
    ASSERT_TRUE(a.valid);
    for (int level = 0; level < 256; ++level)
        ASSERT_EQ(a.histogram[level], 100) << level;
    EXPECT_EQ(a.scale, 1.0f);
    EXPECT_EQ(a.offset, 0.0f);
    EXPECT_EQ(a.gamma, 1.0f);
}

TEST(ContrastAnalysis, EmptyRegionIsValidWithFullRange)
{
    Plane plane(16, 16, 16);
    OvContrastAnalysis a;
    // The height is zero, so no sample is counted. The result is still valid, with identity scale
    // and offset, but the automatic gamma is 0.5 here and not the 1.0 of a full-range plane.
    a.computeFromRegion(plane.data(), 16, 16, 16, enabledParams(0.0f), QRectF(0, 0.5, 1, 0));
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.histogram[0], 0);
    EXPECT_EQ(a.scale, 1.0f);
    EXPECT_EQ(a.offset, 0.0f);
    EXPECT_EQ(a.gamma, 0.5f);
}

TEST(ContrastAnalysis, EdgesAlignDownToFourSamples)
{
    // Columns 4..99 are level 1, everything else level 200: a region from
    // sample 5 to sample 103 must count exactly columns 4..99.
    Plane plane(200, 1, 200);
    for (int x = 0; x < 200; ++x)
        plane.data()[x] = (x >= 4 && x < 100) ? 1 : 200;

    OvContrastAnalysis a;
    // The edges 5 and 5 + 98 = 103 drop to 4 and 100, the right one exclusive, which leaves 100 -
    // 4 = 96 samples.
    a.computeFromRegion(plane.data(), 200, 1, 200, enabledParams(1.0f), QRectF(5.0 / 200, 0, 98.0 / 200, 1));
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.histogram[1], 96);
    EXPECT_EQ(a.histogram[200], 0);
}

TEST(ContrastAnalysis, RegionOutsideThePictureIsClamped)
{
    // The plane is exactly 8 x 4 bytes: a region reaching past every edge
    // must read only those bytes (an OV_SANITIZE build reports any stray read).
    std::vector<quint8> bytes(8 * 4, 7);
    OvContrastAnalysis a;
    a.computeFromRegion(bytes.data(), 8, 4, 8, enabledParams(1.0f), QRectF(-1, -1, 3, 3));
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.histogram[7], 32);
}

TEST(ContrastAnalysis, PlaneAtAnOddAddressIsReadByteWise)
{
    // Planes come from decoders at any address; the four-sample groups must
    // not be loaded as words from there (an OV_SANITIZE build reports such a
    // load as a misaligned access).
    std::vector<quint8> storage(1 + 16 * 2, 0);
    // The byte in front stays 0 while the plane holds only 3 and 250, so a count at level 0 would
    // betray a read before the plane.
    quint8 *plane = storage.data() + 1;
    for (int i = 0; i < 16 * 2; ++i)
        plane[i] = quint8(i < 16 ? 3 : 250);
    OvContrastAnalysis a;
    a.computeFromRegion(plane, 16, 2, 16, enabledParams(1.0f), QRectF(0, 0, 1, 1));
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.histogram[3], 16);
    EXPECT_EQ(a.histogram[250], 16);
    EXPECT_EQ(a.histogram[0], 0) << "the byte before the plane is not read";
}

TEST(ContrastAnalysis, DisabledKeepsPreviousHistogram)
{
    Plane plane(8, 1, 8);
    std::fill(plane.bytes.begin(), plane.bytes.end(), quint8(9));
    OvContrastAnalysis a;
    a.computeFromRegion(plane.data(), 8, 1, 8, enabledParams(1.0f), QRectF(0, 0, 1, 1));
    ASSERT_TRUE(a.valid);

    // Default parameters are disabled: the call clears valid but leaves the 8 samples of the
    // earlier call in the histogram. Callers must therefore look at valid before they use the
    // other fields.
    a.computeFromRegion(plane.data(), 8, 1, 8, OvContrastParams(), QRectF(0, 0, 1, 1));
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(a.histogram[9], 8);

    a.computeFromRegion(nullptr, 8, 1, 8, enabledParams(1.0f), QRectF(0, 0, 1, 1));
    EXPECT_FALSE(a.valid);
}
