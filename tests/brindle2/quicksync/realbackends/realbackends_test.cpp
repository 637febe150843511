// The shipped backends on a machine without the hardware: the Media SDK
// dispatcher finds no implementation and the VA-API device layer no render
// node. Both must fail at once and cleanly.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>

#include <atomic>

#include "../../media/media_teststreams.h"
#include "quicksync/d3d9layer.h"
#include "quicksync/mfxvideosessionex.h"
#include "quicksync/quicksyncvideodecoder.h"
#include "resource/ovabstractmediadata.h"
#include "support/testlogfile.h"

namespace {

// Just enough of a device manager for the decoder's surface allocator.
class StubDeviceManager: public IDirect3DDeviceManager9
{
public:
    // The counter only records. The stub lives on the stack, so reaching zero must not delete it,
    // and the test can still read the count after the decoder is gone.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT ResetDevice(IDirect3DDevice9 *, UINT) override { return S_OK; }
    HRESULT OpenDeviceHandle(HANDLE *handle) override
    {
        *handle = this;
        // Opening a handle succeeds and yields a non-null value, while locking the device and
        // asking for the video service are refused, so an allocator gets a handle here but no
        // device.
        return S_OK;
    }
    HRESULT CloseDeviceHandle(HANDLE) override { return S_OK; }
    HRESULT LockDevice(HANDLE, IDirect3DDevice9 **, BOOL) override { return D3DERR_NOTAVAILABLE; }
    HRESULT UnlockDevice(HANDLE, BOOL) override { return S_OK; }
    HRESULT GetVideoService(HANDLE, REFIID, void **) override { return D3DERR_NOTAVAILABLE; }
    void *nativeDisplay() override { return nullptr; }

    std::atomic<ULONG> refs{1};
};

// True when /dev/dri holds a renderD entry. QDir::System is needed because device nodes are not
// regular files and would otherwise not be listed; a missing directory gives an empty list and so
// false.
bool hasRenderNode()
{
    return !QDir(QStringLiteral("/dev/dri")).entryList(QStringList{QStringLiteral("renderD*")}, QDir::System).isEmpty();
}

} // namespace

TEST(RealBackendsTest, TheDispatcherFindsNoImplementation)
{
    MFXVideoSessionEx session;
    mfxVersion version = {{0, 1}};
    const mfxStatus status = session.Init(MFX_IMPL_AUTO_ANY, &version);
    if (status == MFX_ERR_NONE)
        GTEST_SKIP() << "a Media SDK implementation is installed here";
    EXPECT_EQ(status, MFX_ERR_UNSUPPORTED);
}

TEST(RealBackendsTest, ADecoderFailsToOpenItsSession)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    const mediatest::Stream stream = mediatest::x264Stream(QStringLiteral("baseline"));
    const QList<mediatest::Unit> units = mediatest::splitAnnexB(stream.bytes);
    QByteArray first;
    // Collects the units up to and including the first IDR slice (type 5), so the parameter sets
    // sent before it come along. Each unit is put behind a 4-byte start code again.
    for (const mediatest::Unit &unit: units) {
        first += QByteArray::fromHex("00000001") + unit.bytes;
        if (unit.type() == 5)
            break;
    }
    OvCompressedVideoDataPtr frame(new OvCompressedVideoData(32, unsigned(first.size())));
    frame->data.write(first);
    frame->timestamp = 40000;

    StubDeviceManager manager;
    QElapsedTimer timer;
    timer.start();
    {
        // The inner scope ends the decoder's life before the manager's reference count is
        // compared.
        QuickSyncVideoDecoder decoder(nullptr, &manager, nullptr, nullptr, 0);
        QSharedPointer<OvDecodedFrame> out;
        MFXVideoSessionEx probe;
        mfxVersion version = {{0, 1}};
        if (probe.Init(MFX_IMPL_AUTO_ANY, &version) == MFX_ERR_NONE)
            GTEST_SKIP() << "a Media SDK implementation is installed here";
        // The same frame goes in twice and the message is expected twice: a failed attempt must
        // not be remembered, and the second call has to try for a session anew.
        EXPECT_FALSE(decoder.decode(frame, &out));
        EXPECT_FALSE(decoder.decode(frame, &out));
        EXPECT_EQ(log.count(QStringLiteral("Failed to create Intel media SDK session. Status undeveloped feature")), 2);
        EXPECT_FALSE(decoder.isHardwareAccelerationEnabled());
    }
    EXPECT_LT(timer.elapsed(), 10000);
    // Back at the initial 1, so whatever references the decoder took on the manager have been
    // given back.
    EXPECT_EQ(manager.refs.load(), 1u);
}

TEST(RealBackendsTest, TheDeviceLayerFailsWithoutARenderNode)
{
    if (hasRenderNode())
        GTEST_SKIP() << "this machine has a render node";
    IDirect3D9Ex *direct3D = nullptr;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &direct3D), S_OK);
    // A machine without a render node still gets a Direct3D object, only with no adapters. Index 0
    // is therefore already out of range for the calls below.
    EXPECT_EQ(direct3D->GetAdapterCount(), 0u);
    IDirect3DDevice9Ex *device = nullptr;
    const HRESULT hr = direct3D->CreateDeviceEx(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_MULTITHREADED, nullptr, nullptr, &device);
    EXPECT_EQ(hr, D3DERR_NOTAVAILABLE);
    EXPECT_EQ(ovHResultText(hr), QStringLiteral("D3DERR_NOTAVAILABLE"));
    EXPECT_EQ(device, nullptr);
    D3DADAPTER_IDENTIFIER9 identifier;
    EXPECT_EQ(direct3D->GetAdapterIdentifier(0, 0, &identifier), D3DERR_INVALIDCALL);
    direct3D->Release();

    // A manager that was never given a device hands out no handle.
    UINT token = 0;
    IDirect3DDeviceManager9 *manager = nullptr;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
    HANDLE handle = nullptr;
    EXPECT_EQ(manager->OpenDeviceHandle(&handle), DXVA2_E_NOT_AVAILABLE);
    EXPECT_EQ(manager->nativeDisplay(), nullptr);
    manager->Release();
}
