/*
 * Answers the Media SDK calls from a process-wide script and counts them, with a small software
 * decoder behind each session. Every entry point in ovmfx takes one recursive mutex before it
 * touches the script, the counters or a session. A decode call cuts one access unit off the
 * bitstream, queues its picture with the work surface, and hands out the oldest queued picture
 * once the scripted delay is met. Surfaces move from the pending queue to the reference queue
 * under a single Locked count, which is lowered when they leave. A session goes through Init, the
 * allocator and handle setters, DecodeInit, decoding and Close.
 */
#include "fakemediasdk.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <cstring>
#include <memory>
#include <vector>

#include "media/nalunit.h"

// Declared outside the namespaces because the SDK's mfxSession is a pointer to this global type.
struct _mfxSession;

namespace fakemfx {
namespace {

// Recursive because the frame allocator is called while the mutex is held; an allocator that calls
// back into this backend on the same thread would otherwise deadlock.
QRecursiveMutex &stateMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

Script &theScript()
{
    static Script s;
    return s;
}

Counters &theCounters()
{
    static Counters c;
    return c;
}

// Atomic because the application polls Data.Locked for a free surface without holding this
// backend's mutex.
void raiseLocked(mfxFrameSurface1 *surface)
{
    __atomic_add_fetch(&surface->Data.Locked, 1, __ATOMIC_ACQ_REL);
}

void lowerLocked(mfxFrameSurface1 *surface)
{
    __atomic_sub_fetch(&surface->Data.Locked, 1, __ATOMIC_ACQ_REL);
}

struct CodecContextDeleter
{
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};

struct FrameDeleter
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};

// The end of the access unit that starts at begin: the start code of the
// first unit behind a slice that opens a new picture (a non-VCL unit, or a
// slice whose first_mb_in_slice is 0), else end. *hasSlice tells whether the
// unit holds a slice.
const quint8 *accessUnitEnd(const quint8 *begin, const quint8 *end, bool *hasSlice)
{
    // The low five bits of a unit's first byte are its H.264 type: 0x65 gives 5, an IDR slice.
    // first_mb_in_slice follows as an Exp-Golomb number, whose value 0 is the single bit 1, so the
    // top bit of the second byte marks a picture's first slice.
    bool seenSlice = false;
    const quint8 *unit = NALUnit::findNextNAL(begin, end);
    while (unit < end) {
        const int type = unit[0] & 0x1F;
        const bool slice = type == 1 || type == 5;
        const bool startsPicture = slice && unit + 1 < end && (unit[1] & 0x80);
        // Nothing ends the unit before a slice was seen, so leading parameter sets stay with their
        // picture. With types 7, 8, 5, 1, 9, where the type 1 slice continues the picture, the cut
        // falls before the 9. Types 0 and 2 to 4 neither count as a slice nor end the unit.
        if (seenSlice && (startsPicture || (!slice && type != 0 && type != 2 && type != 3 && type != 4))) {
            *hasSlice = true;
            return NALUnit::stepBackOverStartCode(unit, begin);
        }
        seenSlice = seenSlice || slice;
        unit = NALUnit::findNextNAL(unit, end);
    }
    *hasSlice = seenSlice;
    return end;
}

// A picture that is decoded but not yet handed out. Its entry owns one Locked count on the
// surface.
struct Pending
{
    mfxFrameSurface1 *surface;
    mfxU64 timestamp;
    mfxU32 frameOrder;
};

} // namespace

// One session's decoder.
struct FakeDecoder
{
    bool initialized = false;
    mfxVideoParam params = {};
    mfxFrameAllocResponse response = {};
    // Set while response holds a reference that closeDecoder must give back through the
    // allocator's Free.
    bool hasResponse = false;
    std::deque<Pending> pending;
    // Pictures already handed out but still locked, oldest at the front.
    std::deque<mfxFrameSurface1 *> references;
    mfxU32 nextFrameOrder = 0;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
    std::unique_ptr<AVFrame, FrameDeleter> picture;
    // Keeps the end-of-stream packet from being sent twice; cleared when the codec is flushed or
    // made anew.
    bool codecDrained = false;
    // Incremented before use, so the first sync point is 1 and not null, which SyncOperation would
    // refuse.
    int syncToken = 0;

    // Lowers one count per queue entry. A surface sits in one queue at a time, since a locked one
    // is refused as a work surface. Pending pictures are dropped without being output.
    void releaseSurfaces()
    {
        for (const Pending &p: pending)
            lowerLocked(p.surface);
        pending.clear();
        for (mfxFrameSurface1 *surface: references)
            lowerLocked(surface);
        references.clear();
    }
};

} // namespace fakemfx

// The allocators, the device manager and the parent are borrowed: deleting the session releases
// none of them.
struct _mfxSession
{
    mfxIMPL implementation = MFX_IMPL_HARDWARE;
    mfxFrameAllocator *frameAllocator = nullptr;
    mfxBufferAllocator *bufferAllocator = nullptr;
    mfxHDL deviceManager = nullptr;
    _mfxSession *parent = nullptr;
    fakemfx::FakeDecoder decoder;
};

namespace fakemfx {
namespace {

// The caller holds the mutex and checks the session pointer. sessionsOpen falls again in Close,
// while sessionsOpened keeps the total.
mfxStatus newSession(mfxIMPL implementation, mfxSession *session)
{
    *session = new _mfxSession();
    (*session)->implementation = implementation;
    ++theCounters().sessionsOpen;
    ++theCounters().sessionsOpened;
    return MFX_ERR_NONE;
}

// Shared by Close and DecodeClose. It does no harm on a session without a decoder, whose queues
// are empty and whose hasResponse is false, and it leaves the session ready for another
// DecodeInit.
void closeDecoder(_mfxSession *session)
{
    FakeDecoder &decoder = session->decoder;
    decoder.releaseSurfaces();
    // Balances the Alloc made in DecodeInit. A reference-counting allocator would otherwise keep
    // the frames alive after the application has freed its own share.
    if (decoder.hasResponse && session->frameAllocator)
        session->frameAllocator->Free(session->frameAllocator->pthis, &decoder.response);
    decoder.hasResponse = false;
    decoder.codec.reset();
    decoder.initialized = false;
}

// Copies the libavcodec picture into the surface through the frame
// allocator, at the visible rectangle's top.
bool writePicture(_mfxSession *session, const AVFrame *frame, mfxFrameSurface1 *surface)
{
    mfxFrameAllocator *allocator = session->frameAllocator;
    if (!allocator || (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P))
        return false;
    const int top = session->decoder.params.mfx.FrameInfo.CropY;
    // The picture must fit below the top offset: 1080 rows fit a surface of 1088 with an offset of
    // up to 8.
    if (frame->width > surface->Info.Width || frame->height + top > surface->Info.Height)
        return false;
    // Lock fills in a copy, so the pointers and the pitch in the application's surface stay as
    // they were.
    mfxFrameData data = surface->Data;
    if (allocator->Lock(allocator->pthis, surface->Data.MemId, &data) != MFX_ERR_NONE)
        return false;
    // Copied row by row because the surface's pitch and libavcodec's line size may differ.
    for (int row = 0; row < frame->height; ++row)
        std::memcpy(data.Y + size_t(row + top) * data.Pitch, frame->data[0] + size_t(row) * frame->linesize[0], size_t(frame->width));
    // Interleaves the two chroma planes into NV12's U, V pairs. Halves round up, so a picture 5
    // pixels wide has 3 pairs to a row, and a top offset of 8 luma rows is 4 chroma rows.
    for (int row = 0; row < (frame->height + 1) / 2; ++row) {
        quint8 *uv = data.UV + size_t(row + top / 2) * data.Pitch;
        const quint8 *u = frame->data[1] + size_t(row) * frame->linesize[1];
        const quint8 *v = frame->data[2] + size_t(row) * frame->linesize[2];
        for (int x = 0; x < (frame->width + 1) / 2; ++x) {
            uv[2 * x] = u[x];
            uv[2 * x + 1] = v[x];
        }
    }
    allocator->Unlock(allocator->pthis, surface->Data.MemId, &data);
    return true;
}

// Feeds one unit (or the drain) to libavcodec; true with a picture in
// decoder.picture.
bool decodeUnit(FakeDecoder &decoder, const quint8 *unit, int size, mfxU64 timestamp)
{
    // There is no codec when DecodeInit could not open one; the units then give no picture.
    if (!decoder.codec)
        return false;
    if (unit) {
        AVPacket *packet = av_packet_alloc();
        // av_new_packet adds the zeroed padding that libavcodec may read past the data, which the
        // caller's bitstream does not promise.
        if (av_new_packet(packet, size) == 0) {
            std::memcpy(packet->data, unit, size_t(size));
            // The time stamp travels as the pts, so a picture that libavcodec puts out later or in
            // another order still carries the time of its own unit.
            packet->pts = qint64(timestamp);
            avcodec_send_packet(decoder.codec.get(), packet);
        }
        // The decoder keeps its own reference to the data, so the packet can go at once.
        av_packet_free(&packet);
    } else if (!decoder.codecDrained) {
        avcodec_send_packet(decoder.codec.get(), nullptr);
        decoder.codecDrained = true;
    }
    // At most one picture is fetched per call; during a drain, repeated calls fetch the rest one
    // by one.
    return avcodec_receive_frame(decoder.codec.get(), decoder.picture.get()) == 0;
}

mfxStatus decodeFrameAsync(_mfxSession *session, mfxBitstream *bitstream, mfxFrameSurface1 *work, mfxFrameSurface1 **out,
                           mfxSyncPoint *syncPoint)
{
    Script &script = theScript();
    Counters &counters = theCounters();
    FakeDecoder &decoder = session->decoder;
    // Counted before the checks, so refused and scripted calls are included. The caller holds the
    // mutex.
    ++counters.decodeCalls;
    if (bitstream)
        ++counters.decodeCallsWithData;
    if (!decoder.initialized)
        return MFX_ERR_NOT_INITIALIZED;
    if (!out || !syncPoint)
        return MFX_ERR_NULL_PTR;

    // A persistent answer leaves the queue untouched. A queued MFX_ERR_NONE uses up its place and
    // lets this call do real work. Other answers return before the bitstream or the work surface
    // is looked at.
    mfxStatus answer = script.persistentDecodeAnswer;
    if (answer == MFX_ERR_NONE && !script.decodeAnswers.empty()) {
        answer = script.decodeAnswers.front();
        script.decodeAnswers.pop_front();
    }
    // The marker is no SDK status, so it is translated before it can reach the caller.
    if (answer == kTakeNoBytes)
        return MFX_ERR_MORE_DATA;
    if (answer != MFX_ERR_NONE)
        return answer;

    if (!work) {
        ++counters.nullSurfaceCalls;
        return MFX_ERR_NULL_PTR;
    }
    // A count above 0 means that the surface still holds a pending or reference picture, or is in
    // use elsewhere, and writing to it would spoil that picture. A draining call is held to this
    // as well.
    if (__atomic_load_n(&work->Data.Locked, __ATOMIC_ACQUIRE) > 0) {
        ++counters.lockedSurfaceRefusals;
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }

    const bool draining = !bitstream;
    bool picture = false;
    mfxU64 timestamp = 0;
    if (bitstream) {
        if (!bitstream->Data || bitstream->DataLength == 0)
            return MFX_ERR_MORE_DATA;
        const quint8 *begin = bitstream->Data + bitstream->DataOffset;
        const quint8 *end = begin + bitstream->DataLength;
        bool hasSlice = false;
        const quint8 *unitEnd = accessUnitEnd(begin, end, &hasSlice);
        // Offset and length move together, so their sum stays the same: offset 100 and length 5000
        // become 1300 and 3800 after a unit of 1200 bytes.
        const int taken = int(unitEnd - begin);
        bitstream->DataOffset += mfxU32(taken);
        bitstream->DataLength -= mfxU32(taken);
        if (script.recordUnits)
            counters.units << QByteArray(reinterpret_cast<const char *>(begin), taken);
        // Without a slice the unit ran to the end of the data. Its bytes count as taken, but the
        // work surface stays free.
        if (!hasSlice)
            return MFX_ERR_MORE_DATA;
        if (script.fillPixels) {
            // The picture may belong to an earlier unit, so its time comes from the pts and not
            // from this bitstream.
            picture = decodeUnit(decoder, begin, taken, bitstream->TimeStamp);
            timestamp = picture ? mfxU64(decoder.picture->pts) : 0;
        } else {
            // Without pixels each unit with a slice counts as one picture, output in the order of
            // the bitstream.
            picture = true;
            timestamp = bitstream->TimeStamp;
        }
    } else if (script.fillPixels && decodeUnit(decoder, nullptr, 0, 0)) {
        picture = true;
        timestamp = mfxU64(decoder.picture->pts);
    }

    if (picture) {
        if (script.fillPixels && !writePicture(session, decoder.picture.get(), work))
            return MFX_ERR_UNDEFINED_BEHAVIOR;
        // Locked only after the pixels are written, so a failed copy leaves the surface free for
        // reuse.
        raiseLocked(work);
        decoder.pending.push_back(Pending{work, timestamp, decoder.nextFrameOrder++});
    }
    // With outputDelay 2 the first two pictures only fill the queue, and the third call puts out
    // the first. A drain ignores the delay and empties the queue by one picture per call, then
    // answers MORE_DATA.
    if (decoder.pending.empty() || (!draining && int(decoder.pending.size()) <= script.outputDelay))
        return MFX_ERR_MORE_DATA;

    const Pending next = decoder.pending.front();
    decoder.pending.pop_front();
    next.surface->Data.TimeStamp = next.timestamp;
    next.surface->Data.FrameOrder = next.frameOrder;
    next.surface->Data.Corrupted = 0;
    // The picture stays locked while it is one of the references.
    decoder.references.push_back(next.surface);
    // The count taken for the pending entry passes to the reference entry. With referenceFrames 1
    // the previous picture is unlocked as the next comes out; with 0 or less the new picture is
    // unlocked before the call returns.
    while (int(decoder.references.size()) > qMax(0, script.referenceFrames)) {
        lowerLocked(decoder.references.front());
        decoder.references.pop_front();
    }
    *out = next.surface;
    *syncPoint = reinterpret_cast<mfxSyncPoint>(quintptr(++decoder.syncToken));
    ++counters.picturesOut;
    return MFX_ERR_NONE;
}

} // namespace

// Hands out the live object without locking it.
Script &script()
{
    return theScript();
}

// Returns a copy made under the mutex, so the numbers belong together.
Counters counters()
{
    QMutexLocker lock(&stateMutex());
    return theCounters();
}

void reset()
{
    QMutexLocker lock(&stateMutex());
    theScript() = Script();
    // Sessions that are still open will be counted down by Close. Starting from 0, two of them
    // would leave the count at -2.
    const int open = theCounters().sessionsOpen;
    theCounters() = Counters();
    theCounters().sessionsOpen = open;
}

} // namespace fakemfx

namespace ovmfx {

using fakemfx::theCounters;
using fakemfx::theScript;

mfxStatus Init(mfxIMPL implementation, mfxVersion *, mfxSession *session)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    ++theCounters().initCalls;
    if (!session)
        return MFX_ERR_NULL_PTR;
    if (theScript().initStatus != MFX_ERR_NONE)
        return theScript().initStatus;
    // MFX_IMPL_AUTO_ANY resolves to the scripted implementation; a definite request is taken as it
    // is.
    return fakemfx::newSession(implementation == MFX_IMPL_AUTO_ANY ? theScript().implementation : implementation, session);
}

mfxStatus Close(mfxSession session)
{
    // The hook is copied under the mutex and called without it, so it may wait for another thread
    // that is inside one of these calls. The session is still whole at that point.
    std::function<void()> onClose;
    {
        QMutexLocker lock(&fakemfx::stateMutex());
        onClose = theScript().onSessionClose;
    }
    if (session && onClose)
        onClose();
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    // Deleting the session alone would free the codec but leave surfaces locked and the
    // allocator's response unreturned.
    fakemfx::closeDecoder(session);
    delete session;
    --theCounters().sessionsOpen;
    return MFX_ERR_NONE;
}

mfxStatus QueryIMPL(mfxSession session, mfxIMPL *implementation)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    *implementation = theScript().implementation;
    return MFX_ERR_NONE;
}

mfxStatus QueryVersion(mfxSession session, mfxVersion *version)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    if (theScript().queryVersionStatus != MFX_ERR_NONE)
        return theScript().queryVersionStatus;
    *version = theScript().version;
    return MFX_ERR_NONE;
}

// The clone takes over the implementation alone. It has no allocators, device manager or decoder
// yet and needs its own Close.
mfxStatus CloneSession(mfxSession session, mfxSession *clone)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session || !clone)
        return MFX_ERR_INVALID_HANDLE;
    if (theScript().cloneStatus != MFX_ERR_NONE)
        return theScript().cloneStatus;
    ++theCounters().clones;
    return fakemfx::newSession(session->implementation, clone);
}

mfxStatus JoinSession(mfxSession session, mfxSession child)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session || !child)
        return MFX_ERR_INVALID_HANDLE;
    if (theScript().joinStatus != MFX_ERR_NONE)
        return theScript().joinStatus;
    child->parent = session;
    ++theCounters().joins;
    return MFX_ERR_NONE;
}

mfxStatus DisjoinSession(mfxSession session)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    if (!session->parent)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    session->parent = nullptr;
    ++theCounters().disjoins;
    return MFX_ERR_NONE;
}

mfxStatus SetHandle(mfxSession session, mfxHandleType type, mfxHDL handle)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    // Recorded before any refusal, so a test can see the handle of a failed call too.
    ++theCounters().setHandleCalls;
    theCounters().lastHandleType = type;
    theCounters().lastHandle = handle;
    if (theScript().setHandleStatus != MFX_ERR_NONE)
        return theScript().setHandleStatus;
    if (type != MFX_HANDLE_D3D9_DEVICE_MANAGER || !handle)
        return MFX_ERR_INVALID_HANDLE;
    session->deviceManager = handle;
    return MFX_ERR_NONE;
}

mfxStatus SetBufferAllocator(mfxSession session, mfxBufferAllocator *allocator)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    if (theScript().setBufferAllocatorStatus != MFX_ERR_NONE)
        return theScript().setBufferAllocatorStatus;
    session->bufferAllocator = allocator;
    return MFX_ERR_NONE;
}

mfxStatus SetFrameAllocator(mfxSession session, mfxFrameAllocator *allocator)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    if (theScript().setFrameAllocatorStatus != MFX_ERR_NONE)
        return theScript().setFrameAllocatorStatus;
    session->frameAllocator = allocator;
    return MFX_ERR_NONE;
}

// There is nothing to wait for: DecodeFrameAsync has finished the picture before it gives out a
// sync point.
mfxStatus SyncOperation(mfxSession session, mfxSyncPoint syncPoint, mfxU32)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    ++theCounters().syncCalls;
    if (!syncPoint)
        return MFX_ERR_NULL_PTR;
    return theScript().syncStatus;
}

mfxStatus DecodeQueryIOSurf(mfxSession session, mfxVideoParam *parameters, mfxFrameAllocRequest *request)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    if (!parameters || !request)
        return MFX_ERR_NULL_PTR;
    ++theCounters().queryIOSurfCalls;
    // Errors are negative and leave the request untouched. Warnings are positive and are returned
    // at the end, with the request filled in.
    if (theScript().queryIOSurfStatus < MFX_ERR_NONE)
        return theScript().queryIOSurfStatus;
    if (parameters->mfx.CodecId != MFX_CODEC_AVC)
        return MFX_ERR_UNSUPPORTED;
    std::memset(request, 0, sizeof(*request));
    request->Info = parameters->mfx.FrameInfo;
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET;
    request->NumFrameSuggested = theScript().suggestedSurfaces;
    // Two fewer than suggested but at least 1: 10 gives 8, and 2 gives 1.
    request->NumFrameMin = mfxU16(qMax(1, theScript().suggestedSurfaces - 2));
    return theScript().queryIOSurfStatus;
}

mfxStatus DecodeInit(mfxSession session, mfxVideoParam *parameters)
{
    // Called without the mutex, as in Close, and before the session is checked.
    std::function<void()> onInit;
    {
        QMutexLocker lock(&fakemfx::stateMutex());
        onInit = theScript().onDecodeInit;
    }
    if (onInit)
        onInit();
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    if (!parameters)
        return MFX_ERR_NULL_PTR;
    ++theCounters().decodeInits;
    // Kept even when the scripted status or the checks below refuse the parameters.
    theCounters().lastInitParams = *parameters;
    if (theScript().decodeInitStatus != MFX_ERR_NONE)
        return theScript().decodeInitStatus;
    const mfxFrameInfo &info = parameters->mfx.FrameInfo;
    // Sizes must be whole macroblocks: 1920x1088 passes, 1920x1080 does not, as 1080 leaves 8
    // over.
    if (parameters->mfx.CodecId != MFX_CODEC_AVC || parameters->IOPattern != MFX_IOPATTERN_OUT_VIDEO_MEMORY
        || info.Width == 0 || info.Height == 0 || info.Width % 16 || info.Height % 16 || info.FourCC != MFX_FOURCC_NV12)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    fakemfx::FakeDecoder &decoder = session->decoder;
    if (decoder.initialized)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    decoder.params = *parameters;
    // As a hardware session does, ask the allocator for the external frames
    // the application has made (its cached response).
    if (session->frameAllocator) {
        mfxFrameAllocRequest request = {};
        request.Info = info;
        // The same type as DecodeQueryIOSurf reports, so an allocator that looks up its pools by
        // type finds the application's.
        request.Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET;
        request.NumFrameSuggested = theScript().suggestedSurfaces;
        decoder.hasResponse =
            session->frameAllocator->Alloc(session->frameAllocator->pthis, &request, &decoder.response) == MFX_ERR_NONE
            && decoder.response.NumFrameActual > 0;
    }
    if (theScript().fillPixels) {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        decoder.codec.reset(avcodec_alloc_context3(codec));
        // Frame threading would hold pictures back by extra calls and shift the output.
        decoder.codec->thread_count = 1;
        if (avcodec_open2(decoder.codec.get(), codec, nullptr) < 0)
            decoder.codec.reset();
        decoder.picture.reset(av_frame_alloc());
        decoder.codecDrained = false;
    }
    decoder.initialized = true;
    return MFX_ERR_NONE;
}

// Drops the queued pictures but keeps the parameters and the allocator's response, so decoding can
// go on without a new DecodeInit.
mfxStatus DecodeReset(mfxSession session, mfxVideoParam *)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    ++theCounters().decodeResets;
    fakemfx::FakeDecoder &decoder = session->decoder;
    if (!decoder.initialized)
        return MFX_ERR_NOT_INITIALIZED;
    decoder.releaseSurfaces();
    if (decoder.codec) {
        // A drained codec accepts no packets until it is flushed.
        avcodec_flush_buffers(decoder.codec.get());
        decoder.codecDrained = false;
    }
    return MFX_ERR_NONE;
}

mfxStatus DecodeClose(mfxSession session)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    ++theCounters().decodeCloses;
    if (!session->decoder.initialized)
        return MFX_ERR_NOT_INITIALIZED;
    fakemfx::closeDecoder(session);
    return MFX_ERR_NONE;
}

mfxStatus DecodeFrameAsync(mfxSession session, mfxBitstream *bitstream, mfxFrameSurface1 *workSurface,
                           mfxFrameSurface1 **outSurface, mfxSyncPoint *syncPoint)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    return fakemfx::decodeFrameAsync(session, bitstream, workSurface, outSurface, syncPoint);
}

mfxStatus DecodeGetVideoParam(mfxSession session, mfxVideoParam *parameters)
{
    QMutexLocker lock(&fakemfx::stateMutex());
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    if (!parameters)
        return MFX_ERR_NULL_PTR;
    ++theCounters().getVideoParamCalls;
    if (!session->decoder.initialized)
        return MFX_ERR_NOT_INITIALIZED;
    *parameters = session->decoder.params;
    // Edits the caller's copy, so the stored parameters stay as they were given to DecodeInit.
    // This hook runs with the mutex held.
    if (theScript().reportedVideoParam)
        theScript().reportedVideoParam(*parameters);
    return MFX_ERR_NONE;
}

} // namespace ovmfx
