/*
 * Checks the small value types behind a media resource, mainly their text forms: channel layouts,
 * dewarping parameters and stream quality names. Texts are parsed, compared with expected values
 * and often written out again, with short, malformed and oversized input among the cases. The
 * tests with a camera show how these values are stored: a layout is parsed once and then cached,
 * and a change of the dewarping switch also changes the PTZ capabilities.
 */
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include <memory>

#include "support/messagecapture.h"
#include "support/camera_testcamera.h"
#include "devices/dewarpingparams.h"
#include "devices/ovresourcelayout.h"
#include "devices/ovstreamquality.h"

namespace {

// fromString() returns a raw pointer that the caller has to delete, hence the unique_ptr.
std::unique_ptr<OvCustomResourceVideoLayout> parse(const char *text)
{
    return std::unique_ptr<OvCustomResourceVideoLayout>(OvCustomResourceVideoLayout::fromString(QLatin1String(text)));
}

// Reads the grid row by row from the top left, so one vector compares all cells at once.
QVector<int> cells(const OvCustomResourceVideoLayout &layout)
{
    QVector<int> result;
    for (int i = 0; i < layout.channelCount(); ++i)
        result << layout.channel(i);
    return result;
}

} // namespace

TEST(ChannelLayout, GridTextGivesPositionsAndRoundTrips)
{
    // The numbers fill the grid row by row: channel 1 at (0, 0), 0 at (1, 0), 3 at (0, 1) and 2 at
    // (1, 1). position() searches the other way, from channel to cell.
    const auto layout = parse("width=2;height=2;sensors=1,0,3,2");
    EXPECT_EQ(layout->channelCount(), 4);
    EXPECT_EQ(layout->size(), QSize(2, 2));
    EXPECT_EQ(layout->position(0), QPoint(1, 0));
    EXPECT_EQ(layout->position(2), QPoint(1, 1));
    EXPECT_EQ(layout->position(7), QPoint(0, 0)) << "a channel no cell shows";
    EXPECT_EQ(layout->toString(), QStringLiteral("width=2;height=2;sensors=1,0,3,2"));
}

TEST(ChannelLayout, TextsReadWithDefaultsAndLimits)
{
    struct Case
    {
        const char *text;
        QSize size;
        QVector<int> cells;
    };
    // Missing cells and unreadable numbers become 0, and surplus numbers are dropped. Of two equal
    // keys the last wins, keys are case-sensitive, and unknown ones are skipped. 16 x 16 = 256
    // cells are accepted, 17 x 16 = 272 are not. A width of 0 is kept and gives no cells.
    const Case cases[] = {
        {"sensors=5,6", QSize(1, 1), {5}},
        {"width=3;height=1;sensors=1", QSize(3, 1), {1, 0, 0}},
        {"height=1;width=2;sensors=x,4;bogus=1;width", QSize(2, 1), {0, 4}},
        {"width=2;width=1", QSize(1, 1), {0}},
        {"Width=2", QSize(1, 1), {0}},
        {"width=0;height=4;sensors=1", QSize(0, 4), {}},
        // Hostile sizes fall back to the single default cell.
        {"width=-2;height=-3;sensors=9", QSize(1, 1), {0}},
        {"width=17;height=16;sensors=9", QSize(1, 1), {0}},
        {"width=2147483647;height=2147483647", QSize(1, 1), {0}},
        {"width=16;height=16", QSize(16, 16), QVector<int>(256, 0)},
    };
    for (const Case &c: cases) {
        const auto layout = parse(c.text);
        EXPECT_EQ(layout->size(), c.size) << c.text;
        EXPECT_EQ(cells(*layout), c.cells) << c.text;
    }
}

TEST(ChannelLayout, SetChannelIgnoresCellsOutsideTheGrid)
{
    // Two cells, so the valid indexes are 0 and 1. Index 2 is the first one past the end.
    OvCustomResourceVideoLayout layout(QSize(2, 1));
    layout.setChannel(1, 7);
    layout.setChannel(2, 8);
    layout.setChannel(-1, 9);
    EXPECT_EQ(cells(layout), (QVector<int>{0, 7}));
}

TEST(MediaResource, VideoLayoutComesFromTheParameterAndIsCached)
{
    CameraTestCameraPtr plain = makeCameraTestCamera();
    const OvResourceVideoLayout *none = plain->getVideoLayout();
    // Compares addresses: cameras without a layout share one default object, and an empty text
    // counts as no layout.
    EXPECT_EQ(none, OvDefaultResourceVideoLayout::instance());
    EXPECT_EQ(none->channelCount(), 1);

    CameraTestCameraPtr empty = makeCameraTestCamera({{QStringLiteral("VideoLayout"), QString()}});
    EXPECT_EQ(empty->getVideoLayout(), OvDefaultResourceVideoLayout::instance());

    CameraTestCameraPtr quad = makeCameraTestCamera(
        {{QStringLiteral("VideoLayout"), QStringLiteral("width=2;height=2;sensors=0,1,2,3")}});
    const OvResourceVideoLayout *layout = quad->getVideoLayout();
    EXPECT_EQ(layout->channelCount(), 4);
    // The same address, not just an equal layout, which shows that the text wasn't parsed again.
    EXPECT_EQ(quad->getVideoLayout(), layout) << "parsed once";
    EXPECT_EQ(quad->getAudioLayout()->channelCount(), 0);

    OvCustomResourceVideoLayout wide(QSize(3, 1));
    wide.setChannel(0, 2);
    quad->setCustomVideoLayout(&wide);
    // Other threads may still read the layout handed out before: it stays
    // as it was, and a new one takes its place.
    EXPECT_EQ(layout->toString(), QStringLiteral("width=2;height=2;sensors=0,1,2,3"));
    EXPECT_EQ(quad->getVideoLayout()->toString(), QStringLiteral("width=3;height=1;sensors=2,0,0"));
    // Changes the caller's object after it was handed in; the camera must not notice.
    wide.setChannel(0, 5);
    EXPECT_EQ(quad->getVideoLayout()->toString(), QStringLiteral("width=3;height=1;sensors=2,0,0")) << "a copy";
    QVariant stored;
    // Setting a layout also writes its text to the parameter, so both forms agree.
    ASSERT_TRUE(quad->getParam(QStringLiteral("VideoLayout"), stored, OvDomainInMemory));
    EXPECT_EQ(stored.toString(), QStringLiteral("width=3;height=1;sensors=2,0,0"));
}

TEST(DewarpingParams, TextFormRoundTripsAndReadsShortTexts)
{
    const DewarpingParams defaults;
    EXPECT_EQ(defaults.serialize(), QByteArray("0;1;0;0;1.22173;0;1;"));

    const DewarpingParams reread = DewarpingParams::deserialize(defaults.serialize());
    // The text keeps six significant digits. 70 degrees is 1.2217305 rad, so the value read back
    // is off by about 5e-7, far more than the comparison allows. Writing it again gives the same
    // text.
    EXPECT_NE(reread, defaults) << "1.22173 is not 70 degrees under the fuzzy rule";
    EXPECT_EQ(reread.serialize(), defaults.serialize());

    const DewarpingParams shortText = DewarpingParams::deserialize("1;2");
    EXPECT_TRUE(shortText.enabled);
    EXPECT_EQ(shortText.viewMode, 2);
    EXPECT_EQ(shortText.xAngle, 0.0);
    EXPECT_EQ(shortText.fovRad, 0.0) << "a missing field reads as 0";
    // The exception among the missing fields: it reads as 1 and not 0.
    EXPECT_EQ(shortText.panoFactor, 1.0);

    // The first field has to be exactly 0 or 1. Otherwise the whole text is dropped and the
    // defaults stand, even if later fields are readable.
    for (const char *other: {"", "2;1;1;1;1;1;1;", " 1;2", "x"})
        EXPECT_EQ(DewarpingParams::deserialize(other), defaults) << other;

    DewarpingParams custom;
    custom.enabled = true;
    custom.viewMode = 3;
    custom.xAngle = 0.5;
    custom.fovRad = 1.5; // exact in six digits
    custom.panoFactor = 2.0;
    EXPECT_EQ(DewarpingParams::deserialize(custom.serialize() + "extra;fields;"), custom) << "extra fields dropped";
}

// The tolerance is relative, as with qFuzzyCompare(). Next to 0 it shrinks to nothing, so 1e-300
// already differs, while 1 and 1 + 1e-13 count as equal.
TEST(DewarpingParams, FuzzyEqualityTreatsZeroExactly)
{
    DewarpingParams a;
    DewarpingParams b;
    b.xAngle = 1e-300;
    EXPECT_NE(a, b);
    a.yAngle = 1.0;
    b = a;
    b.yAngle = 1.0 + 1e-13;
    EXPECT_EQ(a, b);
}

TEST(MediaResource, DewarpingSwitchSetsPtzCapabilities)
{
    CameraTestCameraPtr camera = makeCameraTestCamera({{QStringLiteral("ptzCapabilities"), 0}});
    QSignalSpy spy(camera.data(), &OvResource::ptzCapabilitiesChanged);
    DewarpingParams on;
    on.enabled = true;
    camera->setDewarpingParams(on);
    EXPECT_TRUE(camera->isDewarpingEnabled());
    // 480 = 32 + 64 + 128 + 256: four capability bits added to the 0 from the parameter. Switching
    // off below removes them again.
    EXPECT_EQ(int(camera->getPtzCapabilities()), 480);
    EXPECT_EQ(spy.count(), 1);

    camera->setDewarpingParams(on);
    EXPECT_EQ(spy.count(), 1) << "same record, capabilities untouched";

    camera->setDewarpingParams(DewarpingParams());
    EXPECT_EQ(int(camera->getPtzCapabilities()), 0);
    EXPECT_EQ(spy.count(), 2);
}

TEST(StreamQuality, TextFormsAndNamesFollowTheTable)
{
    struct Row
    {
        int value;
        const char *text;
        const char *display;
        const char *shortDisplay;
    };
    const Row rows[] = {
        {0, "lowest", "Lowest", "Lst"}, {1, "low", "Low", "Lo"},       {2, "normal", "Medium", "Me"},
        {3, "high", "High", "Hi"},      {4, "highest", "Best", "Bst"}, {5, "preset", "Preset", "Ps"},
        {6, "", "Undefined", "-"},
    };
    for (const Row &row: rows) {
        const auto value = static_cast<Ov::StreamQuality>(row.value);
        EXPECT_EQ(streamQualityToString(value), QLatin1String(row.text)) << row.value;
        // Value 6 has an empty text, so the way back is skipped here. The loop below covers it: an
        // empty text gives QualityNotDefined.
        if (*row.text) {
            EXPECT_EQ(streamQualityFromString(QLatin1String(row.text)), value) << row.text;
        }
        EXPECT_EQ(OvStreamQualityStrings::displayString(value), QLatin1String(row.display));
        EXPECT_EQ(OvStreamQualityStrings::shortDisplayString(row.value), QLatin1String(row.shortDisplay));
    }
    // Reading is strict: other letter case, a leading space or the display name "undefined" isn't
    // matched.
    for (const char *text: {"Normal", "LOW", "", "undefined", " low"})
        EXPECT_EQ(streamQualityFromString(QLatin1String(text)), Ov::QualityNotDefined) << text;
}

TEST(StreamQuality, BadValueWarnsAndGivesEmptyName)
{
    for (int bad: {-1, 7, 1000}) {
        // A new capture for each value, so the count and the first message belong to this value
        // alone.
        TestMessageCapture capture;
        EXPECT_TRUE(OvStreamQualityStrings::displayString(bad).isEmpty());
        EXPECT_TRUE(OvStreamQualityStrings::shortDisplayString(static_cast<Ov::StreamQuality>(bad)).isEmpty());
        EXPECT_TRUE(streamQualityToString(static_cast<Ov::StreamQuality>(bad)).isEmpty());
        // Three lookups but two messages, so one of them gives its empty text silently. This is an
        // ASSERT because the next line reads the first message.
        ASSERT_EQ(capture.messages().size(), 2);
        EXPECT_TRUE(capture.messages()[0].endsWith(QStringLiteral(": Invalid stream quality value '%1'.").arg(bad)))
            << qPrintable(capture.messages()[0]);
    }
}
