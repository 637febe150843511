#include "tpffmpegvideodecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <QtCore/QThread>
#include <QtGui/QImage>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "decoders/keptparametersets.h"
#include "foundation/ovlog.h"
#include "media/frametypedetector.h"
#include "media/nalunit.h"
#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "media/ovdeinterlace.h"
#include "media/ovffmpeghelper.h"
#include "media/ovffmpeglog.h"
#include "media/ovmediacontext.h"
#include "media/spsunit.h"
#include "resource/ovabstractmediadata.h"

namespace {

constexpr int kMaxThreads = 4;
// Motion waits for the picture of its packet, which frame threads and B
// frames delay by up to the threads plus the reordering depth (16).
constexpr int kMaxMotionEntries = 32;
constexpr int kExtraDecodeTries = 2;
// Bounds the drain of a codec that keeps answering with pictures.
constexpr int kMaxFlushPictures = 1024;
// Pictures drained from a context that restarts; a codec holds at most its
// threads' pictures and its reordering depth.
constexpr int kMaxHeldPictures = 32;

std::atomic<int> g_idealThreadCountForTest{0};

int idealThreadCount()
{
    const int injected = g_idealThreadCountForTest.load();
    return injected > 0 ? injected : QThread::idealThreadCount();
}

// Full-range formats are laid out like their plain twins.
int plainFormat(int wireFormat)
{
    switch (wireFormat) {
    case OV_PIX_FMT_YUVJ420P: return OV_PIX_FMT_YUV420P;
    case OV_PIX_FMT_YUVJ422P: return OV_PIX_FMT_YUV422P;
    case OV_PIX_FMT_YUVJ444P: return OV_PIX_FMT_YUV444P;
    default: return wireFormat;
    }
}

// The next picture of a codec that drains. With frame threads a frame
// whose decoding failed gives its error here, and the pictures of the
// frames behind it still follow: only the end of the drain ends it.
int receiveDrainedFrame(AVCodecContext *context, AVFrame *frame)
{
    int result = avcodec_receive_frame(context, frame);
    for (int i = 0; i < kMaxHeldPictures && result < 0 && result != AVERROR_EOF && result != AVERROR(EAGAIN); ++i)
        result = avcodec_receive_frame(context, frame);
    return result;
}

bool hasAnnexBExtradata(const AVCodecContext *context)
{
    return !context->extradata || context->extradata_size <= 0 || context->extradata[0] == 0;
}

// Sample aspect ratios of the standard-definition sizes whose streams often
// leave it unsaid.
struct KnownAspect
{
    int width;
    int height;
    double ratio;
};

constexpr KnownAspect kKnownAspects[] = {
    {720, 240, 4.0 / 9.0},   {720, 480, 8.0 / 9.0},   {720, 576, 16.0 / 15.0},
    {704, 240, 5.0 / 11.0},  {704, 480, 10.0 / 11.0}, {704, 576, 12.0 / 11.0},
};

// Slices whose first_mb_in_slice is above 0 among the NAL units of an
// Annex B access unit; a bit-stream error ends the count.
int countLaterSlices(const quint8 *begin, const quint8 *end)
{
    int count = 0;
    for (const quint8 *unit = NALUnit::findNextNAL(begin, end); unit < end; unit = NALUnit::findNextNAL(unit, end)) {
        const int type = unit[0] & 0x1F;
        if (type < nuSliceNonIDR || type > nuSliceIDR)
            continue;
        quint32 firstMacroblock = 0;
        if (!NALUnit::readLeadingGolombs(unit, NALUnit::findNALWithStartCode(unit + 1, end, true), 0, &firstMacroblock, 1))
            break;
        if (firstMacroblock > 0)
            ++count;
    }
    return count;
}

// The type of the first slice among the NAL units from unit on; 0 when
// there is none.
int firstSliceType(const quint8 *unit, const quint8 *end)
{
    for (; unit < end; unit = NALUnit::findNextNAL(unit, end)) {
        const int type = unit[0] & 0x1F;
        if (type >= nuSliceNonIDR && type <= nuSliceIDR)
            return type;
    }
    return 0;
}

// The largest frame of each H.264 level, in macroblocks.
struct LevelLimit
{
    int levelIdc;
    int maxFrameMbs;
};

constexpr LevelLimit kLevelLimits[] = {
    {9, 99},     {10, 99},    {11, 396},   {12, 396},   {13, 396},   {20, 396},   {21, 792},
    {22, 1620},  {30, 1620},  {31, 3600},  {32, 5120},  {40, 8192},  {41, 8192},  {42, 8704},
    {50, 22080}, {51, 36864}, {52, 36864}, {60, 139264}, {61, 139264}, {62, 139264},
};

// The frame fits the level the set names: the level's frame size, and each
// side at most the square root of eight times it.
bool fitsItsLevel(const SPSUnit &sps)
{
    const qint64 widthMbs = sps.picWidthInMbs;
    const qint64 heightMbs = qint64(2 - sps.frame_mbs_only_flag) * sps.picHeightInMapUnits;
    for (const LevelLimit &limit: kLevelLimits) {
        if (limit.levelIdc != sps.level_idc)
            continue;
        const qint64 sideSquare = 8 * qint64(limit.maxFrameMbs);
        return widthMbs * heightMbs <= limit.maxFrameMbs && widthMbs * widthMbs <= sideSquare
            && heightMbs * heightMbs <= sideSquare;
    }
    return false;
}

// Bit depths libavcodec's H.264 decoder has no code for; it refuses the
// picture parameter sets over such a set.
bool isDecodableBitDepth(int depth)
{
    return depth >= 8 && depth <= 14 && depth != 11 && depth != 13;
}

// A set that parsed, whose values all lie inside H.264's ranges, up to the
// stop bit right behind its last field, and of a shape libavcodec decodes.
// Damaged sets mostly fail one of these; libavcodec keeps its state for many
// of them, and refuses those of the shapes it cannot decode (luma and chroma
// of different depths, even without chroma; depths it has no code for;
// colour planes coded apart) keeping the set it had: a restart for such a
// set would throw away the pictures it goes on to decode.
bool isSoundSps(const SPSUnit &sps)
{
    const bool highFields = SPSUnit::hasHighProfileFields(sps.profile_idc);
    if (sps.seq_parameter_set_id < 0 || sps.seq_parameter_set_id > 31 || sps.pic_order_cnt_type < 0
        || sps.pic_order_cnt_type > 2)
        return false;
    if (highFields
        && (sps.chroma_format_idc < 0 || sps.chroma_format_idc > 3 || !isDecodableBitDepth(sps.bitDepthLuma)
            || sps.bitDepthChroma != sps.bitDepthLuma
            || (sps.chroma_format_idc == 3 && sps.residual_colour_transform_flag)))
        return false;
    // The parser gives only positive sizes.
    if (!fitsItsLevel(sps))
        return false;
    return NALUnit::stopBitPosition(sps.decoded, sps.decodedSize) == sps.endBitPosition;
}

} // namespace

// What an in-band sequence parameter set asks of the decoder: the profile
// alone asks nothing of libavcodec.
struct StreamShape
{
    int width = -1;
    int height = -1;
    int chromaFormat = -1;
    int lumaDepth = -1;
    int chromaDepth = -1;

    bool operator!=(const StreamShape &other) const
    {
        return width != other.width || height != other.height || chromaFormat != other.chromaFormat
            || lumaDepth != other.lumaDepth || chromaDepth != other.chromaDepth;
    }
};

// Motion of a packet, found again by the packet's number, which libavcodec
// hands back on the picture made from the packet.
struct MotionEntry
{
    qint64 packetNumber;
    OvMetaDataV1Ptr motion;
};

struct TpFFmpegVideoDecoder::Private
{
    // The context that came with the first frame; kept for restarts.
    AVCodecContext *passedContext = nullptr;
    const AVCodec *codec = nullptr;
    AVCodecContext *context = nullptr;
    AVFrame *picture = nullptr;
    AVPacket *packet = nullptr;
    // Set between the empty packet that starts a drain and the end of it.
    bool draining = false;
    // Pictures of a context that restarted, oldest first, handed out before
    // any of the new context's. Owned.
    std::deque<AVFrame *> heldPictures;
    // picture is a held one: its size is not the new context's.
    bool pictureWasHeld = false;

    QImage image;
    // Borrows the image's pixels for the still-image path.
    OvDecodedFrame imageFrame;
    // Owns the target of deinterlacing for outputs that borrow planes.
    OvDecodedFrame deinterlaced;

    int codecId = 0;
    int mode = 1;
    int pendingMode = 0;
    int skipCounter = 0;
    std::unique_ptr<FrameTypeDetector> detector;
    bool stillImage = false;

    // From the last sound in-band sequence parameter set.
    StreamShape inBandShape;
    bool inBandShapeSeen = false;
    // The shape of a sound set in a packet without pictures: whether it
    // begins a new sequence tells the next packet with a picture.
    StreamShape pendingShape;
    bool shapePending = false;
    // The in-band parameter sets the codec met (and those of Annex B
    // extradata, which a new context meets when it opens): a stream may send
    // its sets once only, and a new context meets them again where its
    // packets name them.
    KeptParameterSets keptSets;
    // Kept sets the next packet sent starts with.
    QByteArray replay;
    bool watchInBandSize = false;
    // The threading the context was opened with, and the thread count a
    // new context starts from.
    struct Threading
    {
        int count = 1;
        int type = 0;
        bool fast = false;
        bool operator==(const Threading &other) const
        {
            return count == other.count && type == other.type && fast == other.fast;
        }
    };
    Threading threading;
    int freshThreadCount = 1;
    // -1 not yet examined, 0 examined, 1 several slices per picture.
    int sliceStreamState = -1;
    // Numbers the packets given to the codec.
    qint64 nextPacketNumber = 0;
    qint64 currentPacketNumber = -1;
    std::deque<MotionEntry> motion;

    // Each refusal is logged once until a picture comes out again.
    AVPixelFormat refusedFormat = AV_PIX_FMT_NONE;
    bool oversizeRefused = false;
    int restarts = 0;

    QAtomicInt *liveDecoderCount = nullptr;
    mutable double lastSampleAspectRatio = 1.0;

    void createContext();
    void freeContext();
    // The threading of a new context for the stream from frame on.
    Threading threadingFor(const OvCompressedVideoData *frame, bool multiThreaded);
    void chooseThreading(const OvCompressedVideoData *frame, bool multiThreaded);
    void updateWatchFlag(bool multiThreaded);
    bool openCodec();
    // A new context for the stream from frame on; with keepPictures the old
    // one is drained first and its pictures are held.
    void restart(const OvCompressedVideoData *frame, bool multiThreaded, bool keepPictures);
    // Discards what the context holds but its parameter sets, as
    // avcodec_flush_buffers does; false when the stream from frame on needs
    // a new context.
    bool flushForReset(const OvCompressedVideoData *frame, bool multiThreaded);
    void holdDrainedPictures();
    void freeHeldPictures();

    bool decodeCall(const OvCompressedVideoData *frame);
    int sendPacket(const OvCompressedVideoData &frame);
    bool receivePicture();
    // The next picture in order into picture: a held one first (with
    // fromCodec the codec's next one queues up behind it), else the codec's.
    bool nextPicture(bool fromCodec);
    bool dropFrame(const OvCompressedVideoData &frame);
    bool refuseOversizedPacket(const OvCompressedVideoData &frame);
    // True when the packet begins a sequence whose sound in-band sequence
    // parameter set changes what the decoder needs (the decoder must
    // restart before it).
    bool inBandShapeChanged(const OvCompressedVideoData &frame);
    bool decodeStillImage(const OvCompressedVideoData &frame);

    // Hands the picture just decoded (or the still image) out in *outFrame,
    // as format (wire) with the sample aspect ratio. False, with one
    // warning, for a picture of a format without wire number.
    bool deliverPicture(QSharedPointer<OvDecodedFrame> *outFrame, bool multiThreaded, int format, double sampleAspectRatio);
    bool acceptPictureFormat();
    void attachMotion(OvDecodedFrame &out, qint64 packetNumber);
    void deliverStillImage(OvDecodedFrame &out);
    void deliverDecodedPicture(OvDecodedFrame &out, bool multiThreaded, int format);
};

void TpFFmpegVideoDecoder::Private::createContext()
{
    context = avcodec_alloc_context3(passedContext ? nullptr : codec);
    if (context && passedContext)
        OvFfmpegHelper::copyCodecContext(context, passedContext);
    if (context)
        freshThreadCount = context->thread_count;
}

void TpFFmpegVideoDecoder::Private::freeContext()
{
    // Also closes the codec and frees the buffers the context owns.
    avcodec_free_context(&context);
    draining = false;
}

TpFFmpegVideoDecoder::Private::Threading TpFFmpegVideoDecoder::Private::threadingFor(const OvCompressedVideoData *frame,
                                                                                  bool multiThreaded)
{
    Threading chosen;
    chosen.count = freshThreadCount;
    if (chosen.count == 1)
        chosen.count = std::min(idealThreadCount() + 1, kMaxThreads);
    if (!multiThreaded)
        chosen.count = 1;
    if (sliceStreamState == -1 && codecId == OV_CODEC_ID_H264 && frame && frame->data.size() > 0) {
        sliceStreamState = 0;
        const auto *begin = reinterpret_cast<const quint8 *>(frame->data.constData());
        if (begin[0] == 0 && countLaterSlices(begin, begin + frame->data.size()) > 2)
            sliceStreamState = 1;
    }
    chosen.type = multiThreaded && sliceStreamState != 1 ? FF_THREAD_FRAME : FF_THREAD_SLICE;
    chosen.fast = chosen.type == FF_THREAD_SLICE && codecId == OV_CODEC_ID_H264;
    return chosen;
}

void TpFFmpegVideoDecoder::Private::chooseThreading(const OvCompressedVideoData *frame, bool multiThreaded)
{
    if (!context)
        return;
    threading = threadingFor(frame, multiThreaded);
    context->thread_count = threading.count;
    context->thread_type = threading.type;
    if (threading.fast)
        context->flags2 |= AV_CODEC_FLAG2_FAST;
}

void TpFFmpegVideoDecoder::Private::updateWatchFlag(bool multiThreaded)
{
    watchInBandSize = multiThreaded && codecId == OV_CODEC_ID_H264 && context && hasAnnexBExtradata(context);
}

bool TpFFmpegVideoDecoder::Private::openCodec()
{
    if (!codec || !context || avcodec_open2(context, codec, nullptr) < 0) {
        codec = nullptr;
        return false;
    }
    return true;
}

int TpFFmpegVideoDecoder::Private::sendPacket(const OvCompressedVideoData &frame)
{
    // The host's packet is shared and const: the payload goes into a padded
    // buffer of our own, which libavcodec takes by reference.
    const int prefix = int(replay.size());
    const int size = prefix + int(frame.data.size());
    AVBufferRef *buffer = av_buffer_alloc(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!buffer)
        return AVERROR(ENOMEM);
    uint8_t *to = buffer->data;
    if (prefix > 0) {
        std::memcpy(to, replay.constData(), size_t(prefix));
        to += prefix;
    }
    if (frame.data.size() > 0)
        std::memcpy(to, frame.data.constData(), size_t(frame.data.size()));
    std::memset(buffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet->buf = buffer;
    packet->data = buffer->data;
    packet->size = size;
    packet->pts = frame.timestamp;
    packet->dts = frame.timestamp;
    packet->flags = AV_PKT_FLAG_KEY;
    // Comes back on the picture made from this packet, in whatever order
    // frame threads and B frames give the pictures.
    context->reordered_opaque = currentPacketNumber;
    const int result = avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    if (result != AVERROR(EAGAIN))
        replay.clear();
    return result;
}

bool TpFFmpegVideoDecoder::Private::receivePicture()
{
    pictureWasHeld = false;
    const int result = draining ? receiveDrainedFrame(context, picture) : avcodec_receive_frame(context, picture);
    if (result == AVERROR_EOF) {
        // Drained: later packets start a new sequence.
        avcodec_flush_buffers(context);
        draining = false;
    }
    return result == 0;
}

bool TpFFmpegVideoDecoder::Private::nextPicture(bool fromCodec)
{
    if (heldPictures.empty())
        return fromCodec && receivePicture();
    if (fromCodec) {
        // Behind the held ones, so that the order stays the stream's.
        AVFrame *next = av_frame_alloc();
        if (next && avcodec_receive_frame(context, next) == 0)
            heldPictures.push_back(next);
        else
            av_frame_free(&next);
    }
    AVFrame *oldest = heldPictures.front();
    heldPictures.pop_front();
    av_frame_unref(picture);
    av_frame_move_ref(picture, oldest);
    av_frame_free(&oldest);
    pictureWasHeld = true;
    return true;
}

// One packet in, at most one picture out; a null frame drains.
bool TpFFmpegVideoDecoder::Private::decodeCall(const OvCompressedVideoData *frame)
{
    if (!frame) {
        if (!heldPictures.empty())
            return nextPicture(false);
        if (!draining) {
            avcodec_send_packet(context, nullptr);
            draining = true;
        }
        return receivePicture();
    }
    if (draining) {
        avcodec_flush_buffers(context);
        draining = false;
    }
    // libavcodec hands out pixels it never wrote (a picture whose slice
    // failed once the picture had begun, the damaged macroblocks of a field
    // picture, which it does not conceal): they show what the buffer it got
    // held before, and which buffer that is depends on those the caller
    // still holds. The last picture goes back before the next packet, as in
    // a plain decode loop, so that damaged pictures are those libavcodec
    // gives there.
    av_frame_unref(picture);
    pictureWasHeld = false;
    if (sendPacket(*frame) == AVERROR(EAGAIN)) {
        // A picture waits to be taken before the codec accepts more.
        const bool gotPicture = nextPicture(true);
        sendPacket(*frame);
        return gotPicture;
    }
    return nextPicture(true);
}

void TpFFmpegVideoDecoder::Private::holdDrainedPictures()
{
    if (!codec || !context)
        return;
    if (!draining)
        avcodec_send_packet(context, nullptr);
    draining = true;
    while (int(heldPictures.size()) < kMaxHeldPictures) {
        AVFrame *drained = av_frame_alloc();
        if (!drained || receiveDrainedFrame(context, drained) != 0) {
            av_frame_free(&drained);
            break;
        }
        heldPictures.push_back(drained);
    }
}

void TpFFmpegVideoDecoder::Private::freeHeldPictures()
{
    for (AVFrame *held: heldPictures)
        av_frame_free(&held);
    heldPictures.clear();
}

void TpFFmpegVideoDecoder::Private::restart(const OvCompressedVideoData *frame, bool multiThreaded, bool keepPictures)
{
    if (keepPictures) {
        // The pictures the old context's threads and reordering still
        // hold belong to the packets before this one.
        holdDrainedPictures();
    } else {
        freeHeldPictures();
        motion.clear();
    }
    // libavcodec learns how far pictures are reordered as they come and
    // never lowers it; a new context that learned it anew would drop the
    // pictures that came out of order meanwhile.
    const int reorderDepth = context ? context->has_b_frames : 0;
    freeContext();
    if (!codec && codecId != 0)
        codec = avcodec_find_decoder(ovCodecIdToAv(codecId));
    createContext();
    if (context && keepPictures)
        context->has_b_frames = std::max(context->has_b_frames, reorderDepth);
    chooseThreading(frame, multiThreaded);
    updateWatchFlag(multiThreaded);
    keptSets.newContext();
    replay.clear();
    openCodec();
    if (picture)
        av_frame_unref(picture);
    pictureWasHeld = false;
    ++restarts;
}

bool TpFFmpegVideoDecoder::Private::flushForReset(const OvCompressedVideoData *frame, bool multiThreaded)
{
    if (!codec || !context || !(threadingFor(frame, multiThreaded) == threading))
        return false;
    freeHeldPictures();
    motion.clear();
    avcodec_flush_buffers(context);
    draining = false;
    updateWatchFlag(multiThreaded);
    if (picture)
        av_frame_unref(picture);
    pictureWasHeld = false;
    return true;
}

bool TpFFmpegVideoDecoder::Private::refuseOversizedPacket(const OvCompressedVideoData &frame)
{
    if (frame.data.size() <= OvCompressedVideoData::kMaxCapacity) {
        oversizeRefused = false;
        return false;
    }
    if (!oversizeRefused && OvLog::instance()->isActive(OV_LOG_WARNING)) {
        OV_LOG(QStringLiteral("Software decoder: a packet of %1 bytes is above the packet limit of %2 bytes and is not decoded")
                   .arg(frame.data.size())
                   .arg(OvCompressedVideoData::kMaxCapacity),
               OV_LOG_WARNING);
    }
    oversizeRefused = true;
    return true;
}

bool TpFFmpegVideoDecoder::Private::dropFrame(const OvCompressedVideoData &frame)
{
    if ((mode <= 1 && !(frame.flags & OvAbstractMediaData::MediaFlags_AllowDrop)) || frame.data.size() == 0)
        return false;
    if (codecId == OV_CODEC_ID_MJPEG) {
        if (skipCounter < (mode == 2 ? 2 : 4)) {
            ++skipCounter;
            return true;
        }
        skipCounter = 0;
        return false;
    }
    if (frame.flags & OvAbstractMediaData::MediaFlags_AVKey)
        return false;
    if (mode == 3)
        return true;
    return detector->getFrameType(reinterpret_cast<const quint8 *>(frame.data.constData()), int(frame.data.size()))
        == FrameTypeDetector::BFrame;
}

bool TpFFmpegVideoDecoder::Private::inBandShapeChanged(const OvCompressedVideoData &frame)
{
    const auto *begin = reinterpret_cast<const quint8 *>(frame.data.constData());
    const quint8 *end = begin + frame.data.size();
    const quint8 *unit = begin + (begin[2] == 1 ? 3 : 4);
    if ((unit[0] & 0x1F) == nuDelimiter)
        unit = NALUnit::findNextNAL(unit, end);
    // A stream changes its sequence only at an IDR picture. A set that comes
    // with another picture is damaged, or libavcodec follows it itself
    // without losing its references; a new context would have none for
    // this picture and those up to the next key frame. A set in a packet of
    // its own waits for the packet of the picture.
    const int slice = unit < end ? firstSliceType(unit, end) : 0;
    StreamShape shape;
    bool sound = false;
    if (unit < end && (unit[0] & 0x1F) == nuSPS) {
        shapePending = false;
        SPSUnit sps;
        // A damaged set tells nothing: libavcodec goes on with the set it
        // has, and a restart would only throw the decoder's state away.
        sound = sps.decodeBuffer(unit, NALUnit::findNALWithStartCode(unit, end, true)) > 0 && sps.deserialize() == 0
            && isSoundSps(sps);
        if (sound) {
            shape.width = sps.getWidth();
            shape.height = sps.getHeight();
            shape.chromaFormat = sps.chroma_format_idc;
            shape.lumaDepth = sps.bitDepthLuma;
            shape.chromaDepth = sps.bitDepthChroma;
        }
        if (sound && slice == 0) {
            pendingShape = shape;
            shapePending = true;
            return false;
        }
    } else if (shapePending && slice != 0) {
        shape = pendingShape;
        sound = true;
        shapePending = false;
    }
    if (!sound || slice != nuSliceIDR)
        return false;
    const bool changed = inBandShapeSeen && shape != inBandShape;
    inBandShape = shape;
    inBandShapeSeen = true;
    return changed;
}

bool TpFFmpegVideoDecoder::Private::decodeStillImage(const OvCompressedVideoData &frame)
{
    QImage loaded;
    if (!loaded.loadFromData(reinterpret_cast<const uchar *>(frame.data.constData()), int(frame.data.size()))
        || loaded.width() <= 0 || loaded.height() <= 0)
        return false;
    // ARGB32 lies in memory as B, G, R, A on this little-endian platform.
    image = loaded.convertToFormat(QImage::Format_ARGB32);
    imageFrame.setUseExternalData(true);
    imageFrame.format = OV_PIX_FMT_BGRA;
    imageFrame.data[0] = image.bits();
    imageFrame.linesize[0] = int(image.bytesPerLine());
    imageFrame.width = image.width();
    imageFrame.height = image.height();
    imageFrame.pts = frame.timestamp;
    imageFrame.pkt_dts = frame.timestamp;
    imageFrame.pkt_pts = frame.timestamp;
    if (context) {
        context->width = image.width();
        context->height = image.height();
    }
    stillImage = true;
    return true;
}

void TpFFmpegVideoDecoder::Private::attachMotion(OvDecodedFrame &out, qint64 packetNumber)
{
    out.motion.clear();
    for (auto it = motion.begin(); it != motion.end(); ++it) {
        if (it->packetNumber == packetNumber) {
            out.motion = it->motion;
            motion.erase(it);
            return;
        }
    }
}

void TpFFmpegVideoDecoder::Private::deliverStillImage(OvDecodedFrame &out)
{
    if (out.useExternalData) {
        out.width = imageFrame.width;
        out.height = imageFrame.height;
        std::copy(std::begin(imageFrame.data), std::end(imageFrame.data), std::begin(out.data));
        std::copy(std::begin(imageFrame.linesize), std::end(imageFrame.linesize), std::begin(out.linesize));
    } else {
        if (out.width != imageFrame.width || out.height != imageFrame.height || out.format != OV_PIX_FMT_BGRA || !out.data[0])
            out.reallocate(imageFrame.width, imageFrame.height, OV_PIX_FMT_BGRA);
        if (out.data[0]) {
            const int bytes = std::min(imageFrame.width * 4, std::min(out.linesize[0], imageFrame.linesize[0]));
            for (int row = 0; row < imageFrame.height; ++row)
                std::memcpy(out.data[0] + row * out.linesize[0], imageFrame.data[0] + row * imageFrame.linesize[0], size_t(bytes));
        }
    }
    out.pts = imageFrame.pts;
    out.pkt_pts = imageFrame.pkt_pts;
    out.pkt_dts = imageFrame.pkt_dts;
    out.interlaced_frame = 0;
}

void TpFFmpegVideoDecoder::Private::deliverDecodedPicture(OvDecodedFrame &out, bool multiThreaded, int format)
{
    const int width = picture->width;
    const int height = picture->height;
    // Borrowing outputs point into the decoder's own picture buffers.
    quint8 *source[OvDecodedFrame::kPlaneCount] = {picture->data[0], picture->data[1], picture->data[2]};
    int sourceLinesize[OvDecodedFrame::kPlaneCount] = {picture->linesize[0], picture->linesize[1], picture->linesize[2]};

    if (!out.useExternalData
        && (out.width != width || out.height != height || out.format != format || out.linesize[0] != picture->linesize[0]
            || !out.data[0]))
        out.reallocate(width, height, format, picture->linesize[0]);

    bool copied = false;
    bool deinterlacedPicture = false;
    if (picture->interlaced_frame && multiThreaded) {
        if (out.useExternalData) {
            if (deinterlaced.width != width || deinterlaced.height != height || deinterlaced.format != format)
                deinterlaced.reallocate(width, height, format);
            if (ovDeinterlace(deinterlaced.data, deinterlaced.linesize, source, sourceLinesize, format, width, height)) {
                std::copy(std::begin(deinterlaced.data), std::end(deinterlaced.data), std::begin(source));
                std::copy(std::begin(deinterlaced.linesize), std::end(deinterlaced.linesize), std::begin(sourceLinesize));
                deinterlacedPicture = true;
            }
        } else {
            copied = ovDeinterlace(out.data, out.linesize, source, sourceLinesize, format, width, height);
            deinterlacedPicture = copied;
        }
    }
    if (out.useExternalData) {
        out.width = width;
        out.height = height;
        std::copy(std::begin(source), std::end(source), std::begin(out.data));
        std::copy(std::begin(sourceLinesize), std::end(sourceLinesize), std::begin(out.linesize));
    } else if (!copied && out.data[0]) {
        uint8_t *to[4] = {out.data[0], out.data[1], out.data[2], nullptr};
        int toLinesize[4] = {out.linesize[0], out.linesize[1], out.linesize[2], 0};
        const uint8_t *from[4] = {source[0], source[1], source[2], nullptr};
        const int fromLinesize[4] = {sourceLinesize[0], sourceLinesize[1], sourceLinesize[2], 0};
        av_image_copy(to, toLinesize, from, fromLinesize, ovPixelFormatToAv(format), width, height);
    }
    // The picture's pts is its own packet's time stamp; pkt_dts belongs to
    // the packet after which it came out, another one with B frames.
    out.pts = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->pkt_dts;
    out.pkt_pts = picture->pts;
    out.pkt_dts = picture->pkt_dts;
    out.interlaced_frame = deinterlacedPicture ? 0 : picture->interlaced_frame;
    out.display_picture_number = picture->display_picture_number;
}

bool TpFFmpegVideoDecoder::Private::acceptPictureFormat()
{
    const AVPixelFormat format = AVPixelFormat(picture->format);
    if (ovPixelFormatFromAv(format) != -1) {
        refusedFormat = AV_PIX_FMT_NONE;
        return true;
    }
    if (format != refusedFormat && OvLog::instance()->isActive(OV_LOG_WARNING)) {
        const char *name = av_get_pix_fmt_name(format);
        OV_LOG(QStringLiteral("Software decoder: pictures of pixel format %1 cannot be handed out")
                   .arg(name ? QString::fromLatin1(name) : QString::number(int(format))),
               OV_LOG_WARNING);
    }
    refusedFormat = format;
    return false;
}

bool TpFFmpegVideoDecoder::Private::deliverPicture(QSharedPointer<OvDecodedFrame> *outFrame, bool multiThreaded, int format,
                                                   double sampleAspectRatio)
{
    if (!stillImage && !acceptPictureFormat())
        return false;
    if (!outFrame)
        return true;
    if (!*outFrame)
        outFrame->reset(new OvDecodedFrame);
    OvDecodedFrame &out = **outFrame;
    // The picture's own format sizes its planes; it only differs from the
    // context's while frame threads catch up.
    if (!stillImage)
        format = plainFormat(ovPixelFormatFromAv(AVPixelFormat(picture->format)));
    attachMotion(out, stillImage ? currentPacketNumber : picture->reordered_opaque);
    if (stillImage)
        deliverStillImage(out);
    else
        deliverDecodedPicture(out, multiThreaded, format);
    out.format = format;
    out.sampleAspectRatio = sampleAspectRatio;
    // No planes (a size no buffer could be made for) is no picture.
    return out.data[0] != nullptr;
}

TpFFmpegVideoDecoder::TpFFmpegVideoDecoder(int codecId, const QSharedPointer<const OvCompressedVideoData> &firstFrame,
                                           bool multiThreaded, QAtomicInt *liveDecoderCount):
    d(new Private)
{
    m_multiThreaded = multiThreaded;
    d->codecId = codecId;
    d->liveDecoderCount = liveDecoderCount;
    if (liveDecoderCount)
        liveDecoderCount->ref();

    const AVCodecContext *given = firstFrame && firstFrame->context ? firstFrame->context->ctx() : nullptr;
    if (given) {
        d->passedContext = avcodec_alloc_context3(nullptr);
        if (d->passedContext)
            OvFfmpegHelper::copyCodecContext(d->passedContext, given);
    }
    d->codec = codecId == 0 ? nullptr : avcodec_find_decoder(ovCodecIdToAv(codecId));
    d->createContext();
    // A new context meets the sets of Annex B extradata when it opens, before
    // any kept in-band set.
    const AVCodecContext *opened = d->context;
    if (codecId == OV_CODEC_ID_H264 && opened && opened->extradata && opened->extradata_size > 4 && opened->extradata[0] == 0)
        d->keptSets.keep(opened->extradata, opened->extradata + opened->extradata_size);
    d->detector.reset(new FrameTypeDetector(d->context));
    d->picture = av_frame_alloc();
    d->packet = av_packet_alloc();
    ovRouteFfmpegLog();

    d->chooseThreading(firstFrame.data(), multiThreaded);
    d->updateWatchFlag(multiThreaded);
    if (OvLog::instance()->logLevel() >= OV_LOG_DEBUG2) {
        OV_LOG(QStringLiteral("Creating ")
                   + (multiThreaded ? QLatin1String("FRAME threaded decoder") : QLatin1String("SLICE threaded decoder")),
               OV_LOG_DEBUG2);
    }
    if (!d->picture || !d->packet)
        d->codec = nullptr;
    d->openCodec();
}

TpFFmpegVideoDecoder::~TpFFmpegVideoDecoder()
{
    d->freeHeldPictures();
    d->freeContext();
    av_frame_free(&d->picture);
    av_packet_free(&d->packet);
    d->motion.clear();
    avcodec_free_context(&d->passedContext);
    if (d->liveDecoderCount)
        d->liveDecoderCount->deref();
}

void TpFFmpegVideoDecoder::setIdealThreadCountForTest(int count)
{
    g_idealThreadCountForTest.store(count);
}

const AVCodecContext *TpFFmpegVideoDecoder::codecContextForTest() const
{
    return d->context;
}

int TpFFmpegVideoDecoder::codecPixelFormat() const
{
    return d->context ? ovPixelFormatFromAv(d->context->pix_fmt) : -1;
}

int TpFFmpegVideoDecoder::getPixelFormat() const
{
    if (d->stillImage)
        return OV_PIX_FMT_BGRA;
    return plainFormat(codecPixelFormat());
}

int TpFFmpegVideoDecoder::getWidth() const
{
    if (d->pictureWasHeld)
        return d->picture->width;
    return d->context ? d->context->width : 0;
}

int TpFFmpegVideoDecoder::getHeight() const
{
    if (d->pictureWasHeld)
        return d->picture->height;
    return d->context ? d->context->height : 0;
}

QSize TpFFmpegVideoDecoder::getOriginalPictureSize() const
{
    return QSize(getWidth(), getHeight());
}

double TpFFmpegVideoDecoder::getSampleAspectRatio() const
{
    const AVCodecContext *context = d->context;
    if (!context || context->width == 0 || context->height == 0)
        return d->lastSampleAspectRatio;
    const AVRational sar = context->sample_aspect_ratio;
    double ratio = sar.num != 0 && sar.den != 0 ? av_q2d(sar) : 0.0;
    if (std::fabs(ratio) < 1e-7) {
        ratio = 1.0;
        for (const KnownAspect &known: kKnownAspects) {
            if (known.width == context->width && known.height == context->height)
                ratio = known.ratio;
        }
    }
    d->lastSampleAspectRatio = ratio;
    return ratio;
}

const AVFrame *TpFFmpegVideoDecoder::lastFrame() const
{
    return d->picture;
}

void TpFFmpegVideoDecoder::setDecodeMode(int mode)
{
    if (mode == d->mode)
        return;
    if (mode < d->mode && d->mode > 2) {
        d->pendingMode = mode;
        return;
    }
    d->mode = mode;
    d->pendingMode = 0;
    d->skipCounter = 0;
}

void TpFFmpegVideoDecoder::resetDecoder(QSharedPointer<const OvCompressedVideoData> frame)
{
    // A new context would meet again only the sets that are kept.
    if (!d->flushForReset(frame.data(), m_multiThreaded))
        d->restart(frame.data(), m_multiThreaded, false);
}

int TpFFmpegVideoDecoder::restartCountForTest() const
{
    return d->restarts;
}

void TpFFmpegVideoDecoder::flushDecoder()
{
    if (!d->codec || !d->context)
        return;
    for (int i = 0; i < kMaxFlushPictures && d->decodeCall(nullptr); ++i) {
    }
    avcodec_flush_buffers(d->context);
    d->draining = false;
}

bool TpFFmpegVideoDecoder::decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame)
{
    if (!frame) {
        if (!d->codec || !d->context || !d->decodeCall(nullptr))
            return false;
        d->stillImage = false;
        return d->deliverPicture(outFrame, m_multiThreaded, getPixelFormat(), getSampleAspectRatio());
    }
    const int flags = frame->flags;
    if (d->refuseOversizedPacket(*frame))
        return false;
    if (!d->codec && !(flags & OvAbstractMediaData::MediaFlags_StillImage)) {
        if (OvLog::instance()->logLevel() >= OV_LOG_WARNING)
            OV_LOG(QLatin1String("decoder not found: m_codec = 0"), OV_LOG_WARNING);
        return false;
    }
    const bool key = flags & OvAbstractMediaData::MediaFlags_AVKey;
    if (d->pendingMode && key) {
        d->mode = d->pendingMode;
        d->pendingMode = 0;
        d->skipCounter = 0;
    }
    if (d->dropFrame(*frame))
        return false;
    // Restarts for the stream's sake keep what the old context still holds:
    // those pictures belong to the packets before this one.
    if (m_multiThreadedChanged && key) {
        m_multiThreadedChanged = false;
        d->restart(frame.data(), m_multiThreaded, true);
    }
    if (d->context && d->context->pix_fmt == AV_PIX_FMT_NONE)
        d->context->pix_fmt = AV_PIX_FMT_YUV420P;
    // The sets are followed whatever the threading, so that a restart
    // for a change of threading at a key frame without sets has them too.
    const auto *begin = reinterpret_cast<const quint8 *>(frame->data.constData());
    const quint8 *end = begin + frame->data.size();
    const bool followSets =
        d->codecId == OV_CODEC_ID_H264 && d->context && frame->data.size() > 4 && hasAnnexBExtradata(d->context);
    if (followSets) {
        if (d->inBandShapeChanged(*frame) && d->watchInBandSize)
            d->restart(frame.data(), m_multiThreaded, true);
        d->keptSets.appendReplay(begin, end, &d->replay);
    }

    d->currentPacketNumber = d->nextPacketNumber++;
    if (frame->motion) {
        while (d->motion.size() >= size_t(kMaxMotionEntries))
            d->motion.pop_front();
        d->motion.push_back(MotionEntry{d->currentPacketNumber, frame->motion});
    }
    bool gotPicture = false;
    if (d->codec && d->context) {
        gotPicture = d->decodeCall(frame.data());
        if (followSets)
            d->keptSets.keep(begin, end);
        for (int i = 0; !gotPicture && (flags & OvAbstractMediaData::MediaFlags_RetryDecode) && i < kExtraDecodeTries; ++i)
            gotPicture = d->decodeCall(frame.data());
    }
    d->stillImage = false;
    if (!gotPicture
        && (!(flags & OvAbstractMediaData::MediaFlags_StillImage) || !d->decodeStillImage(*frame)))
        return false;
    return d->deliverPicture(outFrame, m_multiThreaded, getPixelFormat(), getSampleAspectRatio());
}
