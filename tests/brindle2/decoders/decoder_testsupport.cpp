/*
 * Prepares what the decoder tests feed in and makes what comes out comparable. split() cuts an
 * encoded stream into units, packet() wraps a unit for the decoder under test, and
 * referenceDecode() hands the same units straight to libavcodec. Both routes end in pictureOf()
 * and compact(), which copy frames into tightly packed pictures, so equality does not depend on
 * line padding or on buffers used again. Time stamps come from the unit's index on both routes and
 * count in the comparison.
 */
#include "decoder_testsupport.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <memory>

#include "decoders/ovabstractvideodecoder.h"
#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "media/ovdeinterlace.h"

namespace dectest {

namespace {

// Only the label changes: the YUVJ formats share the plane layout of their twins and differ in
// sample range, so the bytes compare as they are.
int plainFormat(int format)
{
    switch (format) {
    case OV_PIX_FMT_YUVJ420P: return OV_PIX_FMT_YUV420P;
    case OV_PIX_FMT_YUVJ422P: return OV_PIX_FMT_YUV422P;
    case OV_PIX_FMT_YUVJ444P: return OV_PIX_FMT_YUV444P;
    default: return format;
    }
}

// Copies row by row because linesize may be larger than the visible bytes. Chroma rows round up: a
// 4:2:0 picture 21 lines high has 11 rows in planes 1 and 2. A format without a descriptor gives
// empty planes, and a fourth plane is never copied.
Picture compact(const quint8 *const data[3], const int linesize[3], int width, int height, int wireFormat, qint64 timestamp)
{
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.format = plainFormat(wireFormat);
    picture.timestamp = timestamp;
    const AVPixelFormat av = ovPixelFormatToAv(wireFormat);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(av);
    if (!descriptor)
        return picture;
    for (int p = 0; p < std::min(av_pix_fmt_count_planes(av), 3); ++p) {
        if (!data[p])
            continue;
        const int bytes = av_image_get_linesize(av, width, p);
        const int rows = p == 0 ? height : AV_CEIL_RSHIFT(height, int(descriptor->log2_chroma_h));
        for (int row = 0; row < rows; ++row)
            picture.planes[p].append(reinterpret_cast<const char *>(data[p] + row * linesize[p]), bytes);
    }
    return picture;
}

struct CodecContextDeleter
{
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};

} // namespace

bool Picture::operator==(const Picture &other) const
{
    return width == other.width && height == other.height && format == other.format && timestamp == other.timestamp
        && planes[0] == other.planes[0] && planes[1] == other.planes[1] && planes[2] == other.planes[2];
}

mediatest::Stream x264(const QString &name, const QString &source, const QStringList &arguments)
{
    const QStringList args = QStringList{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                                         QStringLiteral("ultrafast")}
        + arguments;
    return mediatest::encode(name, source, args);
}

mediatest::Stream highStream()
{
    return mediatest::x264Stream(QStringLiteral("high"));
}

QList<bool> bFrames(const mediatest::Stream &stream)
{
    QList<bool> types;
    for (const mediatest::TraceUnit &unit: mediatest::traceHeaders(stream.path)) {
        // Slice types 5 to 9 mean the same as 0 to 4, with the promise that the whole picture has
        // that type, so both 1 and 6 count as B.
        if (unit.kind == QLatin1String("Slice Header"))
            types << (unit.value(QStringLiteral("slice_type")) % 5 == 1);
    }
    return types;
}

QList<Unit> split(const QByteArray &stream, AVCodecID codec, int firstIndex)
{
    QList<Unit> units;
    AVCodecParserContext *parser = av_parser_init(codec);
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(avcodec_find_decoder(codec)));
    if (!parser || !context) {
        ADD_FAILURE() << "no parser";
        return units;
    }
    const auto *data = reinterpret_cast<const uint8_t *>(stream.constData());
    int left = stream.size();
    for (;;) {
        uint8_t *out = nullptr;
        int outSize = 0;
        // The parser may use bytes without giving a unit, or give one without using bytes. Once
        // left is 0 the call tells it that the input has ended, which brings out the unit it still
        // held; hence the three conditions for leaving the loop.
        const int used = av_parser_parse2(parser, context.get(), &out, &outSize, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (outSize > 0) {
            Unit unit;
            unit.bytes = QByteArray(reinterpret_cast<const char *>(out), outSize);
            unit.key = parser->key_frame == 1 || codec == AV_CODEC_ID_MJPEG;
            unit.index = firstIndex + units.size();
            units << unit;
        }
        if (left == 0 && outSize == 0 && used == 0)
            break;
    }
    av_parser_close(parser);
    return units;
}

OvConstCompressedVideoDataPtr packet(const Unit &unit, int codecId, int flags)
{
    OvCompressedVideoDataPtr p(new OvCompressedVideoData(32, unsigned(unit.bytes.size())));
    p->data.write(unit.bytes);
    p->compressionType = codecId;
    p->timestamp = unit.timestamp();
    p->flags = flags | (unit.key ? OvAbstractMediaData::MediaFlags_AVKey : 0);
    return p;
}

Picture pictureOf(const OvDecodedFrame &frame)
{
    const quint8 *const planes[3] = {frame.data[0], frame.data[1], frame.data[2]};
    return compact(planes, frame.linesize, frame.width, frame.height, frame.format, frame.pts);
}

Picture pictureOf(const AVFrame *frame)
{
    const quint8 *const planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
    // pts comes from the picture's own packet; pkt_dts from the packet after
    // which the picture came out.
    const qint64 timestamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->pkt_dts;
    return compact(planes, frame->linesize, frame->width, frame->height, ovPixelFormatFromAv(AVPixelFormat(frame->format)),
                   timestamp);
}

Picture deinterlaced(const Picture &picture)
{
    OvDecodedFrame source;
    OvDecodedFrame target;
    // The source borrows the planes of picture, which must live until the filter has run; the
    // const_cast only fits the field's type, as the filter gets the const pointers in from.
    // compact() left no padding, so the line sizes are the plain widths, chroma rounded up: 37
    // gives 19.
    source.setUseExternalData(true);
    source.width = picture.width;
    source.height = picture.height;
    source.format = picture.format;
    const int chromaWidth = picture.format == OV_PIX_FMT_YUV444P ? picture.width : (picture.width + 1) / 2;
    for (int p = 0; p < 3; ++p) {
        source.data[p] = reinterpret_cast<quint8 *>(const_cast<char *>(picture.planes[p].constData()));
        source.linesize[p] = p == 0 ? picture.width : chromaWidth;
    }
    target.reallocate(picture.width, picture.height, picture.format);
    const quint8 *const from[3] = {source.data[0], source.data[1], source.data[2]};
    EXPECT_TRUE(ovDeinterlace(target.data, target.linesize, from, source.linesize, picture.format, picture.width, picture.height));
    target.pts = picture.timestamp;
    return pictureOf(target);
}

QList<Picture> referenceDecode(const QList<Unit> &units, AVCodecID codec, const Threading &threading, LastPicture last,
                               int flushBefore)
{
    QList<Picture> pictures;
    const AVCodec *decoder = avcodec_find_decoder(codec);
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(decoder));
    // Threading is settled when the codec opens, so these fields must be set before
    // avcodec_open2().
    context->thread_count = threading.count;
    context->thread_type = threading.type;
    context->flags2 |= threading.flags2;
    if (avcodec_open2(context.get(), decoder, nullptr) < 0) {
        ADD_FAILURE() << "cannot open the reference decoder";
        return pictures;
    }
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    for (int i = 0; i < units.size(); ++i) {
        if (i == flushBefore)
            avcodec_flush_buffers(context.get());
        av_new_packet(pkt, units[i].bytes.size());
        memcpy(pkt->data, units[i].bytes.constData(), size_t(units[i].bytes.size()));
        pkt->pts = pkt->dts = units[i].timestamp();
        pkt->flags = AV_PKT_FLAG_KEY;
        avcodec_send_packet(context.get(), pkt);
        av_packet_unref(pkt);
        if (avcodec_receive_frame(context.get(), frame) == 0)
            pictures << pictureOf(frame);
        // Giving the buffer back here lets the codec use it for the next packet. With Kept, the
        // frame holds it through the next avcodec_send_packet() and lets go only when
        // avcodec_receive_frame() clears the frame.
        if (last == LastPicture::Released)
            av_frame_unref(frame);
    }
    // A frame that failed gives its error in the drain (with frame threads),
    // and the pictures behind it still come.
    avcodec_send_packet(context.get(), nullptr);
    // Only failures count towards the 64, so a long run of delayed pictures is not cut short,
    // while a codec that keeps failing still ends the loop.
    for (int errors = 0; errors < 64;) {
        const int result = avcodec_receive_frame(context.get(), frame);
        if (result == AVERROR_EOF)
            break;
        if (result == 0)
            pictures << pictureOf(frame);
        else
            ++errors;
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return pictures;
}

QList<Picture> drain(OvAbstractVideoDecoder &decoder)
{
    QList<Picture> pictures;
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    // The bound of 64 pictures keeps a decoder that never answers false from hanging the test.
    // pictureOf() copies the bytes, so the same output frame can serve every call.
    for (int i = 0; i < 64 && decoder.decode(OvConstCompressedVideoDataPtr(), &out); ++i)
        pictures << pictureOf(*out);
    return pictures;
}

// A false answer for a unit does not mean that its picture is lost: with reordering or frame
// threads it can come out under a later unit or in the drain.
QList<Picture> decodeAll(OvAbstractVideoDecoder &decoder, const QList<Unit> &units, int codecId, int flags)
{
    QList<Picture> pictures;
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    for (const Unit &unit: units) {
        if (decoder.decode(packet(unit, codecId, flags), &out))
            pictures << pictureOf(*out);
    }
    return pictures + drain(decoder);
}

} // namespace dectest
