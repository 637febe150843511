/*
 * Gives the Media SDK its memory: plain heap buffers, frames in system memory and frames in
 * Direct3D 9 surfaces. The SDK calls C function pointers, which lead back to the virtual methods
 * of the object stored in pthis. A frame's memory id points to a context that records its kind,
 * and the dispatcher uses that to send a call to the right allocator. The frame allocators file
 * each finished pool in a reference-counted list in their common base, and the last free of a pool
 * destroys its frames. The surface allocator must be initialized before it can allocate, and it
 * keeps the last HRESULT for error texts. A small reader at the end offers frame sizes and rates
 * as resource values.
 */
#include "mfxallocators.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/ovlog.h"
#include "stree/resourcenametable.h"

namespace {

// Asked before a message is put together, so that the strings are not built when the level is off.
bool logs(OvLogLevel level)
{
    return OvLog::instance()->logLevel() >= level;
}

QString hex(const void *pointer)
{
    return QString::number(quintptr(pointer), 16);
}

// The C entry points for the SDK. pthis must hold exactly an AbstractMFXBufferAllocator pointer,
// as its constructor stores it, because the cast back from void* adjusts nothing.
mfxStatus MFX_CDECL bufferAlloc(mfxHDL pthis, mfxU32 size, mfxU16 type, mfxMemId *memId)
{
    return static_cast<AbstractMFXBufferAllocator *>(pthis)->_alloc(size, type, memId);
}
mfxStatus MFX_CDECL bufferLock(mfxHDL pthis, mfxMemId memId, mfxU8 **pointer)
{
    return static_cast<AbstractMFXBufferAllocator *>(pthis)->_lock(memId, pointer);
}
mfxStatus MFX_CDECL bufferUnlock(mfxHDL pthis, mfxMemId memId)
{
    return static_cast<AbstractMFXBufferAllocator *>(pthis)->_unlock(memId);
}
mfxStatus MFX_CDECL bufferFree(mfxHDL pthis, mfxMemId memId)
{
    return static_cast<AbstractMFXBufferAllocator *>(pthis)->_free(memId);
}

// The same for frames, where pthis holds an AbstractMFXFrameAllocator pointer.
mfxStatus MFX_CDECL frameAlloc(mfxHDL pthis, mfxFrameAllocRequest *request, mfxFrameAllocResponse *response)
{
    return static_cast<AbstractMFXFrameAllocator *>(pthis)->_alloc(request, response);
}
mfxStatus MFX_CDECL frameLock(mfxHDL pthis, mfxMemId memId, mfxFrameData *data)
{
    return static_cast<AbstractMFXFrameAllocator *>(pthis)->_lock(memId, data);
}
mfxStatus MFX_CDECL frameUnlock(mfxHDL pthis, mfxMemId memId, mfxFrameData *data)
{
    return static_cast<AbstractMFXFrameAllocator *>(pthis)->_unlock(memId, data);
}
mfxStatus MFX_CDECL frameGetHDL(mfxHDL pthis, mfxMemId memId, mfxHDL *handle)
{
    return static_cast<AbstractMFXFrameAllocator *>(pthis)->_getHDL(memId, handle);
}
mfxStatus MFX_CDECL frameFree(mfxHDL pthis, mfxFrameAllocResponse *response)
{
    return static_cast<AbstractMFXFrameAllocator *>(pthis)->_free(response);
}

// posix_memalign needs a power of two that is also a multiple of the pointer size.
constexpr size_t kSysMemAlignment = 128;

// The result is released with std::free. A size of 0 is raised to 1, so that null means failure.
quint8 *alignedAlloc(size_t size)
{
    void *pointer = nullptr;
    if (posix_memalign(&pointer, kSysMemAlignment, size ? size : 1) != 0)
        return nullptr;
    return static_cast<quint8 *>(pointer);
}

} // namespace

// --- buffer allocator ------------------------------------------------------

AbstractMFXBufferAllocator::AbstractMFXBufferAllocator()
{
    std::memset(reserved, 0, sizeof(reserved));
    // Stored here, where this has the abstract type that the C entry points cast back to.
    pthis = this;
    Alloc = &bufferAlloc;
    Lock = &bufferLock;
    Unlock = &bufferUnlock;
    Free = &bufferFree;
}

AbstractMFXBufferAllocator::~AbstractMFXBufferAllocator() = default;

// The memory id is the heap pointer itself, so locking is a cast and unlocking has nothing to do.
// The type is ignored. malloc(0) may return null, which would look like a failure, hence at least
// 1 byte.
mfxStatus MFXBufferAllocator::_alloc(mfxU32 size, mfxU16, mfxMemId *memId)
{
    void *buffer = std::malloc(size ? size : 1);
    if (!buffer)
        return MFX_ERR_MEMORY_ALLOC;
    *memId = buffer;
    return MFX_ERR_NONE;
}

mfxStatus MFXBufferAllocator::_lock(mfxMemId memId, mfxU8 **pointer)
{
    *pointer = static_cast<mfxU8 *>(memId);
    return MFX_ERR_NONE;
}

mfxStatus MFXBufferAllocator::_unlock(mfxMemId)
{
    return MFX_ERR_NONE;
}

// Takes an id that _alloc returned; null is accepted, as by std::free.
mfxStatus MFXBufferAllocator::_free(mfxMemId memId)
{
    std::free(memId);
    return MFX_ERR_NONE;
}

// --- frame allocator bases -------------------------------------------------

AbstractMFXFrameAllocator::AbstractMFXFrameAllocator()
{
    std::memset(reserved, 0, sizeof(reserved));
    pthis = this;
    Alloc = &frameAlloc;
    Lock = &frameLock;
    Unlock = &frameUnlock;
    GetHDL = &frameGetHDL;
    Free = &frameFree;
}

AbstractMFXFrameAllocator::~AbstractMFXFrameAllocator() = default;

BaseMFXFrameAllocator::BaseMFXFrameAllocator() = default;

BaseMFXFrameAllocator::~BaseMFXFrameAllocator() = default;

// Counts the pools and not the references to them.
int BaseMFXFrameAllocator::cachedResponseCountForTest() const
{
    return int(m_responses.size());
}

// Called by the allocators once a pool is complete. The entry's copy shares the mids array with
// the caller's response, and the array's address later identifies the pool in _free. The first
// reference belongs to the caller.
void BaseMFXFrameAllocator::allocationResponseSuccessfullyProcessed(const mfxFrameAllocRequest *request,
                                                                    const mfxFrameAllocResponse *response)
{
    if (logs(OV_LOG_DEBUG2))
        OV_LOG(QStringLiteral("BaseMFXFrameAllocator(%1)::allocationResponseSuccessfullyProcessed").arg(hex(this)), OV_LOG_DEBUG2);
    m_responses.push_back(Entry{*response, 1, request->Type});
}

// Finds a pool by its exact type flags; size and frame count are not compared. A hit hands out the
// same mids array again and adds a reference, so that response needs its own _free.
bool BaseMFXFrameAllocator::getCachedResponse(const mfxFrameAllocRequest *request, mfxFrameAllocResponse *response)
{
    if (logs(OV_LOG_DEBUG2)) {
        OV_LOG(QStringLiteral("BaseMFXFrameAllocator(%1)::getCachedResponse( %2, %3 )").arg(hex(this), hex(request), hex(response)),
               OV_LOG_DEBUG2);
    }
    for (Entry &entry: m_responses) {
        if (entry.type == request->Type) {
            *response = entry.response;
            ++entry.refCount;
            return true;
        }
    }
    return false;
}

// Drops one reference to the pool that owns the response's mids array. An array that is not in the
// list, such as one already released, is answered with MFX_ERR_INVALID_HANDLE.
mfxStatus BaseMFXFrameAllocator::_free(mfxFrameAllocResponse *response)
{
    if (logs(OV_LOG_DEBUG2))
        OV_LOG(QStringLiteral("BaseMFXFrameAllocator(%1)::_free( %2 )").arg(hex(this), hex(response)), OV_LOG_DEBUG2);
    if (!response)
        return MFX_ERR_INVALID_HANDLE;
    for (auto it = m_responses.begin(); it != m_responses.end(); ++it) {
        if (it->response.mids != response->mids)
            continue;
        // A pool allocated once and fetched once from the cache stands at 2: the first free leaves
        // the frames and the caller's response alone, the second destroys them.
        if (--it->refCount > 0)
            return MFX_ERR_NONE;
        // Releasing clears the entry's array pointer and count, and copying the entry back clears
        // the caller's response too. Both must happen before the entry is erased.
        releaseFrameSurfaces(&it->response);
        *response = it->response;
        m_responses.erase(it);
        return MFX_ERR_NONE;
    }
    return MFX_ERR_INVALID_HANDLE;
}

// Destroys the first NumFrameActual frames and the array, so that count must cover exactly the
// finished contexts. It is also used to undo a partly built pool that is not in the list yet.
void BaseMFXFrameAllocator::releaseFrameSurfaces(mfxFrameAllocResponse *response)
{
    if (logs(OV_LOG_DEBUG2))
        OV_LOG(QStringLiteral("BaseMFXFrameAllocator(%1)::releaseFrameSurfaces( %2 )").arg(hex(this), hex(response)), OV_LOG_DEBUG2);
    for (int i = 0; i < response->NumFrameActual; ++i) {
        // The ids were stored from pointers to the derived contexts, so BaseFrameContext has to
        // stay at the start of each of them.
        auto *context = static_cast<BaseFrameContext *>(response->mids[i]);
        // The derived allocator gives up the buffer or surface first; the context that points to
        // it is deleted here.
        deinitializeFrame(context);
        delete context;
    }
    delete[] response->mids;
    response->mids = nullptr;
    response->NumFrameActual = 0;
}

// Destroys the pools whatever their reference counts, so no frame may be in use any more.
void BaseMFXFrameAllocator::releaseRemainingFrames()
{
    if (logs(OV_LOG_DEBUG2))
        OV_LOG(QStringLiteral("BaseMFXFrameAllocator(%1)::releaseRemainingFrames").arg(hex(this)), OV_LOG_DEBUG2);
    for (Entry &entry: m_responses)
        releaseFrameSurfaces(&entry.response);
    m_responses.clear();
}

// --- system memory ---------------------------------------------------------

MFXSysMemFrameAllocator::~MFXSysMemFrameAllocator()
{
    // Has to run in the derived destructor: in the base's, the virtual deinitializeFrame would no
    // longer reach this class.
    releaseRemainingFrames();
}

mfxStatus MFXSysMemFrameAllocator::_alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response)
{
    if (!(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY))
        return MFX_ERR_UNSUPPORTED;
    const mfxU32 fourCC = request->Info.FourCC;
    if (fourCC != MFX_FOURCC_NV12 && fourCC != MFX_FOURCC_YV12)
        return MFX_ERR_UNSUPPORTED;
    // No buffer size is known for other chroma formats.
    const mfxU16 chromaFormat = request->Info.ChromaFormat;
    if (chromaFormat != MFX_CHROMAFORMAT_YUV420 && chromaFormat != MFX_CHROMAFORMAT_YUV422)
        return MFX_ERR_UNSUPPORTED;

    // Rounds the width up to 16 and the height up to 32: 1366 becomes 1376, and 1080 becomes 1088.
    const quint16 width = quint16((request->Info.Width + 15) & ~15);
    const quint16 height = quint16((request->Info.Height + 31) & ~31);
    // 4:2:0 adds half the luma size and 4:2:2 adds as much again: 1920x1088 takes 3133440 or
    // 4177920 bytes.
    const size_t bytes = chromaFormat == MFX_CHROMAFORMAT_YUV420 ? size_t(width) * height * 3 / 2 : size_t(width) * height * 2;

    const int count = request->NumFrameSuggested;
    // With a count of 0 the array still has one element, so the pool has an address of its own to
    // be found by.
    response->mids = new (std::nothrow) mfxMemId[count ? count : 1];
    // Counts finished frames, so that a failure below releases just those.
    response->NumFrameActual = 0;
    if (!response->mids)
        return MFX_ERR_MEMORY_ALLOC;
    for (int i = 0; i < count; ++i) {
        auto *context = new (std::nothrow) SysMemoryFrameContext();
        if (context) {
            context->width = width;
            context->height = height;
            context->chromaFormat = chromaFormat;
            context->fourCC = fourCC;
            context->buffer = alignedAlloc(bytes);
        }
        // The current context is not in the array yet and has no buffer, so it is deleted here;
        // the cleanup handles the earlier ones and the array.
        if (!context || !context->buffer) {
            delete context;
            releaseFrameSurfaces(response);
            return MFX_ERR_MEMORY_ALLOC;
        }
        response->mids[response->NumFrameActual++] = context;
    }
    // The pool is listed for _free. This allocator does not ask the cache, so another request
    // makes a new pool.
    allocationResponseSuccessfullyProcessed(request, response);
    return MFX_ERR_NONE;
}

// Only works out plane pointers. The buffer stays where it is, and no lock state is kept.
mfxStatus MFXSysMemFrameAllocator::_lock(mfxMemId memId, mfxFrameData *data)
{
    auto *context = static_cast<SysMemoryFrameContext *>(memId);
    if (!context || !data)
        return MFX_ERR_INVALID_HANDLE;
    const size_t pitch = context->width;
    const size_t lumaBytes = size_t(context->height) * pitch;
    data->Pitch = context->width;
    data->Y = context->buffer;
    if (context->chromaFormat == MFX_CHROMAFORMAT_YUV420) {
        // UV shares its storage with U in mfxFrameData. For NV12, V is the byte after U. Otherwise
        // the second chroma plane starts a quarter of the luma size later: at 1920x1088 the chroma
        // planes begin at 2088960 and 2611200.
        data->UV = data->Y + lumaBytes;
        data->V = context->fourCC == MFX_FOURCC_NV12 ? data->UV + 1 : data->UV + lumaBytes / 4;
    } else {
        // Two planes of half the luma size each: at 1920x1088 they begin at 2088960 and 3133440
        // and end at 4177920, the size allocated.
        data->U = data->Y + lumaBytes;
        data->V = data->U + lumaBytes / 2;
    }
    return MFX_ERR_NONE;
}

mfxStatus MFXSysMemFrameAllocator::_unlock(mfxMemId, mfxFrameData *data)
{
    if (data) {
        // Clears the pointers, so that a use after unlocking does not pass unnoticed. U goes with
        // UV, as they share storage.
        data->Y = nullptr;
        data->UV = nullptr;
        data->V = nullptr;
        data->A = nullptr;
    }
    return MFX_ERR_NONE;
}

// System memory has no Direct3D handle to give.
mfxStatus MFXSysMemFrameAllocator::_getHDL(mfxMemId, mfxHDL *)
{
    return MFX_ERR_UNSUPPORTED;
}

// Frees the pixels only; releaseFrameSurfaces deletes the context afterwards.
void MFXSysMemFrameAllocator::deinitializeFrame(BaseFrameContext *context)
{
    std::free(static_cast<SysMemoryFrameContext *>(context)->buffer);
}

// --- surfaces --------------------------------------------------------------

MFXDirect3DSurfaceAllocator::MFXDirect3DSurfaceAllocator(IDirect3DDeviceManager9 *deviceManager, int adapterNumber):
    m_deviceManager(deviceManager),
    m_adapterNumber(adapterNumber)
{
    // Keeps the manager alive for as long as the allocator. A null manager is accepted here and
    // reported by initialize as E_POINTER.
    if (m_deviceManager)
        m_deviceManager->AddRef();
}

MFXDirect3DSurfaceAllocator::~MFXDirect3DSurfaceAllocator()
{
    if (m_initialized) {
        // Goes from the dependent to the owner: the surfaces, the service that made them, the
        // device handle, and last the manager that the handle belongs to.
        releaseRemainingFrames();
        m_decoderService->Release();
        m_deviceManager->CloseDeviceHandle(m_deviceHandle);
    }
    if (m_deviceManager)
        m_deviceManager->Release();
}

// Opens a device handle and gets the decoder service through it. Repeating it after a success does
// nothing. A failure leaves no handle open, so it can be tried again.
bool MFXDirect3DSurfaceAllocator::initialize()
{
    if (m_initialized)
        return true;
    if (!m_deviceManager) {
        m_lastError = E_POINTER;
        return false;
    }
    if (!reopenDeviceHandle())
        return false;
    void *service = nullptr;
    m_lastError = m_deviceManager->GetVideoService(m_deviceHandle, IID_IDirectXVideoDecoderService, &service);
    if (FAILED(m_lastError) || !service) {
        m_deviceManager->CloseDeviceHandle(m_deviceHandle);
        m_deviceHandle = nullptr;
        return false;
    }
    m_decoderService = static_cast<IDirectXVideoDecoderService *>(service);
    m_initialized = true;
    return true;
}

// Closes the old handle, if there is one, before opening the next. After a failure the handle is
// null and m_lastError holds the reason.
bool MFXDirect3DSurfaceAllocator::reopenDeviceHandle()
{
    if (m_deviceHandle) {
        m_deviceManager->CloseDeviceHandle(m_deviceHandle);
        m_deviceHandle = nullptr;
    }
    m_lastError = m_deviceManager->OpenDeviceHandle(&m_deviceHandle);
    if (FAILED(m_lastError)) {
        m_deviceHandle = nullptr;
        return false;
    }
    return true;
}

// A handle goes stale when the manager is given a new device, and only a newly opened one can lock
// it. On success the caller owes a Release of the device and an UnlockDevice.
HRESULT MFXDirect3DSurfaceAllocator::lockDevice(IDirect3DDevice9 **device)
{
    // TRUE waits while another user holds the device.
    HRESULT hr = m_deviceManager->LockDevice(m_deviceHandle, device, TRUE);
    // A device that keeps changing is given up on instead of being chased.
    for (int reopenings = 0; hr == DXVA2_E_NEW_VIDEO_DEVICE && reopenings < kMaxDeviceReopenings; ++reopenings) {
        if (!reopenDeviceHandle())
            return m_lastError;
        hr = m_deviceManager->LockDevice(m_deviceHandle, device, TRUE);
    }
    m_lastError = hr;
    return hr;
}

QString MFXDirect3DSurfaceAllocator::getLastErrorText() const
{
    return ovHResultText(m_lastError);
}

// Makes render targets on the locked device. Those made before a failure stay in *surfaces, and
// _alloc releases them.
mfxStatus MFXDirect3DSurfaceAllocator::createProcessorTargets(const mfxFrameAllocRequest *request,
                                                              std::vector<IDirect3DSurface9 *> *surfaces)
{
    IDirect3DDevice9 *device = nullptr;
    if (FAILED(lockDevice(&device)) || !device)
        return MFX_ERR_MEMORY_ALLOC;
    HRESULT hr = S_OK;
    for (int i = 0; i < request->NumFrameSuggested && SUCCEEDED(hr); ++i) {
        IDirect3DSurface9 *surface = nullptr;
        // TRUE makes the target lockable, which LockRect in _lock depends on.
        hr = device->CreateRenderTarget(request->Info.Width, request->Info.Height, D3DFMT_NV12, D3DMULTISAMPLE_NONE, 0,
                                        TRUE, &surface, nullptr);
        if (SUCCEEDED(hr))
            surfaces->push_back(surface);
    }
    // Reached after a failed creation too, since a device left locked would block its other users.
    device->Release();
    m_deviceManager->UnlockDevice(m_deviceHandle, FALSE);
    m_lastError = hr;
    return SUCCEEDED(hr) ? MFX_ERR_NONE : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXDirect3DSurfaceAllocator::createDecoderTargets(const mfxFrameAllocRequest *request,
                                                            std::vector<IDirect3DSurface9 *> *surfaces)
{
    std::vector<IDirect3DSurface9 *> made(request->NumFrameSuggested, nullptr);
    // CreateSurface takes the number of surfaces beyond the first, so a request for 10 passes 9.
    m_lastError = m_decoderService->CreateSurface(request->Info.Width, request->Info.Height, request->NumFrameSuggested - 1u,
                                                  D3DFMT_NV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget,
                                                  made.data(), nullptr);
    // Whatever a failing call left in the array (E_FAIL part way) is
    // released by the caller; no partial pool is handed out.
    for (IDirect3DSurface9 *surface: made) {
        if (surface)
            surfaces->push_back(surface);
    }
    if (FAILED(m_lastError))
        return MFX_ERR_MEMORY_ALLOC;
    // A success that left a slot empty counts as a failure, because the pool must have exactly the
    // suggested number of frames.
    if (int(surfaces->size()) != request->NumFrameSuggested) {
        m_lastError = E_POINTER;
        return MFX_ERR_MEMORY_ALLOC;
    }
    return MFX_ERR_NONE;
}

mfxStatus MFXDirect3DSurfaceAllocator::_alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response)
{
    // The service exists only after a successful initialize.
    if (!m_decoderService)
        return MFX_ERR_UNSUPPORTED;
    // Must be caught before createDecoderTargets, which subtracts 1 from the count.
    if (request->NumFrameSuggested == 0)
        return MFX_ERR_NONE;
    // Lets the application and the decoder share one pool: a second request for external frames
    // with the same type gets the same surfaces and a further reference.
    if ((request->Type & MFX_MEMTYPE_EXTERNAL_FRAME) && getCachedResponse(request, response))
        return MFX_ERR_NONE;
    if (!(request->Type & (MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET)))
        return MFX_ERR_UNSUPPORTED;

    std::vector<IDirect3DSurface9 *> surfaces;
    surfaces.reserve(request->NumFrameSuggested);
    // The processor flag decides when both target flags are set.
    const mfxStatus status = (request->Type & MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET) ? createProcessorTargets(request, &surfaces)
                                                                                 : createDecoderTargets(request, &surfaces);
    if (status != MFX_ERR_NONE) {
        // Releases whatever the failed helper had made, so nothing is left behind and no pool is
        // listed.
        for (IDirect3DSurface9 *surface: surfaces)
            surface->Release();
        return status;
    }

    response->mids = new mfxMemId[surfaces.size()];
    for (size_t i = 0; i < surfaces.size(); ++i) {
        auto *context = new Direct3DSurfaceContext();
        context->width = request->Info.Width;
        context->height = request->Info.Height;
        // The context takes over the reference from the surface's creation; deinitializeFrame
        // gives it back.
        context->surface = surfaces[i];
        response->mids[i] = context;
        if (logs(OV_LOG_DEBUG2))
            OV_LOG(QStringLiteral("Allocated IDirect3DSurface9 0x%1").arg(hex(surfaces[i])), OV_LOG_DEBUG2);
    }
    // Equals the size of the list, since both helpers succeed only with the full number.
    response->NumFrameActual = request->NumFrameSuggested;
    allocationResponseSuccessfullyProcessed(request, response);
    return MFX_ERR_NONE;
}

mfxStatus MFXDirect3DSurfaceAllocator::_lock(mfxMemId memId, mfxFrameData *data)
{
    auto *context = static_cast<Direct3DSurfaceContext *>(memId);
    if (!context || !data)
        return MFX_ERR_INVALID_HANDLE;
    D3DLOCKED_RECT locked = {};
    // Null locks the whole surface, and D3DLOCK_NOSYSLOCK avoids holding the system-wide lock
    // meanwhile.
    m_lastError = context->surface->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK);
    if (FAILED(m_lastError))
        return MFX_ERR_LOCK_MEMORY;
    data->Pitch = mfxU16(locked.Pitch);
    data->Y = static_cast<mfxU8 *>(locked.pBits);
    // The chroma rows follow the full surface height, counted in the driver's pitch: with 1088
    // rows of 2048 bytes they begin at 2228224.
    data->UV = data->Y + size_t(context->height) * size_t(locked.Pitch);
    data->V = data->UV + 1;
    return MFX_ERR_NONE;
}

mfxStatus MFXDirect3DSurfaceAllocator::_unlock(mfxMemId memId, mfxFrameData *data)
{
    auto *context = static_cast<Direct3DSurfaceContext *>(memId);
    if (context)
        context->surface->UnlockRect();
    if (data) {
        data->Pitch = 0;
        data->Y = nullptr;
        data->UV = nullptr;
        data->V = nullptr;
    }
    return MFX_ERR_NONE;
}

// Lends out the surface without adding a reference, so it is valid only while its pool lives.
mfxStatus MFXDirect3DSurfaceAllocator::_getHDL(mfxMemId memId, mfxHDL *handle)
{
    auto *context = static_cast<Direct3DSurfaceContext *>(memId);
    if (!context || !handle)
        return MFX_ERR_INVALID_HANDLE;
    *handle = context->surface;
    return MFX_ERR_NONE;
}

void MFXDirect3DSurfaceAllocator::deinitializeFrame(BaseFrameContext *base)
{
    auto *context = static_cast<Direct3DSurfaceContext *>(base);
    IDirect3DSurface9 *surface = context->surface;
    // Returns the references that remain; more than 0 means that someone else still holds the
    // surface. The log line afterwards prints the address without using the object.
    const ULONG left = surface->Release();
    context->surface = nullptr;
    if (logs(OV_LOG_DEBUG2))
        OV_LOG(QStringLiteral("MFXDirect3DSurfaceAllocator::deinitializeFrame. surf(%1) ref %2").arg(hex(surface)).arg(left), OV_LOG_DEBUG2);
}

// --- dispatcher ------------------------------------------------------------

MFXFrameAllocatorDispatcher::MFXFrameAllocatorDispatcher(MFXSysMemFrameAllocator *sysMemAllocator,
                                                         MFXDirect3DSurfaceAllocator *surfaceAllocator):
    m_sysMemAllocator(sysMemAllocator),
    m_surfaceAllocator(surfaceAllocator)
{
}

// Reads the kind from the context, so the id must be null or come from one of the two allocators.
// Null and unknown kinds give no allocator, which the callers turn into
// MFX_ERR_UNDEFINED_BEHAVIOR.
AbstractMFXFrameAllocator *MFXFrameAllocatorDispatcher::allocatorOf(mfxMemId memId) const
{
    const auto *context = static_cast<const BaseFrameContext *>(memId);
    if (!context)
        return nullptr;
    switch (context->kind) {
    case BaseFrameContext::SystemMemory: return m_sysMemAllocator;
    case BaseFrameContext::Direct3DSurface: return m_surfaceAllocator;
    default: return nullptr;
    }
}

// There is no id yet, so the request's type decides, and system memory wins if both sorts of flag
// are set.
mfxStatus MFXFrameAllocatorDispatcher::_alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response)
{
    if (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY)
        return m_sysMemAllocator->_alloc(request, response);
    if (request->Type & (MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET))
        return m_surfaceAllocator->_alloc(request, response);
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXFrameAllocatorDispatcher::_lock(mfxMemId memId, mfxFrameData *data)
{
    AbstractMFXFrameAllocator *allocator = allocatorOf(memId);
    return allocator ? allocator->_lock(memId, data) : MFX_ERR_UNDEFINED_BEHAVIOR;
}

mfxStatus MFXFrameAllocatorDispatcher::_unlock(mfxMemId memId, mfxFrameData *data)
{
    AbstractMFXFrameAllocator *allocator = allocatorOf(memId);
    return allocator ? allocator->_unlock(memId, data) : MFX_ERR_UNDEFINED_BEHAVIOR;
}

mfxStatus MFXFrameAllocatorDispatcher::_getHDL(mfxMemId memId, mfxHDL *handle)
{
    AbstractMFXFrameAllocator *allocator = allocatorOf(memId);
    return allocator ? allocator->_getHDL(memId, handle) : MFX_ERR_UNDEFINED_BEHAVIOR;
}

mfxStatus MFXFrameAllocatorDispatcher::_free(mfxFrameAllocResponse *response)
{
    // An empty response has no first frame to tell the allocator by, and there are no frames to
    // release.
    if (!response || response->NumFrameActual == 0 || !response->mids)
        return MFX_ERR_NONE;
    // A pool comes from a single allocator, so its first frame speaks for the rest.
    AbstractMFXFrameAllocator *allocator = allocatorOf(response->mids[0]);
    return allocator ? allocator->_free(response) : MFX_ERR_UNDEFINED_BEHAVIOR;
}

// --- frame information as resources ----------------------------------------

MFXFrameInfoResourceReader::MFXFrameInfoResourceReader(const mfxFrameInfo *frameInfo): m_frameInfo(frameInfo)
{
}

bool MFXFrameInfoResourceReader::get(int resourceId, QVariant &value) const
{
    // A zero denominator means that the rate is unknown and gives 0 instead of a division by zero;
    // 30000/1001 gives about 29.97.
    const float fps = m_frameInfo->FrameRateExtD ? float(m_frameInfo->FrameRateExtN) / float(m_frameInfo->FrameRateExtD) : 0.0f;
    switch (resourceId) {
    case DecoderResource::FramePictureWidth: value = int(m_frameInfo->Width); return true;
    case DecoderResource::FramePictureHeight: value = int(m_frameInfo->Height); return true;
    case DecoderResource::FramePictureSize: value = int(m_frameInfo->Width) * int(m_frameInfo->Height); return true;
    case DecoderResource::Fps: value = fps; return true;
    // Calculated in float; 1920x1088 at 25 frames per second gives 52224000.
    case DecoderResource::PixelsPerSecond: value = fps * float(m_frameInfo->Width) * float(m_frameInfo->Height); return true;
    // An unknown resource leaves value as it was.
    default: return false;
    }
}
