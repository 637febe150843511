/*
 * Runs the frame and buffer allocators through allocate, lock, unlock and free, and compares their
 * status codes with the counters of a scripted fake Direct3D device. A device test sets the
 * script, builds an allocator on a device manager, calls initialize and then sends requests.
 * Script and counters are global, so they are reset before the first device call, and allocators
 * have to be destroyed before the counters are expected to be zero. The system memory, dispatcher,
 * callback table and frame description tests work without a device manager.
 */
#include <gtest/gtest.h>

#include "quicksync/fakedevice/fakedevice.h"
#include "quicksync/mfxallocators.h"
#include "stree/resourcenametable.h"

namespace {

// Gives each test a new device manager and checks for leaks afterwards. Allocators are locals of
// the test body, so they are gone before TearDown runs and must have returned their surfaces and
// handles by then.
class AllocatorsTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to precede the creation of the manager, because script settings and counts left by
        // an earlier test would otherwise carry over.
        fakedevice::reset();
        m_manager = fakedevice::createDeviceManager();
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when the assertion in SetUp has failed, and then the pointer is still
        // null.
        if (m_manager)
            m_manager->Release();
        EXPECT_EQ(fakedevice::counters().liveSurfaces, 0);
        EXPECT_EQ(fakedevice::counters().openHandles, 0);
    }

    // Starts from a zeroed structure, so fields not set here are zero. The default height of 1088
    // is 1080 rounded up to whole 16-line macroblocks (68 * 16).
    static mfxFrameAllocRequest request(mfxU16 type, mfxU16 count, mfxU16 width = 1920, mfxU16 height = 1088)
    {
        mfxFrameAllocRequest r = {};
        r.Type = type;
        r.NumFrameSuggested = count;
        r.Info.Width = width;
        r.Info.Height = height;
        r.Info.FourCC = MFX_FOURCC_NV12;
        r.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        return r;
    }

    IDirect3DDeviceManager9 *m_manager = nullptr;
};

constexpr mfxU16 kDecoderTargets = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET;

// Repeating a request for external decoder frames yields the set that already exists instead of
// four more surfaces. Each response counts as one use of that set, so it takes as many frees as
// there were allocations before the surfaces go.
TEST_F(AllocatorsTest, ExternalFramesAreSharedAndFreedByTheLastResponse)
{
    MFXDirect3DSurfaceAllocator allocator(m_manager, 0);
    ASSERT_TRUE(allocator.initialize());
    mfxFrameAllocRequest r = request(kDecoderTargets, 4);
    mfxFrameAllocResponse first = {};
    mfxFrameAllocResponse second = {};
    ASSERT_EQ(allocator._alloc(&r, &first), MFX_ERR_NONE);
    ASSERT_EQ(allocator._alloc(&r, &second), MFX_ERR_NONE);
    // Compares the array pointers, not their contents: both responses refer to the same array of
    // memory IDs.
    EXPECT_EQ(first.mids, second.mids);
    EXPECT_EQ(second.NumFrameActual, 4);
    EXPECT_EQ(fakedevice::counters().liveSurfaces, 4);

    EXPECT_EQ(allocator._free(&first), MFX_ERR_NONE);
    // One of the two uses is still open, so the first free must leave all four surfaces alive.
    EXPECT_EQ(fakedevice::counters().liveSurfaces, 4);
    EXPECT_EQ(allocator._free(&second), MFX_ERR_NONE);
    EXPECT_EQ(fakedevice::counters().liveSurfaces, 0);
    EXPECT_EQ(second.NumFrameActual, 0);
    EXPECT_EQ(second.mids, nullptr);

    // Copied after both frees, when no allocation is left for it to match, so the call has to be
    // refused rather than release something twice.
    mfxFrameAllocResponse unknown = first;
    EXPECT_EQ(allocator._free(&unknown), MFX_ERR_INVALID_HANDLE);
}

// Each row prepares the fake device, sends one request for four surfaces and expects a refusal
// that leaves nothing behind: no frames in the response, no live surface and no cached response.
TEST_F(AllocatorsTest, SurfaceRequestsThatCannotBeServed)
{
    struct Case
    {
        const char *name;
        // Runs after the reset and before the allocator is built, so it can influence
        // initialization as well as the allocation.
        std::function<void()> script;
        mfxU16 type;
        // When false, the request goes to an allocator on which initialize was never called.
        bool initialize;
        mfxStatus expected;
    };
    const Case cases[] = {
        {"not initialised", [] {}, kDecoderTargets, false, MFX_ERR_UNSUPPORTED},
        {"neither decoder nor processor targets", [] {}, MFX_MEMTYPE_EXTERNAL_FRAME, true, MFX_ERR_UNSUPPORTED},
        {"decoder targets refused", [] { fakedevice::script().createSurfaceResult = D3DERR_OUTOFVIDEOMEMORY; }, kDecoderTargets, true,
         MFX_ERR_MEMORY_ALLOC},
        // The partial result of E_FAIL is released, not handed out.
        {"decoder targets made part way", [] {
             // Two of the four surfaces exist when the call fails. The live count of zero checked
             // below shows that those two were released.
             fakedevice::script().createSurfaceResult = E_FAIL;
             fakedevice::script().createSurfaceMadeBeforeFailure = 2;
         }, kDecoderTargets, true, MFX_ERR_MEMORY_ALLOC},
        {"render targets made part way", [] { fakedevice::script().renderTargetsBeforeFailure = 2; },
         MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME, true, MFX_ERR_MEMORY_ALLOC},
        {"device that cannot be locked", [] { fakedevice::script().lockDeviceResult = D3DERR_DEVICELOST; },
         MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET, true, MFX_ERR_MEMORY_ALLOC},
        {"device that keeps changing", [] { fakedevice::script().newVideoDeviceAnswers = 100; },
         MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET, true, MFX_ERR_MEMORY_ALLOC},
    };
    for (const Case &c: cases) {
        // Clears the previous row's script and counts. The manager made in SetUp stays in use for
        // all rows.
        fakedevice::reset();
        c.script();
        MFXDirect3DSurfaceAllocator allocator(m_manager, 0);
        if (c.initialize) {
            ASSERT_TRUE(allocator.initialize()) << c.name;
        }
        mfxFrameAllocRequest r = request(c.type, 4);
        mfxFrameAllocResponse response = {};
        EXPECT_EQ(allocator._alloc(&r, &response), c.expected) << c.name;
        EXPECT_EQ(response.NumFrameActual, 0) << c.name;
        EXPECT_EQ(fakedevice::counters().liveSurfaces, 0) << c.name;
        EXPECT_EQ(allocator.cachedResponseCountForTest(), 0) << c.name;
    }
    // The counters were last reset for the final row, so this bounds the device that keeps
    // changing: the first lock plus one per permitted reopening. Without that limit the 100
    // scripted answers would keep the allocator looping far longer.
    EXPECT_LE(fakedevice::counters().lockDeviceCalls, 1 + MFXDirect3DSurfaceAllocator::kMaxDeviceReopenings);
}

// The first two lock attempts report a new video device. The allocator has to open a new handle
// after each of them and then carry on with the same request.
TEST_F(AllocatorsTest, ProcessorTargetsAfterANewVideoDevice)
{
    fakedevice::script().newVideoDeviceAnswers = 2;
    MFXDirect3DSurfaceAllocator allocator(m_manager, 3);
    ASSERT_TRUE(allocator.initialize());
    EXPECT_EQ(allocator.adapterNumber(), 3);
    // Read after initialize, so the comparison below counts only the handles opened during the
    // allocation.
    const int opened = fakedevice::counters().handlesOpened;
    mfxFrameAllocRequest r = request(MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME, 3, 1280, 720);
    mfxFrameAllocResponse response = {};
    ASSERT_EQ(allocator._alloc(&r, &response), MFX_ERR_NONE);
    EXPECT_EQ(response.NumFrameActual, 3);
    EXPECT_EQ(fakedevice::counters().handlesOpened, opened + 2);

    mfxHDL handle = nullptr;
    // For these frames the native handle is the Direct3D surface itself, which is why it can be
    // cast and asked for its description.
    ASSERT_EQ(allocator._getHDL(response.mids[0], &handle), MFX_ERR_NONE);
    D3DSURFACE_DESC desc = {};
    ASSERT_EQ(static_cast<IDirect3DSurface9 *>(handle)->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.Width, 1280u);
    EXPECT_EQ(desc.Height, 720u);

    mfxFrameData data = {};
    ASSERT_EQ(allocator._lock(response.mids[0], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Pitch, 1280);
    // The chroma plane starts after 720 rows of 1280 bytes, at offset 921600. NV12 interleaves U
    // and V, so V is one byte further.
    EXPECT_EQ(data.UV, data.Y + 720 * 1280);
    EXPECT_EQ(data.V, data.UV + 1);
    EXPECT_EQ(allocator._unlock(response.mids[0], &data), MFX_ERR_NONE);
    // Unlocking clears the pointers and the pitch, so the caller keeps no address into a surface
    // that is no longer locked.
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.Pitch, 0);

    // A failing surface lock becomes the general Media SDK lock error, while the Direct3D cause
    // stays readable in the last error text.
    fakedevice::script().lockRectResult = D3DERR_WASSTILLDRAWING;
    EXPECT_EQ(allocator._lock(response.mids[0], &data), MFX_ERR_LOCK_MEMORY);
    EXPECT_EQ(allocator.getLastErrorText(), QStringLiteral("D3DERR_WASSTILLDRAWING"));
    // Destruction releases what is still allocated.
}

// Initialization fails at the video service, and TearDown then requires that no device handle is
// left open on this path either.
TEST_F(AllocatorsTest, FailedInitializationKeepsTheResultText)
{
    fakedevice::script().getVideoServiceResult = E_NOINTERFACE;
    MFXDirect3DSurfaceAllocator allocator(m_manager, 0);
    EXPECT_FALSE(allocator.initialize());
    EXPECT_EQ(allocator.getLastErrorText(), QStringLiteral("E_NOINTERFACE"));
    // A code without a known name is written as eight hexadecimal digits.
    EXPECT_EQ(ovHResultText(HRESULT(0x80001234u)), QStringLiteral("0x80001234"));
}

TEST(SysMemAllocatorTest, FramesAreAlignedAndLaidOutByFormat)
{
    MFXSysMemFrameAllocator allocator;
    mfxFrameAllocRequest r = {};
    r.Type = MFX_MEMTYPE_SYSTEM_MEMORY;
    r.NumFrameSuggested = 2;
    r.Info.Width = 1920;
    r.Info.Height = 1080;
    r.Info.FourCC = MFX_FOURCC_NV12;
    r.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    mfxFrameAllocResponse response = {};
    ASSERT_EQ(allocator._alloc(&r, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 2);
    // A system memory ID points to the frame's context, which holds the aligned size and the
    // buffer address.
    auto *context = static_cast<MFXSysMemFrameAllocator::SysMemoryFrameContext *>(response.mids[0]);
    EXPECT_EQ(context->width, 1920);
    // The requested 1080 lines are rounded up to 1088, while 1920 is already aligned. Plane
    // offsets must use the aligned height: UV lies at 1920 * 1088 = 2088960.
    EXPECT_EQ(context->height, 1088);
    EXPECT_EQ(quintptr(context->buffer) % 128, 0u);
    mfxFrameData data = {};
    ASSERT_EQ(allocator._lock(response.mids[0], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Pitch, 1920);
    EXPECT_EQ(data.UV, data.Y + 1920 * 1088);
    EXPECT_EQ(data.V, data.UV + 1);
    // The whole 1920 x 1088 x 3/2 buffer is writable.
    std::memset(data.Y, 0x5A, size_t(1920) * 1088 * 3 / 2);
    allocator._unlock(response.mids[0], &data);
    EXPECT_EQ(data.Y, nullptr);
    mfxHDL handle = nullptr;
    // System memory frames have no Direct3D surface behind them, so there is no native handle to
    // give.
    EXPECT_EQ(allocator._getHDL(response.mids[0], &handle), MFX_ERR_UNSUPPORTED);

    r.Info.FourCC = MFX_FOURCC_YV12;
    mfxFrameAllocResponse yv12 = {};
    ASSERT_EQ(allocator._alloc(&r, &yv12), MFX_ERR_NONE);
    ASSERT_EQ(allocator._lock(yv12.mids[0], &data), MFX_ERR_NONE);
    // YV12 keeps its chroma in two separate planes, each a quarter of the luma size. They lie
    // 522240 bytes apart here, not one byte as in NV12.
    EXPECT_EQ(data.V, data.UV + 1920 * 1088 / 4);
    EXPECT_EQ(allocator._free(&yv12), MFX_ERR_NONE);

    // NV12 is a 4:2:0 format, so asking for it with 4:4:4 chroma is contradictory and refused. The
    // request after it fails because it asks for video memory.
    r.Info.FourCC = MFX_FOURCC_NV12;
    r.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
    EXPECT_EQ(allocator._alloc(&r, &yv12), MFX_ERR_UNSUPPORTED);
    r.Type = MFX_MEMTYPE_DXVA2_DECODER_TARGET;
    EXPECT_EQ(allocator._alloc(&r, &yv12), MFX_ERR_UNSUPPORTED);
}

// Allocation is routed by the memory type of the request, and later calls by the kind stored in
// the frame context.
TEST(AllocatorDispatcherTest, RoutesByTypeAndKind)
{
    MFXSysMemFrameAllocator sysMem;
    // The null manager is enough because this allocator is never initialized; its refusal shows
    // that the request reached it.
    MFXDirect3DSurfaceAllocator surfaces(nullptr, 0);
    MFXFrameAllocatorDispatcher dispatcher(&sysMem, &surfaces);
    mfxFrameAllocRequest r = {};
    r.NumFrameSuggested = 1;
    r.Info.Width = 64;
    r.Info.Height = 64;
    r.Info.FourCC = MFX_FOURCC_NV12;
    r.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    mfxFrameAllocResponse response = {};
    r.Type = MFX_MEMTYPE_DXVA2_DECODER_TARGET;
    EXPECT_EQ(dispatcher._alloc(&r, &response), MFX_ERR_UNSUPPORTED); // the surface allocator is not initialised
    // This flag alone names neither system nor video memory, so no allocator is chosen.
    r.Type = MFX_MEMTYPE_EXTERNAL_FRAME;
    EXPECT_EQ(dispatcher._alloc(&r, &response), MFX_ERR_UNSUPPORTED);
    r.Type = MFX_MEMTYPE_SYSTEM_MEMORY;
    ASSERT_EQ(dispatcher._alloc(&r, &response), MFX_ERR_NONE);
    mfxFrameData data = {};
    EXPECT_EQ(dispatcher._lock(response.mids[0], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Pitch, 64);
    // Kind 7 belongs to neither allocator, and the dispatcher reports that instead of passing the
    // frame to one of them.
    BaseFrameContext stranger(7);
    EXPECT_EQ(dispatcher._lock(&stranger, &data), MFX_ERR_UNDEFINED_BEHAVIOR);
    // A zeroed response holds no frames, so freeing it succeeds without any work.
    mfxFrameAllocResponse empty = {};
    EXPECT_EQ(dispatcher._free(&empty), MFX_ERR_NONE);
    EXPECT_EQ(dispatcher._free(&response), MFX_ERR_NONE);
    EXPECT_EQ(sysMem.cachedResponseCountForTest(), 0);
}

// Calls through the C function table, as the Media SDK does. The functions there receive only
// pthis, so it must hold the exact address of the object.
TEST(AllocatorTablesTest, CallbacksReachTheObject)
{
    MFXBufferAllocator buffers;
    mfxBufferAllocator *table = &buffers;
    EXPECT_EQ(table->pthis, static_cast<void *>(&buffers));
    mfxMemId id = nullptr;
    ASSERT_EQ(table->Alloc(table->pthis, 100, 0, &id), MFX_ERR_NONE);
    mfxU8 *pointer = nullptr;
    ASSERT_EQ(table->Lock(table->pthis, id, &pointer), MFX_ERR_NONE);
    // This allocator uses the buffer's address as its memory ID, so locking returns the same
    // pointer.
    EXPECT_EQ(static_cast<void *>(pointer), id);
    EXPECT_EQ(table->Unlock(table->pthis, id), MFX_ERR_NONE);
    EXPECT_EQ(table->Free(table->pthis, id), MFX_ERR_NONE);
}

TEST(FrameInfoReaderTest, AnswersTheFrameDescription)
{
    mfxFrameInfo info = {};
    info.Width = 1920;
    info.Height = 1088;
    // 30000 / 1001 is about 29.97 frames per second; with 2088960 pixels per frame that makes
    // about 62.6 million pixels per second.
    info.FrameRateExtN = 30000;
    info.FrameRateExtD = 1001;
    MFXFrameInfoResourceReader reader(&info);
    QVariant value;
    ASSERT_TRUE(reader.get(DecoderResource::FramePictureHeight, value));
    EXPECT_EQ(value.toInt(), 1088);
    ASSERT_TRUE(reader.get(DecoderResource::FramePictureSize, value));
    EXPECT_EQ(value.toInt(), 1920 * 1088);
    ASSERT_TRUE(reader.get(DecoderResource::Fps, value));
    EXPECT_EQ(value.userType(), int(QMetaType::Float));
    EXPECT_FLOAT_EQ(value.toFloat(), 30000.0f / 1001.0f);
    ASSERT_TRUE(reader.get(DecoderResource::PixelsPerSecond, value));
    EXPECT_FLOAT_EQ(value.toFloat(), 30000.0f / 1001.0f * 1920.0f * 1088.0f);
    // A preset value shows that an unanswered resource returns false and leaves the caller's
    // variant as it was.
    value = 5;
    EXPECT_FALSE(reader.get(DecoderResource::Speed, value));
    EXPECT_EQ(value.toInt(), 5);
}

} // namespace

// Swaps the device under an initialized allocator by calling the manager directly, so the
// allocator learns of it only when its handle stops working.
TEST(DeviceManagerTest, ADeviceReplacedBehindTheManagerIsFollowed)
{
    fakedevice::reset();
    IDirect3D9Ex *direct3D = nullptr;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &direct3D), S_OK);
    IDirect3DDevice9Ex *devices[2] = {};
    for (IDirect3DDevice9Ex *&device: devices)
        ASSERT_EQ(direct3D->CreateDeviceEx(0, D3DDEVTYPE_HAL, nullptr, 0, nullptr, nullptr, &device), S_OK);
    direct3D->Release();
    UINT token = 0;
    IDirect3DDeviceManager9 *manager = nullptr;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
    ASSERT_EQ(manager->ResetDevice(devices[0], token), S_OK);
    {
        // The inner scope destroys the allocator before the devices and the manager are released
        // and the counters are read.
        MFXDirect3DSurfaceAllocator allocator(manager, 0);
        ASSERT_TRUE(allocator.initialize());
        ASSERT_EQ(manager->ResetDevice(devices[1], token), S_OK);
        IDirect3DDevice9 *locked = nullptr;
        // Confirms that the handle from initialize is stale before the allocation starts;
        // otherwise the success below would prove nothing.
        EXPECT_EQ(manager->LockDevice(allocator.deviceHandle(), &locked, TRUE), DXVA2_E_NEW_VIDEO_DEVICE);
        mfxFrameAllocRequest r = {};
        r.Type = MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET;
        r.NumFrameSuggested = 1;
        r.Info.Width = 64;
        r.Info.Height = 64;
        mfxFrameAllocResponse response = {};
        EXPECT_EQ(allocator._alloc(&r, &response), MFX_ERR_NONE);
        // One handle came from initialize and the second from following the new device.
        EXPECT_EQ(fakedevice::counters().handlesOpened, 2);
    }
    for (IDirect3DDevice9Ex *device: devices)
        device->Release();
    manager->Release();
    EXPECT_EQ(fakedevice::counters().liveSurfaces, 0);
    EXPECT_EQ(fakedevice::counters().openHandles, 0);
}
