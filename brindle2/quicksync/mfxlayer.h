#pragma once

// The Media SDK layer: exactly the calls the hardware decoder makes, on the
// Media SDK's own types and allocator tables (API 1.35 headers). Two
// backends implement the functions of namespace ovmfx, and a program links
// one of them: the Media SDK dispatcher (the shipped plug-in), which hands a
// device manager over as the device's VA display, and a scripted stand-in
// (tests). MFXVideoSession and MFXVideoDECODE wrap a session and its decoder
// over these functions.
//
// Threads: one session and its decoder are used by one thread at a time; the
// functions keep no state across sessions except what the backend says.

#include <mfxvideo.h>

namespace ovmfx {

mfxStatus Init(mfxIMPL implementation, mfxVersion *version, mfxSession *session);
mfxStatus Close(mfxSession session);
mfxStatus QueryIMPL(mfxSession session, mfxIMPL *implementation);
mfxStatus QueryVersion(mfxSession session, mfxVersion *version);
mfxStatus CloneSession(mfxSession session, mfxSession *clone);
mfxStatus JoinSession(mfxSession session, mfxSession child);
mfxStatus DisjoinSession(mfxSession session);
// MFX_HANDLE_D3D9_DEVICE_MANAGER takes an IDirect3DDeviceManager9* of the
// device layer (d3d9layer.h).
mfxStatus SetHandle(mfxSession session, mfxHandleType type, mfxHDL handle);
// The tables must stay valid while the session is open.
mfxStatus SetBufferAllocator(mfxSession session, mfxBufferAllocator *allocator);
mfxStatus SetFrameAllocator(mfxSession session, mfxFrameAllocator *allocator);
mfxStatus SyncOperation(mfxSession session, mfxSyncPoint syncPoint, mfxU32 waitMs);

mfxStatus DecodeQueryIOSurf(mfxSession session, mfxVideoParam *parameters, mfxFrameAllocRequest *request);
mfxStatus DecodeInit(mfxSession session, mfxVideoParam *parameters);
mfxStatus DecodeReset(mfxSession session, mfxVideoParam *parameters);
mfxStatus DecodeClose(mfxSession session);
mfxStatus DecodeFrameAsync(mfxSession session, mfxBitstream *bitstream, mfxFrameSurface1 *workSurface,
                           mfxFrameSurface1 **outSurface, mfxSyncPoint *syncPoint);
mfxStatus DecodeGetVideoParam(mfxSession session, mfxVideoParam *parameters);

} // namespace ovmfx

// One Media SDK session: the handle is null while closed. The destructor
// closes an open session.
class MFXVideoSession
{
public:
    MFXVideoSession() = default;
    virtual ~MFXVideoSession() { MFXVideoSession::Close(); }
    MFXVideoSession(const MFXVideoSession &) = delete;
    MFXVideoSession &operator=(const MFXVideoSession &) = delete;

    virtual mfxStatus Init(mfxIMPL implementation, mfxVersion *version)
    {
        return ovmfx::Init(implementation, version, &m_session);
    }
    virtual mfxStatus Close()
    {
        if (!m_session)
            return MFX_ERR_NONE;
        const mfxStatus status = ovmfx::Close(m_session);
        m_session = nullptr;
        return status;
    }

    mfxStatus QueryIMPL(mfxIMPL *implementation) { return ovmfx::QueryIMPL(m_session, implementation); }
    mfxStatus QueryVersion(mfxVersion *version) { return ovmfx::QueryVersion(m_session, version); }
    mfxStatus CloneSession(mfxSession *clone) { return ovmfx::CloneSession(m_session, clone); }
    mfxStatus JoinSession(mfxSession child) { return ovmfx::JoinSession(m_session, child); }
    mfxStatus DisjoinSession() { return ovmfx::DisjoinSession(m_session); }
    mfxStatus SetHandle(mfxHandleType type, mfxHDL handle) { return ovmfx::SetHandle(m_session, type, handle); }
    mfxStatus SetBufferAllocator(mfxBufferAllocator *allocator) { return ovmfx::SetBufferAllocator(m_session, allocator); }
    mfxStatus SetFrameAllocator(mfxFrameAllocator *allocator) { return ovmfx::SetFrameAllocator(m_session, allocator); }
    mfxStatus SyncOperation(mfxSyncPoint syncPoint, mfxU32 waitMs) { return ovmfx::SyncOperation(m_session, syncPoint, waitMs); }

    operator mfxSession() const { return m_session; }
    // For a clone made into this object's handle.
    mfxSession *handlePointer() { return &m_session; }

protected:
    mfxSession m_session = nullptr;
};

// The decoder of one session; the destructor closes it.
class MFXVideoDECODE
{
public:
    explicit MFXVideoDECODE(mfxSession session): m_session(session) {}
    virtual ~MFXVideoDECODE() { Close(); }
    MFXVideoDECODE(const MFXVideoDECODE &) = delete;
    MFXVideoDECODE &operator=(const MFXVideoDECODE &) = delete;

    mfxStatus QueryIOSurf(mfxVideoParam *parameters, mfxFrameAllocRequest *request)
    {
        return ovmfx::DecodeQueryIOSurf(m_session, parameters, request);
    }
    mfxStatus Init(mfxVideoParam *parameters) { return ovmfx::DecodeInit(m_session, parameters); }
    mfxStatus Reset(mfxVideoParam *parameters) { return ovmfx::DecodeReset(m_session, parameters); }
    mfxStatus Close() { return ovmfx::DecodeClose(m_session); }
    mfxStatus DecodeFrameAsync(mfxBitstream *bitstream, mfxFrameSurface1 *workSurface, mfxFrameSurface1 **outSurface,
                               mfxSyncPoint *syncPoint)
    {
        return ovmfx::DecodeFrameAsync(m_session, bitstream, workSurface, outSurface, syncPoint);
    }
    mfxStatus GetVideoParam(mfxVideoParam *parameters) { return ovmfx::DecodeGetVideoParam(m_session, parameters); }

protected:
    mfxSession m_session;
};
