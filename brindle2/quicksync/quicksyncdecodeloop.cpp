// QuickSyncVideoDecoder::decode: bitstreams, the decode loop, waits and the
// recovery from Media SDK errors.
#include "foundation/ovsystemutils.h"
#include "quicksync/quicksyncclock.h"
#include "quicksync/quicksyncvideodecoder_p.h"

namespace {

constexpr mfxU32 kCodecAvc = MFX_CODEC_AVC;

// Points the bitstream at the caller's bytes without copying them, so the buffer must outlive each
// use of the bitstream. The const_cast is there only because Data is not a const pointer.
// TimeStamp is left as the caller set it.
void coverBytes(mfxBitstream *bitstream, const void *data, int size)
{
    bitstream->Data = static_cast<mfxU8 *>(const_cast<void *>(data));
    bitstream->DataOffset = 0;
    bitstream->DataLength = bitstream->MaxLength = mfxU32(size);
}

} // namespace

// Takes one compressed frame and returns true when a picture came out. A null or empty frame is a
// flush: the bitstream stays empty, and runDecodeStep then asks the SDK for the pictures it still
// buffers. To receive a picture, the caller passes an outFrame that already holds an
// OvDecodedFrame, as none is created here.
bool QuickSyncVideoDecoder::decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame)
{
    // Whatever the call changed, the watcher sees it once the call is done.
    struct PublishAtEnd
    {
        Private *d;
        ~PublishAtEnd() { d->publishFigures(); }
    } publishAtEnd{d.get()};
    const quint32 now = ovGetTickCount();
    mfxBitstream bitstream = {};
    if (frame && frame->data.size() > 0) {
        // A negative prevInputTick means there was no earlier input. The subtraction is done in 32
        // bits so that it survives the wrap of the tick count: a tick of 10 after one of
        // 4294967290 gives 16 ms.
        const qint64 sincePrevious = d->prevInputTick >= 0 ? qint64(quint32(ovGetTickCount() - quint32(d->prevInputTick))) : 0;
        if (qsLogs(OV_LOG_DEBUG2)) {
            // At 25 fps the expected gap is 40 ms, so a frame is reported as delayed after more
            // than 120 ms. Until a rate is known, 50 ms is assumed.
            const double expectedGap = d->fps > 0 ? 1000.0 / d->fps : 50.0;
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder::decode. data.size = %1, current fps = %2, timer %3, "
                                  "millis since prev input frame %4%5")
                       .arg(frame->data.size())
                       .arg(d->fps)
                       .arg(usecTimer() / 1000)
                       .arg(sincePrevious)
                       .arg(sincePrevious > 3 * expectedGap ? QStringLiteral(". Delayed input frame") : QString()),
                   OV_LOG_DEBUG2);
        }
        ++d->inputFrameCount;
        // Works on the timestamps before this frame, whose own is added below. Twenty of them
        // spaced 40000 apart give 19 * 1000000 / 760000 = 25 fps. With fewer than ten, or a span
        // that is zero or negative, the previous rate stays.
        if (d->inputTimestamps.size() >= 10 && d->inputTimestamps.back() - d->inputTimestamps.front() > 0)
            // N timestamps span N - 1 frame times.
            d->fps = double(d->inputTimestamps.size() - 1) * 1000000.0
                / double(d->inputTimestamps.back() - d->inputTimestamps.front());
        d->inputTimestamps.push_back(frame->timestamp);
        if (d->inputTimestamps.size() > 20)
            d->inputTimestamps.pop_front();
        bitstream.TimeStamp = mfxU64(frame->timestamp);

        // Before decoding has begun, a frame with a configuration record is used for its header:
        // the bitstream covers only the converted header, and later packets are treated as
        // length-prefixed because annexB is cleared. The header array is local and has to live
        // until decodeFrame returns.
        if (d->state < Decoding && hasAvcConfigurationRecord(*frame)) {
            QByteArray header;
            convertAvcConfigurationRecord(*frame, &header);
            d->annexB = false;
            coverBytes(&bitstream, header.constData(), header.size());
            // decodeFrame stops right after initialisation while initializeOnly is set. The flag
            // is lifted for this one call so that the header also runs through the decoder, and is
            // then put back.
            const bool initializeOnly = d->initializeOnly;
            d->initializeOnly = false;
            const bool result = d->decodeFrame(&bitstream, outFrame);
            d->initializeOnly = initializeOnly;
            return result;
        }

        if (d->annexB) {
            coverBytes(&bitstream, frame->data.constData(), frame->data.size());
        } else {
            // Into the decoder's own buffer: the packet is shared with every
            // other holder of the frame and stays as it is.
            d->convertLengthPrefixed(reinterpret_cast<const quint8 *>(frame->data.constData()), frame->data.size());
            coverBytes(&bitstream, d->convertedData.constData(), d->convertedData.size());
        }
        if (d->prevInputTick < 0)
            d->lastOutputTick = ovGetTickCount();

        // A picture can come out several calls after its packet, so the motion data waits here
        // under the packet's timestamp until the picture with that timestamp appears.
        d->motionByTimestamp[frame->timestamp] = frame->motion;
        // Bounds the map by the number of surfaces in both pools plus one, so that entries whose
        // picture never came out do not pile up. With 20 decoder surfaces and no scaled ones, 21
        // entries are kept.
        const size_t limit = size_t(d->decoderResponse.NumFrameActual) + d->scaledResponse.NumFrameActual + 1;
        while (d->motionByTimestamp.size() > limit)
            d->motionByTimestamp.erase(d->motionByTimestamp.begin());
    } else if (d->state < Decoding) {
        // No stream has been opened yet, so there is nothing to flush.
        return false;
    }

    const bool result = d->decodeFrame(&bitstream, outFrame);
    if (result) {
        if (d->outputFrameCount == 0 && qsLogs(OV_LOG_DEBUG)) {
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder. First decoded frame delayed for %1 input frame(s). clock %2")
                       .arg(qint64(d->inputFrameCount) - 1)
                       .arg(ovGetTickCount()),
                   OV_LOG_DEBUG);
        }
        ++d->outputFrameCount;
        const quint32 sinceOutput = now - d->lastOutputTick;
        if (sinceOutput > 1000 && qsLogs(OV_LOG_DEBUG))
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Warning! There was no out picture for %1 ms").arg(sinceOutput), OV_LOG_DEBUG);
        d->lastOutputTick = now;
        if (outFrame && *outFrame) {
            // fillOutputFrame copies the surface's timestamp into pkt_dts, which makes it the key
            // under which the motion was stored. A picture without a match keeps the motion its
            // frame already had.
            const auto motion = d->motionByTimestamp.find((*outFrame)->pkt_dts);
            if (motion != d->motionByTimestamp.end())
                (*outFrame)->motion = motion->second;
        }
    }
    d->prevInputTick = ovGetTickCount();
    return result;
}

// Replaces the big-endian length before each unit with a four-byte start code and leaves the
// result in convertedData. With four-byte lengths, 00 00 00 02 65 88 becomes 00 00 00 01 65 88. A
// nalLengthSize outside 1 to 4 counts as 4, and trailing bytes too few to hold a length are
// ignored. The result is valid until the next call, which clears the buffer.
void QuickSyncVideoDecoder::Private::convertLengthPrefixed(const quint8 *payload, int size)
{
    static const char kStartCode[] = {0, 0, 0, 1};
    convertedData.clear();
    const int lengthSize = nalLengthSize >= 1 && nalLengthSize <= 4 ? nalLengthSize : 4;
    int pos = 0;
    while (size - pos >= lengthSize) {
        quint32 length = 0;
        for (int i = 0; i < lengthSize; ++i)
            length = (length << 8) | payload[pos + i];
        pos += lengthSize;
        // A unit that runs past the payload is cut at its end.
        const int available = size - pos;
        // Compared as unsigned before the length is narrowed to int, so a huge value cannot turn
        // negative: a length of FFFFFFFF with 10 bytes left takes 10.
        const int take = length > quint32(available) ? available : int(length);
        // The size is given explicitly because the start code begins with zero bytes and would
        // read as an empty string.
        convertedData.append(kStartCode, 4);
        convertedData.append(reinterpret_cast<const char *>(payload + pos), take);
        pos += take;
    }
}

// Runs one bitstream through the decoder and returns true once a picture was obtained. Each outer
// cycle performs a decode step and, with scaling on, a scale step, and then judges the status.
// Cycles repeat while input remains and the decoder advances through it, or while it asks for a
// surface or is busy. Both kinds of retry are bounded. Other errors go to
// recoverFromCriticalError, which calls this method again.
bool QuickSyncVideoDecoder::Private::decodeFrame(mfxBitstream *bitstream, QSharedPointer<OvDecodedFrame> *outFrame)
{
    mfxVideoParam found = {};
    const bool headerFound = q->readSequenceHeader(bitstream, &found) == MFX_ERR_NONE;

    // A requested reinitialisation waits for a bitstream with a readable sequence header, since
    // the stream has to be opened again from it. closeSession sets the state back to
    // Uninitialized, so initializeStream runs below. The receiver is asked after the old session
    // is gone, and its refusal leaves the decoder closed.
    if (state > Uninitialized && reinitializationNeeded && headerFound) {
        closeSession();
        reinitializationNeeded = false;
        if (eventReceiver) {
            MFXFrameInfoResourceReader reader(&found.mfx.FrameInfo);
            if (askReceiver(&reader) == AbstractDecoderEventReceiver::ParamsRefused)
                return false;
        }
    }
    if (state < Decoding && !initializeStream(kCodecAvc, bitstream))
        return false;
    if (initializeOnly)
        return false;

    bool gotPicture = false;
    mfxFrameSurface1 *outSurface = nullptr;
    DecoderSurfacePtr picture;
    // Taken after the header was read and the stream initialised, so the check for progress
    // compares against the position at which decoding starts.
    mfxU32 previousOffset = bitstream->DataOffset;
    int busyWaits = 0;
    int moreSurfaceCycles = 0;
    bool firstCycle = true;
    surfaceSearchGaveUp = false;

    while (busyWaits < quicksynclimits::kBusyWaits) {
        state = Decoding;
        mfxStatus status = MFX_ERR_NONE;
        // Negative statuses are errors and positive ones warnings, so this loop passes through
        // warnings other than a busy device and stops at the first error.
        while (state != StepDone && status >= MFX_ERR_NONE && status != MFX_WRN_DEVICE_BUSY) {
            if (state == Decoding)
                status = runDecodeStep(bitstream, &outSurface);
            else if (picture)
                status = runScaleStep(picture);
            else
                status = MFX_ERR_NONE;
            // Leaves before the state advances, so that the outer loop can sleep and start a new
            // cycle.
            if (status == MFX_WRN_DEVICE_BUSY)
                break;
            // A sync point means that the SDK has accepted work for an output surface. The picture
            // must not be scaled or handed out before SyncOperation has returned for it.
            if (status >= MFX_ERR_NONE && syncPoint) {
                const mfxStatus synced = session.SyncOperation(syncPoint, 0xFFFFFFFF);
                // Done with: the scaling step that may follow sets no sync
                // point of its own, and the picture is synchronised once.
                syncPoint = nullptr;
                const OvLogLevel level = synced == MFX_ERR_NONE ? OV_LOG_DEBUG2 : OV_LOG_DEBUG;
                if (qsLogs(level))
                    OV_LOG(QStringLiteral("QuickSyncVideoDecoder. sync operation result %1").arg(statusText(synced)), level);
                if (outSurface && !picture)
                    picture = findSurfaceContext(outSurface);
                // Warnings from the synchronisation are dropped so that the scaling step still
                // runs, while an error is kept and ends the inner loop.
                status = synced <= MFX_ERR_NONE ? synced : MFX_ERR_NONE;
                advanceState();
            } else if (status > MFX_ERR_NONE) {
                // A warning without a sync point brought no picture, so the state stays and the
                // same step is tried again. If the stream's parameters changed, they are read back
                // first, because the output sizes are computed from videoParams.
                if (status == MFX_WRN_VIDEO_PARAM_CHANGED && mfxDecoder)
                    mfxDecoder->GetVideoParam(&videoParams);
                status = MFX_ERR_NONE;
            } else {
                advanceState();
            }
        }
        // Has to come before the switch: a step that gave up also returns MFX_ERR_MORE_SURFACE,
        // which would otherwise start another cycle and the whole wait again.
        if (surfaceSearchGaveUp)
            return gotPicture;

        switch (status) {
        case MFX_ERR_MORE_SURFACE:
            if (++moreSurfaceCycles >= quicksynclimits::kMaxMoreSurfaceCycles) {
                if (qsLogs(OV_LOG_WARNING)) {
                    OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Intel media decoder asked for more surfaces %1 times. "
                                          "Giving up on this frame")
                               .arg(moreSurfaceCycles),
                           OV_LOG_WARNING);
                }
                return gotPicture;
            }
            firstCycle = false;
            continue;
        case MFX_WRN_DEVICE_BUSY:
            // Each busy answer costs one wait and counts towards kBusyWaits. When that limit is
            // reached the outer loop ends and the call returns what it has so far.
            ovSleep(quicksynclimits::kSurfaceWaitMs);
            ++busyWaits;
            firstCycle = false;
            continue;
        case MFX_ERR_MORE_DATA:
            break;
        case MFX_ERR_NONE:
            // One call delivers at most one picture, because outFrame has room for only one.
            if (gotPicture) {
                if (qsLogs(OV_LOG_WARNING)) {
                    OV_LOG(QLatin1String("QuickSyncVideoDecoder. Warning! Got second picture from Intel media decoder during "
                                         "single decoding step! Ignoring..."),
                           OV_LOG_WARNING);
                }
            } else if (picture) {
                providePicture(picture, outFrame);
                gotPicture = true;
            }
            break;
        default:
            return recoverFromCriticalError(status, bitstream, outFrame) || gotPicture;
        }

        if (bitstream->DataLength == 0)
            return gotPicture;
        // Bytes are left but the decoder took none. A first cycle that starts at offset 0 gets one
        // more try. If the offset was already past 0 at the start, or this is a later cycle, the
        // remainder is given up so that the loop cannot spin on the same data.
        if (bitstream->DataOffset == previousOffset && (!firstCycle || previousOffset != 0)) {
            dropUntakenBytes(bitstream, status);
            return gotPicture;
        }
        previousOffset = bitstream->DataOffset;
        firstCycle = false;
    }
    return gotPicture;
}

// Decoding leads to Scaling only while scaling is on, and otherwise straight to StepDone, which
// ends the inner loop of decodeFrame.
void QuickSyncVideoDecoder::Private::advanceState()
{
    if (state == Decoding)
        state = scalingOn() ? Scaling : StepDone;
    else
        state = StepDone;
}

void QuickSyncVideoDecoder::Private::providePicture(const DecoderSurfacePtr &picture, QSharedPointer<OvDecodedFrame> *outFrame)
{
    const mfxFrameData &data = picture->surface.Data;
    if (qsLogs(OV_LOG_DEBUG2)) {
        OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Providing picture at output. Out frame timestamp %1, frame order %2, corrupted %3")
                   .arg(data.TimeStamp)
                   .arg(data.FrameOrder)
                   .arg(data.Corrupted),
               OV_LOG_DEBUG2);
    }
    if (prevOutputTimestamp > data.TimeStamp && qsLogs(OV_LOG_INFO)) {
        OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Warning! timestamp decreased by %1. Current 90KHz timestamp %2, previous %3. "
                              "Ignoring frame...")
                   .arg(prevOutputTimestamp - data.TimeStamp)
                   .arg(data.TimeStamp)
                   .arg(prevOutputTimestamp),
               OV_LOG_INFO);
    }
    prevOutputTimestamp = data.TimeStamp;
    // Without a frame to fill, the surface is not marked as given out, so findUnusedSurface can
    // take it again once the SDK has unlocked it.
    if (outFrame && *outFrame) {
        fillOutputFrame(outFrame->data(), picture);
        lastOutputFrame = *outFrame;
        (*outFrame)->flags |= 0x4000;
    }
}

// Only counts and logs. The bytes are lost because decodeFrame returns right afterwards and the
// next call brings a new bitstream.
void QuickSyncVideoDecoder::Private::dropUntakenBytes(mfxBitstream *bitstream, mfxStatus status)
{
    totalBytesDropped += bitstream->DataLength;
    if (qsLogs(OV_LOG_INFO)) {
        OV_LOG(QStringLiteral("Warning! Intel media decoder left %1 bytes of data (status %2). Dropping these bytes... Total bytes dropped %3")
                   .arg(bitstream->DataLength)
                   .arg(int(status))
                   .arg(totalBytesDropped),
               OV_LOG_INFO);
    }
}

// Saves what it can and starts afresh: the old session is first flushed with an empty bitstream,
// then closed, and the rest of the input is decoded in a new one. The flush has to come first, as
// pictures still buffered in the session go with it. Returns true if either pass gave a picture.
bool QuickSyncVideoDecoder::Private::recoverFromCriticalError(mfxStatus status, mfxBitstream *bitstream,
                                                              QSharedPointer<OvDecodedFrame> *outFrame)
{
    // Both decodeFrame calls below can fail critically and come back here. The counter ends that
    // at the first level instead of recursing without end.
    if (recursionDepth > 0) {
        if (qsLogs(OV_LOG_ERROR))
            OV_LOG(QLatin1String("QuickSyncVideoDecoder. Recursion detected!"), OV_LOG_ERROR);
        return false;
    }
    if (qsLogs(OV_LOG_ERROR))
        OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Critical error occured during Quicksync decode session %1").arg(statusText(status)),
               OV_LOG_ERROR);
    ++recursionDepth;
    mfxBitstream drain = {};
    const bool drained = decodeFrame(&drain, outFrame);
    closeSession();
    state = Uninitialized;
    const bool decoded = decodeFrame(bitstream, outFrame);
    --recursionDepth;
    return drained || decoded;
}

mfxStatus QuickSyncVideoDecoder::Private::runDecodeStep(mfxBitstream *bitstream, mfxFrameSurface1 **outSurface)
{
    // Only without scaling is a free surface waited for. With scaling on, the pictures handed out
    // come from scaledPool, and an empty search simply passes a null work surface to the SDK.
    DecoderSurfacePtr work = findUnusedSurface(decoderPool);
    if (!work && !scalingOn()) {
        if (qsLogs(OV_LOG_ERROR))
            OV_LOG(QLatin1String("No empty frame for decoding. Waiting for a frame to get free..."), OV_LOG_ERROR);
        for (int tries = 0; !work && tries < quicksynclimits::kSurfaceSearchTries; ++tries) {
            ovSleep(quicksynclimits::kSurfaceWaitMs);
            work = findUnusedSurface(decoderPool);
        }
        if (!work) {
            // Lets decodeFrame tell this failed wait from a request for more surfaces made by the
            // SDK itself.
            surfaceSearchGaveUp = true;
            return MFX_ERR_MORE_SURFACE;
        }
    }
    // decodeFrame reads a non-null sync point as a picture to wait for, so a value from an earlier
    // step must not survive.
    syncPoint = nullptr;
    // A null bitstream is the SDK's way of asking for buffered pictures, so an empty one is passed
    // as null rather than as a structure without data.
    const mfxStatus status = mfxDecoder->DecodeFrameAsync(bitstream->DataLength > 0 ? bitstream : nullptr,
                                                          work ? &work->surface : nullptr, outSurface, &syncPoint);
    const OvLogLevel level = status == MFX_ERR_NONE || status == MFX_ERR_MORE_DATA ? OV_LOG_DEBUG2 : OV_LOG_DEBUG;
    if (qsLogs(level)) {
        OV_LOG(QStringLiteral("QuickSyncVideoDecoder. starting frame (pts %1) decoding. Result %2").arg(bitstream->TimeStamp).arg(statusText(status)),
               level);
    }
    return status;
}
