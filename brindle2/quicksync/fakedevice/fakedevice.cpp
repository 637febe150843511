/*
 * Implements the device layer in plain memory, with NV12 surfaces as byte buffers and scaling done
 * by swscale. A global script decides which calls fail and how, and global counters record what
 * was called and what is still alive; one mutex guards both. createDeviceManager walks the same
 * path as any user of the layer: it creates the Direct3D object, a device and a manager, then
 * gives the device to the manager. From there the manager lends the device out through its handle
 * table and makes the decoder service on first demand.
 */
#include "fakedevice.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "quicksync/d3d9devicehandles.h"

namespace fakedevice {

namespace {

// Guards the script and the counters. It is not recursive, so scripted() and the creation or
// destruction of a FakeSurface, which all lock it, must stay outside any scope that holds it.
QMutex &stateMutex()
{
    static QMutex mutex;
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

// Reads a script field under the state mutex.
template <class T>
T scripted(T Script::*field)
{
    QMutexLocker lock(&stateMutex());
    return theScript().*field;
}

class FakeSurface: public D3DRefCounted<IDirect3DSurface9>
{
public:
    // The pitch is the width rounded up to a multiple of pitchAlignment, which must be positive:
    // width 1930 with alignment 64 gives 1993 / 64 = 31 units, so 1984 bytes.
    FakeSurface(UINT width, UINT height, int pitchAlignment):
        m_width(width),
        m_height(height),
        m_pitch(int((width + UINT(pitchAlignment) - 1) / UINT(pitchAlignment) * UINT(pitchAlignment)))
    {
        QMutexLocker lock(&stateMutex());
        ++theCounters().liveSurfaces;
        ++theCounters().surfacesCreated;
    }
    ~FakeSurface() override
    {
        QMutexLocker lock(&stateMutex());
        --theCounters().liveSurfaces;
    }

    HRESULT GetDesc(D3DSURFACE_DESC *desc) override
    {
        // Here and in the other scripted calls a failure from the script wins over the argument
        // checks.
        const HRESULT hr = scripted(&Script::getDescResult);
        if (FAILED(hr))
            return hr;
        if (!desc)
            return E_POINTER;
        *desc = D3DSURFACE_DESC{D3DFMT_NV12, D3DPOOL_DEFAULT, m_width, m_height};
        return S_OK;
    }

    HRESULT LockRect(D3DLOCKED_RECT *locked, const RECT *rect, DWORD) override
    {
        const HRESULT hr = scripted(&Script::lockRectResult);
        if (FAILED(hr))
            return hr;
        // Only the whole surface can be locked, as the interface demands.
        if (!locked || rect)
            return D3DERR_INVALIDCALL;
        // Test and set are one atomic step, so of two threads that lock at once one is refused. A
        // refused lock leaves the first one in force.
        if (m_locked.exchange(true))
            return D3DERR_INVALIDCALL;
        locked->Pitch = m_pitch;
        locked->pBits = bytes();
        return S_OK;
    }

    // Refuses to unlock a surface that is not locked.
    HRESULT UnlockRect() override { return m_locked.exchange(false) ? S_OK : D3DERR_INVALIDCALL; }
    void *nativeHandle() override { return nullptr; }

    UINT width() const { return m_width; }
    UINT height() const { return m_height; }
    int pitch() const { return m_pitch; }
    quint8 *luma() { return bytes(); }
    // Chroma follows the luma rows directly and shares their pitch, the layout that users of
    // LockRect rely on.
    quint8 *chroma() { return bytes() + size_t(m_pitch) * m_height; }

private:
    // Made black on first use: most surfaces of a test are never read.
    quint8 *bytes()
    {
        // Surfaces may be touched first by several threads; call_once lets one of them fill the
        // buffer while the others wait for it.
        std::call_once(m_made, [this] {
            const size_t lumaBytes = size_t(m_pitch) * m_height;
            // Fills everything with the neutral chroma value 128, then overwrites the luma part
            // with 16, which is black in limited-range video. The chroma row count rounds up:
            // height 5 gets 3 rows.
            m_bytes.assign(lumaBytes + size_t(m_pitch) * ((m_height + 1) / 2), quint8(128));
            std::fill(m_bytes.begin(), m_bytes.begin() + ptrdiff_t(lumaBytes), quint8(16));
        });
        return m_bytes.data();
    }

    const UINT m_width;
    const UINT m_height;
    const int m_pitch;
    std::once_flag m_made;
    std::vector<quint8> m_bytes;
    std::atomic<bool> m_locked{false};
};

// True for a rectangle that is not empty and lies wholly in the surface. Right and bottom are
// exclusive, so they may equal the width and height. The sign checks come first, which makes the
// unsigned casts exact.
bool rectInside(const RECT &r, const FakeSurface &surface)
{
    return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top && UINT(r.right) <= surface.width()
        && UINT(r.bottom) <= surface.height();
}

class FakeDevice: public D3DRefCounted<IDirect3DDevice9Ex>
{
public:
    HRESULT CreateRenderTarget(UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE, DWORD, BOOL,
                               IDirect3DSurface9 **surface, HANDLE *) override
    {
        if (!surface)
            return E_POINTER;
        if (format != D3DFMT_NV12 || width == 0 || height == 0)
            return D3DERR_INVALIDCALL;
        {
            // The scope ends before the surface is made, because scripted() and the FakeSurface
            // constructor lock the same mutex.
            QMutexLocker lock(&stateMutex());
            // Counts down to the failure: with 2, two calls succeed and later ones return
            // renderTargetResult. A negative value never reaches zero, so the script then fails no
            // call.
            int &left = theScript().renderTargetsBeforeFailure;
            if (left == 0)
                return theScript().renderTargetResult;
            if (left > 0)
                --left;
        }
        *surface = new FakeSurface(width, height, scripted(&Script::pitchAlignment));
        return S_OK;
    }

    HRESULT StretchRect(IDirect3DSurface9 *source, const RECT *sourceRect, IDirect3DSurface9 *target, const RECT *targetRect,
                        D3DTEXTUREFILTERTYPE filter) override
    {
        const HRESULT hr = scripted(&Script::stretchResult);
        if (FAILED(hr))
            return hr;
        // Both surfaces must come from this backend, since the casts are unchecked.
        auto *from = static_cast<FakeSurface *>(source);
        auto *to = static_cast<FakeSurface *>(target);
        if (!from || !to)
            return E_POINTER;
        const RECT s = sourceRect ? *sourceRect : RECT{0, 0, LONG(from->width()), LONG(from->height())};
        const RECT t = targetRect ? *targetRect : RECT{0, 0, LONG(to->width()), LONG(to->height())};
        if (!rectInside(s, *from) || !rectInside(t, *to))
            return D3DERR_INVALIDCALL;
        {
            // Only calls that passed the checks are counted. The filter is recorded but has no
            // effect on the scaling, which is bilinear throughout.
            QMutexLocker lock(&stateMutex());
            Counters &c = theCounters();
            ++c.stretchCalls;
            c.lastStretchSource = s;
            c.lastStretchTarget = t;
            c.lastStretchFilter = filter;
        }
        // Runs outside the state mutex, so a long scaling does not hold up other calls, and
        // black-filling a new surface happens here too.
        return scale(*from, s, *to, t) ? S_OK : E_FAIL;
    }

    UINT64 GetAvailableTextureMem() override { return scripted(&Script::availableTextureMemory); }
    HRESULT ResetEx(D3DPRESENT_PARAMETERS *, D3DDISPLAYMODEEX *) override { return S_OK; }

private:
    // NV12 to NV12; chroma rows and columns start at even positions.
    static bool scale(FakeSurface &from, const RECT &s, FakeSurface &to, const RECT &t)
    {
        const int sw = s.right - s.left;
        const int sh = s.bottom - s.top;
        const int tw = t.right - t.left;
        const int th = t.bottom - t.top;
        SwsContext *context = sws_getContext(sw, sh, AV_PIX_FMT_NV12, tw, th, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!context)
            return false;
        // A chroma row covers two luma rows and a chroma pair two columns. For left 7, top 10 the
        // luma starts at row 10, byte 7, the chroma at row 5, byte 6; the mask keeps the start on
        // the first byte of a pair.
        const uint8_t *const sourcePlanes[4] = {from.luma() + size_t(s.top) * from.pitch() + s.left,
                                                from.chroma() + size_t(s.top / 2) * from.pitch() + (s.left & ~1), nullptr,
                                                nullptr};
        const int sourceStrides[4] = {from.pitch(), from.pitch(), 0, 0};
        uint8_t *const targetPlanes[4] = {to.luma() + size_t(t.top) * to.pitch() + t.left,
                                          to.chroma() + size_t(t.top / 2) * to.pitch() + (t.left & ~1), nullptr, nullptr};
        const int targetStrides[4] = {to.pitch(), to.pitch(), 0, 0};
        sws_scale(context, sourcePlanes, sourceStrides, 0, sh, targetPlanes, targetStrides);
        sws_freeContext(context);
        return true;
    }
};

class FakeDecoderService: public D3DRefCounted<IDirectXVideoDecoderService>
{
public:
    HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL, DWORD, DWORD,
                          IDirect3DSurface9 **surfaces, HANDLE *) override
    {
        if (!surfaces)
            return E_POINTER;
        if (format != D3DFMT_NV12 || width == 0 || height == 0)
            return D3DERR_INVALIDCALL;
        HRESULT hr;
        int madeBeforeFailure;
        int alignment;
        {
            // Copies all three settings under one lock so that they belong together, then lets go
            // of the mutex because each FakeSurface locks it again.
            QMutexLocker lock(&stateMutex());
            hr = theScript().createSurfaceResult;
            madeBeforeFailure = theScript().createSurfaceMadeBeforeFailure;
            alignment = theScript().pitchAlignment;
        }
        // The interface counts back buffers beside the first surface: backBuffers 3 means 4
        // surfaces.
        const UINT count = backBuffers + 1;
        UINT make = count;
        // E_FAIL leaves a partly filled array: with 4 surfaces wanted and 2 made before the
        // failure, slots 0 and 1 are set. Clamping at zero comes before the unsigned cast, which
        // would turn a negative number into a huge one. Other failures make none.
        if (hr == E_FAIL)
            make = qMin(count, UINT(qMax(0, madeBeforeFailure)));
        else if (FAILED(hr))
            make = 0;
        // Every slot is written, with null where nothing was made, so after a failure the caller
        // can tell which surfaces it has to release.
        for (UINT i = 0; i < count; ++i)
            surfaces[i] = i < make ? new FakeSurface(width, height, alignment) : nullptr;
        return hr;
    }
};

class FakeDeviceManager: public D3DRefCounted<IDirect3DDeviceManager9>
{
public:
    ~FakeDeviceManager() override
    {
        if (m_device)
            m_device->Release();
        if (m_service)
            m_service->Release();
    }

    HRESULT ResetDevice(IDirect3DDevice9 *device, UINT resetToken) override
    {
        if (!device || resetToken != kToken)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The new reference is taken before the old one is dropped; otherwise setting the same
        // device again could delete it in between.
        device->AddRef();
        if (m_device) {
            m_device->Release();
            // Any replacement makes the open handles stale, even by the same device; their users
            // must close them and open new ones. At the first reset there are none, as
            // OpenDeviceHandle refuses before a device is set.
            m_handles.markOpenHandlesStale();
        }
        m_device = device;
        return S_OK;
    }

    HRESULT OpenDeviceHandle(HANDLE *handle) override
    {
        const HRESULT hr = scripted(&Script::openHandleResult);
        if (FAILED(hr))
            return hr;
        if (!handle)
            return E_POINTER;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_device)
                return DXVA2_E_NOT_AVAILABLE;
        }
        *handle = m_handles.open();
        QMutexLocker counters(&stateMutex());
        ++theCounters().openHandles;
        ++theCounters().handlesOpened;
        return S_OK;
    }

    HRESULT CloseDeviceHandle(HANDLE handle) override
    {
        // A handle that is not open is refused before the counter changes, so a double close
        // cannot distort openHandles.
        if (!m_handles.close(handle))
            return E_HANDLE;
        QMutexLocker counters(&stateMutex());
        --theCounters().openHandles;
        return S_OK;
    }

    HRESULT LockDevice(HANDLE handle, IDirect3DDevice9 **device, BOOL block) override
    {
        HRESULT scriptedResult;
        {
            QMutexLocker lock(&stateMutex());
            // Counts every call, also those that fail afterwards.
            ++theCounters().lockDeviceCalls;
            Script &s = theScript();
            scriptedResult = s.lockDeviceResult;
            // These answers take precedence over lockDeviceResult and are used up one per call:
            // with 2, the third call is the first to follow lockDeviceResult.
            if (s.newVideoDeviceAnswers > 0) {
                --s.newVideoDeviceAnswers;
                scriptedResult = DXVA2_E_NEW_VIDEO_DEVICE;
            }
        }
        if (FAILED(scriptedResult))
            return scriptedResult;
        if (!device)
            return E_POINTER;
        // May wait for another holder, so neither m_mutex nor the state mutex is held here; the
        // holder and other callers can go on using the manager.
        const HRESULT hr = m_handles.lock(handle, block);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_device cannot be null: the lock succeeds only for an open handle, handles open only
        // once a device is set, and ResetDevice accepts no null. The caller must release this
        // reference.
        m_device->AddRef();
        *device = m_device;
        return S_OK;
    }

    HRESULT UnlockDevice(HANDLE handle, BOOL) override { return m_handles.unlock(handle); }

    HRESULT GetVideoService(HANDLE handle, REFIID riid, void **service) override
    {
        HRESULT hr = scripted(&Script::getVideoServiceResult);
        if (FAILED(hr))
            return hr;
        if (!service)
            return E_POINTER;
        if (!(riid == IID_IDirectXVideoDecoderService))
            return E_NOINTERFACE;
        // Needs an open handle that is not stale, but not the device lock.
        hr = m_handles.check(handle);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Made once and shared by all callers; the manager keeps its own reference until it is
        // destroyed.
        if (!m_service)
            m_service = new FakeDecoderService();
        m_service->AddRef();
        *service = static_cast<IDirectXVideoDecoderService *>(m_service);
        return S_OK;
    }

    void *nativeDisplay() override { return nullptr; }

    // DXVA2CreateDirect3DDeviceManager9 hands this out, and ResetDevice accepts nothing else.
    static constexpr UINT kToken = 0x5EED;

private:
    // Guards m_device and m_service; m_handles has a mutex of its own.
    std::mutex m_mutex;
    IDirect3DDevice9 *m_device = nullptr;
    FakeDecoderService *m_service = nullptr;
    D3DDeviceHandleTable m_handles;
};

class FakeDirect3D: public D3DRefCounted<IDirect3D9Ex>
{
public:
    UINT GetAdapterCount() override { return scripted(&Script::adapterCount); }

    HRESULT GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER9 *identifier) override
    {
        if (!identifier)
            return D3DERR_INVALIDCALL;
        QMutexLocker lock(&stateMutex());
        const Script &s = theScript();
        if (adapter >= s.adapterCount)
            return D3DERR_INVALIDCALL;
        // On a scripted failure the caller's structure stays untouched.
        if (SUCCEEDED(s.adapterIdentifierResult))
            *identifier = s.adapterIdentifier;
        return s.adapterIdentifierResult;
    }

    HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE, HWND, DWORD, D3DPRESENT_PARAMETERS *, D3DDISPLAYMODEEX *,
                           IDirect3DDevice9Ex **device) override
    {
        if (!device)
            return E_POINTER;
        {
            QMutexLocker lock(&stateMutex());
            Script &s = theScript();
            // Scripted failures are used up before the adapter is checked: with 1, the first call
            // returns createDeviceResult and the second proceeds normally.
            if (s.createDeviceFailures > 0) {
                --s.createDeviceFailures;
                return s.createDeviceResult;
            }
            if (adapter >= s.adapterCount)
                return D3DERR_INVALIDCALL;
            ++theCounters().devicesCreated;
        }
        *device = new FakeDevice();
        return S_OK;
    }
};

} // namespace

D3DADAPTER_IDENTIFIER9 intelAdapterIdentifier()
{
    D3DADAPTER_IDENTIFIER9 identifier;
    std::memset(&identifier, 0, sizeof(identifier));
    std::strcpy(identifier.Description, "Fake Intel(R) HD Graphics 4000");
    // Two 16-bit numbers in each part: 0x0008 and 0x000F, then 0x000B and 0x0D17, which reads as
    // version 8.15.11.3351.
    identifier.DriverVersionHighPart = 0x0008000F;
    identifier.DriverVersionLowPart = 0x000B0D17;
    identifier.VendorId = 32902;
    identifier.DeviceId = 0x0162;
    identifier.Revision = 9;
    return identifier;
}

Script &script()
{
    // The reference bypasses the state mutex, so writes through it are not serialised with device
    // calls on other threads.
    return theScript();
}

Counters counters()
{
    QMutexLocker lock(&stateMutex());
    return theCounters();
}

// Restores the default script and clears the counters except the two that track existing objects.
// Surfaces and handles from before the reset still count down when they go: with 2 surfaces alive,
// a zeroed liveSurfaces would end at -2.
void reset()
{
    QMutexLocker lock(&stateMutex());
    theScript() = Script();
    const int live = theCounters().liveSurfaces;
    const int open = theCounters().openHandles;
    theCounters() = Counters();
    theCounters().liveSurfaces = live;
    theCounters().openHandles = open;
}

// Returns a manager with one reference for the caller, or null with the first failure in result,
// which may itself be null.
IDirect3DDeviceManager9 *createDeviceManager(HRESULT *result)
{
    HRESULT ignored;
    HRESULT &hr = result ? *result : ignored;
    IDirect3D9Ex *direct3D = nullptr;
    hr = Direct3DCreate9Ex(D3D_SDK_VERSION, &direct3D);
    if (FAILED(hr))
        return nullptr;
    IDirect3DDevice9Ex *device = nullptr;
    hr = direct3D->CreateDeviceEx(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_MULTITHREADED, nullptr, nullptr, &device);
    direct3D->Release();
    if (FAILED(hr))
        return nullptr;
    UINT token = 0;
    IDirect3DDeviceManager9 *manager = nullptr;
    hr = DXVA2CreateDirect3DDeviceManager9(&token, &manager);
    if (SUCCEEDED(hr))
        hr = manager->ResetDevice(device, token);
    // The manager took its own reference in ResetDevice, so after success it alone keeps the
    // device alive; after a failure this drops the local one.
    device->Release();
    if (FAILED(hr)) {
        // Null when creating the manager was the step that failed.
        if (manager)
            manager->Release();
        return nullptr;
    }
    return manager;
}

} // namespace fakedevice

HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex **direct3D)
{
    if (!direct3D)
        return E_POINTER;
    if (sdkVersion != D3D_SDK_VERSION)
        return D3DERR_INVALIDCALL;
    *direct3D = new fakedevice::FakeDirect3D();
    return S_OK;
}

HRESULT DXVA2CreateDirect3DDeviceManager9(UINT *resetToken, IDirect3DDeviceManager9 **manager)
{
    if (!resetToken || !manager)
        return E_POINTER;
    *resetToken = fakedevice::FakeDeviceManager::kToken;
    *manager = new fakedevice::FakeDeviceManager();
    return S_OK;
}
