// The Media SDK layer over the Media SDK dispatcher (libmfx). On this
// platform a session binds to a VA display instead of a Direct3D device
// manager, and its frame allocator hands out VA surface ids: the device
// manager is given as its VA display, and each session's frame allocator is
// wrapped so that a surface handle becomes the surface's VA id.
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <map>
#include <memory>

#include "quicksync/d3d9layer.h"
#include "quicksync/mfxlayer.h"

namespace {

// A frame allocator table in front of the decoder's own.
struct AllocatorWrapper
{
    // Its pthis points back to this wrapper, which is how the callbacks below find it, so the
    // wrapper must not move once it is registered.
    mfxFrameAllocator table;
    // Not owned: the caller keeps its allocator alive for as long as the session may call it.
    mfxFrameAllocator *inner;
};

QMutex &wrapperMutex()
{
    static QMutex mutex;
    return mutex;
}

// Owns the wrapper of each session until Close or a later SetFrameAllocator. The wrappers live on
// the heap, so changes to the map leave the addresses the sessions hold intact. Use only under
// wrapperMutex().
std::map<mfxSession, std::unique_ptr<AllocatorWrapper>> &wrappers()
{
    static std::map<mfxSession, std::unique_ptr<AllocatorWrapper>> map;
    return map;
}

mfxFrameAllocator *innerOf(mfxHDL pthis)
{
    return static_cast<AllocatorWrapper *>(pthis)->inner;
}

// Like the other callbacks, swaps the wrapper's pthis for the inner allocator's own, since the
// inner functions expect their own context there.
mfxStatus MFX_CDECL wrappedAlloc(mfxHDL pthis, mfxFrameAllocRequest *request, mfxFrameAllocResponse *response)
{
    mfxFrameAllocator *inner = innerOf(pthis);
    return inner->Alloc(inner->pthis, request, response);
}

mfxStatus MFX_CDECL wrappedLock(mfxHDL pthis, mfxMemId memId, mfxFrameData *data)
{
    mfxFrameAllocator *inner = innerOf(pthis);
    return inner->Lock(inner->pthis, memId, data);
}

mfxStatus MFX_CDECL wrappedUnlock(mfxHDL pthis, mfxMemId memId, mfxFrameData *data)
{
    mfxFrameAllocator *inner = innerOf(pthis);
    return inner->Unlock(inner->pthis, memId, data);
}

// The one callback that changes a result: the inner allocator answers with an IDirect3DSurface9
// pointer, and the session gets that surface's native handle instead.
mfxStatus MFX_CDECL wrappedGetHDL(mfxHDL pthis, mfxMemId memId, mfxHDL *handle)
{
    mfxFrameAllocator *inner = innerOf(pthis);
    mfxHDL surface = nullptr;
    const mfxStatus status = inner->GetHDL(inner->pthis, memId, &surface);
    if (status != MFX_ERR_NONE)
        return status;
    // The handle travels as void*, so the inner allocator must have stored exactly an
    // IDirect3DSurface9 pointer; a pointer to another base or derived type could be misread by
    // this cast.
    void *native = surface ? static_cast<IDirect3DSurface9 *>(surface)->nativeHandle() : nullptr;
    if (!native)
        return MFX_ERR_INVALID_HANDLE;
    *handle = native;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL wrappedFree(mfxHDL pthis, mfxFrameAllocResponse *response)
{
    mfxFrameAllocator *inner = innerOf(pthis);
    return inner->Free(inner->pthis, response);
}

} // namespace

namespace ovmfx {

mfxStatus Init(mfxIMPL implementation, mfxVersion *version, mfxSession *session)
{
    return MFXInit(implementation, version, session);
}

mfxStatus Close(mfxSession session)
{
    // The session is closed before its wrapper goes, as closing may still call the allocator, for
    // instance to free frames. For a session without a wrapper the erase does nothing.
    const mfxStatus status = MFXClose(session);
    QMutexLocker lock(&wrapperMutex());
    wrappers().erase(session);
    return status;
}

mfxStatus QueryIMPL(mfxSession session, mfxIMPL *implementation)
{
    return MFXQueryIMPL(session, implementation);
}

mfxStatus QueryVersion(mfxSession session, mfxVersion *version)
{
    return MFXQueryVersion(session, version);
}

// Makes no entry in wrappers() for the clone; a wrapper for it comes from calling
// SetFrameAllocator with the clone.
mfxStatus CloneSession(mfxSession session, mfxSession *clone)
{
    return MFXCloneSession(session, clone);
}

mfxStatus JoinSession(mfxSession session, mfxSession child)
{
    return MFXJoinSession(session, child);
}

mfxStatus DisjoinSession(mfxSession session)
{
    return MFXDisjoinSession(session);
}

mfxStatus SetHandle(mfxSession session, mfxHandleType type, mfxHDL handle)
{
    // Other handle types pass through unchanged; only the device manager has to be translated.
    if (type != MFX_HANDLE_D3D9_DEVICE_MANAGER)
        return MFXVideoCORE_SetHandle(session, type, handle);
    // The handle must have been passed as an IDirect3DDeviceManager9 pointer. A null manager, or
    // one without a display, is refused here and never reaches the session.
    void *display = handle ? static_cast<IDirect3DDeviceManager9 *>(handle)->nativeDisplay() : nullptr;
    if (!display)
        return MFX_ERR_INVALID_HANDLE;
    return MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, display);
}

mfxStatus SetBufferAllocator(mfxSession session, mfxBufferAllocator *allocator)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return MFXVideoCORE_SetBufferAllocator(session, allocator);
#pragma GCC diagnostic pop
}

mfxStatus SetFrameAllocator(mfxSession session, mfxFrameAllocator *allocator)
{
    // Without an allocator there is nothing to wrap. An earlier wrapper stays in the map until
    // Close or the next successful call.
    if (!allocator)
        return MFXVideoCORE_SetFrameAllocator(session, nullptr);
    std::unique_ptr<AllocatorWrapper> wrapper(new AllocatorWrapper());
    wrapper->table = mfxFrameAllocator();
    wrapper->table.pthis = wrapper.get();
    wrapper->table.Alloc = &wrappedAlloc;
    wrapper->table.Lock = &wrappedLock;
    wrapper->table.Unlock = &wrappedUnlock;
    wrapper->table.GetHDL = &wrappedGetHDL;
    wrapper->table.Free = &wrappedFree;
    wrapper->inner = allocator;
    // The new table is registered before the map changes, so a wrapper it replaces is destroyed
    // only after the session has taken the new one. On failure the map keeps its entry and the new
    // wrapper is freed on return.
    const mfxStatus status = MFXVideoCORE_SetFrameAllocator(session, &wrapper->table);
    if (status == MFX_ERR_NONE) {
        QMutexLocker lock(&wrapperMutex());
        wrappers()[session] = std::move(wrapper);
    }
    return status;
}

mfxStatus SyncOperation(mfxSession session, mfxSyncPoint syncPoint, mfxU32 waitMs)
{
    return MFXVideoCORE_SyncOperation(session, syncPoint, waitMs);
}

mfxStatus DecodeQueryIOSurf(mfxSession session, mfxVideoParam *parameters, mfxFrameAllocRequest *request)
{
    return MFXVideoDECODE_QueryIOSurf(session, parameters, request);
}

mfxStatus DecodeInit(mfxSession session, mfxVideoParam *parameters)
{
    return MFXVideoDECODE_Init(session, parameters);
}

mfxStatus DecodeReset(mfxSession session, mfxVideoParam *parameters)
{
    return MFXVideoDECODE_Reset(session, parameters);
}

mfxStatus DecodeClose(mfxSession session)
{
    return MFXVideoDECODE_Close(session);
}

// Returns before the picture is finished: outSurface may be read only after SyncOperation has
// succeeded on syncPoint.
mfxStatus DecodeFrameAsync(mfxSession session, mfxBitstream *bitstream, mfxFrameSurface1 *workSurface,
                           mfxFrameSurface1 **outSurface, mfxSyncPoint *syncPoint)
{
    return MFXVideoDECODE_DecodeFrameAsync(session, bitstream, workSurface, outSurface, syncPoint);
}

mfxStatus DecodeGetVideoParam(mfxSession session, mfxVideoParam *parameters)
{
    return MFXVideoDECODE_GetVideoParam(session, parameters);
}

} // namespace ovmfx
