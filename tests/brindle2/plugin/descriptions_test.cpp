/*
 * Checks the readers that describe the processor, a graphics adapter and a stream's first frame,
 * each queried by resource id through valueOf. The processor is tested from hand-made register
 * values and once from the real machine, while adapter and stream run over the fake device and
 * media backends. Those fakes keep scripts shared by the whole program, so a test resets them
 * before it builds on them. The processor and adapter readers must also refuse ids that are not
 * theirs, returning false and leaving the caller's variable as it was.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../decoders/decoder_testsupport.h"
#include "plugin/admission.h"
#include "plugin/hardwaredescriptions.h"
#include "quicksync/fakedevice/fakedevice.h"
#include "quicksync/fakesdk/fakemediasdk.h"
#include "quicksync/quicksyncvideodecoder.h"
#include "stree/resourcenametable.h"
#include "support/testlogfile.h"

using namespace DecoderResource;

namespace {

// The result of get is dropped, so an id that the reader refuses without writing comes back as an
// invalid QVariant.
QVariant valueOf(const stree::AbstractResourceReader &reader, int id)
{
    QVariant value;
    reader.get(id, value);
    return value;
}

// Copies at most the size of the brand field and adds no terminator, so a text that fills the
// field ends without a zero byte.
IntelCPUDescription::Cpuid cpuid(quint32 signature, quint32 highestExtendedLeaf, const char *brand)
{
    IntelCPUDescription::Cpuid values;
    values.signature = signature;
    values.highestExtendedLeaf = highestExtendedLeaf;
    std::memcpy(values.brand, brand, qMin(sizeof(values.brand), std::strlen(brand)));
    return values;
}

class FakeDirect3DTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A script changed by one test, such as its adapterCount, would otherwise still hold in
        // the next.
        fakedevice::reset();
        ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &m_direct3D), S_OK);
    }
    void TearDown() override
    {
        m_direct3D->Release();
        fakedevice::reset();
    }

    IDirect3D9Ex *m_direct3D = nullptr;
};

} // namespace

// Family, model and stepping come from bit fields of the signature. For 0x000306A9 the stepping is
// 9, the family 6, and the model joins extended 3 and base A to 0x3A = 58. For 0x00A20F10 the
// model is 0x21 = 33, and extended family 0xA above 0xF gives 0xAF = 175. The text loses its
// padding blanks at either end. It needs leaf 0x80000004, so a highest leaf of 0x80000003 gives an
// empty text although the brand bytes are filled.
TEST(IntelCPUDescriptionTest, DecodesTheSignatureAndTheBrandText)
{
    const struct
    {
        quint32 signature;
        quint32 highestLeaf;
        const char *brand;
        quint32 family, model, stepping;
        const char *cpuString;
    } cases[] = {
        {0x000306A9, 0x80000008, "       Intel(R) Core(TM) i7-3770 CPU @ 3.40GHz", 6, 58, 9, "Intel(R) Core(TM) i7-3770 CPU @ 3.40GHz"},
        // The family packs the extended family above the family field.
        {0x00A20F10, 0x80000004, "AMD Ryzen 9 5950X 16-Core Processor  ", 175, 33, 0, "AMD Ryzen 9 5950X 16-Core Processor"},
        // Brand leaves that the processor does not have are not read.
        {0x000306A9, 0x80000003, "left over", 6, 58, 9, ""},
    };
    for (const auto &c: cases) {
        const IntelCPUDescription cpu(cpuid(c.signature, c.highestLeaf, c.brand));
        EXPECT_EQ(valueOf(cpu, CpuFamily), QVariant(uint(c.family))) << c.signature;
        EXPECT_EQ(valueOf(cpu, CpuModel), QVariant(uint(c.model))) << c.signature;
        EXPECT_EQ(valueOf(cpu, CpuStepping), QVariant(uint(c.stepping))) << c.signature;
        EXPECT_EQ(valueOf(cpu, CpuString), QVariant(QString::fromLatin1(c.cpuString))) << c.signature;
    }
}

TEST(IntelCPUDescriptionTest, ThisProcessorAnswersOnlyItsOwnResources)
{
    const IntelCPUDescription cpu;
    // The type is checked without a fixed value because the family depends on the machine that
    // runs the test.
    EXPECT_EQ(valueOf(cpu, CpuFamily).userType(), int(QMetaType::UInt));
    EXPECT_GT(cpu.family(), 0u) << "every x86-64 processor has a family";
    QVariant untouched(42);
    for (int id: {Architecture, GpuVendorId, DecoderName, GraphicAdapterCount})
        EXPECT_FALSE(cpu.get(id, untouched)) << id;
    // One variable goes through the four refusals, so a reader that wrote to it before returning
    // false would show here.
    EXPECT_EQ(untouched, QVariant(42));
}

// Each 16-bit half is one number, high word first: 0x0008000F gives 8 and 15, 0x000B0D17 gives 11
// and 0x0D17 = 3351. Two zero words give an empty text, not 0.0.0.0.
TEST(D3DGraphicsAdapterDescriptionTest, DriverVersionPacksFourNumbers)
{
    EXPECT_EQ(D3DGraphicsAdapterDescription::driverVersionText(0x0008000F, 0x000B0D17), QStringLiteral("8.15.11.3351"));
    EXPECT_EQ(D3DGraphicsAdapterDescription::driverVersionText(0x00160003, 0x00010000), QStringLiteral("22.3.1.0"));
    EXPECT_EQ(D3DGraphicsAdapterDescription::driverVersionText(0, 0), QString()) << "a driver that gave no version";
}

TEST_F(FakeDirect3DTest, AnswersTheAdapterAndAsksForTheAdapterCountEachTime)
{
    const D3DGraphicsAdapterDescription adapter(m_direct3D, 0);
    EXPECT_EQ(valueOf(adapter, Architecture), QVariant(QStringLiteral("x64")));
    EXPECT_EQ(valueOf(adapter, GpuDeviceString), QVariant(QStringLiteral("Fake Intel(R) HD Graphics 4000")));
    EXPECT_EQ(valueOf(adapter, DriverVersion), QVariant(QStringLiteral("8.15.11.3351")));
    EXPECT_EQ(valueOf(adapter, GpuVendorId), QVariant(uint(32902)));
    EXPECT_EQ(valueOf(adapter, GpuDeviceId), QVariant(uint(0x0162)));
    EXPECT_EQ(valueOf(adapter, GpuRevision), QVariant(uint(9)));
    EXPECT_EQ(valueOf(adapter, GraphicAdapterCount), QVariant(uint(1)));
    // The adapter object exists already, so the 3 can come back only if the count is asked for at
    // the time of get and not kept from construction.
    fakedevice::script().adapterCount = 3;
    EXPECT_EQ(valueOf(adapter, GraphicAdapterCount), QVariant(uint(3)));

    // No OpenGL context is current on this thread (the test program loads
    // the library through Qt's GUI module, but makes no context).
    EXPECT_TRUE(D3DGraphicsAdapterDescription::currentOpenGLRenderer().isEmpty());
    QVariant untouched(7);
    for (int id: {DisplayAdapterDeviceString, CpuString, SdkVersion, FramePictureWidth})
        EXPECT_FALSE(adapter.get(id, untouched)) << id;
    EXPECT_EQ(untouched, QVariant(7));
}

// The three failures differ in kind: a result code with a known name, one without, which is logged
// in hexadecimal, and an adapter number past the fake's single adapter, which fails although the
// script says S_OK.
TEST_F(FakeDirect3DTest, AFailedQueryIsLoggedAndAnswersZeros)
{
    const struct
    {
        unsigned int adapter;
        HRESULT scripted;
        const char *text;
    } cases[] = {
        {0, D3DERR_NOTAVAILABLE, "D3DERR_NOTAVAILABLE"},
        {0, HRESULT(0x88760870u), "0x88760870"},
        {1, S_OK, "D3DERR_INVALIDCALL"},
    };
    for (const auto &c: cases) {
        // Opened before the adapter object, whose constructor does the query and logs its failure.
        // A new log for each case keeps the expected count at one.
        TestLogFile log;
        fakedevice::script().adapterIdentifierResult = c.scripted;
        const D3DGraphicsAdapterDescription adapter(m_direct3D, c.adapter);
        EXPECT_EQ(log.count(QStringLiteral("(ERROR): Failed to read graphics adapter %1 info. %2").arg(c.adapter).arg(QLatin1String(c.text))), 1)
            << c.text;
        EXPECT_EQ(valueOf(adapter, GpuDeviceString), QVariant(QString()));
        EXPECT_EQ(valueOf(adapter, DriverVersion), QVariant(QString()));
        for (int id: {GpuVendorId, GpuDeviceId, GpuRevision})
            EXPECT_EQ(valueOf(adapter, id), QVariant(uint(0))) << id;
        // Architecture does not depend on the adapter query, so it is still answered.
        EXPECT_EQ(valueOf(adapter, Architecture), QVariant(QStringLiteral("x64")));
    }
}

TEST(DecoderStreamDescriptionTest, DescribesTheFirstFrameFromItsSequenceHeader)
{
    fakedevice::reset();
    fakemfx::reset();
    IDirect3DDeviceManager9 *manager = fakedevice::createDeviceManager();
    ASSERT_TRUE(manager);
    {
        QuickSyncVideoDecoder decoder(nullptr, manager, nullptr, nullptr, 0);
        const QList<dectest::Unit> units = dectest::split(dectest::highStream().bytes, AV_CODEC_ID_H264);
        ASSERT_GE(units.size(), 2);

        DecoderStreamDescription description;
        ASSERT_TRUE(description.describeFirstFrame(decoder, dectest::packet(units[0], 28)));
        // Filled after describeFirstFrame, so the memory estimate is taken from a decoder that has
        // been given the sequence header. 1920 x 1088 gives the size 2088960, and times about
        // 29.97 frames that makes some 62.6 million pixels a second.
        const struct
        {
            int id;
            QVariant value;
        } expected[] = {
            {FramePictureWidth, QVariant(1920)},
            // The frame information's height is the coded one.
            {FramePictureHeight, QVariant(1088)},
            {FramePictureSize, QVariant(2088960)},
            {Fps, QVariant(30000.0f / 1001.0f)},
            {PixelsPerSecond, QVariant(30000.0f / 1001.0f * 1920.0f * 1088.0f)},
            {VideoMemoryUsage, QVariant::fromValue<quint64>(decoder.estimateVideoMemoryUsage())},
        };
        for (const auto &e: expected) {
            const QVariant value = valueOf(description, e.id);
            // QVariant equality can convert between number types, so an int in place of a float
            // could pass the comparison of values. The type is therefore compared as well.
            EXPECT_EQ(value.userType(), e.value.userType()) << e.id;
            EXPECT_EQ(value, e.value) << e.id;
        }
        // The table took its expected usage from this same decoder, so a zero estimate would match
        // there. This bound does not allow that.
        EXPECT_GT(decoder.estimateVideoMemoryUsage(), quint64(1920 * 1080));
        EXPECT_EQ(description.size(), 6);

        // A frame without a sequence header describes nothing.
        DecoderStreamDescription none;
        // A decoder of its own, since the first one has already been given the sequence header.
        QuickSyncVideoDecoder fresh(nullptr, manager, nullptr, nullptr, 0);
        EXPECT_FALSE(none.describeFirstFrame(fresh, dectest::packet(units[1], 28)));
        EXPECT_FALSE(none.describeFirstFrame(fresh, OvConstCompressedVideoDataPtr()));
        // Neither refusal may leave a partial description behind.
        EXPECT_TRUE(none.isEmpty());
    }
    // Released after the inner block, so both decoders that were given the manager are gone by
    // then.
    manager->Release();
}
