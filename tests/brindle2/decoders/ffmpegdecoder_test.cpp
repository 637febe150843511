#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "decoder_testsupport.h"
#include "../media/media_bitbuilder.h"
#include "decoders/tpffmpegvideodecoder.h"
#include "decoders/videodecoderfactory.h"
#include "media/bitstream.h"
#include "media/nalunit.h"
#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "media/ovffmpeglog.h"
#include "media/ovmediacontext.h"
#include "support/testlogfile.h"

using namespace dectest;

namespace {

const Threading kFrameThreads{4, FF_THREAD_FRAME, 0};
const Threading kSliceThreads{4, FF_THREAD_SLICE, AV_CODEC_FLAG2_FAST};
const Threading kOneThread{1, FF_THREAD_SLICE, AV_CODEC_FLAG2_FAST};

typedef std::unique_ptr<TpFFmpegVideoDecoder> DecoderPtr;

// Every test starts from a machine of 8 processors, so that the choice of
// four threads does not depend on where it runs.
class SoftwareDecoderTest: public ::testing::Test
{
protected:
    void SetUp() override { TpFFmpegVideoDecoder::setIdealThreadCountForTest(8); }
    void TearDown() override { TpFFmpegVideoDecoder::setIdealThreadCountForTest(0); }

    static DecoderPtr decoderFor(const QList<Unit> &units, bool multiThreaded, int codecId = OV_CODEC_ID_H264)
    {
        return DecoderPtr(new TpFFmpegVideoDecoder(codecId, packet(units.value(0), codecId), multiThreaded));
    }
    // An H.264 decoder whose first frame brings a codec context with the
    // Annex B extradata given (none when empty).
    static DecoderPtr decoderFor(const QList<Unit> &units, bool multiThreaded, const QByteArray &extradata)
    {
        if (extradata.isEmpty())
            return decoderFor(units, multiThreaded);
        AVCodecContext *context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        context->extradata = static_cast<uint8_t *>(av_mallocz(size_t(extradata.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(context->extradata, extradata.constData(), size_t(extradata.size()));
        context->extradata_size = extradata.size();
        const OvMediaContextPtr shared(new OvMediaContext(context));
        avcodec_free_context(&context);
        const Unit &unit = units.value(0);
        OvCompressedVideoDataPtr first(new OvCompressedVideoData(32, unsigned(unit.bytes.size()), shared));
        first->data.write(unit.bytes);
        first->compressionType = OV_CODEC_ID_H264;
        first->timestamp = unit.timestamp();
        first->flags = unit.key ? OvAbstractMediaData::MediaFlags_AVKey : 0;
        return DecoderPtr(new TpFFmpegVideoDecoder(OV_CODEC_ID_H264, first, multiThreaded));
    }
};

QList<Unit> baseline()
{
    static const QList<Unit> units = split(
        x264(QStringLiteral("dec-baseline"), QStringLiteral("testsrc2=size=704x576:rate=25,setsar=0"),
             {"-frames:v", "10", "-profile:v", "baseline", "-x264-params", "keyint=5:min-keyint=5:scenecut=0"})
            .bytes,
        AV_CODEC_ID_H264);
    return units;
}

QList<Unit> slices720p(int count, int frames, int firstIndex = 0)
{
    return split(x264(QStringLiteral("dec-720p-%1slices").arg(count), QStringLiteral("testsrc2=size=1280x720:rate=25,setsar=0"),
                      {"-frames:v", QString::number(frames), "-x264-params", QStringLiteral("slices=%1:bframes=0").arg(count)})
                     .bytes,
                 AV_CODEC_ID_H264, firstIndex);
}

QList<Picture> decodeOneByOne(TpFFmpegVideoDecoder &decoder, const QList<Unit> &units, QList<bool> *results,
                              int codecId = OV_CODEC_ID_H264)
{
    QList<Picture> pictures;
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    for (const Unit &unit: units) {
        const bool got = decoder.decode(packet(unit, codecId), &out);
        *results << got;
        if (got)
            pictures << pictureOf(*out);
    }
    return pictures;
}

TEST_F(SoftwareDecoderTest, PicturesEqualADirectDecode)
{
    const QList<Unit> units = baseline();
    ASSERT_EQ(units.size(), 10);
    DecoderPtr decoder = decoderFor(units, true);
    const QList<Picture> expected = referenceDecode(units, AV_CODEC_ID_H264, kFrameThreads);
    ASSERT_EQ(expected.size(), 10);
    const QList<Picture> pictures = decodeAll(*decoder, units, OV_CODEC_ID_H264);
    EXPECT_TRUE(pictures == expected) << pictures.size();
    EXPECT_EQ(decoder->getWidth(), 704);
    EXPECT_EQ(decoder->getHeight(), 576);
    EXPECT_EQ(decoder->getOriginalPictureSize(), QSize(704, 576));
    EXPECT_EQ(decoder->getPixelFormat(), OV_PIX_FMT_YUV420P);
    EXPECT_EQ(decoder->targetMemoryType(), 0);
    EXPECT_EQ(decoder->getDecoderCaps(), 2u);
    EXPECT_FALSE(decoder->isHardwareAccelerationEnabled());
    EXPECT_NE(decoder->lastFrame(), nullptr);
    EXPECT_DOUBLE_EQ(decoder->getSampleAspectRatio(), 12.0 / 11.0) << "unknown ratio of a 704x576 stream";

    // decodeAll ended with null frames that drained the delayed pictures;
    // the decoder goes on with new frames afterwards.
    const QList<Picture> again = decodeAll(*decoder, units, OV_CODEC_ID_H264);
    EXPECT_TRUE(again == expected) << again.size();
}

TEST_F(SoftwareDecoderTest, HighProfileWithBFramesFrameThreaded)
{
    const QList<Unit> units = split(highStream().bytes, AV_CODEC_ID_H264);
    ASSERT_EQ(units.size(), 8);
    DecoderPtr decoder = decoderFor(units, true);
    EXPECT_EQ(decoder->codecContextForTest()->active_thread_type, FF_THREAD_FRAME);
    const QList<Picture> expected = referenceDecode(units, AV_CODEC_ID_H264, kFrameThreads);
    ASSERT_EQ(expected.size(), 8);
    const QList<Picture> pictures = decodeAll(*decoder, units, OV_CODEC_ID_H264);
    EXPECT_TRUE(pictures == expected) << pictures.size();
    EXPECT_EQ(decoder->getWidth(), 1920);
    EXPECT_EQ(decoder->getHeight(), 1080);
}

TEST_F(SoftwareDecoderTest, ThreadCountFollowsTheProcessorCount)
{
    const QList<Unit> units = baseline();
    struct Case
    {
        int processors;
        bool multiThreaded;
        int threads;
    };
    for (const Case &c: {Case{8, true, 4}, Case{2, true, 3}, Case{1, true, 2}, Case{8, false, 1}}) {
        TpFFmpegVideoDecoder::setIdealThreadCountForTest(c.processors);
        DecoderPtr decoder = decoderFor(units, c.multiThreaded);
        EXPECT_EQ(decoder->codecContextForTest()->thread_count, c.threads) << c.processors << " " << c.multiThreaded;
        EXPECT_EQ(decoder->codecContextForTest()->thread_type, c.multiThreaded ? FF_THREAD_FRAME : FF_THREAD_SLICE);
    }
}

TEST_F(SoftwareDecoderTest, StreamsOfManySlicesUseSliceThreading)
{
    const QList<Unit> four = slices720p(4, 3);
    ASSERT_EQ(four.size(), 3);
    DecoderPtr sliced = decoderFor(four, true);
    const AVCodecContext *context = sliced->codecContextForTest();
    EXPECT_EQ(context->thread_type, FF_THREAD_SLICE);
    EXPECT_EQ(context->active_thread_type, FF_THREAD_SLICE);
    EXPECT_TRUE(context->flags2 & AV_CODEC_FLAG2_FAST);
    EXPECT_EQ(context->thread_count, 4);
    const QList<Picture> expected = referenceDecode(four, AV_CODEC_ID_H264, kSliceThreads);
    ASSERT_EQ(expected.size(), 3);
    EXPECT_TRUE(decodeAll(*sliced, four, OV_CODEC_ID_H264) == expected);
    EXPECT_DOUBLE_EQ(sliced->getSampleAspectRatio(), 1.0) << "1280x720 is not in the table";

    DecoderPtr framed = decoderFor(slices720p(2, 6), true);
    EXPECT_EQ(framed->codecContextForTest()->thread_type, FF_THREAD_FRAME);
    EXPECT_FALSE(framed->codecContextForTest()->flags2 & AV_CODEC_FLAG2_FAST);
}

TEST_F(SoftwareDecoderTest, ModeThreeKeepsKeyFramesAndLoweringWaitsForTheNextKey)
{
    const QList<Unit> units = baseline();
    DecoderPtr decoder = decoderFor(units, false);
    decoder->setDecodeMode(3);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    QList<bool> results;
    for (const Unit &unit: units) {
        if (unit.index == 3)
            decoder->setDecodeMode(1);
        results << decoder->decode(packet(unit, OV_CODEC_ID_H264), &out);
    }
    EXPECT_EQ(results, (QList<bool>{true, false, false, false, false, true, true, true, true, true}));
}

TEST_F(SoftwareDecoderTest, ModeTwoAndTheDropFlagDropBFrames)
{
    const mediatest::Stream stream = x264(QStringLiteral("dec-bframes"), QStringLiteral("testsrc2=size=320x240:rate=25"),
                                          {"-frames:v", "12", "-x264-params", "bframes=2:b-pyramid=none:b-adapt=0:keyint=6:scenecut=0"});
    const QList<Unit> units = split(stream.bytes, AV_CODEC_ID_H264);
    const QList<bool> isB = bFrames(stream);
    ASSERT_EQ(units.size(), 12);
    ASSERT_EQ(isB.size(), 12);
    QList<Unit> withoutB;
    for (int i = 0; i < units.size(); ++i) {
        if (!isB[i])
            withoutB << units[i];
    }
    ASSERT_EQ(withoutB.size(), 6);
    // None of the B frames is a reference, so the rest decodes alike.
    const QList<Picture> expected = referenceDecode(withoutB, AV_CODEC_ID_H264, kOneThread);

    DecoderPtr modeTwo = decoderFor(units, false);
    modeTwo->setDecodeMode(2);
    EXPECT_TRUE(decodeAll(*modeTwo, units, OV_CODEC_ID_H264) == expected);

    DecoderPtr flagged = decoderFor(units, false);
    EXPECT_TRUE(decodeAll(*flagged, units, OV_CODEC_ID_H264, OvAbstractMediaData::MediaFlags_AllowDrop) == expected);
    DecoderPtr plain = decoderFor(units, false);
    EXPECT_EQ(decodeAll(*plain, units, OV_CODEC_ID_H264).size(), 12);
}

TEST_F(SoftwareDecoderTest, ModeTwoDecodesOneMjpegFrameOfThree)
{
    const QList<Unit> units = split(mediatest::encode(QStringLiteral("dec-mjpeg"), QStringLiteral("testsrc2=size=160x120:rate=25"),
                                                      {"-frames:v", "6", "-c:v", "mjpeg"}, QStringLiteral("mjpeg"))
                                        .bytes,
                                    AV_CODEC_ID_MJPEG);
    ASSERT_EQ(units.size(), 6);
    DecoderPtr decoder = decoderFor(units, false, OV_CODEC_ID_MJPEG);
    decoder->setDecodeMode(2);
    QList<bool> results;
    const QList<Picture> pictures = decodeOneByOne(*decoder, units, &results, OV_CODEC_ID_MJPEG);
    EXPECT_EQ(results, (QList<bool>{false, false, true, false, false, true}));
    const QList<Picture> all = referenceDecode(units, AV_CODEC_ID_MJPEG, kOneThread);
    ASSERT_EQ(all.size(), 6);
    EXPECT_TRUE(pictures == (QList<Picture>{all[2], all[5]}));
}

TEST_F(SoftwareDecoderTest, InBandSizeChangesRestartTheDecoderWithoutLosingPictures)
{
    const QList<Unit> first = slices720p(2, 6);
    const QList<Unit> second = split(x264(QStringLiteral("dec-360p"), QStringLiteral("testsrc2=size=640x360:rate=25"),
                                          {"-frames:v", "3"})
                                         .bytes,
                                     AV_CODEC_ID_H264, first.size());
    const QList<Unit> third = slices720p(2, 6, first.size() + second.size());
    ASSERT_EQ(first.size(), 6);
    ASSERT_EQ(second.size(), 3);
    const QList<Unit> units = first + second + third;
    // libavcodec follows the changes itself.
    const QList<Picture> expected = referenceDecode(units, AV_CODEC_ID_H264, kFrameThreads);
    ASSERT_EQ(expected.size(), units.size());

    // As a host makes it: through the factory, with no hardware to be had.
    std::unique_ptr<OvAbstractVideoDecoder> made(
        VideoDecoderFactory::createVideoDecoder(packet(first.value(0), OV_CODEC_ID_H264), true, nullptr, false));
    auto *decoder = dynamic_cast<TpFFmpegVideoDecoder *>(made.get());
    ASSERT_NE(decoder, nullptr);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    QList<Picture> pictures;
    for (const Unit &unit: units) {
        if (decoder->decode(packet(unit, OV_CODEC_ID_H264), &out)) {
            pictures << pictureOf(*out);
            // Also while the first part's last pictures come out.
            EXPECT_EQ(decoder->getOriginalPictureSize(), QSize(out->width, out->height)) << pictures.size();
        }
    }
    pictures += drain(*decoder);
    EXPECT_EQ(decoder->restartCountForTest(), 2);
    ASSERT_EQ(pictures.size(), expected.size());
    for (int i = 0; i < pictures.size(); ++i)
        EXPECT_TRUE(pictures[i] == expected[i]) << "picture " << i;
}

// A change that keeps the size but not the chroma format (and profile) needs
// a new context as well.
TEST_F(SoftwareDecoderTest, InBandChromaChangesAtTheSameSizeRestartTheDecoder)
{
    const auto part = [](const char *pixelFormat, const char *profile, int firstIndex) {
        return split(x264(QStringLiteral("dec-320-%1").arg(QLatin1String(pixelFormat)),
                          QStringLiteral("testsrc2=size=320x240:rate=25"),
                          {"-frames:v", "3", "-pix_fmt", pixelFormat, "-profile:v", profile})
                         .bytes,
                     AV_CODEC_ID_H264, firstIndex);
    };
    const QList<Unit> first = part("yuv420p", "high", 0);
    const QList<Unit> second = part("yuv444p", "high444", first.size());
    const QList<Unit> units = first + second + part("yuv420p", "high", first.size() + second.size());
    ASSERT_EQ(units.size(), 9);
    const QList<Picture> expected = referenceDecode(units, AV_CODEC_ID_H264, kFrameThreads);
    ASSERT_EQ(expected.size(), units.size());

    DecoderPtr decoder = decoderFor(first, true);
    const QList<Picture> pictures = decodeAll(*decoder, units, OV_CODEC_ID_H264);
    EXPECT_EQ(decoder->restartCountForTest(), 2);
    EXPECT_TRUE(pictures == expected) << pictures.size() << " pictures of " << expected.size();
}

// With frame threads a frame whose slice cannot be decoded tells so only
// when its turn comes to be taken, and the pictures of the frames behind it
// follow: a drain goes on past it, at the stream's end as at a restart.
TEST_F(SoftwareDecoderTest, ADrainGoesOnPastAFrameThatFailed)
{
    QList<Unit> first = baseline();
    ASSERT_EQ(first.size(), 10);
    ASSERT_FALSE(first[8].key);
    // The slice names picture parameter set 63, which the stream lacks.
    QByteArray damaged;
    for (const mediatest::Unit &nal: mediatest::splitAnnexB(first[8].bytes)) {
        QByteArray bytes = nal.bytes;
        if (nal.type() == nuSliceNonIDR)
            bytes = bytes.left(1) + QByteArray("\xC0\x81", 2) + bytes.mid(3);
        damaged += QByteArray("\0\0\0\1", 4) + bytes;
    }
    first[8].bytes = damaged;
    const QList<Unit> otherSize = split(x264(QStringLiteral("dec-360p"), QStringLiteral("testsrc2=size=640x360:rate=25"),
                                             {"-frames:v", "3"})
                                            .bytes,
                                        AV_CODEC_ID_H264, first.size());
    for (const QList<Unit> &units: {first, first + otherSize}) {
        SCOPED_TRACE(units.size());
        const QList<Picture> expected = referenceDecode(units, AV_CODEC_ID_H264, kFrameThreads);
        ASSERT_EQ(expected.size(), units.size() - 1);
        DecoderPtr decoder = decoderFor(units, true);
        const QList<Picture> pictures = decodeAll(*decoder, units, OV_CODEC_ID_H264);
        EXPECT_EQ(decoder->restartCountForTest(), units.size() == first.size() ? 0 : 1);
        EXPECT_TRUE(pictures == expected) << pictures.size() << " pictures of " << expected.size();
    }
}

TEST_F(SoftwareDecoderTest, StillImagesComeOutAsBgra)
{
    QImage image(37, 21, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 6, y * 12, 200, 255 - x));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    Unit unit;
    unit.bytes = png;
    unit.key = true;

    TestLogFile log(OV_LOG_WARNING);
    TpFFmpegVideoDecoder decoder(0, packet(unit, 0), true);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    EXPECT_FALSE(decoder.decode(packet(unit, 0), &out));
    EXPECT_EQ(log.count(QStringLiteral("decoder not found: m_codec = 0")), 1);

    ASSERT_TRUE(decoder.decode(packet(unit, 0, OvAbstractMediaData::MediaFlags_StillImage), &out));
    EXPECT_EQ(out->format, OV_PIX_FMT_BGRA);
    EXPECT_EQ(decoder.getPixelFormat(), OV_PIX_FMT_BGRA);
    EXPECT_EQ(out->width, 37);
    EXPECT_EQ(out->height, 21);
    EXPECT_EQ(decoder.getOriginalPictureSize(), QSize(37, 21));
    EXPECT_EQ(out->pts, unit.timestamp());
    EXPECT_FALSE(out->useExternalData);
    for (const QPoint &p: {QPoint(0, 0), QPoint(36, 20), QPoint(10, 5)}) {
        const quint8 *bgra = out->data[0] + p.y() * out->linesize[0] + p.x() * 4;
        const QRgb expected = image.pixel(p);
        EXPECT_EQ(bgra[0], qBlue(expected));
        EXPECT_EQ(bgra[1], qGreen(expected));
        EXPECT_EQ(bgra[2], qRed(expected));
        EXPECT_EQ(bgra[3], qAlpha(expected));
    }

    QSharedPointer<OvDecodedFrame> borrowing(new OvDecodedFrame);
    borrowing->setUseExternalData(true);
    ASSERT_TRUE(decoder.decode(packet(unit, 0, OvAbstractMediaData::MediaFlags_StillImage), &borrowing));
    EXPECT_EQ(borrowing->width, 37);
    EXPECT_EQ(borrowing->data[0][2], qRed(image.pixel(0, 0)));

    Unit junk;
    junk.bytes = QByteArray("not an image at all");
    EXPECT_FALSE(decoder.decode(packet(junk, 0, OvAbstractMediaData::MediaFlags_StillImage), &out));
}

TEST_F(SoftwareDecoderTest, SampleAspectRatio)
{
    struct Case
    {
        QList<Unit> units;
        double ratio;
        const char *what;
    };
    const Case cases[] = {
        {split(mediatest::x264Stream(QStringLiteral("sar12-11")).bytes, AV_CODEC_ID_H264), 12.0 / 11.0, "stream's own 12/11"},
        {split(x264(QStringLiteral("dec-1080-sar0"), QStringLiteral("testsrc2=size=1920x1080:rate=25,setsar=0"), {"-frames:v", "1"})
                   .bytes,
               AV_CODEC_ID_H264),
         1.0, "unknown at 1920x1080"},
    };
    for (const Case &c: cases) {
        DecoderPtr decoder = decoderFor(c.units, false);
        EXPECT_DOUBLE_EQ(decoder->getSampleAspectRatio(), 1.0) << "nothing decoded yet";
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        ASSERT_TRUE(decoder->decode(packet(c.units[0], OV_CODEC_ID_H264), &out)) << c.what;
        EXPECT_DOUBLE_EQ(decoder->getSampleAspectRatio(), c.ratio) << c.what;
        EXPECT_DOUBLE_EQ(out->sampleAspectRatio, c.ratio) << c.what;
    }
}

TEST_F(SoftwareDecoderTest, EachPictureCarriesItsOwnPacketsTimeAndMotion)
{
    struct Case
    {
        const char *what;
        QList<Unit> units;
        bool multiThreaded;
    };
    const QList<Unit> withB = split(x264(QStringLiteral("dec-bframes"), QStringLiteral("testsrc2=size=320x240:rate=25"),
                                         {"-frames:v", "12", "-x264-params", "bframes=2:b-pyramid=none:b-adapt=0:keyint=6:scenecut=0"})
                                        .bytes,
                                    AV_CODEC_ID_H264);
    const QList<Unit> withPyramid = split(x264(QStringLiteral("dec-bpyramid"), QStringLiteral("testsrc2=size=320x240:rate=25"),
                                               {"-frames:v", "30", "-x264-params", "bframes=3:b-pyramid=normal:keyint=10"})
                                              .bytes,
                                          AV_CODEC_ID_H264);
    const Case cases[] = {
        {"baseline, frame threads", baseline(), true},
        {"B frames, frame threads", withB, true},
        {"B frames, one thread", withB, false},
        {"B pyramid, frame threads", withPyramid, true},
    };
    for (const Case &c: cases) {
        DecoderPtr decoder = decoderFor(c.units, c.multiThreaded);
        QMap<qint64, OvMetaDataV1Ptr> attached;
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        QList<Picture> pictures;
        auto collect = [&] {
            pictures << pictureOf(*out);
            EXPECT_EQ(out->motion, attached.value(out->pts)) << c.what << ", picture of " << out->pts;
        };
        for (const Unit &unit: c.units) {
            OvCompressedVideoDataPtr frame(new OvCompressedVideoData(32, unsigned(unit.bytes.size())));
            frame->data.write(unit.bytes);
            frame->timestamp = unit.timestamp();
            frame->flags = unit.key ? OvAbstractMediaData::MediaFlags_AVKey : 0;
            // Every packet but every third one has motion of its own.
            if (unit.index % 3 != 2) {
                frame->motion.reset(new OvMetaDataV1(false));
                frame->motion->setMotionAt(unit.index % 32, unit.index / 32);
                attached.insert(frame->timestamp, frame->motion);
            }
            if (decoder->decode(frame, &out))
                collect();
        }
        while (decoder->decode(OvConstCompressedVideoDataPtr(), &out))
            collect();
        // In display order, each stamped with its own packet's time.
        EXPECT_TRUE(pictures == referenceDecode(c.units, AV_CODEC_ID_H264, c.multiThreaded ? kFrameThreads : kOneThread))
            << c.what;
        QList<qint64> times;
        for (const Picture &picture: pictures)
            times << picture.timestamp;
        std::sort(times.begin(), times.end());
        QList<qint64> sent;
        for (const Unit &unit: c.units)
            sent << unit.timestamp();
        EXPECT_EQ(times, sent) << c.what;
    }
}

TEST_F(SoftwareDecoderTest, InterlacedPicturesAreDeinterlacedOnlyWhenMultiThreaded)
{
    const QList<Unit> units = split(x264(QStringLiteral("dec-tff"), QStringLiteral("testsrc2=size=720x576:rate=25,setsar=0"),
                                         {"-frames:v", "4", "-x264-params", "tff=1"})
                                        .bytes,
                                    AV_CODEC_ID_H264);
    ASSERT_EQ(units.size(), 4);
    const QList<Picture> plain = referenceDecode(units, AV_CODEC_ID_H264, kOneThread);
    ASSERT_EQ(plain.size(), 4);
    QList<Picture> filtered;
    for (const Picture &picture: plain)
        filtered << deinterlaced(picture);
    ASSERT_FALSE(filtered[0] == plain[0]);

    // A deinterlaced picture is no longer marked interlaced.
    struct Case
    {
        bool multiThreaded;
        bool borrowing;
        const QList<Picture> &expected;
        int interlaced;
    };
    for (const Case &c: {Case{false, false, plain, 1}, Case{false, true, plain, 1}, Case{true, false, filtered, 0}}) {
        DecoderPtr decoder = decoderFor(units, c.multiThreaded);
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        out->setUseExternalData(c.borrowing);
        QList<Picture> pictures;
        auto collect = [&] {
            EXPECT_EQ(out->interlaced_frame, c.interlaced) << c.multiThreaded << c.borrowing;
            pictures << pictureOf(*out);
        };
        for (const Unit &unit: units) {
            if (decoder->decode(packet(unit, OV_CODEC_ID_H264), &out))
                collect();
        }
        while (decoder->decode(OvConstCompressedVideoDataPtr(), &out))
            collect();
        EXPECT_TRUE(pictures == c.expected) << c.multiThreaded << c.borrowing;
        if (!c.multiThreaded) {
            EXPECT_DOUBLE_EQ(decoder->getSampleAspectRatio(), 16.0 / 15.0) << "unknown ratio of a 720x576 stream";
        }
    }

    // An output that borrows planes gets them from the decoder's own
    // deinterlaced copy.
    DecoderPtr borrowing = decoderFor(units, true);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    out->setUseExternalData(true);
    QList<Picture> pictures;
    for (const Unit &unit: units) {
        if (borrowing->decode(packet(unit, OV_CODEC_ID_H264), &out))
            pictures << pictureOf(*out);
    }
    while (borrowing->decode(OvConstCompressedVideoDataPtr(), &out)) {
        EXPECT_EQ(out->interlaced_frame, 0);
        EXPECT_NE(out->data[0], borrowing->lastFrame()->data[0]);
        pictures << pictureOf(*out);
    }
    EXPECT_TRUE(pictures == filtered);
}

TEST_F(SoftwareDecoderTest, FullRangeFormatsAreGivenAsTheirPlainTwins)
{
    struct Case
    {
        const char *pixelFormat;
        const char *profile;
        int codecFormat;
        int format;
    };
    const Case cases[] = {{"yuvj420p", "high", 12, 0}, {"yuvj422p", "high422", 13, 4}, {"yuvj444p", "high444", 14, 5}};
    for (const Case &c: cases) {
        const QList<Unit> units = split(x264(QStringLiteral("dec-%1").arg(QLatin1String(c.pixelFormat)),
                                             QStringLiteral("testsrc2=size=64x64:rate=25"),
                                             {"-frames:v", "1", "-pix_fmt", c.pixelFormat, "-profile:v", c.profile})
                                            .bytes,
                                        AV_CODEC_ID_H264);
        ASSERT_EQ(units.size(), 1);
        DecoderPtr decoder = decoderFor(units, false);
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        ASSERT_TRUE(decoder->decode(packet(units[0], OV_CODEC_ID_H264), &out)) << c.pixelFormat;
        EXPECT_EQ(decoder->codecPixelFormat(), c.codecFormat);
        EXPECT_EQ(decoder->getPixelFormat(), c.format);
        EXPECT_EQ(out->format, c.format);
        EXPECT_TRUE(pictureOf(*out) == referenceDecode(units, AV_CODEC_ID_H264, kOneThread).value(0)) << c.pixelFormat;
    }
}

TEST_F(SoftwareDecoderTest, TheHostsPacketIsNeverWritten)
{
    const QList<Unit> units = baseline();
    DecoderPtr decoder = decoderFor(units, false);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    for (const Unit &unit: units.mid(0, 3)) {
        // Exactly as large as the payload: behind it lie only the buffer's
        // spare bytes.
        OvCompressedVideoDataPtr frame(new OvCompressedVideoData(32, unsigned(unit.bytes.size())));
        frame->data.write(unit.bytes);
        frame->timestamp = unit.timestamp();
        frame->flags = unit.key ? 1 : 0;
        char *spare = const_cast<char *>(frame->data.constData()) + unit.bytes.size();
        std::memset(spare, 0xAB, 16);
        EXPECT_TRUE(decoder->decode(frame, &out));
        EXPECT_EQ(QByteArray(frame->data.constData(), int(frame->data.size())), unit.bytes);
        EXPECT_EQ(QByteArray(spare, 16), QByteArray(16, char(0xAB)));
    }
}

TEST_F(SoftwareDecoderTest, ThreadingChangeWaitsForAKeyFrameAndLosesNoPicture)
{
    // As a stream that carries its sets only once, at its start: the key
    // frame that restarts the decoder has none, and the new context goes
    // on with the sets the stream gave.
    QList<Unit> units = baseline();
    for (int i = 1; i < units.size(); ++i) {
        if (!units[i].key)
            continue;
        QByteArray slices;
        for (const mediatest::Unit &nal: mediatest::splitAnnexB(units[i].bytes)) {
            if (nal.type() != nuSPS && nal.type() != nuPPS)
                slices += QByteArray("\0\0\0\1", 4) + nal.bytes;
        }
        units[i].bytes = slices;
    }
    const QList<Picture> expected = referenceDecode(units, AV_CODEC_ID_H264, kOneThread);
    ASSERT_EQ(expected.size(), units.size());
    for (bool multiThreadedFirst: {true, false}) {
        DecoderPtr decoder = decoderFor(units, multiThreadedFirst);
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        QList<Picture> pictures;
        for (const Unit &unit: units) {
            if (unit.index == 1)
                decoder->setMultiThreaded(!multiThreadedFirst);
            if (unit.index == 5) {
                EXPECT_EQ(decoder->codecContextForTest()->thread_count, multiThreadedFirst ? 4 : 1) << "no key frame yet";
            }
            if (decoder->decode(packet(unit, OV_CODEC_ID_H264), &out))
                pictures << pictureOf(*out);
        }
        EXPECT_EQ(decoder->isMultiThreaded(), !multiThreadedFirst);
        EXPECT_EQ(decoder->codecContextForTest()->thread_count, multiThreadedFirst ? 1 : 4);
        pictures += drain(*decoder);
        EXPECT_TRUE(pictures == expected) << pictures.size() << " pictures, from multi-threaded " << multiThreadedFirst;
    }
}

TEST_F(SoftwareDecoderTest, FlushDiscardsDelayedPictures)
{
    const QList<Unit> units = baseline();
    DecoderPtr decoder = decoderFor(units, true);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    for (const Unit &unit: units.mid(0, 5))
        decoder->decode(packet(unit, OV_CODEC_ID_H264), &out);
    decoder->flushDecoder();
    EXPECT_FALSE(decoder->decode(OvConstCompressedVideoDataPtr(), &out));
    const QList<Unit> rest = units.mid(5);
    EXPECT_TRUE(decodeAll(*decoder, rest, OV_CODEC_ID_H264) == referenceDecode(rest, AV_CODEC_ID_H264, kFrameThreads));
}

TEST_F(SoftwareDecoderTest, SharedCountFollowsTheDecodersLife)
{
    QAtomicInt live(0);
    {
        TpFFmpegVideoDecoder first(OV_CODEC_ID_H264, OvConstCompressedVideoDataPtr(), true, &live);
        TpFFmpegVideoDecoder second(OV_CODEC_ID_H264, OvConstCompressedVideoDataPtr(), false, &live);
        EXPECT_EQ(live.loadAcquire(), 2);
    }
    EXPECT_EQ(live.loadAcquire(), 0);
}

// A High stream of 320x240 (level 1.3) whose every packet starts with its
// sequence and picture parameter sets, as cameras send them.
struct RepeatedSets
{
    mediatest::Stream stream;
    QList<Unit> units;
    QByteArray sps; // RBSP, header byte first
    QByteArray pps; // as in the stream
};

RepeatedSets repeatedSets()
{
    RepeatedSets sets;
    sets.stream = x264(QStringLiteral("dec-high-sets"), QStringLiteral("testsrc2=size=320x240:rate=25"),
                       {"-frames:v", "20", "-profile:v", "high", "-x264-params", "keyint=10:scenecut=0:bframes=0:8x8dct=1"});
    sets.units = split(sets.stream.bytes, AV_CODEC_ID_H264);
    for (const mediatest::Unit &unit: mediatest::splitAnnexB(sets.stream.bytes)) {
        if (unit.type() == nuSPS && sets.sps.isEmpty()) {
            QByteArray raw(unit.bytes.size(), 0);
            const int n = NALUnit::unescapeNAL(mediatest::u8(unit.bytes), mediatest::u8(unit.bytes) + unit.bytes.size(),
                                               reinterpret_cast<quint8 *>(raw.data()), size_t(raw.size()));
            sets.sps = raw.left(n);
        } else if (unit.type() == nuPPS && sets.pps.isEmpty()) {
            sets.pps = unit.bytes;
        }
    }
    return sets;
}

// The set with the named ue(v) fields given new values (and with junk bits
// behind its last field), escaped, behind a start code.
QByteArray rewrittenSps(const RepeatedSets &sets, const QMap<QString, quint32> &values, bool junkBehind = false)
{
    const quint8 *rbsp = mediatest::u8(sets.sps);
    BitReader reader(rbsp, rbsp + sets.sps.size());
    quint8 out[256] = {};
    BitWriter writer(out, out + sizeof(out));
    int position = 0;
    auto copyUpTo = [&](int end) {
        for (; position < end; position += std::min(32, end - position))
            writer.putBits(std::min(32, end - position), reader.getBits(std::min(32, end - position)));
    };
    const QList<mediatest::TraceUnit> trace = mediatest::traceHeaders(sets.stream.path);
    const auto spsTrace = std::find_if(trace.begin(), trace.end(),
                                       [](const mediatest::TraceUnit &unit) { return unit.kind == QLatin1String("Sequence Parameter Set"); });
    EXPECT_NE(spsTrace, trace.end());
    for (const mediatest::TraceField &field: spsTrace->fields) {
        if (!values.contains(field.name))
            continue;
        copyUpTo(field.position);
        writer.putGolomb(values.value(field.name));
        reader.skipBits(field.bits);
        position += field.bits;
    }
    copyUpTo(NALUnit::stopBitPosition(rbsp, sets.sps.size()));
    if (junkBehind)
        writer.putBits(5, 0x15);
    writer.putTrailingBits();
    writer.flushBits();
    quint8 escaped[512];
    const int size = NALUnit::escapeNAL(out, out + writer.bitsWritten() / 8, escaped, sizeof(escaped));
    return QByteArray("\0\0\0\1", 4) + QByteArray(reinterpret_cast<const char *>(escaped), size);
}

// The stream with the bits of its sequence parameter sets (behind their
// header bytes) flipped at random at the rate given, the same way for a
// seed.
QByteArray withFlippedSpsBits(const QByteArray &stream, quint32 seed, double rate)
{
    std::mt19937 random(seed);
    std::bernoulli_distribution flip(rate);
    QByteArray damaged = stream;
    for (const mediatest::Unit &unit: mediatest::splitAnnexB(stream)) {
        if (unit.type() != nuSPS)
            continue;
        for (int i = 1; i < unit.bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                if (flip(random))
                    damaged[unit.offset + i] = char(damaged[unit.offset + i] ^ (1 << bit));
            }
        }
    }
    return damaged;
}

// The parameter sets of each unit in a packet of their own before it, as
// hosts that take the stream from RTP hand them.
QList<Unit> setsApart(const QList<Unit> &units)
{
    const QByteArray startCode("\0\0\0\1", 4);
    QList<Unit> apart;
    for (const Unit &unit: units) {
        Unit sets;
        Unit rest = unit;
        rest.bytes.clear();
        for (const mediatest::Unit &nal: mediatest::splitAnnexB(unit.bytes))
            (nal.type() == nuSPS || nal.type() == nuPPS ? sets : rest).bytes += startCode + nal.bytes;
        if (!sets.bytes.isEmpty()) {
            sets.index = apart.size();
            apart << sets;
        }
        rest.index = apart.size();
        apart << rest;
    }
    return apart;
}

QByteArray digestOf(const Picture &picture)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const QByteArray &plane: picture.planes)
        hash.addData(plane);
    return hash.result();
}

// A picture parameter set over sequence set spsId, with the initial QP and
// the default reference count given.
QByteArray pictureParameterSet(int id, int spsId, int qp, int refIdx = 0)
{
    mediatest::BitBuilder pps;
    pps.byte(0x68).ue(quint32(id)).ue(quint32(spsId)).bit(0).bit(0).ue(0).ue(quint32(refIdx)).ue(0).bit(0).bits(2, 0);
    pps.se(qp).se(0).se(0).bit(1).bit(0).bit(0);
    return QByteArray("\0\0\0\1", 4) + pps.finish();
}

// The NAL units of bytes but those of the type, each behind a start code.
QByteArray withoutUnitsOfType(const QByteArray &bytes, int type)
{
    QByteArray kept;
    for (const mediatest::Unit &nal: mediatest::splitAnnexB(bytes)) {
        if (nal.type() != type)
            kept += QByteArray("\0\0\0\1", 4) + nal.bytes;
    }
    return kept;
}

// The first sequence parameter set of an encoded stream, behind its start
// code.
QByteArray sequenceSetOf(const mediatest::Stream &stream)
{
    for (const mediatest::Unit &nal: mediatest::splitAnnexB(stream.bytes)) {
        if (nal.type() == nuSPS)
            return QByteArray("\0\0\0\1", 4) + nal.bytes;
    }
    ADD_FAILURE() << "no sequence parameter set in " << stream.name.toStdString();
    return QByteArray();
}

// Every picture of the decoder for the units, resetDecoder running before
// the unit at resetAt, as a host does at a seek.
QList<Picture> decodeWithResetAt(TpFFmpegVideoDecoder &decoder, const QList<Unit> &units, int resetAt)
{
    QList<Picture> pictures;
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    for (int i = 0; i < units.size(); ++i) {
        const OvConstCompressedVideoDataPtr frame = packet(units[i], OV_CODEC_ID_H264);
        if (i == resetAt)
            decoder.resetDecoder(frame);
        if (decoder.decode(frame, &out))
            pictures << pictureOf(*out);
    }
    return pictures + drain(decoder);
}

// Two tiny segments of other sizes, the first with parameter set ids 0, the
// second with ids 1: frame threads restart at the second one's IDR picture,
// and the new context must hold the sets that one context fed the whole
// stream holds, whatever sets came before; a reset (as at a seek), with one
// thread or frame threads, must keep them as libavcodec flushed at the same
// packet does. Judged by the pictures and their times: the restart against
// one thread, a reset against libavcodec of the same threading flushed
// there.
TEST_F(SoftwareDecoderTest, ARestartOrAResetHoldsTheSetsOneContextHolds)
{
    const QList<Unit> first = split(x264(QStringLiteral("dec-sets-id0"), QStringLiteral("testsrc2=size=64x64:rate=25"),
                                         {"-frames:v", "3"})
                                        .bytes,
                                    AV_CODEC_ID_H264);
    const QList<Unit> second = split(x264(QStringLiteral("dec-sets-id1"), QStringLiteral("testsrc2=size=96x64:rate=25"),
                                          {"-frames:v", "3", "-x264-params", "sps-id=1"})
                                         .bytes,
                                     AV_CODEC_ID_H264, first.size());
    ASSERT_EQ(first.size(), 3);
    ASSERT_EQ(second.size(), 3);
    const QByteArray secondSets = setsApart({second[0]})[0].bytes;
    const QList<mediatest::Unit> secondSetUnits = mediatest::splitAnnexB(secondSets);
    ASSERT_EQ(secondSetUnits.size(), 2);
    const QByteArray startCode("\0\0\0\1", 4);
    const QByteArray secondSequenceSet = startCode + secondSetUnits[0].bytes;
    const QByteArray secondPictureSet = startCode + secondSetUnits[1].bytes;
    const auto indexed = [](QList<Unit> units) {
        for (int i = 0; i < units.size(); ++i)
            units[i].index = i;
        return units;
    };
    // The second segment's sets come up front, in a packet of their own;
    // its IDR picture repeats only idrSets.
    const auto setsUpFront = [&](const QByteArray &sets, const QByteArray &idrSets) {
        Unit setsUnit;
        setsUnit.bytes = sets;
        QList<Unit> units = QList<Unit>{setsUnit} + first + second;
        units[4].bytes = idrSets + withoutUnitsOfType(withoutUnitsOfType(units[4].bytes, nuPPS), nuSPS);
        return indexed(units);
    };
    const QList<Unit> upFront = setsUpFront(secondSets, secondSequenceSet);
    // With bytes ahead of the first segment's second picture.
    const auto withEarlier = [&](const QByteArray &bytes) {
        QList<Unit> units = upFront;
        units[2].bytes.prepend(bytes);
        return units;
    };
    // Of an id no slice uses, each set another.
    QByteArray unreferenced;
    for (int i = 0; i < 30; ++i)
        unreferenced += pictureParameterSet(5, 0, i - 10);
    QByteArray large = pictureParameterSet(5, 0, 0);
    large += QByteArray(16384 - large.size(), char(0xFF));
    const QByteArray huge = pictureParameterSet(5, 0, 0) + QByteArray(1 << 20, char(0xFF));
    // Sequence sets of other content (1920x1080), of ids 1 and 2.
    const auto straySequenceSet = [](int id) {
        return sequenceSetOf(x264(QStringLiteral("dec-sets-stray%1").arg(id), QStringLiteral("testsrc2=size=1920x1080:rate=25"),
                                  {"-frames:v", "1", "-x264-params", QStringLiteral("sps-id=%1").arg(id)}));
    };
    // A stray sequence set of the second segment's id in a packet of its own
    // right before the second segment's IDR picture, which brings no set:
    // the stray one's size restarts frame threads there.
    QList<Unit> strayBeforeTheRestart = setsUpFront(secondSets, QByteArray());
    Unit stray;
    stray.bytes = straySequenceSet(1);
    strayBeforeTheRestart.insert(4, stray);
    strayBeforeTheRestart = indexed(strayBeforeTheRestart);
    // Bytes behind a set's syntax, which libavcodec does not read; with them
    // a set is larger than any set's syntax can be.
    const QByteArray trailing(7000, char(0xFF));
    // libavcodec refuses the picture sets of more than 32 references below
    // and keeps the sound one of their id; with bytes behind them they are
    // above the cap of what is kept, and must not push the sound one out.
    QByteArray refusedAboveTheCap;
    for (int i = 0; i < 4; ++i)
        refusedAboveTheCap += pictureParameterSet(1, 1, 0, 40 + i) + trailing.left(2000);
    struct Case
    {
        const char *what;
        QList<Unit> units;
        // The sets of the first frame's codec context, which a new context
        // meets when it opens.
        QByteArray extradata = QByteArray();
        int restarts = 1;
    };
    const Case cases[] = {
        {"sets in the restart packet", first + second},
        {"sets in packets of their own", setsApart(first + second)},
        {"sequence set only in the restart packet, its picture set earlier", upFront},
        {"30 small unreferenced picture sets before the restart", withEarlier(unreferenced)},
        {"an unreferenced picture set of 16 KiB", withEarlier(large)},
        {"an unreferenced picture set of 1 MiB", withEarlier(huge)},
        {"a refused picture set of the id after its sound one", withEarlier(pictureParameterSet(1, 1, 0, 40))},
        {"three refused picture sets of the id after its sound one",
         withEarlier(pictureParameterSet(1, 1, 0, 40) + pictureParameterSet(1, 1, 0, 41) + pictureParameterSet(1, 1, 0, 42))},
        {"four refused picture sets of the id above the cap after its sound one", withEarlier(refusedAboveTheCap)},
        {"a stray sequence set of the id alone before the restart", strayBeforeTheRestart},
        // libavcodec refuses the picture set, which names a sequence set it
        // does not hold yet.
        {"a picture set of the id over a sequence set that comes after it",
         withEarlier(pictureParameterSet(1, 2, 5) + straySequenceSet(2))},
        {"the picture set up front over the extradata's sequence set", setsUpFront(secondPictureSet, secondSequenceSet),
         secondSequenceSet},
        {"the sequence set with 7,000 bytes behind its syntax",
         setsUpFront(secondSequenceSet + trailing + secondPictureSet, secondSequenceSet)},
        // Not sound with those bytes, the set restarts no frame threads.
        {"the sequence set with 7,000 bytes behind its syntax, each time",
         setsUpFront(secondSequenceSet + trailing + secondPictureSet, secondSequenceSet + trailing), QByteArray(), 0},
        {"the picture set with 2,000 bytes behind its syntax",
         setsUpFront(secondSequenceSet + secondPictureSet + trailing.left(2000), secondSequenceSet)},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.what);
        // libavcodec meets the extradata's sets as the first packet's.
        QList<Unit> fed = c.units;
        fed[0].bytes.prepend(c.extradata);
        const QList<Picture> expected = referenceDecode(fed, AV_CODEC_ID_H264, kOneThread);
        ASSERT_EQ(expected.size(), 6);
        DecoderPtr decoder = decoderFor(c.units, true, c.extradata);
        const QList<Picture> pictures = decodeAll(*decoder, c.units, OV_CODEC_ID_H264);
        EXPECT_EQ(decoder->restartCountForTest(), c.restarts);
        EXPECT_TRUE(pictures == expected) << "frame threads: " << pictures.size() << " pictures of " << expected.size();

        // One thread at the second segment's IDR picture; frame threads at
        // the picture after it, once they restarted at the IDR picture.
        int idr = c.units.size() - 1;
        while (idr > 0 && !c.units[idr].key)
            --idr;
        for (const bool multiThreaded: {false, true}) {
            const int resetAt = multiThreaded ? idr + 1 : idr;
            const QList<Picture> flushed = referenceDecode(fed, AV_CODEC_ID_H264, multiThreaded ? kFrameThreads : kOneThread,
                                                           LastPicture::Released, resetAt);
            DecoderPtr reset = decoderFor(c.units, multiThreaded, c.extradata);
            const QList<Picture> got = decodeWithResetAt(*reset, c.units, resetAt);
            EXPECT_TRUE(got == flushed) << (multiThreaded ? "frame threads" : "one thread") << ", reset at packet " << resetAt
                                        << ": " << got.size() << " pictures of " << flushed.size();
        }
    }
}

// A reset keeps whatever sets the context holds, also beyond those kept for
// a new context: here the sound picture set before five that libavcodec
// refuses. Judged against libavcodec flushed at the same packet, a key
// frame that brings no set.
TEST_F(SoftwareDecoderTest, AResetKeepsTheSetsOfItsContextBeyondThoseKept)
{
    QList<Unit> units = baseline();
    ASSERT_TRUE(units[5].key);
    units[5].bytes = withoutUnitsOfType(withoutUnitsOfType(units[5].bytes, nuSPS), nuPPS);
    for (int i = 0; i < 5; ++i)
        units[2].bytes.prepend(pictureParameterSet(0, 0, 0, 40 + i));
    for (const bool multiThreaded: {false, true}) {
        const QList<Picture> flushed =
            referenceDecode(units, AV_CODEC_ID_H264, multiThreaded ? kFrameThreads : kOneThread, LastPicture::Released, 5);
        ASSERT_EQ(flushed.size(), multiThreaded ? 7 : 10);
        DecoderPtr decoder = decoderFor(units, multiThreaded);
        const QList<Picture> pictures = decodeWithResetAt(*decoder, units, 5);
        EXPECT_EQ(decoder->restartCountForTest(), 0);
        EXPECT_TRUE(pictures == flushed) << (multiThreaded ? "frame threads: " : "one thread: ") << pictures.size()
                                         << " pictures of " << flushed.size();
    }
}

// With frame threads the decoder restarts where a damaged sequence
// parameter set looks like a sound one of another size at an IDR picture.
// libavcodec takes some such sets and refuses others (keeping the one it
// had), and learns how far pictures are reordered as they come: the new
// context must neither miss a set nor take one that the old context had
// refused, nor learn the reordering anew. Every intact picture that one
// thread of libavcodec hands out on the same packets comes out, whether the
// sets come with the pictures or apart. (Damaged pictures differ between
// threadings in libavcodec itself, frame threads giving fewer.) Small
// pictures in short sequences: each IDR picture brings a set to damage.
TEST_F(SoftwareDecoderTest, FrameThreadsLoseNoIntactPictureOfStreamsWithDamagedSets)
{
    const mediatest::Stream clean =
        x264(QStringLiteral("dec-high-gop5"), QStringLiteral("testsrc2=size=96x64:rate=25"),
             {"-frames:v", "150", "-profile:v", "high", "-x264-params", "keyint=5:min-keyint=5:scenecut=0:bframes=3:cabac=1:8x8dct=1"});
    QSet<QByteArray> intact;
    for (const Picture &picture: referenceDecode(split(clean.bytes, AV_CODEC_ID_H264), AV_CODEC_ID_H264, kOneThread))
        intact.insert(digestOf(picture));
    ASSERT_EQ(intact.size(), 150);
    int restarts = 0;
    for (const bool apart: {false, true}) {
        for (quint32 seed = 137; seed <= 148; ++seed) {
            QList<Unit> units = split(withFlippedSpsBits(clean.bytes, seed, 1e-2), AV_CODEC_ID_H264);
            if (apart)
                units = setsApart(units);
            DecoderPtr decoder = decoderFor(units, true);
            const QList<Picture> pictures = decodeAll(*decoder, units, OV_CODEC_ID_H264);
            restarts += decoder->restartCountForTest();
            QList<qint64> lost;
            for (const Picture &picture: referenceDecode(units, AV_CODEC_ID_H264, kOneThread)) {
                if (intact.contains(digestOf(picture)) && !pictures.contains(picture))
                    lost << (picture.timestamp - units.value(0).timestamp()) / 40000;
            }
            EXPECT_TRUE(lost.isEmpty()) << "seed " << seed << (apart ? ", sets apart" : "") << ": the pictures of packets "
                                        << ::testing::PrintToString(std::vector<qint64>(lost.begin(), lost.end()))
                                        << " are lost";
        }
    }
    EXPECT_GT(restarts, 0) << "no damaged set restarted the decoder";
}

// Damaged sets between key frames, with the pictures or in packets of
// their own: the pictures are libavcodec's, as a new context would have no
// references for them. (At an IDR picture a new context loses nothing, so
// a host cannot tell there whether the decoder restarted.)
TEST_F(SoftwareDecoderTest, DamagedSequenceParameterSetsBetweenKeyFramesLoseNoPicture)
{
    const RepeatedSets sets = repeatedSets();
    ASSERT_EQ(sets.units.size(), 20);
    ASSERT_FALSE(sets.sps.isEmpty());
    ASSERT_EQ(quint8(sets.sps[1]), 100) << "High profile";
    const QByteArray startCode("\0\0\0\1", 4);
    const QByteArray good = rewrittenSps(sets, {});
    ASSERT_EQ(quint8(good[4]), 0x67);
    QByteArray highPredictive = good;
    highPredictive[5] = char(244);
    // Each set tells another size or shape. libavcodec refuses those marked
    // so and goes on with the stream's own set; it takes the others (and
    // then decodes little, or nothing changes for it).
    struct Case
    {
        const char *what;
        QByteArray sps;
        bool refusedByLibavcodec;
    };
    const Case cases[] = {
        {"set id 40", rewrittenSps(sets, {{"seq_parameter_set_id", 40}, {"pic_width_in_mbs_minus1", 21}}), true},
        {"chroma format 4", rewrittenSps(sets, {{"chroma_format_idc", 4}, {"pic_width_in_mbs_minus1", 21}}), true},
        {"POC type 3", rewrittenSps(sets, {{"pic_order_cnt_type", 3}, {"pic_width_in_mbs_minus1", 21}}), true},
        {"4096x32 at level 1.3", rewrittenSps(sets, {{"pic_width_in_mbs_minus1", 255}, {"pic_height_in_map_units_minus1", 1}}),
         false},
        {"bits behind the last field", rewrittenSps(sets, {{"pic_width_in_mbs_minus1", 21}}, true), false},
        // Sound in every field, but of shapes libavcodec has no code for.
        {"4:0:0, luma depth 8, chroma depth 10", rewrittenSps(sets, {{"chroma_format_idc", 0}, {"bit_depth_chroma_minus8", 2}}),
         true},
        {"depth 11", rewrittenSps(sets, {{"bit_depth_luma_minus8", 3}, {"bit_depth_chroma_minus8", 3}}), true},
        // Sound, of a size libavcodec takes on at once, in the middle of a
        // sequence; and one it keeps but does not use, since the picture
        // parameter sets name the stream's own.
        {"352x240", rewrittenSps(sets, {{"pic_width_in_mbs_minus1", 21}}), false},
        {"set id 5, 352x240", rewrittenSps(sets, {{"seq_parameter_set_id", 5}, {"pic_width_in_mbs_minus1", 21}}), true},
        {"High 4:4:4 Predictive named, nothing else changed", highPredictive, false},
    };
    // A first part of another size: the decoder has restarted once before
    // the damaged sets come.
    const QList<Unit> otherSize = split(x264(QStringLiteral("dec-360p"), QStringLiteral("testsrc2=size=640x360:rate=25"),
                                             {"-frames:v", "3"})
                                            .bytes,
                                        AV_CODEC_ID_H264);
    ASSERT_EQ(otherSize.size(), 3);
    enum Placement
    {
        WithThePictures,
        WithThePicturesAfterASizeChange,
        Apart
    };
    for (const Placement placement: {WithThePictures, WithThePicturesAfterASizeChange, Apart}) {
        SCOPED_TRACE(placement == WithThePictures ? "with the pictures"
                         : placement == Apart     ? "in packets of their own"
                                                  : "with the pictures, after a size change");
        for (const Case &c: cases) {
            // Every packet that holds no IDR picture starts with the sets,
            // every other one with the damaged set.
            QList<Unit> units = sets.units;
            for (Unit &unit: units) {
                if (!unit.key)
                    unit.bytes = (unit.index % 2 == 0 ? c.sps : good) + startCode + sets.pps + unit.bytes;
            }
            if (placement == Apart)
                units = setsApart(units);
            if (placement == WithThePicturesAfterASizeChange) {
                for (Unit &unit: units)
                    unit.index += otherSize.size();
                units = otherSize + units;
            }
            DecoderPtr decoder = decoderFor(units, true);
            const QList<Picture> pictures = decodeAll(*decoder, units, OV_CODEC_ID_H264);
            const QList<Picture> expected = referenceDecode(units, AV_CODEC_ID_H264, kFrameThreads);
            if (c.refusedByLibavcodec) {
                EXPECT_EQ(expected.size(), sets.units.size() + (placement == WithThePicturesAfterASizeChange ? 3 : 0))
                    << c.what;
            }
            EXPECT_TRUE(pictures == expected) << c.what << ": " << pictures.size() << " pictures of " << expected.size();
        }
    }
}

// A NAL unit behind a start code, escaped.
QByteArray annexB(const QByteArray &rbsp)
{
    QByteArray escaped(rbsp.size() * 3 / 2 + 4, 0);
    const int size = NALUnit::escapeNAL(mediatest::u8(rbsp), mediatest::u8(rbsp) + rbsp.size(),
                                        reinterpret_cast<quint8 *>(escaped.data()), size_t(escaped.size()));
    return QByteArray("\0\0\0\1", 4) + escaped.left(size);
}

// An I picture of 2x2 I_PCM macroblocks of one grey: the IDR picture or a
// non-reference one.
QByteArray pcmPicture(bool idr, int grey)
{
    mediatest::BitBuilder b;
    b.byte(idr ? 0x65 : 0x01).ue(0).ue(7).ue(0).bits(4, idr ? 0 : 1);
    if (idr)
        b.ue(0).bit(0).bit(0);
    b.se(0).ue(1);
    for (int mb = 0; mb < 4; ++mb) {
        b.ue(25);
        while (b.position() % 8 != 0)
            b.bit(0);
        for (int i = 0; i < 384; ++i)
            b.byte(i < 256 ? grey : 128);
    }
    return annexB(b.finish());
}

// A hand-made 32x32 Baseline stream of an IDR picture and three
// non-reference pictures, each of its own grey, then a P picture whose
// reference list modification names a picture past the largest number.
// libavcodec finds that only once the picture has begun, and hands the
// picture out without writing a pixel of it: it shows what the buffer it
// got held. The set asks for a picture of reordering, so that the picture
// the caller took last is no longer one the codec holds.
QList<Unit> unwrittenPictureStream()
{
    mediatest::BitBuilder sps;
    sps.byte(0x67).byte(66).byte(0).byte(10);
    sps.ue(0).ue(0).ue(2).ue(1).bit(0).ue(1).ue(1).bit(1).bit(1).bit(0);
    // VUI: nothing but the bitstream restriction, one picture reordered.
    sps.bit(1).bits(8, 0).bit(1).bit(1).ue(0).ue(0).ue(16).ue(16).ue(1).ue(2);
    mediatest::BitBuilder failing;
    failing.byte(0x41).ue(0).ue(5).ue(0).bits(4, 1).bit(0);
    failing.bit(1).ue(0).ue(100).ue(3);
    failing.bit(0).se(0).ue(1).ue(4);

    QList<Unit> units;
    auto add = [&units](const QByteArray &bytes) {
        Unit unit;
        unit.bytes = bytes;
        unit.key = units.isEmpty();
        unit.index = units.size();
        units << unit;
    };
    add(annexB(sps.finish()) + pictureParameterSet(0, 0, 0) + pcmPicture(true, 20));
    for (const int grey: {40, 60, 80})
        add(pcmPicture(false, grey));
    add(annexB(failing.finish()));
    return units;
}

// Where libavcodec leaves a picture unwritten, its pixels depend on the
// buffers the caller still holds when the codec takes the next packet; one
// thread gives the pictures of a plain decode, which holds none.
TEST_F(SoftwareDecoderTest, OneThreadGivesAPlainDecodesPicturesWhereTheCodecWritesNoPixels)
{
    const QList<Unit> units = unwrittenPictureStream();
    const QList<Picture> expected = referenceDecode(units, AV_CODEC_ID_H264, kOneThread);
    ASSERT_EQ(expected.size(), 5);
    ASSERT_FALSE(expected == referenceDecode(units, AV_CODEC_ID_H264, kOneThread, LastPicture::Kept))
        << "the stream no longer shows pixels libavcodec leaves unwritten";
    for (const bool borrowing: {false, true}) {
        DecoderPtr decoder = decoderFor(units, false);
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        out->setUseExternalData(borrowing);
        QList<Picture> pictures;
        for (const Unit &unit: units) {
            if (decoder->decode(packet(unit, OV_CODEC_ID_H264), &out))
                pictures << pictureOf(*out);
        }
        while (decoder->decode(OvConstCompressedVideoDataPtr(), &out))
            pictures << pictureOf(*out);
        EXPECT_TRUE(pictures == expected) << (borrowing ? "borrowing" : "copying") << ", " << pictures.size() << " pictures";
    }
}

TEST_F(SoftwareDecoderTest, PicturesOfAFormatWithoutWireNumberAreRefused)
{
    const QList<Unit> units = split(x264(QStringLiteral("dec-high10"), QStringLiteral("testsrc2=size=64x64:rate=25"),
                                         {"-frames:v", "6", "-pix_fmt", "yuv420p10le", "-profile:v", "high10"})
                                        .bytes,
                                    AV_CODEC_ID_H264);
    ASSERT_EQ(units.size(), 6);
    TestLogFile log(OV_LOG_WARNING);
    for (bool multiThreaded: {false, true}) {
        DecoderPtr decoder = decoderFor(units, multiThreaded);
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        for (const Unit &unit: units)
            EXPECT_FALSE(decoder->decode(packet(unit, OV_CODEC_ID_H264), &out)) << unit.index;
        for (int i = 0; i < 8; ++i)
            EXPECT_FALSE(decoder->decode(OvConstCompressedVideoDataPtr(), &out));
        EXPECT_EQ(out->data[0], nullptr);
    }
    // Once for each decoder.
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Software decoder: pictures of pixel format yuv420p10le cannot be handed out")), 2)
        << log.text().toStdString();
}

TEST_F(SoftwareDecoderTest, PacketsAboveTheCapacityCapAreRefused)
{
    const QList<Unit> units = baseline();
    TestLogFile log(OV_LOG_WARNING);
    DecoderPtr decoder = decoderFor(units, false);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    ASSERT_TRUE(decoder->decode(packet(units[0], OV_CODEC_ID_H264), &out));
    // Slices repeated beyond the cap.
    OvCompressedVideoDataPtr huge(new OvCompressedVideoData(32, 0));
    while (huge->data.size() <= OvCompressedVideoData::kMaxCapacity)
        huge->data.write(units[1].bytes);
    huge->timestamp = units[1].timestamp();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(decoder->decode(huge, &out));
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Software decoder: a packet of %1 bytes is above the packet limit of %2 bytes")
                            .arg(huge->data.size())
                            .arg(OvCompressedVideoData::kMaxCapacity)),
              1)
        << log.text().toStdString();
    EXPECT_TRUE(pictureOf(*out) == referenceDecode(units.mid(0, 1), AV_CODEC_ID_H264, kOneThread).value(0)) << "left as it was";
    // The stream goes on.
    for (const Unit &unit: units.mid(1))
        EXPECT_TRUE(decoder->decode(packet(unit, OV_CODEC_ID_H264), &out)) << unit.index;
}

TEST_F(SoftwareDecoderTest, FfmpegMessagesGoToTheLogEscapedAndLimited)
{
    TestLogFile log(OV_LOG_DEBUG2);
    DecoderPtr decoder = decoderFor(baseline(), false);
    ovResetFfmpegLogLimitsForTest();
    auto *context = const_cast<AVCodecContext *>(decoder->codecContextForTest());
    struct Level
    {
        int ffmpeg;
        const char *ours;
    };
    for (const Level &level: {Level{AV_LOG_FATAL, "ERROR"}, Level{AV_LOG_ERROR, "ERROR"}, Level{AV_LOG_WARNING, "WARNING"},
                              Level{AV_LOG_INFO, "INFO"}})
        av_log(context, level.ffmpeg, "level %d\n", level.ffmpeg);
    av_log(nullptr, AV_LOG_ERROR, "a line \x1b[2J with\rcontrols\n");
    for (int i = 0; i < 1000; ++i)
        av_log(context, AV_LOG_ERROR, "the same line\n");
    for (int i = 0; i < 1000; ++i)
        av_log(context, AV_LOG_WARNING, "line %d\n", i);

    for (const Level &level: {Level{AV_LOG_FATAL, "ERROR"}, Level{AV_LOG_ERROR, "ERROR"}, Level{AV_LOG_WARNING, "WARNING"},
                              Level{AV_LOG_INFO, "INFO"}})
        EXPECT_EQ(log.count(QStringLiteral("(%1): FFmpeg: h264: level %2\r\n").arg(QLatin1String(level.ours)).arg(level.ffmpeg)), 1)
            << level.ffmpeg;
    EXPECT_EQ(log.count(QStringLiteral("(ERROR): FFmpeg: a line \\x1b[2J with\\rcontrols\r\n")), 1) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("FFmpeg: h264: the same line")), 1);
    EXPECT_EQ(log.count(QStringLiteral("(ERROR): FFmpeg: the line before was repeated 999 more times")), 1);
    // A window holds a few lines; the test may cross into a second one.
    const int written = log.count(QStringLiteral("FFmpeg: h264: line "));
    EXPECT_GE(written, 1);
    EXPECT_LE(written, 2 * kFfmpegLinesPerWindow);
}

// Each note of repeats takes a place of the window's budget and never tells
// of a line the budget left out; what a window left out (repeats included)
// is told when it ends, without waiting for a message after it, or when the
// program ends.
TEST_F(SoftwareDecoderTest, FfmpegLogBudgetHoldsForNotesAndTellsWhatItLeftOut)
{
    TestLogFile log(OV_LOG_DEBUG2);
    ovRouteFfmpegLog();
    ovResetFfmpegLogLimitsForTest();
    // Every line twice: a line and its note while the budget lasts.
    for (int i = 0; i < 30; ++i) {
        av_log(nullptr, AV_LOG_ERROR, "pair %d\n", i);
        av_log(nullptr, AV_LOG_ERROR, "pair %d\n", i);
    }
    EXPECT_EQ(log.count(QStringLiteral("FFmpeg: ")), kFfmpegLinesPerWindow) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("(ERROR): FFmpeg: pair ")), kFfmpegLinesPerWindow / 2);
    EXPECT_EQ(log.count(QStringLiteral("(ERROR): FFmpeg: the line before was repeated 1 more times")), kFfmpegLinesPerWindow / 2);

    // The window's end tells the count, before any later message.
    ovAdvanceFfmpegLogClockForTest(kFfmpegLogWindowMs);
    EXPECT_EQ(log.count(QStringLiteral("(ERROR): FFmpeg: 40 more lines within 10 s were not written")), 1)
        << log.text().toStdString();
    // Repeats of the window's last line are told at its end too.
    for (int i = 0; i < 4; ++i)
        av_log(nullptr, AV_LOG_WARNING, "the next window\n");
    EXPECT_EQ(log.count(QStringLiteral("(ERROR): FFmpeg: 40 more lines within 10 s were not written")), 1);
    EXPECT_FALSE(log.contains(QStringLiteral("repeated 3 more times")));
    ovAdvanceFfmpegLogClockForTest(kFfmpegLogWindowMs);
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): FFmpeg: the line before was repeated 3 more times")), 1) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): FFmpeg: the next window")), 1);
    ovResetFfmpegLogLimitsForTest();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess helper;
    helper.start(QStringLiteral(OV_TEST_HELPER_DIR "/brindle2_ffmpeglog_helper"),
                 {dir.filePath(QStringLiteral("helper")), QStringLiteral("100")});
    ASSERT_TRUE(helper.waitForFinished(20000));
    ASSERT_TRUE(helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0)
        << helper.readAllStandardError().toStdString();
    QFile helperLog(dir.filePath(QStringLiteral("helper.log")));
    ASSERT_TRUE(helperLog.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(helperLog.readAll());
    EXPECT_EQ(text.count(QStringLiteral("(ERROR): FFmpeg: line ")), kFfmpegLinesPerWindow);
    EXPECT_EQ(text.count(QStringLiteral("(ERROR): FFmpeg: %1 more lines within 10 s were not written").arg(100 - kFfmpegLinesPerWindow)), 1)
        << text.toStdString();
    // Each with its time, the one written as the program ends too (its
    // first line came after the callback was installed).
    const QRegularExpression stamped(QStringLiteral("^(\\x{feff})?\\w{3} \\w{3} \\d+ \\d\\d  \\d\\d:\\d\\d:\\d\\d\\.\\d{3} Thread "));
    for (const QString &line: text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();
}

} // namespace
