#pragma once

// The graphics device layer the hardware decoder runs on: a Direct3D-style
// object, devices, a device manager that hands the device out under a lock,
// the decoder service that makes decoder targets, and reference-counted NV12
// surfaces. Two backends implement it and one is chosen at link time: VA-API
// on a DRM render node (the shipped plug-in) and NV12 in memory (tests). Each
// backend defines Direct3DCreate9Ex and DXVA2CreateDirect3DDeviceManager9.
//
// Objects are reference counted: a creating call hands out one reference,
// AddRef and Release change it and the last Release destroys the object.
// Reference counts change atomically, so any thread may drop a reference;
// everything else of one object is used by one thread at a time unless the
// device lock serialises it.

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <cstring>

typedef qint32 HRESULT;
typedef quint32 UINT;
typedef quint32 ULONG;
typedef quint32 DWORD;
typedef qint32 LONG;
typedef int BOOL;
typedef void *HANDLE;
typedef void *HWND;
typedef quint64 UINT64;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_HANDLE = HRESULT(0x80070006u);
// The device behind a handle was replaced: close the handle, open a new one.
constexpr HRESULT DXVA2_E_NEW_VIDEO_DEVICE = HRESULT(0x80041001u);
constexpr HRESULT DXVA2_E_VIDEO_DEVICE_LOCKED = HRESULT(0x80041002u);
constexpr HRESULT DXVA2_E_NOT_AVAILABLE = HRESULT(0x80041003u);
constexpr HRESULT D3DERR_INVALIDCALL = HRESULT(0x8876086Cu);
constexpr HRESULT D3DERR_NOTAVAILABLE = HRESULT(0x8876086Au);
constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = HRESULT(0x8876017Cu);
constexpr HRESULT D3DERR_DEVICELOST = HRESULT(0x88760868u);
constexpr HRESULT D3DERR_DRIVERINTERNALERROR = HRESULT(0x88760827u);
constexpr HRESULT D3DERR_WASSTILLDRAWING = HRESULT(0x8876021Cu);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// The text form of a result: its symbolic name when it is one of the above,
// else "0x" and eight hexadecimal digits.
QString ovHResultText(HRESULT hr);

constexpr UINT D3D_SDK_VERSION = 32;

enum D3DFORMAT : quint32
{
    D3DFMT_UNKNOWN = 0,
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_NV12 = 0x3231564E
};

enum D3DPOOL
{
    D3DPOOL_DEFAULT = 0
};

enum D3DMULTISAMPLE_TYPE
{
    D3DMULTISAMPLE_NONE = 0
};

enum D3DTEXTUREFILTERTYPE
{
    D3DTEXF_NONE = 0,
    D3DTEXF_POINT = 1,
    D3DTEXF_LINEAR = 2
};

enum D3DDEVTYPE
{
    D3DDEVTYPE_HAL = 1
};

enum D3DSWAPEFFECT
{
    D3DSWAPEFFECT_DISCARD = 1
};

constexpr DWORD D3DLOCK_NOSYSLOCK = 0x800;
constexpr DWORD D3DPRESENTFLAG_VIDEO = 0x10;
constexpr UINT D3DPRESENT_INTERVAL_ONE = 1;
constexpr DWORD D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;
constexpr DWORD D3DCREATE_MULTITHREADED = 0x4;
constexpr DWORD D3DCREATE_FPU_PRESERVE = 0x2;
// The kind of surface the decoder service makes.
constexpr DWORD DXVA2_VideoDecoderRenderTarget = 0;

struct RECT
{
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct D3DLOCKED_RECT
{
    int Pitch;
    void *pBits;
};

struct D3DSURFACE_DESC
{
    D3DFORMAT Format;
    D3DPOOL Pool;
    UINT Width;
    UINT Height;
};

struct D3DPRESENT_PARAMETERS
{
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    D3DMULTISAMPLE_TYPE MultiSampleType;
    DWORD MultiSampleQuality;
    D3DSWAPEFFECT SwapEffect;
    HWND hDeviceWindow;
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
};

struct D3DDISPLAYMODEEX;

// What a backend knows of one graphics adapter. Texts end at their first
// zero byte. The driver version packs four 16-bit numbers, the first in the
// high 16 bits of the high part; 0 when the driver gives none.
struct D3DADAPTER_IDENTIFIER9
{
    char Description[512];
    DWORD DriverVersionLowPart;
    DWORD DriverVersionHighPart;
    DWORD VendorId;
    DWORD DeviceId;
    DWORD Revision;
};

struct GUID
{
    quint32 Data1;
    quint16 Data2;
    quint16 Data3;
    quint8 Data4[8];
};
typedef const GUID &REFIID;

inline bool operator==(const GUID &a, const GUID &b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// {FC51A551-D5E7-11D9-AF55-00054E43FF02}
constexpr GUID IID_IDirectXVideoDecoderService = {0xFC51A551, 0xD5E7, 0x11D9, {0xAF, 0x55, 0x00, 0x05, 0x4E, 0x43, 0xFF, 0x02}};

class IUnknown
{
public:
    // Returns the count after the change.
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// One NV12 picture: the luma rows, then the interleaved chroma rows right
// behind them (Height rows of Pitch bytes, then Height / 2 rows).
class IDirect3DSurface9: public IUnknown
{
public:
    virtual HRESULT GetDesc(D3DSURFACE_DESC *desc) = 0;
    // rect must be null (the whole surface). The pointer stays valid until
    // UnlockRect.
    virtual HRESULT LockRect(D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags) = 0;
    virtual HRESULT UnlockRect() = 0;
    // The backend's own handle of the surface (a pointer to the VA surface
    // id), for the Media SDK's backend; null when it has none.
    virtual void *nativeHandle() = 0;
};

class IDirect3DDevice9: public IUnknown
{
public:
    virtual HRESULT CreateRenderTarget(UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE multiSample,
                                       DWORD multisampleQuality, BOOL lockable, IDirect3DSurface9 **surface,
                                       HANDLE *sharedHandle) = 0;
    // Scales the source rectangle of source into the target rectangle of
    // target (null: the whole surface).
    virtual HRESULT StretchRect(IDirect3DSurface9 *source, const RECT *sourceRect, IDirect3DSurface9 *target,
                                const RECT *targetRect, D3DTEXTUREFILTERTYPE filter) = 0;
    // Bytes of graphics memory still free. 64 bits: the memory may be shared
    // with the system and exceed 4 GiB.
    virtual UINT64 GetAvailableTextureMem() = 0;
};

class IDirect3DDevice9Ex: public IDirect3DDevice9
{
public:
    virtual HRESULT ResetEx(D3DPRESENT_PARAMETERS *parameters, D3DDISPLAYMODEEX *fullscreenMode) = 0;
};

class IDirectXVideoDecoderService: public IUnknown
{
public:
    // backBuffers + 1 surfaces into surfaces[0..backBuffers]. On failure the
    // array may hold the surfaces made before the failure (E_FAIL) or none.
    virtual HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                  DWORD usage, DWORD type, IDirect3DSurface9 **surfaces, HANDLE *sharedHandle) = 0;
};

// Hands one device to many users: each opens a handle and locks the device
// through it around every use.
class IDirect3DDeviceManager9: public IUnknown
{
public:
    virtual HRESULT ResetDevice(IDirect3DDevice9 *device, UINT resetToken) = 0;
    virtual HRESULT OpenDeviceHandle(HANDLE *handle) = 0;
    virtual HRESULT CloseDeviceHandle(HANDLE handle) = 0;
    // The device with one reference for the caller. DXVA2_E_NEW_VIDEO_DEVICE
    // when the device changed since the handle was opened.
    virtual HRESULT LockDevice(HANDLE handle, IDirect3DDevice9 **device, BOOL block) = 0;
    virtual HRESULT UnlockDevice(HANDLE handle, BOOL saveState) = 0;
    // IID_IDirectXVideoDecoderService only.
    virtual HRESULT GetVideoService(HANDLE handle, REFIID riid, void **service) = 0;
    // The backend's display for the Media SDK (a VADisplay); null when none.
    virtual void *nativeDisplay() = 0;
};

class IDirect3D9Ex: public IUnknown
{
public:
    // The number of adapters (render nodes).
    virtual UINT GetAdapterCount() = 0;
    // Fills the identifier of an adapter (flags are not used);
    // D3DERR_INVALIDCALL for an adapter that does not exist.
    virtual HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9 *identifier) = 0;
    // The window arguments are not used on this platform.
    virtual HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow, DWORD behaviorFlags,
                                   D3DPRESENT_PARAMETERS *parameters, D3DDISPLAYMODEEX *fullscreenMode,
                                   IDirect3DDevice9Ex **device) = 0;
};

// Defined by the backend the program links.
HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex **direct3D);
HRESULT DXVA2CreateDirect3DDeviceManager9(UINT *resetToken, IDirect3DDeviceManager9 **manager);
