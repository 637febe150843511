// The Media SDK session of QuickSyncVideoDecoder, its surface pools and their
// teardown.
#include <QtCore/QElapsedTimer>

#include <emmintrin.h>

#include "quicksync/quicksyncclock.h"
#include "quicksync/quicksyncvideodecoder_p.h"

namespace {

// Atomic because the limit can be set on one thread while a decoder reads it on another.
std::atomic<int> g_usageWaitLimitMs{1000};

} // namespace

int quicksynclimits::usageWaitLimitMs()
{
    return g_usageWaitLimitMs.load();
}

void QuickSyncVideoDecoder::setUsageWaitLimitForTest(int ms)
{
    // Zero or a negative value brings back the default of 1000 ms.
    g_usageWaitLimitMs.store(ms > 0 ? ms : 1000);
}

// Either clones the parent's session or opens a new one, then hands it the device manager, the
// buffer allocator and the frame allocator in that order. The first of these three to fail sets
// the message, skips the rest and closes the session again.
bool QuickSyncVideoDecoder::Private::initializeSession()
{
    if (parentSession) {
        const mfxStatus cloned = parentSession->CloneSession(session.handlePointer());
        if (cloned != MFX_ERR_NONE) {
            if (qsLogs(OV_LOG_ERROR))
                OV_LOG(QStringLiteral("Failed to clone parent Intel media SDK session. Status %1").arg(statusText(cloned)), OV_LOG_ERROR);
            return false;
        }
        const mfxStatus joined = parentSession->JoinSession(session);
        // A failed join is logged but not fatal, as the cloned session can work alone. The result
        // is remembered because closeSession may only leave a parent that was really joined.
        joinedToParent = joined == MFX_ERR_NONE;
        if (!joinedToParent && qsLogs(OV_LOG_ERROR))
            OV_LOG(QStringLiteral("Failed to join Intel media SDK session with parent session. Status %1").arg(statusText(joined)), OV_LOG_ERROR);
    } else {
        mfxVersion version = {};
        version.Major = 1;
        version.Minor = 0;
        const mfxStatus opened = session.Init(MFX_IMPL_AUTO_ANY, &version);
        if (opened != MFX_ERR_NONE) {
            if (qsLogs(OV_LOG_ERROR))
                OV_LOG(QStringLiteral("Failed to create Intel media SDK session. Status %1").arg(statusText(opened)), OV_LOG_ERROR);
            session.Close();
            return false;
        }
    }
    // Set before the handles are passed on, because closeSession closes the session only when this
    // flag is set, and the failure path below depends on that.
    sessionCreated = true;

    QString failure;
    mfxStatus status = session.SetHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER, surfaceAllocator->deviceManager());
    if (status != MFX_ERR_NONE) {
        failure = QStringLiteral("Failed to set IDirect3DDeviceManager9 pointer to MFX session. Status %1");
    } else {
        // The buffer allocator is deprecated in the headers of API 1.35 but
        // still honoured by sessions of the 1.0 API this decoder asks for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        status = session.SetBufferAllocator(bufferAllocator.get());
#pragma GCC diagnostic pop
        if (status != MFX_ERR_NONE) {
            failure = QStringLiteral("Failed to set buffer allocator to Intel media SDK session. Status %1");
        } else {
            status = session.SetFrameAllocator(frameAllocator.get());
            if (status != MFX_ERR_NONE)
                failure = QStringLiteral("Failed to set frame allocator to Intel media SDK session. Status %1");
        }
    }
    if (failure.isEmpty())
        return true;
    if (qsLogs(OV_LOG_ERROR))
        OV_LOG(failure.arg(statusText(status)), OV_LOG_ERROR);
    closeSession();
    return false;
}

// Appends one surface for each memory id in the response and leaves those already in the pool
// alone. MemId is the link back to the allocator, through which _getHDL later finds the Direct3D
// surface.
void QuickSyncVideoDecoder::Private::createSurfaces(std::vector<DecoderSurfacePtr> &pool, const mfxFrameAllocResponse &response)
{
    pool.reserve(pool.size() + response.NumFrameActual);
    for (int i = 0; i < response.NumFrameActual; ++i) {
        DecoderSurfacePtr surface(new DecoderSurface());
        surface->surface.Info = videoParams.mfx.FrameInfo;
        surface->surface.Data.MemId = response.mids[i];
        pool.push_back(surface);
    }
}

// Waits until nobody reads the surface and returns false when the limit passes first. Callers
// raise sequenceCounter beforehand, so the pictures already count as stale during the wait. The
// thread spins without sleeping. The limit is measured with QElapsedTimer, so a tick source
// replaced by a test does not affect it.
bool QuickSyncVideoDecoder::Private::waitForReaders(DecoderSurface &surface) const
{
    if (surface.syncRecord.usageCounter.loadAcquire() <= 0)
        return true;
    QElapsedTimer timer;
    timer.start();
    const int limit = quicksynclimits::usageWaitLimitMs();
    while (surface.syncRecord.usageCounter.loadAcquire() > 0) {
        if (timer.elapsed() >= limit)
            return false;
        _mm_pause();
    }
    return true;
}

namespace {

// Pass A: an unlocked surface, or a handed-out one whose pictures are gone
// (taken back without making anything stale).
DecoderSurfacePtr takeFreeSurface(std::vector<DecoderSurfacePtr> &pool)
{
    for (const DecoderSurfacePtr &element: pool) {
        DecoderSurface &s = *element;
        const int locked = lockedCount(s.surface);
        if (locked == 0)
            return element;
        // A count of 1 is the one that fillOutputFrame took for the decoder, so the picture is
        // gone. A lock of exactly 1 is likewise the decoder's own, while a higher one means that
        // something else, such as the SDK, still uses the surface.
        if (s.givenOut.load(std::memory_order_acquire) && s.syncRecord.externalRefCounter.loadAcquire() == 1 && locked == 1) {
            s.syncRecord.externalRefCounter.fetchAndSubOrdered(1);
            lowerLocked(s.surface);
            s.givenOut.store(false, std::memory_order_release);
            return element;
        }
    }
    return DecoderSurfacePtr();
}

} // namespace

// Looks for a surface that can be decoded or scaled into, preferring one that disturbs nobody.
// Failing that, it takes back a surface whose picture still exists, which makes that picture
// stale. Returns null if both ways fail, and the callers decide whether to wait and try again.
DecoderSurfacePtr QuickSyncVideoDecoder::Private::findUnusedSurface(std::vector<DecoderSurfacePtr> &pool)
{
    if (&pool == &decoderPool && qsLogs(OV_LOG_DEBUG2)) {
        int unused = 0;
        for (const DecoderSurfacePtr &element: pool)
            unused += lockedCount(element->surface) == 0 ? 1 : 0;
        OV_LOG(QStringLiteral("There are %1 unused decoder surfaces").arg(unused), OV_LOG_DEBUG2);
    }
    if (DecoderSurfacePtr found = takeFreeSurface(pool))
        return found;

    // Pass B: a handed-out surface that only its pictures hold; they become
    // stale.
    for (const DecoderSurfacePtr &element: pool) {
        DecoderSurface &s = *element;
        if (!s.givenOut.load(std::memory_order_acquire) || s.syncRecord.externalRefCounter.loadAcquire() <= 0
            || lockedCount(s.surface) != 1)
            continue;
        // Raised before the wait so that the picture is already marked as stale while its last
        // readers finish. It is not undone if the wait fails: the picture stays stale, and a later
        // search can try the surface again.
        s.syncRecord.sequenceCounter.fetchAndAddOrdered(1);
        const quint32 start = ovGetTickCount();
        if (s.syncRecord.usageCounter.loadAcquire() > 0 && qsLogs(OV_LOG_DEBUG)) {
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Invalidated frame (0x%1) refs, waiting for refs to be released... "
                                  "(externalRefCounter = %2, Locked = %3)")
                       .arg(qsHex(&s.syncRecord))
                       .arg(s.syncRecord.externalRefCounter.loadAcquire())
                       .arg(lockedCount(s.surface)),
                   OV_LOG_DEBUG);
        }
        if (!waitForReaders(s)) {
            if (qsLogs(OV_LOG_WARNING)) {
                OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Frame (0x%1) is still being read after %2 ms. Skipping it")
                           .arg(qsHex(&s.syncRecord))
                           .arg(quicksynclimits::usageWaitLimitMs()),
                       OV_LOG_WARNING);
            }
            continue;
        }
        // Gives up only the decoder's own count, for example from 2 to 1. The stale picture's
        // count stays until its destructor runs, so while that picture lives, a new one brings the
        // count to 3, and pass A will not match this surface.
        s.syncRecord.externalRefCounter.fetchAndSubOrdered(1);
        lowerLocked(s.surface);
        s.givenOut.store(false, std::memory_order_release);
        if (qsLogs(OV_LOG_DEBUG)) {
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Cancelled frame (0x%1) rendering (externalRefCounter = %2, Locked = %3). "
                                  "It took %4 ms")
                       .arg(qsHex(&s.syncRecord))
                       .arg(s.syncRecord.externalRefCounter.loadAcquire())
                       .arg(lockedCount(s.surface))
                       .arg(ovGetTickCount() - start),
                   OV_LOG_DEBUG);
        }
        return element;
    }
    // Waiting for readers takes time in which other pictures may have been destroyed, so the cheap
    // pass is worth a second try.
    return takeFreeSurface(pool);
}

// The SDK returns a plain pointer to one of the surfaces it was given, so comparing addresses
// leads back to the owning element. The result is null for a pointer from neither pool.
DecoderSurfacePtr QuickSyncVideoDecoder::Private::findSurfaceContext(const mfxFrameSurface1 *surface) const
{
    for (const std::vector<DecoderSurfacePtr> *pool: {&decoderPool, &scaledPool}) {
        for (const DecoderSurfacePtr &element: *pool) {
            if (&element->surface == surface)
                return element;
        }
    }
    return DecoderSurfacePtr();
}

// Tears down in order of dependence: first the decoder, then the session, and last the surfaces
// both were using. Each part checks whether there is anything to release, so the method can run on
// a partly built or already closed session.
void QuickSyncVideoDecoder::Private::closeSession()
{
    if (mfxDecoder) {
        mfxDecoder->Reset(&videoParams);
        mfxDecoder.reset();
        decoderInitialized = false;
    }
    if (sessionCreated) {
        // The session has to leave its parent before it is closed, and only if the join had
        // succeeded.
        if (parentSession && joinedToParent)
            session.DisjoinSession();
        joinedToParent = false;
        session.Close();
        sessionCreated = false;
    }
    const auto releasePool = [this](std::vector<DecoderSurfacePtr> &pool, mfxFrameAllocResponse &response) {
        bool readersLeft = false;
        for (const DecoderSurfacePtr &element: pool) {
            element->syncRecord.sequenceCounter.fetchAndAddOrdered(1);
            // A surface still read lives on through its picture's reference.
            readersLeft = !waitForReaders(*element) || readersLeft;
        }
        if (readersLeft && qsLogs(OV_LOG_WARNING))
            OV_LOG(QStringLiteral("QuickSyncVideoDecoder. Closing session while frames are still being read"), OV_LOG_WARNING);
        // The pool lets go of its surfaces before the allocator frees their memory. A picture
        // still in use keeps its surface object and its own Direct3D reference.
        pool.clear();
        if (response.NumFrameActual > 0)
            frameAllocator->_free(&response);
        // With the count back at zero, a second close does not free the same response again, and
        // decode() no longer counts these surfaces in its motion limit.
        std::memset(&response, 0, sizeof(response));
    };
    releasePool(decoderPool, decoderResponse);
    releasePool(scaledPool, scaledResponse);
    state = Uninitialized;
}
