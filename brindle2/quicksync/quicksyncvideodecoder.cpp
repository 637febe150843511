// QuickSyncVideoDecoder: the object, its parameter reader, the stream headers
// and the initialisation of the Media SDK decoder.
#include "quicksyncvideodecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/nalunit.h"
#include "media/ovmediacontext.h"
#include "quicksync/quicksyncclock.h"
#include "quicksync/quicksyncvideodecoder_p.h"
#include "stree/resourcenametable.h"
#include "usage/pluginusagewatcher.h"

namespace {

// Turns the first frames of an H.264 stream into a running Media SDK decoder and reports what it
// uses. initializeStream drives the work: readSequenceHeader parses the parameter sets, storeSps
// keeps the SPS and fills the frame information, and initializeDecoder allocates surfaces and
// starts the decoder. Frames without a complete header are gathered in headerBuffer until both
// sets can be parsed together. The results live in the Private object; publishFigures copies some
// of them under figuresMutex and get answers from that copy. The session must exist before the
// decoder, and the figures must be published before the watcher is told of it.
constexpr int kDefaultHeaderBufferLimit = 8 * 1024 * 1024;
std::atomic<int> g_headerBufferLimit{kDefaultHeaderBufferLimit};

// The unit behind a start code, up to the next start code.
struct NalRange
{
    // Both pointers refer to the caller's buffer, so a range is valid only as long as that buffer.
    // begin is the NAL header byte and end is one past the last byte.
    const quint8 *begin;
    const quint8 *end;
};

// Calls visit for each non-empty unit in order. Bytes before the first start code are skipped, and
// without a start code visit is not called.
template <class Visit>
void forEachNal(const quint8 *data, const quint8 *end, Visit visit)
{
    const quint8 *unit = NALUnit::findNextNAL(data, end);
    while (unit < end) {
        const quint8 *next = NALUnit::findNextNAL(unit, end);
        // findNextNAL gives the position behind a start code, so the unit ends where the next
        // start code begins, not at next. The last unit has no follower and runs to the end of the
        // data.
        const quint8 *unitEnd = next < end ? NALUnit::stepBackOverStartCode(next, unit) : end;
        if (unitEnd > unit)
            visit(NalRange{unit, unitEnd});
        unit = next;
    }
}

} // namespace

int quicksynclimits::headerBufferLimit()
{
    return g_headerBufferLimit.load();
}

void QuickSyncVideoDecoder::setHeaderBufferLimitForTest(int bytes)
{
    // Zero or a negative value restores the default, so the stored limit stays positive.
    g_headerBufferLimit.store(bytes > 0 ? bytes : kDefaultHeaderBufferLimit);
}

QuickSyncVideoDecoder::QuickSyncVideoDecoder(MFXVideoSession *parentSession, IDirect3DDeviceManager9 *deviceManager,
                                             PluginUsageWatcher *usageWatcher, AbstractDecoderEventReceiver *eventReceiver,
                                             int adapterNumber):
    d(new Private(this))
{
    d->parentSession = parentSession;
    d->usageWatcher = usageWatcher;
    d->eventReceiver = eventReceiver;
    d->bufferAllocator.reset(new MFXBufferAllocator());
    d->sysMemAllocator.reset(new MFXSysMemFrameAllocator());
    d->surfaceAllocator.reset(new MFXDirect3DSurfaceAllocator(deviceManager, adapterNumber));
    // The dispatcher gets raw pointers to the two allocators, so they must be created before it
    // and outlive it.
    d->frameAllocator.reset(new MFXFrameAllocatorDispatcher(d->sysMemAllocator.get(), d->surfaceAllocator.get()));

    const quint32 start = ovGetTickCount();
    if (qsLogs(OV_LOG_DEBUG))
        OV_LOG(QStringLiteral("QuickSyncVideoDecoder initialization start %1").arg(start), OV_LOG_DEBUG);
    // A failure here is only logged and construction goes on, so an existing decoder object does
    // not prove that its surface allocator works.
    if (d->surfaceAllocator->initialize()) {
        if (qsLogs(OV_LOG_DEBUG))
            OV_LOG(QStringLiteral("DXVA frame surface allocator initialized in %1 ms").arg(ovGetTickCount() - start), OV_LOG_DEBUG);
    } else if (qsLogs(OV_LOG_ERROR)) {
        OV_LOG(QStringLiteral("Failed to initialize DXVA frame surface allocator. %1").arg(d->surfaceAllocator->getLastErrorText()),
               OV_LOG_ERROR);
    }
}

QuickSyncVideoDecoder::~QuickSyncVideoDecoder()
{
    // Out of the watcher first: its thread reads the decoder until then.
    if (d->usageWatcher)
        d->usageWatcher->decoderDestroyed(this);
    // The session is closed while the allocators still exist. The dispatcher then goes before the
    // surface and system memory allocators, because it holds raw pointers to both.
    d->closeSession();
    d->lastOutputFrame.clear();
    d->frameAllocator.reset();
    d->surfaceAllocator.reset();
    d->sysMemAllocator.reset();
    d->bufferAllocator.reset();
}

int QuickSyncVideoDecoder::getPixelFormat() const
{
    return 25;
}

int QuickSyncVideoDecoder::targetMemoryType() const
{
    return Direct3DSurface;
}

unsigned int QuickSyncVideoDecoder::getDecoderCaps() const
{
    return 5;
}

void QuickSyncVideoDecoder::resetDecoder(QSharedPointer<const OvCompressedVideoData>)
{
    // Before initialisation there is nothing to reset, and videoParams may not describe a stream
    // yet. The frame argument is ignored: the decoder restarts with the parameters it already has.
    if (d->decoderInitialized && d->mfxDecoder)
        d->mfxDecoder->Reset(&d->videoParams);
    d->publishFigures();
}

QString QuickSyncVideoDecoder::statusText(mfxStatus status)
{
    return mfxStatusText(status);
}

// Must be called after each change to the parameters, speed or pools that get should report. The
// figures are put together without the lock, which is held only for the final copy, so a reader
// sees either the old set or the new one, not a mixture.
void QuickSyncVideoDecoder::Private::publishFigures()
{
    UsageFigures now;
    now.width = videoParams.mfx.FrameInfo.Width;
    // FrameInfo.Height is the coded height in whole macroblocks. For 1080-line video it is 1088
    // with a cropBottom of 8, so 1080 is published.
    now.height = videoParams.mfx.FrameInfo.Height - cropTop - cropBottom;
    now.fps = fps;
    now.speed = speed;
    // Surface count times bytes per surface, for both pools. The count is widened to 64 bits first
    // so that large pools do not overflow.
    now.videoMemory = quint64(decoderPool.size()) * bytesPerDecoderSurface + quint64(scaledPool.size()) * bytesPerScaledSurface;
    QMutexLocker lock(&figuresMutex);
    figures = now;
}

// Brackets the receiver's answer with beginOwnQuestion and endOwnQuestion, so the watcher knows
// that this decoder is the one asking. The watcher may be null; the receiver is used unchecked, so
// a caller must make sure there is one.
int QuickSyncVideoDecoder::Private::askReceiver(const stree::AbstractResourceReader *params)
{
    if (usageWatcher)
        usageWatcher->beginOwnQuestion(q);
    const int answer = eventReceiver->streamParamsChanged(q, params);
    if (usageWatcher)
        usageWatcher->endOwnQuestion(q);
    return answer;
}

bool QuickSyncVideoDecoder::get(int resourceId, QVariant &value) const
{
    // The copy is made under the lock and the answer worked out after it, so each call sees
    // figures of one publication. Two separate calls may still straddle a new one.
    Private::UsageFigures f;
    {
        QMutexLocker lock(&d->figuresMutex);
        f = d->figures;
    }
    const int width = f.width;
    const int height = f.height;
    switch (resourceId) {
    case DecoderResource::FramePictureWidth: value = width; return true;
    case DecoderResource::FramePictureHeight: value = uint(height); return true;
    case DecoderResource::FramePictureSize: value = uint(width) * uint(height); return true;
    case DecoderResource::Fps: value = f.fps; return true;
    case DecoderResource::Speed: value = f.speed; return true;
    // Computed in double, as the product can be large: 1920 by 1080 at 25 frames per second gives
    // 51840000.
    case DecoderResource::PixelsPerSecond: value = double(height) * (double(width) * f.fps); return true;
    case DecoderResource::VideoMemoryUsage: value = f.videoMemory; return true;
    // An unknown id leaves value untouched, and false tells the caller to look elsewhere.
    default: return false;
    }
}

void QuickSyncVideoDecoder::setInitializeOnly(bool value)
{
    d->initializeOnly = value;
}

// --- stream headers --------------------------------------------------------

void QuickSyncVideoDecoder::Private::storeSps(std::unique_ptr<SPSUnit> sps, mfxVideoParam *parameters)
{
    // Crop offsets are counted in units, not lines. A progressive 4:2:0 stream has (2 - 1) * 2 = 2
    // lines per unit, so a bottom offset of 4 gives 8 lines; with frame_mbs_only_flag 0 the unit
    // is 4 lines.
    int cropUnit = 2 - sps->frame_mbs_only_flag;
    if (sps->chroma_format_idc == 1)
        cropUnit *= 2;
    cropTop = cropUnit * sps->frame_crop_top_offset;
    cropBottom = cropUnit * sps->frame_crop_bottom_offset;
    // The comparison has to come before the move below replaces the old set. The first SPS has
    // nothing to differ from and requests no reinitialisation. The flag is only raised here, so a
    // later matching SPS does not withdraw the request.
    if (lastSps) {
        if (lastSps->seq_parameter_set_id != sps->seq_parameter_set_id) {
            if (qsLogs(OV_LOG_DEBUG)) {
                OV_LOG(QStringLiteral("QuickSyncVideoDecoder. SPS id changed from %1 to %2. Reinitializing...")
                           .arg(lastSps->seq_parameter_set_id)
                           .arg(sps->seq_parameter_set_id),
                       OV_LOG_DEBUG);
            }
            reinitializationNeeded = true;
        } else if (lastSps->picWidthInMbs != sps->picWidthInMbs || lastSps->picHeightInMapUnits != sps->picHeightInMapUnits) {
            if (qsLogs(OV_LOG_DEBUG)) {
                OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Picture size in SPS has changed from %1.%2 to %3.%4. Reinitializing...")
                           .arg(lastSps->picWidthInMbs * 16 - lastSps->getCropX())
                           .arg(lastSps->getHeight())
                           .arg(sps->picWidthInMbs * 16 - sps->getCropX())
                           .arg(sps->getHeight()),
                       OV_LOG_DEBUG);
            }
            reinitializationNeeded = true;
        }
    }
    lastSps = std::move(sps);
    if (!parameters)
        return;
    const SPSUnit &s = *lastSps;
    mfxFrameInfo &info = parameters->mfx.FrameInfo;
    parameters->mfx.CodecLevel = mfxU16(s.level_idc);
    parameters->mfx.CodecProfile = mfxU16(s.profile_idc);
    info.Width = mfxU16(s.picWidthInMbs * 16 - s.getCropX());
    // A map unit covers two macroblock rows when frame_mbs_only_flag is 0. So 68 units with the
    // flag set and 34 without it both give 1088 lines.
    info.Height = mfxU16((2 - s.frame_mbs_only_flag) * s.picHeightInMapUnits * 16);
    if (s.aspect_ratio_info_present_flag) {
        // In H.264 the value 255 means that the ratio is written out in the SPS; other values
        // index a fixed table. Without aspect ratio information both fields keep what they held.
        if (s.aspect_ratio_idc == 255) {
            info.AspectRatioW = mfxU16(s.sar_width);
            info.AspectRatioH = mfxU16(s.sar_height);
        } else {
            const QPair<int, int> sar = SPSUnit::sampleAspectRatioFromIdc(s.aspect_ratio_idc);
            info.AspectRatioW = mfxU16(sar.first);
            info.AspectRatioH = mfxU16(sar.second);
        }
    }
    info.ChromaFormat = mfxU16(s.chroma_format_idc);
    info.CropH = mfxU16(info.Height - cropTop - cropBottom);
    info.CropW = mfxU16(s.picWidthInMbs * 16 - s.getCropX());
    info.CropX = 0;
    info.CropY = mfxU16(cropTop);
    // Only provisional for a decoder set-up: initializeDecoder replaces FourCC and ChromaFormat
    // with the NV12 output format. Callers of readStreamParameters see the values set here.
    info.FourCC = 0x34363248;
    // A constant rate, not read from the SPS. initializeStream divides the two numbers, about
    // 29.97, to get fps.
    info.FrameRateExtN = 30000;
    info.FrameRateExtD = 1001;
    info.PicStruct = 0;
}

// Both sets must be found in this one call: an SPS kept from an earlier call does not count
// towards success. A valid set is kept even when the result is MFX_ERR_MORE_DATA, and of several
// valid sets of a kind the last one stays.
mfxStatus QuickSyncVideoDecoder::readSequenceHeader(mfxBitstream *bitstream, mfxVideoParam *parameters)
{
    if (!bitstream || !bitstream->Data || bitstream->DataLength <= 4)
        return MFX_ERR_MORE_DATA;
    const quint8 *begin = bitstream->Data + bitstream->DataOffset;
    const quint8 *end = begin + bitstream->DataLength;
    bool spsFound = false;
    bool ppsFound = false;
    forEachNal(begin, end, [&](const NalRange &unit) {
        // The low five bits of the first byte hold the unit type: 0x67 gives 7, an SPS, and 0x68
        // gives 8, a PPS.
        const int type = unit.begin[0] & 0x1F;
        if (type == nuSPS) {
            std::unique_ptr<SPSUnit> sps(new SPSUnit());
            sps->decodeBuffer(unit.begin, unit.end);
            // A set that does not parse would size the decoder and the
            // admission wrongly: it is neither kept nor counted.
            if (sps->deserialize() != NALUnit::ResultOk)
                return;
            d->storeSps(std::move(sps), parameters);
            spsFound = true;
        } else if (type == nuPPS) {
            std::unique_ptr<PPSUnit> pps(new PPSUnit());
            pps->decodeBuffer(unit.begin, unit.end);
            // Parsing a PPS depends on the chroma format of its SPS. Units are visited in stream
            // order, so an SPS earlier in the same buffer is already stored; with none at all
            // 4:2:0 is assumed.
            if (pps->deserialize(d->lastSps ? d->lastSps->chroma_format_idc : 1) != NALUnit::ResultOk)
                return;
            d->lastPps = std::move(pps);
            ppsFound = true;
        }
    });
    if (!spsFound || !ppsFound)
        return MFX_ERR_MORE_DATA;
    if (qsLogs(OV_LOG_DEBUG))
        OV_LOG(QLatin1String("QuickSyncVideoDecoder. Found and parsed sequence header"), OV_LOG_DEBUG);
    return MFX_ERR_NONE;
}

bool QuickSyncVideoDecoder::hasAvcConfigurationRecord(const OvCompressedVideoData &frame)
{
    const AVCodecContext *context = frame.context ? frame.context->ctx() : nullptr;
    // A record starts with version byte 1, while start-code data starts with 0. More than 6 bytes
    // guarantees that the converter can read the fixed fields and the SPS count at index 5.
    return context && context->extradata && context->extradata_size > 6 && context->extradata[0] == 1;
}

void QuickSyncVideoDecoder::convertAvcConfigurationRecord(const OvCompressedVideoData &frame, QByteArray *out)
{
    if (!hasAvcConfigurationRecord(frame))
        return;
    const AVCodecContext *context = frame.context->ctx();
    const quint8 *record = context->extradata;
    const int size = context->extradata_size;
    static const char kStartCode[] = {0, 0, 0, 1};
    // The two low bits hold the length size minus one, so 0xFF gives 4 bytes. It is set before the
    // sets are read and therefore holds even if the record is cut short.
    d->nalLengthSize = (record[4] & 3) + 1;

    int pos = 5;
    // Appends count sets from pos; false when the record ended first.
    const auto appendSets = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (size - pos < 2)
                return false;
            // The length is a big-endian 16-bit number: 0x00 0x19 means 25 bytes. It is checked
            // against the remaining bytes before anything is appended, so out receives whole sets
            // only.
            const int length = (record[pos] << 8) | record[pos + 1];
            pos += 2;
            if (length > size - pos)
                return false;
            // The length is given explicitly because the start code begins with zero bytes, which
            // would end an ordinary C string.
            out->append(kStartCode, 4);
            out->append(reinterpret_cast<const char *>(record + pos), length);
            pos += length;
        }
        return true;
    };
    // Only the low five bits count: 0xE1 means one SPS. The PPS count further on uses its whole
    // byte. Sets already appended stay in out when the record ends early.
    const int spsCount = record[pos++] & 0x1F;
    if (!appendSets(spsCount) || pos >= size)
        return;
    const int ppsCount = record[pos++];
    appendSets(ppsCount);
}

bool QuickSyncVideoDecoder::readStreamParameters(const QSharedPointer<const OvCompressedVideoData> &firstFrame,
                                                 mfxVideoParam *parameters)
{
    if (!firstFrame)
        return false;
    mfxBitstream bitstream = {};
    bitstream.TimeStamp = mfxU64(firstFrame->timestamp);
    // Must outlive the call to readSequenceHeader, since bitstream only points into it. If the
    // conversion yields nothing, the length is 0 and the result is false.
    QByteArray converted;
    if (hasAvcConfigurationRecord(*firstFrame)) {
        convertAvcConfigurationRecord(*firstFrame, &converted);
        bitstream.Data = reinterpret_cast<mfxU8 *>(converted.data());
        bitstream.DataLength = bitstream.MaxLength = mfxU32(converted.size());
    } else {
        // The Media SDK's bitstream type is not const; the bytes are only read.
        bitstream.Data = reinterpret_cast<mfxU8 *>(const_cast<char *>(firstFrame->data.constData()));
        bitstream.DataLength = bitstream.MaxLength = firstFrame->data.size();
    }
    return readSequenceHeader(&bitstream, parameters) == MFX_ERR_NONE;
}

// Works from the stored SPS alone, so it can be asked after readStreamParameters, before any
// surface exists.
quint64 QuickSyncVideoDecoder::estimateVideoMemoryUsage() const
{
    if (!d->lastSps)
        return 0;
    // Negative sizes are raised to 0 before the conversion, which would otherwise turn them into
    // huge unsigned numbers.
    const quint64 width = quint64(qMax(0, d->lastSps->getWidth()));
    const quint64 height = quint64(qMax(0, d->lastSps->getHeight()));
    const quint64 picture = width * height;
    // The factor 3 / 2 is NV12's bytes per pixel, applied last so that the division loses as
    // little as possible. With 1920 by 1080 and 4 reference frames: 2073600 * 6 + 3 * 2073600 =
    // 18662400, times 3 / 2 is 27993600 bytes.
    return (picture * quint64(d->lastSps->num_ref_frames + 2) + 3 * picture) * 3 / 2;
}

// --- initialisation --------------------------------------------------------

bool QuickSyncVideoDecoder::Private::initializeStream(mfxU32 codec, mfxBitstream *bitstream)
{
    const quint32 start = ovGetTickCount();
    // Stores any sets this frame brings. The result is ignored because initializeDecoder parses
    // again, with the gathered bytes if there are any, and decides there.
    q->readSequenceHeader(bitstream, nullptr);
    if (!sessionCreated && !initializeSession())
        return false;
    if (!decoderInitialized && !initializeDecoder(codec, bitstream))
        return false;
    const mfxFrameInfo &info = videoParams.mfx.FrameInfo;
    // A zero divisor falls back to 15 frames per second instead of dividing by it.
    fps = info.FrameRateExtD ? double(float(info.FrameRateExtN) / float(info.FrameRateExtD)) : 15.0;
    allocateScaledSurfaces();
    const QSize original = q->getOriginalPictureSize();
    // A size asked for before the picture size was known is applied now and forgotten. Otherwise
    // an output size left larger than the new picture in either direction is brought back to the
    // picture's own size.
    if (pendingOutSize.isValid()) {
        const QSize asked = pendingOutSize;
        pendingOutSize = QSize();
        q->setOutPictureSize(asked);
    } else if (scalingOn() && (outWidth > original.width() || outHeight > original.height())) {
        q->setOutPictureSize(original);
    }
    state = Decoding;
    // The figures come before decoderCreated, so the watcher finds this stream's values when it
    // starts reading.
    publishFigures();
    if (usageWatcher)
        usageWatcher->decoderCreated(q);
    inputFrameCount = 0;
    outputFrameCount = 0;
    if (qsLogs(OV_LOG_DEBUG))
        OV_LOG(QStringLiteral("Quicksync decoder initialization took %1 ms").arg(ovGetTickCount() - start), OV_LOG_DEBUG);
    return true;
}

// Takes MaxLength bytes from the start of Data, so the caller must have both describe the whole
// frame.
void QuickSyncVideoDecoder::Private::gatherHeaderBytes(const mfxBitstream *bitstream)
{
    const int size = int(bitstream->MaxLength);
    // A stream that never brings its sets within reach of each other starts
    // the gathering afresh instead of growing it without end.
    if (headerBuffer.size() + qint64(size) > quicksynclimits::headerBufferLimit())
        headerBuffer.clear();
    if (size <= quicksynclimits::headerBufferLimit())
        headerBuffer.append(reinterpret_cast<const char *>(bitstream->Data), size);
}

// Returns false either for want of headers, with the bytes kept for the next call, or after a
// Media SDK error. decoderInitialized stays false in both cases, so the next frame tries again.
bool QuickSyncVideoDecoder::Private::initializeDecoder(mfxU32 codec, mfxBitstream *bitstream)
{
    if (qsLogs(OV_LOG_DEBUG))
        OV_LOG(QLatin1String("QuickSyncVideoDecoder. Initializing decoder..."), OV_LOG_DEBUG);
    if (!mfxDecoder)
        mfxDecoder.reset(new MFXVideoDECODE(session));
    state = Initializing;

    // Read before anything is appended: it records whether earlier frames left bytes behind, and
    // the two later checks depend on that.
    const bool gathering = !headerBuffer.isEmpty();
    mfxBitstream gathered = {};
    mfxBitstream *headerBitstream = bitstream;
    if (gathering) {
        gatherHeaderBytes(bitstream);
        gathered.Data = reinterpret_cast<mfxU8 *>(headerBuffer.data());
        gathered.DataLength = gathered.MaxLength = mfxU32(headerBuffer.size());
        headerBitstream = &gathered;
    }

    videoParams.mfx.CodecId = codec;
    if (q->readSequenceHeader(headerBitstream, &videoParams) == MFX_ERR_MORE_DATA) {
        if (qsLogs(OV_LOG_WARNING))
            OV_LOG(QLatin1String("Need more data to parse sequence header"), OV_LOG_WARNING);
        // While gathering, this frame was already appended above; adding it here too would
        // duplicate it.
        if (!gathering)
            gatherHeaderBytes(bitstream);
        return false;
    }
    if (gathering) {
        // The sets came in earlier frames: the Media SDK gets the gathered
        // bytes (which end with this frame's), or it would decode without
        // them.
        gatheredHeaderBytes.swap(headerBuffer);
        bitstream->Data = reinterpret_cast<mfxU8 *>(gatheredHeaderBytes.data());
        bitstream->DataOffset = 0;
        bitstream->DataLength = bitstream->MaxLength = mfxU32(gatheredHeaderBytes.size());
    }
    headerBuffer.clear();
    mfxFrameInfo &info = videoParams.mfx.FrameInfo;
    if (qsLogs(OV_LOG_INFO)) {
        OV_LOG(QStringLiteral("Successfully decoded stream header with Intel Media decoder! Picture resolution %1x%2, "
                              "stream profile/level: %3/%4")
                   .arg(info.Width)
                   .arg(info.Height)
                   .arg(videoParams.mfx.CodecProfile)
                   .arg(videoParams.mfx.CodecLevel),
               OV_LOG_INFO);
    }

    mfxIMPL implementation = MFX_IMPL_HARDWARE;
    session.QueryIMPL(&implementation);
    q->m_hardwareAccelerated = implementation != MFX_IMPL_SOFTWARE;
    videoParams.AsyncDepth = 1;
    // These settings must be in place before QueryIOSurf and Init, which both work from
    // videoParams: NV12 output into video memory.
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    videoParams.IOPattern = MFX_IOPATTERN_OUT_VIDEO_MEMORY;

    mfxFrameAllocRequest request = {};
    mfxStatus status = mfxDecoder->QueryIOSurf(&videoParams, &request);
    // Media SDK warnings are positive and errors negative, so a warning does not stop the set-up.
    if (status < MFX_ERR_NONE) {
        if (qsLogs(OV_LOG_ERROR)) {
            OV_LOG(QStringLiteral("Failed to query surface information for decoding from Intel media SDK session. Status %1")
                       .arg(statusText(status)),
                   OV_LOG_ERROR);
        }
        mfxDecoder.reset();
        return false;
    }
    // Cleared first so that NumFrameActual is not left over from an earlier allocation; the
    // failure path below uses it to decide whether to free.
    std::memset(&decoderResponse, 0, sizeof(decoderResponse));
    frameAllocator->_alloc(&request, &decoderResponse);
    createSurfaces(decoderPool, decoderResponse);

    videoParams.mfx.TimeStampCalc = 0;
    status = mfxDecoder->Init(&videoParams);
    if (status < MFX_ERR_NONE) {
        if (qsLogs(OV_LOG_ERROR))
            OV_LOG(QStringLiteral("Failed to initialize Intel media SDK decoder. Status %1").arg(statusText(status)), OV_LOG_ERROR);
        // Undoes the allocation and drops the decoder object, so a retry starts with a new one.
        // The header bytes are already gone by now, so a retry needs the sets again.
        if (decoderResponse.NumFrameActual > 0)
            frameAllocator->_free(&decoderResponse);
        std::memset(&decoderResponse, 0, sizeof(decoderResponse));
        decoderPool.clear();
        mfxDecoder.reset();
        return false;
    }

    if (!decoderPool.empty()) {
        mfxFrameSurface1 &first = decoderPool.front()->surface;
        // The pitch of a video memory surface is known only while it is locked. If the lock fails,
        // bytesPerDecoderSurface keeps its former value and initialisation still succeeds.
        if (frameAllocator->_lock(first.Data.MemId, &first.Data) == MFX_ERR_NONE) {
            // For a surface height of 1088, a cropBottom of 8 and a pitch of 2048: 1080 * 2048 / 2
            // * 3 = 3317760 bytes.
            bytesPerDecoderSurface = quint64(qMax(0, int(first.Info.Height) - cropBottom)) * first.Data.Pitch / 2 * 3;
            frameAllocator->_unlock(first.Data.MemId, &first.Data);
        }
    }
    if (qsLogs(OV_LOG_INFO)) {
        OV_LOG(QStringLiteral("Intel Media decoder successfully initialized! Picture resolution %1x%2, stream profile/level: "
                              "%3/%4. Allocated %5 surfaces in %6 memory...")
                   .arg(info.Width)
                   .arg(info.Height)
                   .arg(videoParams.mfx.CodecProfile)
                   .arg(videoParams.mfx.CodecLevel)
                   .arg(decoderPool.size())
                   .arg(QLatin1String("video")),
               OV_LOG_INFO);
    }
    implementation = MFX_IMPL_HARDWARE;
    session.QueryIMPL(&implementation);
    q->m_hardwareAccelerated = implementation != MFX_IMPL_SOFTWARE;
    // Set last, when nothing can fail any more; resetDecoder and initializeStream rely on it to
    // mean a completed Init.
    decoderInitialized = true;
    return true;
}

// --- test views ------------------------------------------------------------

namespace {

// Each counter is loaded separately, so an entry may mix moments when pictures are dropped on
// another thread meanwhile.
QVector<QuickSyncVideoDecoder::SurfaceStateForTest> poolState(const std::vector<DecoderSurfacePtr> &pool)
{
    QVector<QuickSyncVideoDecoder::SurfaceStateForTest> states;
    for (const DecoderSurfacePtr &element: pool) {
        QuickSyncVideoDecoder::SurfaceStateForTest state;
        state.locked = lockedCount(element->surface);
        state.externalRefCounter = element->syncRecord.externalRefCounter.loadAcquire();
        state.sequenceCounter = element->syncRecord.sequenceCounter.loadAcquire();
        state.usageCounter = element->syncRecord.usageCounter.loadAcquire();
        state.givenOut = element->givenOut.load();
        // Points into the pool element itself, so it is valid only while that element exists.
        state.syncRecord = &element->syncRecord;
        states << state;
    }
    return states;
}

} // namespace

int QuickSyncVideoDecoder::stateForTest() const
{
    return d->state;
}

QVector<QuickSyncVideoDecoder::SurfaceStateForTest> QuickSyncVideoDecoder::decoderPoolForTest() const
{
    return poolState(d->decoderPool);
}

QVector<QuickSyncVideoDecoder::SurfaceStateForTest> QuickSyncVideoDecoder::scaledPoolForTest() const
{
    return poolState(d->scaledPool);
}

int QuickSyncVideoDecoder::findUnusedSurfaceForTest(bool scaledPool)
{
    std::vector<DecoderSurfacePtr> &pool = scaledPool ? d->scaledPool : d->decoderPool;
    const DecoderSurfacePtr found = d->findUnusedSurface(pool);
    for (size_t i = 0; i < pool.size(); ++i) {
        // Compares element identity, not contents, to turn the found surface into its index.
        if (pool[i] == found)
            return int(i);
    }
    return -1;
}

void QuickSyncVideoDecoder::closeSessionForTest()
{
    d->closeSession();
    // Without this, get would go on answering with the figures from before the closing.
    d->publishFigures();
}

int QuickSyncVideoDecoder::nalLengthSizeForTest() const
{
    return d->nalLengthSize;
}

bool QuickSyncVideoDecoder::isAnnexBForTest() const
{
    return d->annexB;
}

int QuickSyncVideoDecoder::headerBufferSizeForTest() const
{
    // Back to 0 once a header has been parsed, as initializeDecoder empties the buffer then.
    return d->headerBuffer.size();
}

const mfxVideoParam &QuickSyncVideoDecoder::videoParamsForTest() const
{
    // A reference to the live parameters, not a snapshot: it changes with the decoder and ends
    // with it.
    return d->videoParams;
}

int QuickSyncVideoDecoder::cropTopForTest() const
{
    return d->cropTop;
}

int QuickSyncVideoDecoder::cropBottomForTest() const
{
    return d->cropBottom;
}
