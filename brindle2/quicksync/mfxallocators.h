#pragma once

// The memory a hardware decoder session asks for, behind the Media SDK's two
// C callback tables: plain heap buffers, frames in system memory and NV12
// surfaces of a device manager, with a dispatcher that routes each frame
// request to the system-memory or the surface allocator. Each decoder owns
// one of each; its session calls them on the decoder's thread, so they take
// no locks (locking the device serialises render-target creation with the
// device's other users).

#include <QtCore/QString>

#include <vector>

#include "quicksync/d3d9layer.h"
#include "quicksync/mfxlayer.h"
#include "stree/resources.h"

// A mfxBufferAllocator whose callbacks reach the virtual operations of this
// object (pthis).
class AbstractMFXBufferAllocator: public mfxBufferAllocator
{
public:
    AbstractMFXBufferAllocator();
    virtual ~AbstractMFXBufferAllocator();
    AbstractMFXBufferAllocator(const AbstractMFXBufferAllocator &) = delete;
    AbstractMFXBufferAllocator &operator=(const AbstractMFXBufferAllocator &) = delete;

    virtual mfxStatus _alloc(mfxU32 size, mfxU16 type, mfxMemId *memId) = 0;
    virtual mfxStatus _lock(mfxMemId memId, mfxU8 **pointer) = 0;
    virtual mfxStatus _unlock(mfxMemId memId) = 0;
    virtual mfxStatus _free(mfxMemId memId) = 0;
};

// Heap buffers; the memory id is the buffer's address.
class MFXBufferAllocator: public AbstractMFXBufferAllocator
{
public:
    mfxStatus _alloc(mfxU32 size, mfxU16 type, mfxMemId *memId) override;
    mfxStatus _lock(mfxMemId memId, mfxU8 **pointer) override;
    mfxStatus _unlock(mfxMemId memId) override;
    mfxStatus _free(mfxMemId memId) override;
};

// A mfxFrameAllocator whose callbacks reach the virtual operations of this
// object (pthis).
class AbstractMFXFrameAllocator: public mfxFrameAllocator
{
public:
    AbstractMFXFrameAllocator();
    virtual ~AbstractMFXFrameAllocator();
    AbstractMFXFrameAllocator(const AbstractMFXFrameAllocator &) = delete;
    AbstractMFXFrameAllocator &operator=(const AbstractMFXFrameAllocator &) = delete;

    virtual mfxStatus _alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response) = 0;
    virtual mfxStatus _lock(mfxMemId memId, mfxFrameData *data) = 0;
    virtual mfxStatus _unlock(mfxMemId memId, mfxFrameData *data) = 0;
    virtual mfxStatus _getHDL(mfxMemId memId, mfxHDL *handle) = 0;
    virtual mfxStatus _free(mfxFrameAllocResponse *response) = 0;
};

// The object behind every frame's memory id.
struct BaseFrameContext
{
    enum Kind
    {
        SystemMemory = 0,
        Direct3DSurface = 1
    };

    explicit BaseFrameContext(int kind): kind(kind) {}
    virtual ~BaseFrameContext() = default;

    int kind;
    // For system memory the aligned width, which is also the pitch.
    quint16 width = 0;
    quint16 height = 0;
};

// Keeps the responses it handed out, so that a second request for the same
// external frames gets the same frames and they are freed with the last
// response.
class BaseMFXFrameAllocator: public AbstractMFXFrameAllocator
{
public:
    BaseMFXFrameAllocator();
    ~BaseMFXFrameAllocator() override;

    mfxStatus _free(mfxFrameAllocResponse *response) override;

    // The number of responses held.
    int cachedResponseCountForTest() const;

protected:
    virtual void deinitializeFrame(BaseFrameContext *context) = 0;

    void allocationResponseSuccessfullyProcessed(const mfxFrameAllocRequest *request, const mfxFrameAllocResponse *response);
    bool getCachedResponse(const mfxFrameAllocRequest *request, mfxFrameAllocResponse *response);
    void releaseFrameSurfaces(mfxFrameAllocResponse *response);
    void releaseRemainingFrames();

private:
    struct Entry
    {
        mfxFrameAllocResponse response;
        int refCount;
        mfxU16 type;
    };
    std::vector<Entry> m_responses;
};

// NV12 and YV12 frames (4:2:0, or 4:2:2 by the chroma format) in 128-byte
// aligned heap buffers.
class MFXSysMemFrameAllocator: public BaseMFXFrameAllocator
{
public:
    struct SysMemoryFrameContext: BaseFrameContext
    {
        SysMemoryFrameContext(): BaseFrameContext(SystemMemory) {}
        quint8 *buffer = nullptr;
        quint16 chromaFormat = 0;
        quint32 fourCC = 0;
    };

    ~MFXSysMemFrameAllocator() override;

    mfxStatus _alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response) override;
    mfxStatus _lock(mfxMemId memId, mfxFrameData *data) override;
    mfxStatus _unlock(mfxMemId memId, mfxFrameData *data) override;
    mfxStatus _getHDL(mfxMemId memId, mfxHDL *handle) override;

protected:
    void deinitializeFrame(BaseFrameContext *context) override;
};

// NV12 surfaces of one device manager: decoder targets from its decoder
// service, processor targets (render targets) from its device.
class MFXDirect3DSurfaceAllocator: public BaseMFXFrameAllocator
{
public:
    struct Direct3DSurfaceContext: BaseFrameContext
    {
        Direct3DSurfaceContext(): BaseFrameContext(Direct3DSurface) {}
        // One reference.
        IDirect3DSurface9 *surface = nullptr;
    };

    // Takes a reference on the manager; adapterNumber is kept for the owner.
    MFXDirect3DSurfaceAllocator(IDirect3DDeviceManager9 *deviceManager, int adapterNumber);
    ~MFXDirect3DSurfaceAllocator() override;

    // Opens a device handle and gets the decoder service; false keeps the
    // result for getLastErrorText, and the allocator then serves no requests.
    bool initialize();
    // Closes the device handle (if any) and opens a new one, as after
    // DXVA2_E_NEW_VIDEO_DEVICE.
    bool reopenDeviceHandle();
    // LockDevice on the handle; a new video device is answered by reopening
    // the handle and locking again, at most kMaxDeviceReopenings times.
    HRESULT lockDevice(IDirect3DDevice9 **device);

    bool isInitialized() const { return m_initialized; }
    IDirect3DDeviceManager9 *deviceManager() const { return m_deviceManager; }
    IDirectXVideoDecoderService *decoderService() const { return m_decoderService; }
    HANDLE deviceHandle() const { return m_deviceHandle; }
    HRESULT lastError() const { return m_lastError; }
    QString getLastErrorText() const;
    int adapterNumber() const { return m_adapterNumber; }

    mfxStatus _alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response) override;
    mfxStatus _lock(mfxMemId memId, mfxFrameData *data) override;
    mfxStatus _unlock(mfxMemId memId, mfxFrameData *data) override;
    mfxStatus _getHDL(mfxMemId memId, mfxHDL *handle) override;

    static constexpr int kMaxDeviceReopenings = 3;

protected:
    void deinitializeFrame(BaseFrameContext *context) override;

private:
    mfxStatus createProcessorTargets(const mfxFrameAllocRequest *request, std::vector<IDirect3DSurface9 *> *surfaces);
    mfxStatus createDecoderTargets(const mfxFrameAllocRequest *request, std::vector<IDirect3DSurface9 *> *surfaces);

    bool m_initialized = false;
    IDirect3DDeviceManager9 *m_deviceManager;
    IDirectXVideoDecoderService *m_decoderService = nullptr;
    HANDLE m_deviceHandle = nullptr;
    HRESULT m_lastError = S_OK;
    int m_adapterNumber;
};

// Routes frame requests by memory type and frames by their context's kind.
// Neither allocator is owned; both must outlive the dispatcher.
class MFXFrameAllocatorDispatcher: public AbstractMFXFrameAllocator
{
public:
    MFXFrameAllocatorDispatcher(MFXSysMemFrameAllocator *sysMemAllocator, MFXDirect3DSurfaceAllocator *surfaceAllocator);

    mfxStatus _alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response) override;
    mfxStatus _lock(mfxMemId memId, mfxFrameData *data) override;
    mfxStatus _unlock(mfxMemId memId, mfxFrameData *data) override;
    mfxStatus _getHDL(mfxMemId memId, mfxHDL *handle) override;
    mfxStatus _free(mfxFrameAllocResponse *response) override;

private:
    AbstractMFXFrameAllocator *allocatorOf(mfxMemId memId) const;

    MFXSysMemFrameAllocator *m_sysMemAllocator;
    MFXDirect3DSurfaceAllocator *m_surfaceAllocator;
};

// A Media SDK frame description as resources 15 to 18 and 20. The frame
// information is not owned and must outlive the reader.
class MFXFrameInfoResourceReader: public stree::AbstractResourceReader
{
public:
    explicit MFXFrameInfoResourceReader(const mfxFrameInfo *frameInfo);

    bool get(int resourceId, QVariant &value) const override;

private:
    const mfxFrameInfo *m_frameInfo;
};
