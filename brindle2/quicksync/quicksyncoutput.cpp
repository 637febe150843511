// QuickSyncVideoDecoder: output pictures, sizes, the scaled pool and the
// scaling step.
#include "quicksync/quicksyncclock.h"
#include "quicksync/quicksyncvideodecoder_p.h"

// Holds the surface in three ways: m_surface keeps the object and its syncRecord alive after the
// pool is cleared, externalRefCounter tells findUnusedSurface that a picture exists, and AddRef
// keeps the Direct3D surface itself. If no handle can be obtained, the Direct3D reference is not
// taken.
QuickSyncVideoDecoder::QuicksyncDXVAPictureData::QuicksyncDXVAPictureData(AbstractMFXFrameAllocator *allocator,
                                                                          const DecoderSurfacePtr &surface,
                                                                          const QRect &cropRect):
    D3DPictureData(&surface->syncRecord),
    m_surface(surface),
    m_cropRect(cropRect)
{
    surface->syncRecord.externalRefCounter.fetchAndAddOrdered(1);
    mfxHDL handle = nullptr;
    if (allocator->_getHDL(surface->surface.Data.MemId, &handle) == MFX_ERR_NONE && handle) {
        m_d3dSurface = static_cast<IDirect3DSurface9 *>(handle);
        const ULONG count = m_d3dSurface->AddRef();
        if (qsLogs(OV_LOG_DEBUG2)) {
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder::QuicksyncDXVAPictureData::QuicksyncDXVAPictureData(). surf(%1) ref %2")
                       .arg(qsHex(m_d3dSurface))
                       .arg(count),
                   OV_LOG_DEBUG2);
        }
    }
}

QuickSyncVideoDecoder::QuicksyncDXVAPictureData::~QuicksyncDXVAPictureData()
{
    if (m_d3dSurface) {
        const ULONG count = m_d3dSurface->Release();
        if (qsLogs(OV_LOG_DEBUG2)) {
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder::QuicksyncDXVAPictureData::~QuicksyncDXVAPictureData(). surf(%1) ref %2")
                       .arg(qsHex(m_d3dSurface))
                       .arg(count),
                   OV_LOG_DEBUG2);
        }
    }
    // Comes after the Direct3D reference is released, because once the count falls to 1
    // takeFreeSurface may hand the surface out again.
    m_surface->syncRecord.externalRefCounter.fetchAndSubOrdered(1);
}

// Gives a surface to the caller's frame. The lock and one count of externalRefCounter belong to
// the decoder, and the picture data adds a second count. A surface that starts at 0 thus stands at
// 2 while the picture lives and at 1 afterwards, which is what takeFreeSurface looks for.
void QuickSyncVideoDecoder::Private::fillOutputFrame(OvDecodedFrame *frame, const DecoderSurfacePtr &surface)
{
    raiseLocked(surface->surface);
    surface->syncRecord.externalRefCounter.fetchAndAddOrdered(1);
    // Stored last with release order, so a thread that reads the flag with acquire order also sees
    // the lock and the count raised above.
    surface->givenOut.store(true, std::memory_order_release);

    frame->pictureData.reset(new QuicksyncDXVAPictureData(frameAllocator.get(), surface, QRect(0, 0, q->getWidth(), q->getHeight())));
    const QSize size = q->getOriginalPictureSize();
    frame->width = size.width();
    frame->height = size.height();
    frame->format = 25;
    const mfxFrameData &data = surface->surface.Data;
    frame->pts = qint64(data.TimeStamp);
    // decode() finds the frame's motion data by this value, so it must stay equal to the timestamp
    // of the input packet.
    frame->pkt_dts = qint64(data.TimeStamp);
    frame->display_picture_number = int(data.FrameOrder);
    const mfxU16 picStruct = surface->surface.Info.PicStruct;
    frame->interlaced_frame = picStruct == MFX_PICSTRUCT_FIELD_TFF || picStruct == MFX_PICSTRUCT_FIELD_BFF
            || picStruct == MFX_PICSTRUCT_FIELD_REPEATED
        ? 1
        : 0;
}

int QuickSyncVideoDecoder::getWidth() const
{
    return d->scalingOn() ? d->outWidth : d->videoParams.mfx.FrameInfo.Width;
}

int QuickSyncVideoDecoder::getHeight() const
{
    // The decoder's frame height includes the cropped lines: 1088 with cropBottom 8 gives 1080. A
    // scaled picture needs no correction, because scaleFrame leaves those lines out.
    return d->scalingOn() ? d->outHeight : d->videoParams.mfx.FrameInfo.Height - d->cropTop - d->cropBottom;
}

QSize QuickSyncVideoDecoder::getOriginalPictureSize() const
{
    return QSize(d->videoParams.mfx.FrameInfo.Width, d->videoParams.mfx.FrameInfo.Height - d->cropTop - d->cropBottom);
}

double QuickSyncVideoDecoder::getSampleAspectRatio() const
{
    const mfxFrameInfo &info = d->videoParams.mfx.FrameInfo;
    // A stream without an aspect ratio has 0 here, which counts as square samples and avoids a
    // division by zero.
    return info.AspectRatioH ? double(info.AspectRatioW) / double(info.AspectRatioH) : 1.0;
}

void QuickSyncVideoDecoder::setSpeed(float speed)
{
    // Without a receiver the call does nothing, and the speed is not stored either.
    if (!d->eventReceiver)
        return;
    d->speed = speed;
    d->publishFigures();
    d->askReceiver(this);
}

// Finds a size close to the request with nearly the shape of the original, the width a multiple of
// 16 and the height of 32. The original must not be empty, since both its sides are divisors. For
// 1920x1080 and a request of 640x480 the scale is (0.333 + 0.444) / 2 = 0.389, which rounds down
// to 736x416. Taking off two lines in the loop reaches 16:9 exactly, and as that is less than a
// whole step, 736x416 is returned.
QSize QuickSyncVideoDecoder::Private::fitOutputSize(const QSize &requested) const
{
    constexpr int kMinSide = 32;
    constexpr int kWidthStep = 16;
    constexpr int kHeightStep = 32;
    const QSize original = q->getOriginalPictureSize();
    const double width = original.width();
    const double height = original.height();
    const int wc = qMin(original.width(), qMax(requested.width(), kMinSide));
    const int hc = qMin(original.height(), qMax(requested.height(), kMinSide));
    const double scale = (wc / width + hc / height) * 0.5;
    int w = qMax(kMinSide, int(width * scale) / kWidthStep * kWidthStep);
    int h = qMax(kMinSide, int(height * scale) / kHeightStep * kHeightStep);

    // Narrower first while the picture is too wide, then lines off in
    // single steps (a whole step of 32 at a time) until the ratio is reached;
    // neither side goes below the minimum.
    const double aspect = width / height;
    // Once lines have been taken off, the width is no longer reduced. Without this flag the two
    // adjustments could keep answering each other down to the minimum size.
    bool narrowing = true;
    int k = 0;
    for (;;) {
        // The divisor stays positive: h is at least 32, and k is at most 31 here.
        const double ratio = double(w) / double(h - k);
        if (ratio > aspect) {
            if (!narrowing || w - kWidthStep < kMinSide)
                break;
            w -= kWidthStep;
        } else if (ratio == aspect) {
            break;
        } else {
            narrowing = false;
            if (++k == kHeightStep) {
                if (h - kHeightStep < kMinSide)
                    break;
                k = 0;
                h -= kHeightStep;
            }
        }
    }
    return QSize(w, h);
}

void QuickSyncVideoDecoder::setOutPictureSize(const QSize &size)
{
    const QSize original = getOriginalPictureSize();
    if (original.width() <= 0 || original.height() <= 0) {
        // Fitted once the stream's picture size is known.
        d->pendingOutSize = size;
        return;
    }
    // The request is dealt with now, so an earlier one that was waiting for the stream must not be
    // applied later.
    d->pendingOutSize = QSize();
    const QSize fitted = d->fitOutputSize(size);
    if (fitted == QSize(d->outWidth, d->outHeight))
        return;
    d->outWidth = fitted.width();
    d->outHeight = fitted.height();
    if (qsLogs(OV_LOG_INFO))
        OV_LOG(QStringLiteral("Quicksync decoder. Setting up scaling to %1x%2").arg(fitted.width()).arg(fitted.height()), OV_LOG_INFO);
    // A size of -1 by -1 stands for no scaling. As the fitted height is a multiple of 32, this
    // needs an original that is one too: 1088 lines can match, 1080 cannot.
    if (original == fitted) {
        d->outWidth = -1;
        d->outHeight = -1;
    }
    // Allocated only once. The surfaces have the full frame size and scaleFrame fills just their
    // top left part, so a later change of the output size can reuse them.
    if (d->scaledPool.empty())
        d->allocateScaledSurfaces();
    d->publishFigures();
}

// Creates as many scaled surfaces as decoderPool has, so that pool has to be filled beforehand for
// the request to ask for any.
void QuickSyncVideoDecoder::Private::allocateScaledSurfaces()
{
    mfxFrameAllocRequest request = {};
    request.NumFrameSuggested = mfxU16(decoderPool.size());
    request.Type = MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME;
    request.Info.Width = videoParams.mfx.FrameInfo.Width;
    request.Info.Height = videoParams.mfx.FrameInfo.Height;
    // createSurfaces goes by the count in the response, so it is cleared first: if the allocator
    // fills nothing in, no surfaces are added.
    std::memset(&scaledResponse, 0, sizeof(scaledResponse));
    frameAllocator->_alloc(&request, &scaledResponse);
    const size_t first = scaledPool.size();
    createSurfaces(scaledPool, scaledResponse);
    // createSurfaces copies the stream's frame info, which is replaced here by one that carries
    // only the size.
    for (size_t i = first; i < scaledPool.size(); ++i)
        scaledPool[i]->surface.Info = request.Info;
    // One and a half bytes per pixel: 1920x1088 makes 3133440 bytes. The cast comes first so that
    // the product is computed in 64 bits.
    bytesPerScaledSurface = quint64(request.Info.Width) * request.Info.Height * 3 / 2;
}

// On return picture refers to the scaled surface, even if scaling failed. That does no harm, as
// decodeFrame provides a picture only when the status is MFX_ERR_NONE. If no target becomes free
// within the allowed tries, the decoded picture is given up.
mfxStatus QuickSyncVideoDecoder::Private::runScaleStep(DecoderSurfacePtr &picture)
{
    DecoderSurfacePtr target = findUnusedSurface(scaledPool);
    if (!target) {
        if (qsLogs(OV_LOG_ERROR))
            OV_LOG(QLatin1String("No empty frame for processing. Waiting for a frame to get free..."), OV_LOG_ERROR);
        for (int tries = 0; !target && tries < quicksynclimits::kSurfaceSearchTries; ++tries) {
            ovSleep(quicksynclimits::kSurfaceWaitMs);
            target = findUnusedSurface(scaledPool);
        }
        if (!target) {
            surfaceSearchGaveUp = true;
            return MFX_ERR_MORE_SURFACE;
        }
    }
    // Keeps its own reference to the decoded surface, because picture is overwritten on the next
    // line.
    const DecoderSurfacePtr source = picture;
    picture = target;
    return scaleFrame(*source, *target);
}

mfxStatus QuickSyncVideoDecoder::Private::scaleFrame(DecoderSurface &source, DecoderSurface &target)
{
    mfxHDL sourceHandle = nullptr;
    mfxHDL targetHandle = nullptr;
    mfxStatus status = surfaceAllocator->_getHDL(source.surface.Data.MemId, &sourceHandle);
    if (status == MFX_ERR_NONE)
        status = surfaceAllocator->_getHDL(target.surface.Data.MemId, &targetHandle);
    if (status != MFX_ERR_NONE)
        return status;
    auto *sourceSurface = static_cast<IDirect3DSurface9 *>(sourceHandle);
    auto *targetSurface = static_cast<IDirect3DSurface9 *>(targetHandle);

    D3DSURFACE_DESC desc = {};
    HRESULT hr = sourceSurface->GetDesc(&desc);
    if (FAILED(hr)) {
        if (qsLogs(OV_LOG_ERROR))
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Scaling. Failed to get src surface desc. %1").arg(ovHResultText(hr)), OV_LOG_ERROR);
        return MFX_ERR_UNKNOWN;
    }
    const RECT sourceRect = {0, LONG(cropTop), LONG(desc.Width), LONG(desc.Height) - LONG(cropBottom)};
    const RECT targetRect = {0, 0, LONG(outWidth), LONG(outHeight)};
    if (qsLogs(OV_LOG_DEBUG2))
        OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Scaling decoded frame to %1x%2...").arg(outWidth).arg(outHeight), OV_LOG_DEBUG2);

    IDirect3DDevice9 *device = nullptr;
    hr = surfaceAllocator->lockDevice(&device);
    if (FAILED(hr) || !device) {
        if (qsLogs(OV_LOG_ERROR))
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Scaling. Failed to lock d3d device. %1").arg(ovHResultText(hr)), OV_LOG_ERROR);
        return MFX_ERR_UNKNOWN;
    }
    hr = device->StretchRect(sourceSurface, &sourceRect, targetSurface, &targetRect, D3DTEXF_LINEAR);
    // The device is released and unlocked before the result is looked at, so a failed StretchRect
    // does not leave it locked for its other users.
    device->Release();
    surfaceAllocator->deviceManager()->UnlockDevice(surfaceAllocator->deviceHandle(), FALSE);
    if (FAILED(hr)) {
        if (qsLogs(OV_LOG_ERROR))
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Scaling. Failed to scale frame. %1").arg(ovHResultText(hr)), OV_LOG_ERROR);
        return MFX_ERR_UNKNOWN;
    }
    // The timestamp has to travel with the picture, because the output frame and the search for
    // its motion data both rely on it.
    target.surface.Data.TimeStamp = source.surface.Data.TimeStamp;
    return MFX_ERR_NONE;
}
