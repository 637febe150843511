#pragma once

// The device layer's test backend: NV12 surfaces in memory, scaling by
// libswscale's bilinear filter, and scriptable failures. Tests (and the test
// plug-in) link it in place of the VA-API backend.
//
// The script and the counters are process-wide; set the script while no
// decoder runs. Reference counts are atomic; the rest is guarded by one
// mutex, so decoders on several threads may share the backend.

#include <QtCore/QtGlobal>

#include "quicksync/d3d9layer.h"

namespace fakedevice {

// An Intel adapter: vendor 32902, device 0x0162, revision 9, driver
// 8.15.11.3351, "Fake Intel(R) HD Graphics 4000".
D3DADAPTER_IDENTIFIER9 intelAdapterIdentifier();

struct Script
{
    // The next createDeviceFailures CreateDeviceEx calls answer createDeviceResult.
    int createDeviceFailures = 0;
    HRESULT createDeviceResult = D3DERR_NOTAVAILABLE;
    UINT adapterCount = 1;
    // GetAdapterIdentifier of an existing adapter answers this and, when it
    // is a success, the identifier.
    HRESULT adapterIdentifierResult = S_OK;
    D3DADAPTER_IDENTIFIER9 adapterIdentifier = intelAdapterIdentifier();
    HRESULT openHandleResult = S_OK;
    // LockDevice answers DXVA2_E_NEW_VIDEO_DEVICE this many times first.
    int newVideoDeviceAnswers = 0;
    HRESULT lockDeviceResult = S_OK;
    HRESULT getVideoServiceResult = S_OK;
    // CreateSurface answers this; with E_FAIL the first
    // createSurfaceMadeBeforeFailure surfaces are made and left in the array.
    HRESULT createSurfaceResult = S_OK;
    int createSurfaceMadeBeforeFailure = 0;
    // CreateRenderTarget fails with renderTargetResult after this many
    // successes (negative: never).
    int renderTargetsBeforeFailure = -1;
    HRESULT renderTargetResult = D3DERR_OUTOFVIDEOMEMORY;
    HRESULT lockRectResult = S_OK;
    HRESULT getDescResult = S_OK;
    HRESULT stretchResult = S_OK;
    UINT64 availableTextureMemory = UINT64(512) << 20;
    // Surface rows are padded to a multiple of this many bytes.
    int pitchAlignment = 64;
};

struct Counters
{
    int devicesCreated = 0;
    int liveSurfaces = 0;
    int surfacesCreated = 0;
    int openHandles = 0;
    int handlesOpened = 0;
    int lockDeviceCalls = 0;
    int stretchCalls = 0;
    RECT lastStretchSource = {};
    RECT lastStretchTarget = {};
    D3DTEXTUREFILTERTYPE lastStretchFilter = D3DTEXF_NONE;
};

// Changes to the returned script take effect at the next call.
Script &script();
Counters counters();
// A fresh script and zero counters (live objects stay alive).
void reset();

// A device and a manager over it, as a plug-in would make them; null (and
// the result in *result) when the script makes a step fail.
IDirect3DDeviceManager9 *createDeviceManager(HRESULT *result = nullptr);

} // namespace fakedevice
