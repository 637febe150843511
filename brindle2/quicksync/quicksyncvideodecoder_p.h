#pragma once

// The state of QuickSyncVideoDecoder, shared by its source files: the
// session and its pools, the stream headers and initialisation, the decode
// loop, and the output pictures with scaling.

#include <QtCore/QMutex>
#include <QtCore/QRect>
#include <QtCore/QString>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "foundation/ovlog.h"
#include "media/ovdecodedframe.h"
#include "media/ppsunit.h"
#include "media/spsunit.h"
#include "quicksync/d3d9layer.h"
#include "quicksync/mfxallocators.h"
#include "quicksync/mfxvideosessionex.h"
#include "quicksync/quicksyncvideodecoder.h"
#include "resource/ovabstractmediadata.h"

class PluginUsageWatcher;

// One surface of a pool, with the record through which the decoder and the
// holders of its pictures agree on whether it is free.
struct DecoderSurface
{
    DecoderSurface() { std::memset(&surface, 0, sizeof(surface)); }

    mfxFrameSurface1 surface;
    SurfaceSyncRecord syncRecord;
    // The surface is attached to the picture of an output frame.
    std::atomic<bool> givenOut{false};
};
typedef QSharedPointer<DecoderSurface> DecoderSurfacePtr;

// The Media SDK's use count of a surface; changed atomically because the
// holders of pictures race with the decoder.
inline int lockedCount(const mfxFrameSurface1 &surface)
{
    return __atomic_load_n(&surface.Data.Locked, __ATOMIC_ACQUIRE);
}
inline void raiseLocked(mfxFrameSurface1 &surface)
{
    __atomic_add_fetch(&surface.Data.Locked, 1, __ATOMIC_ACQ_REL);
}
inline void lowerLocked(mfxFrameSurface1 &surface)
{
    __atomic_sub_fetch(&surface.Data.Locked, 1, __ATOMIC_ACQ_REL);
}

class QuickSyncVideoDecoder::QuicksyncDXVAPictureData: public D3DPictureData
{
public:
    QuicksyncDXVAPictureData(AbstractMFXFrameAllocator *allocator, const DecoderSurfacePtr &surface, const QRect &cropRect);
    ~QuicksyncDXVAPictureData() override;

    QRect cropRect() const override { return m_cropRect; }
    IDirect3DSurface9 *getSurface() const override { return m_d3dSurface; }

private:
    DecoderSurfacePtr m_surface;
    IDirect3DSurface9 *m_d3dSurface = nullptr;
    QRect m_cropRect;
};

struct QuickSyncVideoDecoder::Private
{
    explicit Private(QuickSyncVideoDecoder *q): q(q) {}

    // --- session and pools (quicksyncsession.cpp) ---
    bool initializeSession();
    void createSurfaces(std::vector<DecoderSurfacePtr> &pool, const mfxFrameAllocResponse &response);
    DecoderSurfacePtr findUnusedSurface(std::vector<DecoderSurfacePtr> &pool);
    DecoderSurfacePtr findSurfaceContext(const mfxFrameSurface1 *surface) const;
    void closeSession();
    // Waits for the readers of a surface; false when the bound passed.
    bool waitForReaders(DecoderSurface &surface) const;

    // --- headers and initialisation (quicksyncvideodecoder.cpp) ---
    bool initializeStream(mfxU32 codec, mfxBitstream *bitstream);
    bool initializeDecoder(mfxU32 codec, mfxBitstream *bitstream);
    void storeSps(std::unique_ptr<SPSUnit> sps, mfxVideoParam *parameters);
    void gatherHeaderBytes(const mfxBitstream *bitstream);

    // --- decode loop (quicksyncdecodeloop.cpp) ---
    bool decodeFrame(mfxBitstream *bitstream, QSharedPointer<OvDecodedFrame> *outFrame);
    mfxStatus runDecodeStep(mfxBitstream *bitstream, mfxFrameSurface1 **outSurface);
    void convertLengthPrefixed(const quint8 *payload, int size);
    bool recoverFromCriticalError(mfxStatus status, mfxBitstream *bitstream, QSharedPointer<OvDecodedFrame> *outFrame);
    void advanceState();
    void providePicture(const DecoderSurfacePtr &picture, QSharedPointer<OvDecodedFrame> *outFrame);
    void dropUntakenBytes(mfxBitstream *bitstream, mfxStatus status);

    // --- output pictures and scaling (quicksyncoutput.cpp) ---
    void fillOutputFrame(OvDecodedFrame *frame, const DecoderSurfacePtr &surface);
    void allocateScaledSurfaces();
    mfxStatus runScaleStep(DecoderSurfacePtr &picture);
    mfxStatus scaleFrame(DecoderSurface &source, DecoderSurface &target);
    bool scalingOn() const { return outWidth >= 0 && outHeight >= 0; }
    QSize fitOutputSize(const QSize &requested) const;

    QuickSyncVideoDecoder *const q;

    MFXVideoSession *parentSession = nullptr;
    PluginUsageWatcher *usageWatcher = nullptr;
    AbstractDecoderEventReceiver *eventReceiver = nullptr;
    MFXVideoSessionEx session;
    int state = Uninitialized;
    std::unique_ptr<MFXVideoDECODE> mfxDecoder;
    mfxVideoParam videoParams{};
    mfxSyncPoint syncPoint = nullptr;
    bool sessionCreated = false;
    bool joinedToParent = false;
    bool decoderInitialized = false;
    quint32 totalBytesDropped = 0;
    quint64 prevOutputTimestamp = 0;
    QSharedPointer<OvDecodedFrame> lastOutputFrame;

    // Constructed in this order, destroyed in the reverse one.
    std::unique_ptr<MFXBufferAllocator> bufferAllocator;
    std::unique_ptr<MFXSysMemFrameAllocator> sysMemAllocator;
    std::unique_ptr<MFXDirect3DSurfaceAllocator> surfaceAllocator;
    std::unique_ptr<MFXFrameAllocatorDispatcher> frameAllocator;

    std::vector<DecoderSurfacePtr> decoderPool;
    std::vector<DecoderSurfacePtr> scaledPool;
    mfxFrameAllocResponse decoderResponse{};
    mfxFrameAllocResponse scaledResponse{};
    quint64 bytesPerDecoderSurface = 0;
    quint64 bytesPerScaledSurface = 0;

    int outWidth = -1;
    int outHeight = -1;
    // A size asked before the picture size was known, fitted at
    // initialisation.
    QSize pendingOutSize;
    int cropTop = 0;
    int cropBottom = 0;
    bool reinitializationNeeded = false;
    QByteArray headerBuffer;
    // The gathered header bytes a set-up handed on to the decode step: they
    // must live until the call that set up is done.
    QByteArray gatheredHeaderBytes;
    double fps = 0;
    std::deque<qint64> inputTimestamps;
    quint64 inputFrameCount = 0;
    quint64 outputFrameCount = 0;
    qint64 prevInputTick = -1;
    std::unique_ptr<SPSUnit> lastSps;
    std::unique_ptr<PPSUnit> lastPps;
    quint32 lastOutputTick = 0;
    int recursionDepth = 0;
    std::map<qint64, OvMetaDataV1Ptr> motionByTimestamp;
    float speed = 1.0f;
    bool initializeOnly = false;
    bool annexB = true;
    int nalLengthSize = 0;
    QByteArray convertedData;

    // Set by a step whose search for a free surface gave up; the call then
    // returns what it has.
    bool surfaceSearchGaveUp = false;

    // The figures the usage watcher's thread reads through get(): a copy
    // the decoder's thread takes of a whole state (after each operation),
    // never the fields it is changing meanwhile.
    struct UsageFigures
    {
        int width = 0;
        int height = 0;
        double fps = 0;
        float speed = 1.0f;
        quint64 videoMemory = 0;
    };
    void publishFigures();
    // Asks the event receiver whether the stream still fits with params,
    // the decoder's own share left out of the totals meanwhile.
    int askReceiver(const stree::AbstractResourceReader *params);
    mutable QMutex figuresMutex;
    UsageFigures figures;
};

inline bool qsLogs(OvLogLevel level)
{
    return OvLog::instance()->logLevel() >= level;
}

inline QString qsHex(const void *pointer)
{
    return QString::number(quintptr(pointer), 16);
}

// Bounds of the decoder's waits.
namespace quicksynclimits {
// Searches for a free surface: 200 waits of 5 ms.
constexpr int kSurfaceSearchTries = 200;
constexpr int kSurfaceWaitMs = 5;
constexpr int kBusyWaits = 7;
constexpr int kMaxMoreSurfaceCycles = 32;
int usageWaitLimitMs();
int headerBufferLimit();
} // namespace quicksynclimits
