// The device layer over VA-API on a DRM render node: an adapter is a render
// node (/dev/dri/renderD128 and on), a device its VA display, surfaces are
// NV12 VA surfaces (mapped through a derived image while locked) and
// StretchRect runs the VA video-processing pipeline. Without a render node
// device creation fails with D3DERR_NOTAVAILABLE.
#include <va/va.h>
#include <va/va_drm.h>
#include <va/va_vpp.h>

#include <fcntl.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/ovlog.h"
#include "quicksync/d3d9devicehandles.h"
#include "quicksync/d3d9layer.h"

namespace {

// Lists the render nodes sorted by name; the position in this list is the adapter number used
// throughout the backend. With renderD128 and renderD129 present, adapter 1 is renderD129. The
// folder is read on each call, so a node that comes or goes can shift the numbers.
QStringList renderNodes()
{
    QStringList nodes;
    const QDir dir(QStringLiteral("/dev/dri"));
    // QDir::System is what lets device files through; with QDir::Files alone the character devices
    // in this folder would be left out.
    for (const QString &name: dir.entryList(QStringList{QStringLiteral("renderD*")}, QDir::System | QDir::Files, QDir::Name))
        nodes << dir.absoluteFilePath(name);
    return nodes;
}

// The kernel's estimate of free system memory in bytes, or 0 when the file or the line cannot be
// read. It covers the whole machine, not one render node.
UINT64 memAvailable()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line: file.readAll().split('\n')) {
        // The label is 13 characters long and the figure is in kB: "MemAvailable:   16000000 kB"
        // gives 16000000 * 1024 = 16384000000 bytes.
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toULongLong() * 1024;
    }
    return 0;
}

// A number of the render node's sysfs folder ("0x8086"); 0 when unreadable.
DWORD sysfsNumber(const QString &node, const char *name)
{
    QFile file(QStringLiteral("/sys/class/drm/%1/device/%2").arg(QFileInfo(node).fileName(), QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    // Base 0 lets the prefix choose the base, so "0x8086" is read as hexadecimal and gives 32902.
    const DWORD value = DWORD(file.read(32).trimmed().toUInt(&ok, 0));
    return ok ? value : 0;
}

// The VA driver's vendor text and the first version a.b.c in it, packed as
// a.b.c.0; nothing when the node cannot be opened.
void readVaDriver(const QString &node, D3DADAPTER_IDENTIFIER9 *identifier)
{
    // Opens the node for this query alone, apart from the display of any device; both the display
    // and the descriptor are released again below.
    const int fd = ::open(QFile::encodeName(node).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    VADisplay display = vaGetDisplayDRM(fd);
    int major = 0;
    int minor = 0;
    if (display && vaInitialize(display, &major, &minor) == VA_STATUS_SUCCESS) {
        const char *vendor = vaQueryVendorString(display);
        if (vendor) {
            // Copies at most one byte less than the field holds. The terminating zero comes from
            // the caller, which clears the whole structure first.
            std::strncpy(identifier->Description, vendor, sizeof(identifier->Description) - 1);
            const QRegularExpressionMatch version =
                QRegularExpression(QStringLiteral("(\\d+)\\.(\\d+)\\.(\\d+)")).match(QString::fromLatin1(vendor));
            if (version.hasMatch()) {
                // Each part is cut to 16 bits to fit its half of a DWORD. A text with "21.4.1"
                // gives the high part 21 << 16 | 4 = 0x00150004 and the low part 1 << 16 =
                // 0x00010000.
                const auto part = [&](int n) { return DWORD(version.captured(n).toUInt() & 0xFFFF); };
                identifier->DriverVersionHighPart = part(1) << 16 | part(2);
                identifier->DriverVersionLowPart = part(3) << 16;
            }
        }
    }
    if (display)
        vaTerminate(display);
    ::close(fd);
}

// The open render node with its VA display, shared by a device and its
// surfaces.
class VaDisplayHolder
{
public:
    // Takes over both the descriptor and the initialised display; they are released together when
    // the last reference goes.
    VaDisplayHolder(int fd, VADisplay display): m_fd(fd), m_display(display) {}
    ~VaDisplayHolder()
    {
        // Undone in reverse order of creation: the context before the config it was made from,
        // both before the display, and the descriptor last because the display works through it.
        if (m_vppContext != VA_INVALID_ID)
            vaDestroyContext(m_display, m_vppContext);
        if (m_vppConfig != VA_INVALID_ID)
            vaDestroyConfig(m_display, m_vppConfig);
        vaTerminate(m_display);
        ::close(m_fd);
    }
    void ref() { ++m_refs; }
    // Deletes the holder with the last reference, so a caller must not touch the holder or its
    // mutex afterwards.
    void unref()
    {
        if (--m_refs == 0)
            delete this;
    }
    VADisplay display() const { return m_display; }

    // The video-processing context, made on first use.
    bool vppContext(VAContextID *context)
    {
        // Takes no lock itself: StretchRect calls it with the mutex already held, and a QMutex of
        // this kind cannot be locked twice by one thread.
        if (m_vppContext == VA_INVALID_ID) {
            if (vaCreateConfig(m_display, VAProfileNone, VAEntrypointVideoProc, nullptr, 0, &m_vppConfig) != VA_STATUS_SUCCESS)
                return false;
            if (vaCreateContext(m_display, m_vppConfig, 0, 0, 0, nullptr, 0, &m_vppContext) != VA_STATUS_SUCCESS)
                return false;
        }
        *context = m_vppContext;
        return true;
    }

    // Serialises the VA calls of the display.
    QMutex mutex;

private:
    // Starts at 1 for the VaDevice that receives the new holder, which therefore does not call
    // ref(). A device with four surfaces makes five references.
    std::atomic<int> m_refs{1};
    int m_fd;
    VADisplay m_display;
    VAConfigID m_vppConfig = VA_INVALID_ID;
    VAContextID m_vppContext = VA_INVALID_ID;
};

// One NV12 surface. It holds its own reference to the display, so it may outlive the device that
// created it. Between LockRect and UnlockRect it keeps a derived image mapped.
class VaSurface: public D3DRefCounted<IDirect3DSurface9>
{
public:
    VaSurface(VaDisplayHolder *holder, VASurfaceID id, UINT width, UINT height):
        m_holder(holder),
        m_id(id),
        m_width(width),
        m_height(height)
    {
        m_holder->ref();
    }
    ~VaSurface() override
    {
        // Must come before the mutex is taken, because UnlockRect locks the same mutex.
        if (m_mapped)
            UnlockRect();
        QMutexLocker lock(&m_holder->mutex);
        vaDestroySurfaces(m_holder->display(), &m_id, 1);
        // Released before unref(), which may delete the holder and the mutex with it; the locker
        // would otherwise unlock a destroyed mutex.
        lock.unlock();
        m_holder->unref();
    }

    HRESULT GetDesc(D3DSURFACE_DESC *desc) override
    {
        if (!desc)
            return E_POINTER;
        *desc = D3DSURFACE_DESC{D3DFMT_NV12, D3DPOOL_DEFAULT, m_width, m_height};
        return S_OK;
    }

    HRESULT LockRect(D3DLOCKED_RECT *locked, const RECT *rect, DWORD) override
    {
        // Only the whole surface can be locked, so a rectangle is refused, and so is a second lock
        // before UnlockRect.
        if (!locked || rect || m_mapped)
            return D3DERR_INVALIDCALL;
        QMutexLocker lock(&m_holder->mutex);
        VADisplay display = m_holder->display();
        // Waits for pending work on the surface, such as a StretchRect into it, before the pixels
        // are exposed. The display's mutex stays held meanwhile, so other calls on this display
        // wait too.
        if (vaSyncSurface(display, m_id) != VA_STATUS_SUCCESS || vaDeriveImage(display, m_id, &m_image) != VA_STATUS_SUCCESS)
            return D3DERR_INVALIDCALL;
        void *base = nullptr;
        if (vaMapBuffer(display, m_image.buf, &base) != VA_STATUS_SUCCESS) {
            vaDestroyImage(display, m_image.image_id);
            return D3DERR_INVALIDCALL;
        }
        m_base = static_cast<quint8 *>(base);
        m_mapped = true;
        const size_t pitch = m_image.pitches[0];
        // Callers expect the chroma rows right behind the luma rows; a
        // driver that places them elsewhere gets a contiguous copy.
        if (m_image.offsets[1] != m_image.offsets[0] + pitch * m_height || m_image.pitches[1] != pitch) {
            m_staging.assign(pitch * (m_height + (m_height + 1) / 2), 0);
            copyPlanes(m_base, m_staging.data(), true);
            locked->pBits = m_staging.data();
        } else {
            // An empty staging buffer tells UnlockRect that the caller worked directly in the
            // mapped image and nothing needs copying back.
            m_staging.clear();
            locked->pBits = m_base + m_image.offsets[0];
        }
        locked->Pitch = int(pitch);
        return S_OK;
    }

    HRESULT UnlockRect() override
    {
        if (!m_mapped)
            return D3DERR_INVALIDCALL;
        // The staging copy is written back whatever flags the lock was given, as LockRect ignores
        // them. This has to precede the unmapping, after which m_base no longer points to valid
        // memory.
        QMutexLocker lock(&m_holder->mutex);
        if (!m_staging.empty())
            copyPlanes(m_base, m_staging.data(), false);
        vaUnmapBuffer(m_holder->display(), m_image.buf);
        vaDestroyImage(m_holder->display(), m_image.image_id);
        m_mapped = false;
        return S_OK;
    }

    // Points at the id inside this object, not at a copy, so the pointer is good only while the
    // surface lives.
    void *nativeHandle() override { return &m_id; }

    VASurfaceID id() const { return m_id; }

private:
    // Between the mapped image and the contiguous copy.
    void copyPlanes(quint8 *image, quint8 *staging, bool toStaging)
    {
        // The staging copy uses the luma pitch for both planes, since the caller is told only one
        // pitch.
        const size_t pitch = m_image.pitches[0];
        for (UINT row = 0; row < m_height; ++row) {
            quint8 *a = image + m_image.offsets[0] + row * size_t(m_image.pitches[0]);
            quint8 *b = staging + row * pitch;
            toStaging ? std::memcpy(b, a, qMin(pitch, size_t(m_image.pitches[0]))) : std::memcpy(a, b, qMin(pitch, size_t(m_image.pitches[0])));
        }
        // Chroma has half the rows, rounded up, so that an odd height keeps its last one: 1081
        // luma rows go with 541 chroma rows. The smaller of the two pitches bounds each copy, so
        // neither side is overrun.
        for (UINT row = 0; row < (m_height + 1) / 2; ++row) {
            quint8 *a = image + m_image.offsets[1] + row * size_t(m_image.pitches[1]);
            quint8 *b = staging + (m_height + row) * pitch;
            toStaging ? std::memcpy(b, a, qMin(pitch, size_t(m_image.pitches[1]))) : std::memcpy(a, b, qMin(pitch, size_t(m_image.pitches[1])));
        }
    }

    VaDisplayHolder *m_holder;
    VASurfaceID m_id;
    const UINT m_width;
    const UINT m_height;
    VAImage m_image = {};
    quint8 *m_base = nullptr;
    bool m_mapped = false;
    std::vector<quint8> m_staging;
};

// Creates count surfaces in one call and fills as many entries of the caller's array. On failure
// the array is left untouched.
HRESULT createVaSurfaces(VaDisplayHolder *holder, UINT width, UINT height, UINT count, IDirect3DSurface9 **surfaces)
{
    std::vector<VASurfaceID> ids(count, VA_INVALID_SURFACE);
    // The render target format names only the 4:2:0 family; this attribute pins the layout to
    // NV12, which LockRect and GetDesc rely on.
    VASurfaceAttrib attribute = {};
    attribute.type = VASurfaceAttribPixelFormat;
    attribute.flags = VA_SURFACE_ATTRIB_SETTABLE;
    attribute.value.type = VAGenericValueTypeInteger;
    attribute.value.value.i = VA_FOURCC_NV12;
    QMutexLocker lock(&holder->mutex);
    if (vaCreateSurfaces(holder->display(), VA_RT_FORMAT_YUV420, width, height, ids.data(), count, &attribute, 1) != VA_STATUS_SUCCESS)
        return D3DERR_OUTOFVIDEOMEMORY;
    lock.unlock();
    for (UINT i = 0; i < count; ++i)
        surfaces[i] = new VaSurface(holder, ids[i], width, height);
    return S_OK;
}

// Owns the holder's first reference and gives it up on destruction. The display itself stays open
// as long as surfaces still refer to it.
class VaDevice: public D3DRefCounted<IDirect3DDevice9Ex>
{
public:
    explicit VaDevice(VaDisplayHolder *holder): m_holder(holder) {}
    ~VaDevice() override { m_holder->unref(); }

    HRESULT CreateRenderTarget(UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE, DWORD, BOOL,
                               IDirect3DSurface9 **surface, HANDLE *) override
    {
        if (!surface)
            return E_POINTER;
        if (format != D3DFMT_NV12)
            return D3DERR_INVALIDCALL;
        return createVaSurfaces(m_holder, width, height, 1, surface);
    }

    HRESULT StretchRect(IDirect3DSurface9 *source, const RECT *sourceRect, IDirect3DSurface9 *target, const RECT *targetRect,
                        D3DTEXTUREFILTERTYPE) override
    {
        // The casts are unchecked: both surfaces must come from this backend, and from the same
        // display, because their ids are used with this device's display.
        auto *from = static_cast<VaSurface *>(source);
        auto *to = static_cast<VaSurface *>(target);
        if (!from || !to)
            return E_POINTER;
        D3DSURFACE_DESC sourceDesc;
        D3DSURFACE_DESC targetDesc;
        from->GetDesc(&sourceDesc);
        to->GetDesc(&targetDesc);
        // A missing rectangle means the whole surface. Right and bottom are exclusive, so {0, 0,
        // 1920, 1080} becomes a region 1920 wide and 1080 high.
        const RECT s = sourceRect ? *sourceRect : RECT{0, 0, LONG(sourceDesc.Width), LONG(sourceDesc.Height)};
        const RECT t = targetRect ? *targetRect : RECT{0, 0, LONG(targetDesc.Width), LONG(targetDesc.Height)};
        const VARectangle sourceRegion = {qint16(s.left), qint16(s.top), quint16(s.right - s.left), quint16(s.bottom - s.top)};
        const VARectangle targetRegion = {qint16(t.left), qint16(t.top), quint16(t.right - t.left), quint16(t.bottom - t.top)};

        QMutexLocker lock(&m_holder->mutex);
        VADisplay display = m_holder->display();
        VAContextID context;
        if (!m_holder->vppContext(&context))
            return D3DERR_NOTAVAILABLE;
        VAProcPipelineParameterBuffer pipeline = {};
        pipeline.surface = from->id();
        // The buffer carries pointers to the two regions, not their contents, so both must stay
        // alive until the picture has been submitted.
        pipeline.surface_region = &sourceRegion;
        pipeline.output_region = &targetRegion;
        pipeline.filter_flags = VA_FILTER_SCALING_DEFAULT;
        VABufferID buffer = VA_INVALID_ID;
        if (vaCreateBuffer(display, context, VAProcPipelineParameterBufferType, sizeof(pipeline), 1, &pipeline, &buffer)
            != VA_STATUS_SUCCESS)
            return E_OUTOFMEMORY;
        // Each step runs only if the one before succeeded. Ending the picture submits the work
        // without waiting for it; a later LockRect on the target does the waiting.
        const bool ok = vaBeginPicture(display, context, to->id()) == VA_STATUS_SUCCESS
            && vaRenderPicture(display, context, &buffer, 1) == VA_STATUS_SUCCESS
            && vaEndPicture(display, context) == VA_STATUS_SUCCESS;
        vaDestroyBuffer(display, buffer);
        return ok ? S_OK : D3DERR_DRIVERINTERNALERROR;
    }

    UINT64 GetAvailableTextureMem() override { return memAvailable(); }
    HRESULT ResetEx(D3DPRESENT_PARAMETERS *, D3DDISPLAYMODEEX *) override { return S_OK; }

    VaDisplayHolder *holder() const { return m_holder; }

private:
    VaDisplayHolder *m_holder;
};

// Keeps a reference to its device, so the service stays usable after the manager has moved on to
// another device.
class VaDecoderService: public D3DRefCounted<IDirectXVideoDecoderService>
{
public:
    explicit VaDecoderService(VaDevice *device): m_device(device) { m_device->AddRef(); }
    ~VaDecoderService() override { m_device->Release(); }

    HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL, DWORD, DWORD,
                          IDirect3DSurface9 **surfaces, HANDLE *) override
    {
        if (!surfaces)
            return E_POINTER;
        if (format != D3DFMT_NV12)
            return D3DERR_INVALIDCALL;
        // The count excludes the first surface, as in DXVA2: backBuffers 3 creates four surfaces,
        // and the caller's array must have room for four.
        return createVaSurfaces(m_device->holder(), width, height, backBuffers + 1, surfaces);
    }

private:
    VaDevice *m_device;
};

// Hands out the current device through handles. m_mutex guards m_device, while the state of the
// handles is kept in m_handles. ResetDevice must have supplied a device before a handle can be
// opened.
class VaDeviceManager: public D3DRefCounted<IDirect3DDeviceManager9>
{
public:
    ~VaDeviceManager() override
    {
        if (m_device)
            m_device->Release();
    }

    HRESULT ResetDevice(IDirect3DDevice9 *device, UINT resetToken) override
    {
        if (!device || resetToken != kToken)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Referenced before the old device is released, so passing the current device again cannot
        // destroy it in between.
        device->AddRef();
        if (m_device) {
            m_device->Release();
            // Handles opened on the previous device are marked stale; on the first call there is
            // no previous device and the step is skipped.
            m_handles.markOpenHandlesStale();
        }
        m_device = static_cast<VaDevice *>(device);
        return S_OK;
    }

    HRESULT OpenDeviceHandle(HANDLE *handle) override
    {
        if (!handle)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_device)
            return DXVA2_E_NOT_AVAILABLE;
        *handle = m_handles.open();
        return S_OK;
    }

    HRESULT CloseDeviceHandle(HANDLE handle) override { return m_handles.close(handle) ? S_OK : E_HANDLE; }

    HRESULT LockDevice(HANDLE handle, IDirect3DDevice9 **device, BOOL block) override
    {
        if (!device)
            return E_POINTER;
        // Done before m_mutex is taken: a blocking wait for the device under m_mutex would hold up
        // every method that needs it.
        const HRESULT hr = m_handles.lock(handle, block);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The caller gets its own reference and must release it. m_device is set here, since no
        // handle opens without a device and nothing sets it back to null.
        m_device->AddRef();
        *device = m_device;
        return S_OK;
    }

    HRESULT UnlockDevice(HANDLE handle, BOOL) override { return m_handles.unlock(handle); }

    HRESULT GetVideoService(HANDLE handle, REFIID riid, void **service) override
    {
        if (!service)
            return E_POINTER;
        if (!(riid == IID_IDirectXVideoDecoderService))
            return E_NOINTERFACE;
        const HRESULT hr = m_handles.check(handle);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        *service = static_cast<IDirectXVideoDecoderService *>(new VaDecoderService(m_device));
        return S_OK;
    }

    void *nativeDisplay() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The display comes without a reference, so the caller must see to it that the device or
        // one of its surfaces lives on while using it.
        return m_device ? m_device->holder()->display() : nullptr;
    }

    static constexpr UINT kToken = 0x7A11;

private:
    std::mutex m_mutex;
    VaDevice *m_device = nullptr;
    D3DDeviceHandleTable m_handles;
};

// Holds no state of its own: each call lists the render nodes anew and takes the adapter number as
// an index into that list.
class VaDirect3D: public D3DRefCounted<IDirect3D9Ex>
{
public:
    UINT GetAdapterCount() override { return UINT(renderNodes().size()); }

    // Vendor, device and revision from the node's sysfs folder, the
    // description and the driver version from its VA driver.
    HRESULT GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER9 *identifier) override
    {
        const QStringList nodes = renderNodes();
        if (!identifier || int(adapter) >= nodes.size())
            return D3DERR_INVALIDCALL;
        // Leaves 0 in whatever the steps below cannot read, and provides the terminator of the
        // description.
        std::memset(identifier, 0, sizeof(*identifier));
        const QString &node = nodes.at(int(adapter));
        identifier->VendorId = sysfsNumber(node, "vendor");
        identifier->DeviceId = sysfsNumber(node, "device");
        identifier->Revision = sysfsNumber(node, "revision");
        readVaDriver(node, identifier);
        return S_OK;
    }

    HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE, HWND, DWORD, D3DPRESENT_PARAMETERS *, D3DDISPLAYMODEEX *,
                           IDirect3DDevice9Ex **device) override
    {
        if (!device)
            return E_POINTER;
        const QStringList nodes = renderNodes();
        if (int(adapter) >= nodes.size()) {
            if (OvLog::instance()->logLevel() >= OV_LOG_DEBUG)
                OV_LOG(QStringLiteral("No render node for graphics adapter %1").arg(adapter), OV_LOG_DEBUG);
            return D3DERR_NOTAVAILABLE;
        }
        const QByteArray path = QFile::encodeName(nodes.at(int(adapter)));
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (OvLog::instance()->logLevel() >= OV_LOG_DEBUG)
                OV_LOG(QStringLiteral("Failed to open %1. %2").arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(strerror(errno))), OV_LOG_DEBUG);
            return D3DERR_NOTAVAILABLE;
        }
        VADisplay display = vaGetDisplayDRM(fd);
        int major = 0;
        int minor = 0;
        if (!display || vaInitialize(display, &major, &minor) != VA_STATUS_SUCCESS) {
            // The display is terminated before its descriptor is closed. Past this point both
            // belong to the holder, and through it to the new device.
            if (display)
                vaTerminate(display);
            ::close(fd);
            return D3DERR_NOTAVAILABLE;
        }
        *device = new VaDevice(new VaDisplayHolder(fd, display));
        return S_OK;
    }
};

} // namespace

HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex **direct3D)
{
    if (!direct3D)
        return E_POINTER;
    if (sdkVersion != D3D_SDK_VERSION)
        return D3DERR_INVALIDCALL;
    *direct3D = new VaDirect3D();
    return S_OK;
}

// The token is the same constant for every manager; the caller passes it back to ResetDevice,
// which refuses any other. The new manager has no device yet.
HRESULT DXVA2CreateDirect3DDeviceManager9(UINT *resetToken, IDirect3DDeviceManager9 **manager)
{
    if (!resetToken || !manager)
        return E_POINTER;
    *resetToken = VaDeviceManager::kToken;
    *manager = new VaDeviceManager();
    return S_OK;
}
