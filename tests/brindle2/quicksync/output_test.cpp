extern "C" {
#include <libswscale/swscale.h>
}

#include "quicksync_testsupport.h"

#include "stree/resourcenametable.h"

using namespace qstest;

namespace {

class QuickSyncOutputTest: public QuickSyncFixture
{
protected:
    // Builds an SPS for the given visible size. The height is rounded up to whole macroblock rows
    // and the excess is cropped in units of 2 lines: 1080 gives 68 rows, or 1088 lines, and a
    // cropBottom of 8 / 2 = 4. The width is rounded up without any cropping, so pass a multiple of
    // 16, and an even height, to get exactly the size asked for.
    SpsFields streamOf(int width, int height) const
    {
        SpsFields f;
        f.widthMbs = (width + 15) / 16;
        f.heightMapUnits = (height + 15) / 16;
        f.cropBottom = (f.heightMapUnits * 16 - height) / 2;
        return f;
    }
};

// A bilinear libswscale scale of an NV12 picture.
QByteArray scaleNv12(const QByteArray &nv12, int width, int height, int targetWidth, int targetHeight)
{
    // NV12 has a full luma plane followed by half as many rows of interleaved chroma, whose row
    // length is rounded up to an even number of bytes. For 128x96 that is 12288 + 6144 = 18432
    // bytes. The planes are packed without padding, as in the output of surfaceBytes.
    QByteArray out(targetWidth * targetHeight + (targetWidth + 1) / 2 * 2 * ((targetHeight + 1) / 2), '\0');
    SwsContext *context = sws_getContext(width, height, AV_PIX_FMT_NV12, targetWidth, targetHeight, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr);
    const auto *in = reinterpret_cast<const uint8_t *>(nv12.constData());
    const uint8_t *const sourcePlanes[4] = {in, in + width * height, nullptr, nullptr};
    const int sourceStrides[4] = {width, (width + 1) / 2 * 2, 0, 0};
    auto *target = reinterpret_cast<uint8_t *>(out.data());
    uint8_t *const targetPlanes[4] = {target, target + targetWidth * targetHeight, nullptr, nullptr};
    const int targetStrides[4] = {targetWidth, (targetWidth + 1) / 2 * 2, 0, 0};
    sws_scale(context, sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
    sws_freeContext(context);
    return out;
}

} // namespace

// A requested size is reduced to one that keeps the stream's aspect ratio and lies on a coarse
// grid, so the result is rarely the size asked for.
TEST_F(QuickSyncOutputTest, RequestedSizesFitTheAspectInSteps)
{
    struct Case
    {
        QSize stream;
        QSize asked;
        QSize result;
        bool scaling;
    };
    // The expected heights are multiples of 32 and the widths multiples of 16. For 960x540, the
    // height 540 goes down to 512, 512 x 16 / 9 is 910, and that goes down to 896. A request above
    // the stream size starts from the stream: 720 becomes 704 and 704 x 16 / 9 = 1251 becomes
    // 1248. The smallest result is 32x32. 1080 is not on the grid, so asking for the full size
    // there still scales, while 704x576 passes unchanged.
    const Case cases[] = {
        {{1920, 1080}, {960, 540}, {896, 512}, true},
        {{1920, 1080}, {1920, 1080}, {1872, 1056}, true},
        {{704, 576}, {352, 288}, {352, 288}, true},
        {{1280, 720}, {16, 16}, {32, 32}, true},
        {{1280, 720}, {5000, 5000}, {1248, 704}, true},
        {{704, 576}, {704, 576}, {704, 576}, false},
    };
    for (const Case &c: cases) {
        auto decoder = makeDecoder();
        ASSERT_TRUE(decode(*decoder, packet(keyFrame(streamOf(c.stream.width(), c.stream.height())), 0, true)));
        ASSERT_EQ(decoder->getOriginalPictureSize(), c.stream);
        decoder->setOutPictureSize(c.asked);
        EXPECT_EQ(QSize(decoder->getWidth(), decoder->getHeight()), c.scaling ? c.result : c.stream) << c.asked.width();
        // The message is expected in the row without scaling too, since the fitted size is logged
        // there as well.
        EXPECT_TRUE(m_log.contains(QStringLiteral("Quicksync decoder. Setting up scaling to %1x%2").arg(c.result.width()).arg(c.result.height())));
    }
}

// Repeating a request must not set up scaling again. The last request differs from the first two
// and must not produce a second message for 896x512 either.
TEST_F(QuickSyncOutputTest, TheSameSizeTwiceIsSetUpOnce)
{
    auto decoder = makeDecoder();
    ASSERT_TRUE(decode(*decoder, packet(keyFrame(), 0, true)));
    decoder->setOutPictureSize(QSize(960, 540));
    decoder->setOutPictureSize(QSize(960, 540));
    decoder->setOutPictureSize(QSize(900, 510));
    EXPECT_EQ(m_log.count(QStringLiteral("Quicksync decoder. Setting up scaling to 896x512")), 1);
}

// Fitting needs the stream's aspect ratio, so an early request can only be stored. The width reads
// 0 until the first decode has parsed a header.
TEST_F(QuickSyncOutputTest, ASizeAskedBeforeTheStreamIsKnownIsFittedAtInitialisation)
{
    auto decoder = makeDecoder();
    decoder->setOutPictureSize(QSize(960, 540));
    EXPECT_EQ(decoder->getWidth(), 0);
    ASSERT_TRUE(decode(*decoder, packet(keyFrame(), 0, true)));
    EXPECT_EQ(QSize(decoder->getWidth(), decoder->getHeight()), QSize(896, 512));
}

TEST_F(QuickSyncOutputTest, ScaledPicturesStartBelowTheCroppedLines)
{
    SpsFields cropped;
    cropped.cropTop = 2;
    cropped.cropBottom = 2;
    auto decoder = makeDecoder();
    decoder->setOutPictureSize(QSize(960, 540));
    OvDecodedFramePtr out;
    ASSERT_TRUE(decode(*decoder, packet(keyFrame(cropped), 40000, true), &out));
    EXPECT_EQ(decoder->getOriginalPictureSize(), QSize(1920, 1080));
    const fakedevice::Counters device = fakedevice::counters();
    EXPECT_EQ(device.stretchCalls, 1);
    EXPECT_EQ(device.lastStretchSource.top, 4);
    EXPECT_EQ(device.lastStretchSource.bottom, 1088 - 4);
    EXPECT_EQ(device.lastStretchSource.right, 1920);
    EXPECT_EQ(device.lastStretchTarget.right, 896);
    EXPECT_EQ(device.lastStretchTarget.bottom, 512);
    EXPECT_EQ(device.lastStretchFilter, D3DTEXF_LINEAR);
    // The frame of a scaled picture.
    EXPECT_EQ(out->width, 1920);
    EXPECT_EQ(out->height, 1080);
    EXPECT_EQ(out->display_picture_number, 0);
    EXPECT_EQ(out->interlaced_frame, 0);
    EXPECT_EQ(out->pts, 40000);
    EXPECT_EQ(out->pictureData->cropRect(), QRect(0, 0, 896, 512));
    // The test still holds the frame, so one scaled surface counts as given out. The decoder
    // surfaces must be free again, because the picture now lives in the scaled one.
    int scaledOut = 0;
    for (const auto &surface: decoder->scaledPoolForTest())
        scaledOut += surface.givenOut ? 1 : 0;
    EXPECT_EQ(scaledOut, 1);
    for (const auto &surface: decoder->decoderPoolForTest())
        EXPECT_FALSE(surface.givenOut);
}

// Compares each scaled picture byte for byte with a software decode of the same units, scaled by
// libswscale. The baseline profile has no B-frames, so pictures come out in decoding order and
// index i means the same picture in both lists.
TEST_F(QuickSyncOutputTest, ScaledPicturesEqualABilinearScale)
{
    // Real pixels are needed here, because the surfaces are compared with decoded pictures and not
    // just counted.
    fakemfx::script().fillPixels = true;
    const QList<dectest::Unit> units = dectest::split(mediatest::x264Stream(QStringLiteral("baseline")).bytes, AV_CODEC_ID_H264);
    const QList<dectest::Picture> reference = dectest::referenceDecode(units, AV_CODEC_ID_H264, dectest::Threading());
    ASSERT_EQ(reference.size(), units.size());
    auto decoder = makeDecoder();
    decoder->setOutPictureSize(QSize(160, 120));
    // The frames are kept because their surfaces are read only after the loop.
    QList<OvDecodedFramePtr> pictures;
    for (const dectest::Unit &unit: units) {
        OvDecodedFramePtr out;
        if (decode(*decoder, dectest::packet(unit, 28), &out))
            pictures << out;
    }
    const QSize size(decoder->getWidth(), decoder->getHeight());
    // 120 lines go down to 96, and 96 x 4 / 3 gives a width of 128.
    ASSERT_EQ(size, QSize(128, 96));
    ASSERT_EQ(pictures.size(), reference.size());
    EXPECT_EQ(fakemfx::counters().syncCalls, pictures.size()) << "each picture is synchronised once, scaling or not";
    for (int i = 0; i < pictures.size(); ++i) {
        auto *picture = static_cast<D3DPictureData *>(pictures[i]->pictureData.data());
        const QByteArray scaled = surfaceBytes(picture->getSurface(), 0, size.width(), size.height());
        const QByteArray expected = scaleNv12(toNv12(reference[i]), 320, 240, size.width(), size.height());
        EXPECT_TRUE(scaled == expected) << "picture " << i;
    }
}

// Makes one step of the scaling fail per row. The decode must fail with that step's message and
// open a new session, and the next frame must then be decoded and scaled as before.
TEST_F(QuickSyncOutputTest, ScalingFailuresRestartTheSession)
{
    struct Case
    {
        const char *name;
        std::function<void()> script;
        const char *message;
    };
    const Case cases[] = {
        {"description", [] { fakedevice::script().getDescResult = D3DERR_INVALIDCALL; },
         "QuickSyncVideoDecoder. Scaling. Failed to get src surface desc. D3DERR_INVALIDCALL"},
        {"device lock", [] { fakedevice::script().lockDeviceResult = D3DERR_DEVICELOST; },
         "QuickSyncVideoDecoder. Scaling. Failed to lock d3d device. D3DERR_DEVICELOST"},
        {"stretch", [] { fakedevice::script().stretchResult = E_OUTOFMEMORY; },
         "QuickSyncVideoDecoder. Scaling. Failed to scale frame. E_OUTOFMEMORY"},
    };
    for (const Case &c: cases) {
        // The session counter has to start from 0 in each row, since exactly two openings are
        // expected: the first one and the restart.
        fakemfx::reset();
        TestLogFile log;
        auto decoder = makeDecoder();
        ASSERT_TRUE(decode(*decoder, packet(keyFrame(), 0, true)));
        decoder->setOutPictureSize(QSize(960, 540));
        // The failure is scripted after the first picture, so initialisation succeeds and the
        // error strikes the scaling of the second frame.
        c.script();
        EXPECT_FALSE(decode(*decoder, packet(keyFrame(), 40000, true))) << c.name;
        EXPECT_TRUE(log.contains(QLatin1String(c.message))) << c.name;
        // The Media SDK had taken the frame: the new session waits for the
        // next one, with the frame's bytes kept for its header.
        EXPECT_EQ(fakemfx::counters().sessionsOpened, 2) << c.name;
        EXPECT_GT(decoder->headerBufferSizeForTest(), 0) << c.name;
        // Clears the scripted failure. The next packet is a lone slice without parameter sets, so
        // it can be decoded only because the bytes of the failed key frame were kept.
        fakedevice::reset();
        OvDecodedFramePtr out;
        EXPECT_TRUE(decode(*decoder, packet(annexB({handSlice(false)}), 80000), &out)) << c.name;
        EXPECT_EQ(out->pictureData->cropRect(), QRect(0, 0, 896, 512)) << c.name;
    }
}

// Without a receiver the requested speed is ignored and stays 1.0. With one, the new speed is
// reported once and kept, even though the receiver answers ParamsRefused.
TEST_F(QuickSyncOutputTest, SpeedGoesToTheReceiver)
{
    auto alone = makeDecoder();
    alone->setSpeed(4.0f);
    QVariant speed;
    ASSERT_TRUE(alone->get(DecoderResource::Speed, speed));
    EXPECT_EQ(speed.toFloat(), 1.0f);

    TestEventReceiver receiver;
    receiver.answer = AbstractDecoderEventReceiver::ParamsRefused;
    auto decoder = makeDecoder(&receiver);
    decoder->setSpeed(4.0f);
    EXPECT_EQ(receiver.calls, 1);
    EXPECT_EQ(receiver.speed.toFloat(), 4.0f);
    EXPECT_EQ(receiver.speed.userType(), int(QMetaType::Float));
    ASSERT_TRUE(decoder->get(DecoderResource::Speed, speed));
    EXPECT_EQ(speed.toFloat(), 4.0f);
}

TEST_F(QuickSyncOutputTest, SampleAspectRatio)
{
    SpsFields sar;
    sar.aspectIdc = 255;
    sar.sarWidth = 40;
    sar.sarHeight = 33;
    auto decoder = makeDecoder();
    ASSERT_TRUE(decode(*decoder, packet(keyFrame(sar), 0, true)));
    // 40 / 33 is 1.2121, from the explicit ratio in the SPS.
    EXPECT_NEAR(decoder->getSampleAspectRatio(), 1.2121, 1e-4);
}
