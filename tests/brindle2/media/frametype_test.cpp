/*
 * Checks the picture type that FrameTypeDetector reads from a coded frame: 1 for I, 2 for P, 3 for
 * B and 0 when no type can be told. The tests build a codec context that carries just the codec id
 * and extra data, make a detector from it and feed it frames. Encoded H.264, MPEG-2 and MPEG-4
 * streams are compared packet by packet with ffprobe's answer. Short byte strings cover the rest:
 * cut frames, length prefixes, and VC-1 and WMV3 headers.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>

#include <memory>

#include "media/frametypedetector.h"
#include "media/vc1headers.h"
#include "media/ovcodecids.h"
#include "media_bitbuilder.h"
#include "media_teststreams.h"

using namespace mediatest;

namespace {

struct ContextDeleter
{
    // avcodec_free_context takes the address of a pointer, which the by-value parameter provides.
    // It frees the extra data along with the context.
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
typedef std::unique_ptr<AVCodecContext, ContextDeleter> ContextPtr;

ContextPtr makeContext(int wireCodecId, const QByteArray &extra = QByteArray())
{
    ContextPtr context(avcodec_alloc_context3(nullptr));
    context->codec_id = ovCodecIdToAv(wireCodecId);
    if (!extra.isEmpty()) {
        // FFmpeg asks for zeroed padding behind extradata, as its bit readers may run past the
        // end. The buffer has to come from the av_malloc family because avcodec_free_context
        // releases it.
        context->extradata = static_cast<uint8_t *>(av_mallocz(size_t(extra.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(context->extradata, extra.constData(), size_t(extra.size()));
        context->extradata_size = extra.size();
    }
    return context;
}

int detect(const FrameTypeDetector &detector, const QByteArray &frame)
{
    return detector.getFrameType(u8(frame), frame.size());
}

// Each packet as the demuxer cuts it, with the picture type ffprobe decoded
// for it (1 I, 2 P, 3 B).
QList<QPair<QByteArray, int>> probedFrames(const Stream &stream)
{
    const QJsonObject info = probe(stream.path, true);
    // With packets and frames both asked for, ffprobe lists them together.
    QJsonArray packets;
    QJsonArray framesSeen;
    for (const QJsonValue &item: info.value("packets_and_frames").toArray())
        (item.toObject().value("type").toString() == "packet" ? packets : framesSeen).append(item);
    // ffprobe lists frames in display order and packets in file order, so with B frames the two
    // lists cannot be matched by index. The byte offset in the file is the shared key.
    QMap<qint64, int> typeAtPosition;
    for (const QJsonValue &f: framesSeen) {
        const QJsonObject frame = f.toObject();
        const QString type = frame.value("pict_type").toString();
        typeAtPosition.insert(frame.value("pkt_pos").toString().toLongLong(), type == "I" ? 1 : type == "P" ? 2 : type == "B" ? 3 : 0);
    }
    QList<QPair<QByteArray, int>> frames;
    for (const QJsonValue &p: packets) {
        const QJsonObject packet = p.toObject();
        const qint64 pos = packet.value("pos").toString().toLongLong();
        const int size = packet.value("size").toString().toInt();
        // value() gives 0 for an offset that is not in the map, so a packet without a frame is
        // reported here and does not pass for a frame of unknown type.
        EXPECT_TRUE(typeAtPosition.contains(pos)) << stream.name.toStdString() << " packet at " << pos;
        frames << qMakePair(stream.bytes.mid(int(pos), size), typeAtPosition.value(pos));
    }
    return frames;
}

TEST(FrameTypeTest, EveryX264FrameAgreesWithFfprobe)
{
    for (const QString &name: {QStringLiteral("baseline"), QStringLiteral("high"), QStringLiteral("slices"), QStringLiteral("hrd"), QStringLiteral("tff")}) {
        const Stream stream = x264Stream(name);
        ContextPtr context = makeContext(OV_CODEC_ID_H264);
        FrameTypeDetector detector(context.get());
        EXPECT_TRUE(detector.isAnnexB());
        // The types met are collected because the loop alone would also pass on an empty list of
        // frames.
        QSet<int> seen;
        for (const auto &frame: probedFrames(stream)) {
            EXPECT_EQ(detect(detector, frame.first), frame.second) << name.toStdString();
            seen.insert(frame.second);
        }
        EXPECT_TRUE(seen.contains(1)) << name.toStdString();
        EXPECT_TRUE(seen.contains(2)) << name.toStdString();
        // The baseline profile has no B slices, and nothing is asked of tff here.
        if (name == "high" || name == "slices" || name == "hrd") {
            EXPECT_TRUE(seen.contains(3)) << name.toStdString();
        }
    }
}

TEST(FrameTypeTest, MpegVideoAndMpeg4FramesAgreeWithFfprobe)
{
    struct Case
    {
        const char *name;
        int codec;
        const char *encoder;
        const char *ext;
    };
    const Case cases[] = {{"mpeg2", OV_CODEC_ID_MPEG2VIDEO, "mpeg2video", "m2v"}, {"mpeg4", OV_CODEC_ID_MPEG4, "mpeg4", "m4v"}};
    for (const Case &c: cases) {
        // Twelve frames in groups of six, with up to two B frames between references, leave room
        // for all three types.
        const Stream stream = encode(c.name, "testsrc2=size=320x240:rate=25",
                                     {"-frames:v", "12", "-c:v", c.encoder, "-bf", "2", "-g", "6"}, c.ext);
        ContextPtr context = makeContext(c.codec);
        FrameTypeDetector detector(context.get());
        QSet<int> seen;
        for (const auto &frame: probedFrames(stream)) {
            EXPECT_EQ(detect(detector, frame.first), frame.second) << c.name;
            seen.insert(frame.second);
        }
        EXPECT_EQ(seen, (QSet<int>{1, 2, 3})) << c.name;
    }
}

TEST(FrameTypeTest, HandMadeFrames)
{
    ContextPtr h264 = makeContext(OV_CODEC_ID_H264);
    FrameTypeDetector annexB(h264.get());
    // In the P case 0x9A is 1 00110 10: first_mb 0, then slice_type 5, P. In the IDR case 0x88
    // 0x84 starts 1 0001000: first_mb 0, then slice_type 7, I.
    struct Case
    {
        const char *name;
        QByteArray frame;
        int type;
    };
    // slice header bits: first_mb 0 (1), slice_type 6 (00111) = B
    const Case cases[] = {
        {"IDR", QByteArray("\x00\x00\x00\x01\x65\x88\x84", 7), 1},
        {"reference P", QByteArray("\x00\x00\x00\x01\x41\x9a\x02", 7), 2},
        {"non-reference B", QByteArray("\x00\x00\x00\x01\x01\x9e\x02", 7), 3},
        {"AUD then IDR with 3-byte codes", QByteArray("\x00\x00\x01\x09\x10\x00\x00\x01\x65\x88", 10), 1},
        {"SPS only", QByteArray("\x00\x00\x00\x01\x67\x42\x00\x1e", 8), 0},
        {"slice header cut", QByteArray("\x00\x00\x00\x01\x01", 5), 0},
        {"three bytes", QByteArray("\x00\x00\x01", 3), 0},
    };
    for (const Case &c: cases)
        EXPECT_EQ(detect(annexB, c.frame), c.type) << c.name;

    // A configuration record makes frames length-prefixed.
    ContextPtr avc = makeContext(OV_CODEC_ID_H264, QByteArray("\x01\x64\x00\x28", 4));
    FrameTypeDetector prefixed(avc.get());
    EXPECT_FALSE(prefixed.isAnnexB());
    // 00 00 00 03 is a length of three here, and the 65 behind it is an IDR slice. The second
    // frame holds a parameter set and so no picture.
    EXPECT_EQ(detect(prefixed, QByteArray("\x00\x00\x00\x03\x65\x88\x84", 7)), 1);
    EXPECT_EQ(detect(prefixed, QByteArray("\x00\x00\x00\x03\x67\x42\x00", 7)), 0);

    ContextPtr mpeg4 = makeContext(OV_CODEC_ID_MPEG4);
    FrameTypeDetector vop(mpeg4.get());
    // The two bits behind the B6 start code are the coding type: 0x40 begins with 01, P, and 0xC0
    // with 11. After a bare start code there is nothing to read.
    EXPECT_EQ(detect(vop, QByteArray("\x00\x00\x01\xB6\x40", 5)), 2);
    EXPECT_EQ(detect(vop, QByteArray("\x00\x00\x01\xB6\xC0", 5)), 0); // sprite
    EXPECT_EQ(detect(vop, QByteArray("\x00\x00\x01\xB6", 4)), 0);

    ContextPtr vc1 = makeContext(OV_CODEC_ID_VC1);
    FrameTypeDetector noHeader(vc1.get());
    EXPECT_EQ(detect(noHeader, QByteArray("\x00\x00\x01\x0F\x12", 5)), 1);
    EXPECT_EQ(detect(noHeader, QByteArray("\x00\x00\x01\x0D\x12", 5)), 0);

    ContextPtr other = makeContext(OV_CODEC_ID_MJPEG);
    EXPECT_EQ(FrameTypeDetector(other.get()).getFrameType(u8(cases[0].frame), cases[0].frame.size()), 0);
}

TEST(FrameTypeTest, Vc1AndWmvPictures)
{
    // Advanced sequence header (progressive, no pulldown) behind its start code.
    BitBuilder sh;
    // The 12-bit sizes hold half the size less one: 159 stands for (159 + 1) * 2 = 320 and 119 for
    // 240.
    sh.bits(2, 3).bits(3, 1).bits(2, 1).bits(3, 0).bits(5, 0).bit(0).bits(12, 159).bits(12, 119);
    // The second of these flags is interlace. At 0 no frame coding mode precedes the picture type,
    // so the type codes below start right behind the start code.
    sh.bit(0).bit(0).bit(0).bit(0).bit(0).bit(0).bit(0).bit(0);
    const QByteArray extra = QByteArray("\x00\x00\x01\x0F", 4) + sh.finish();
    ContextPtr vc1 = makeContext(OV_CODEC_ID_VC1, extra);
    FrameTypeDetector detector(vc1.get());
    ASSERT_NE(detector.sequenceHeader(), nullptr);
    EXPECT_EQ(detector.sequenceHeader()->codedWidth, 320);
    EXPECT_EQ(detect(detector, QByteArray("\x00\x00\x01\x0D\xC0", 5)), 1); // PTYPE 110
    EXPECT_EQ(detect(detector, QByteArray("\x00\x00\x01\x0D\x00", 5)), 2); // PTYPE 0
    EXPECT_EQ(detect(detector, QByteArray("\x00\x00\x01\x0D\x80", 5)), 3); // PTYPE 10
    EXPECT_EQ(detect(detector, QByteArray("\x00\x00\x01\x1D\xC0", 5)), 1); // field
    EXPECT_EQ(detect(detector, QByteArray("\x00\x00\x01\x0F\x00", 5)), 1);
    EXPECT_EQ(detect(detector, QByteArray("\x00\x00\x01\x0E\x00", 5)), 0);

    // WMV3: the extra data is the whole (simple/main) sequence header.
    BitBuilder wmv;
    wmv.bits(2, 1).bits(2, 0).bits(3, 2).bits(5, 10).bit(0).bit(0).bit(0).bit(1);
    wmv.bit(1).bit(0).bits(2, 0).bit(1).bit(0).bit(0).bit(0).bit(0).bits(3, 1).bits(2, 0).bit(0).bit(0);
    ContextPtr wmv3 = makeContext(OV_CODEC_ID_WMV3, wmv.finish(false));
    FrameTypeDetector wmvDetector(wmv3.get());
    ASSERT_NE(wmvDetector.sequenceHeader(), nullptr);
    EXPECT_EQ(detect(wmvDetector, QByteArray("\x20", 1)), 2); // framecnt 00, P
    EXPECT_EQ(detect(wmvDetector, QByteArray("\x10", 1)), 1); // 01: I
    EXPECT_EQ(detect(wmvDetector, QByteArray("\x00", 1)), 3); // 00: B

    // One byte is too short for the header, so none is kept, and the frame byte that read as P
    // above now gives 0.
    ContextPtr broken = makeContext(OV_CODEC_ID_WMV3, QByteArray("\x4f", 1));
    FrameTypeDetector brokenDetector(broken.get());
    EXPECT_EQ(brokenDetector.sequenceHeader(), nullptr);
    EXPECT_EQ(detect(brokenDetector, QByteArray("\x20", 1)), 0);
}

} // namespace
