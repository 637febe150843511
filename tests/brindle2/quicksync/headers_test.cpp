/*
 * Checks how the decoder reads H.264 parameter sets and what it derives from them: picture size,
 * cropping, aspect ratio, memory estimate and the decision to reinitialise. Most tests build an
 * SPS and a PPS field by field, join them with start codes and pass them to readSequenceHeader
 * through an mfxBitstream that borrows the byte array. Others send whole packets through decode,
 * where a header may be gathered over several frames before a session is initialised. A decoder
 * remembers the sets it has read, so table-driven cases make a new one per row.
 */
#include "quicksync_testsupport.h"

#include "media/spsunit.h"
#include "stree/resourcenametable.h"

using namespace qstest;

namespace {

class QuickSyncHeadersTest: public QuickSyncFixture
{
};

// Wraps the bytes without copying them, so the array must outlive the bitstream and must not be
// changed while it is in use. After assigning new contents to the array, call this again: the old
// Data pointer and length no longer describe it. MaxLength equals DataLength, which leaves no
// spare room, and DataOffset stays 0, so reading starts at the first byte.
mfxBitstream over(QByteArray &bytes)
{
    mfxBitstream b = {};
    b.Data = reinterpret_cast<mfxU8 *>(bytes.data());
    b.DataLength = b.MaxLength = mfxU32(bytes.size());
    return b;
}

} // namespace

// H.264 codes whole 16-line macroblock rows, so 1080 lines are stored as 68 rows, or 1088 lines,
// and the last 8 are cropped away. The test follows that difference from the parsed parameters to
// the values the decoder reports as resources.
TEST_F(QuickSyncHeadersTest, The1080pStreamIsCodedAs1088LinesAndRead1080)
{
    const QList<dectest::Unit> units = dectest::split(dectest::highStream().bytes, AV_CODEC_ID_H264);
    ASSERT_FALSE(units.isEmpty());
    auto decoder = makeDecoder();
    mfxVideoParam parameters = {};
    ASSERT_TRUE(decoder->readStreamParameters(dectest::packet(units[0], 28), &parameters));
    const mfxFrameInfo &info = parameters.mfx.FrameInfo;
    EXPECT_EQ(info.Width, 1920);
    EXPECT_EQ(info.Height, 1088);
    EXPECT_EQ(info.CropH, 1080);
    EXPECT_EQ(info.CropW, 1920);
    EXPECT_EQ(info.FrameRateExtN, 30000u);
    EXPECT_EQ(info.FrameRateExtD, 1001u);
    EXPECT_EQ(parameters.mfx.CodecProfile, 100);
    EXPECT_EQ(decoder->cropBottomForTest(), 8);

    EXPECT_TRUE(decode(*decoder, dectest::packet(units[0], 28)));
    QVariant value;
    ASSERT_TRUE(decoder->get(DecoderResource::FramePictureWidth, value));
    EXPECT_EQ(value.toInt(), 1920);
    ASSERT_TRUE(decoder->get(DecoderResource::FramePictureHeight, value));
    EXPECT_EQ(value.toUInt(), 1080u);
    // The exact type is checked as well as the value, because toUInt() would also convert a
    // QVariant holding another numeric type.
    EXPECT_EQ(value.userType(), int(QMetaType::UInt));
    ASSERT_TRUE(decoder->get(DecoderResource::VideoMemoryUsage, value));
    // The two terms below are 31104000 and 31334400 bytes, 62438400 in total. The decoder surfaces
    // count without the 8 cropped lines, while the scaled ones count at the full 1088.
    EXPECT_EQ(value.userType(), int(QMetaType::ULongLong));
    // Ten decoder surfaces of (1088 - 8) lines at a 1920-byte pitch and ten
    // scaled ones of 1920 x 1088.
    EXPECT_EQ(value.toULongLong(), 10ull * 1080 * 1920 / 2 * 3 + 10ull * 1920 * 1088 * 3 / 2);
    // The 7 is a marker: a resource the decoder does not provide must return false and leave the
    // caller's variant as it was.
    value = 7;
    EXPECT_FALSE(decoder->get(DecoderResource::OsName, value));
    EXPECT_EQ(value.toInt(), 7);
}

// Runs one hand-built SPS per row through readSequenceHeader and compares the frame info it fills
// in. An aspect of 0:0 is expected where the SPS carries no aspect information.
TEST_F(QuickSyncHeadersTest, SequenceHeaderCases)
{
    struct Case
    {
        const char *name;
        SpsFields sps;
        bool withPps;
        mfxStatus result;
        int width;
        int height;
        // Counted in luma lines, unlike SpsFields::cropTop, which holds the crop units written
        // into the SPS.
        int cropTop;
        int cropH;
        int aspectW;
        int aspectH;
    };
    // With frameMbsOnly false a map unit covers a pair of macroblock rows, so 34 units give 34 x
    // 32 = 1088 lines. The vertical crop unit doubles to 4 lines as well, so a cropBottom of 2
    // removes 8 lines and leaves 1080.
    SpsFields interlaced;
    interlaced.frameMbsOnly = false;
    interlaced.heightMapUnits = 34;
    interlaced.cropBottom = 2;
    // An aspect idc of 255 means that the ratio follows as explicit 16-bit width and height.
    SpsFields sar;
    sar.aspectIdc = 255;
    sar.sarWidth = 40;
    sar.sarHeight = 33;
    // Index 2 of the standard's aspect ratio table stands for 12:11, so no explicit width and
    // height are written.
    SpsFields tableSar;
    tableSar.aspectIdc = 2;
    // In a progressive 4:2:0 stream one crop unit is 2 luma lines: a cropTop of 2 skips 4 lines,
    // and 1088 - 4 leaves 1084.
    SpsFields cropTop;
    cropTop.cropTop = 2;
    cropTop.cropBottom = 0;
    const Case cases[] = {
        {"progressive 1080", SpsFields(), true, MFX_ERR_NONE, 1920, 1088, 0, 1080, 0, 0},
        {"interlaced 34 map units", interlaced, true, MFX_ERR_NONE, 1920, 1088, 0, 1080, 0, 0},
        {"sar_width:sar_height", sar, true, MFX_ERR_NONE, 1920, 1088, 0, 1080, 40, 33},
        {"aspect from the table", tableSar, true, MFX_ERR_NONE, 1920, 1088, 0, 1080, 12, 11},
        {"crop top 2 lines of chroma", cropTop, true, MFX_ERR_NONE, 1920, 1088, 4, 1084, 0, 0},
        {"no picture parameter set", SpsFields(), false, MFX_ERR_MORE_DATA, 1920, 1088, 0, 1080, 0, 0},
    };
    for (const Case &c: cases) {
        auto decoder = makeDecoder();
        QList<QByteArray> units{handSps(c.sps)};
        if (c.withPps)
            units << handPps();
        QByteArray bytes = annexB(units);
        mfxBitstream bitstream = over(bytes);
        mfxVideoParam parameters = {};
        EXPECT_EQ(decoder->readSequenceHeader(&bitstream, &parameters), c.result) << c.name;
        // These checks also run for the row without a PPS: the frame info must already be filled
        // from the SPS although the call returns MFX_ERR_MORE_DATA.
        const mfxFrameInfo &info = parameters.mfx.FrameInfo;
        EXPECT_EQ(info.Width, c.width) << c.name;
        EXPECT_EQ(info.Height, c.height) << c.name;
        EXPECT_EQ(info.CropY, c.cropTop) << c.name;
        EXPECT_EQ(info.CropH, c.cropH) << c.name;
        EXPECT_EQ(info.AspectRatioW, c.aspectW) << c.name;
        EXPECT_EQ(info.AspectRatioH, c.aspectH) << c.name;
        EXPECT_EQ(decoder->cropTopForTest(), c.cropTop) << c.name;
        // The set is kept even without a picture parameter set.
        EXPECT_GT(decoder->estimateVideoMemoryUsage(), 0u) << c.name;
    }
}

// The estimate is 0 until an SPS has been read. Afterwards 18662400 equals six NV12 pictures of
// the cropped size: 1920 x 1080 x 3 / 2 = 3110400 bytes, times 6. Passing null for the parameters
// is allowed here, as the sets are still kept for the estimate.
TEST_F(QuickSyncHeadersTest, MemoryEstimateOfOneReferenceFrameAt1080p)
{
    auto decoder = makeDecoder();
    EXPECT_EQ(decoder->estimateVideoMemoryUsage(), 0u);
    QByteArray bytes = annexB({handSps(SpsFields()), handPps()});
    mfxBitstream bitstream = over(bytes);
    ASSERT_EQ(decoder->readSequenceHeader(&bitstream, nullptr), MFX_ERR_NONE);
    EXPECT_EQ(decoder->estimateVideoMemoryUsage(), 18662400u);
}

TEST_F(QuickSyncHeadersTest, BrokenParameterSetsAreNeitherKeptNorCounted)
{
    // The five bytes kept of the SPS below are the NAL header, profile, constraint byte, level and
    // the first eight bits of the fields after them, so parsing runs out of data before the
    // picture size. The intact PPS must not make up for that, and the estimate stays 0.
    auto decoder = makeDecoder();
    // An SPS cut inside its fields, then a valid PPS.
    QByteArray bytes = annexB({handSps(SpsFields()).left(5), handPps()});
    mfxBitstream bitstream = over(bytes);
    EXPECT_EQ(decoder->readSequenceHeader(&bitstream, nullptr), MFX_ERR_MORE_DATA);
    EXPECT_EQ(decoder->estimateVideoMemoryUsage(), 0u);

    // A valid SPS and a PPS with nothing behind its header.
    bytes = annexB({handSps(SpsFields()), QByteArray::fromHex("68")});
    bitstream = over(bytes);
    EXPECT_EQ(decoder->readSequenceHeader(&bitstream, nullptr), MFX_ERR_MORE_DATA);
    // Four bytes or fewer are no header at all.
    bytes = QByteArray::fromHex("00000001");
    bitstream = over(bytes);
    EXPECT_EQ(decoder->readSequenceHeader(&bitstream, nullptr), MFX_ERR_MORE_DATA);
}

// The decoder compares a new SPS with the one it holds and logs a reinitialisation when the id or
// the picture size differs. Reading the same header twice must log nothing.
TEST_F(QuickSyncHeadersTest, ANewSpsIdOrSizeAsksForReinitialisation)
{
    SpsFields other;
    other.id = 1;

    auto decoder = makeDecoder();
    QByteArray bytes = annexB({handSps(SpsFields()), handPps()});
    mfxBitstream bitstream = over(bytes);
    decoder->readSequenceHeader(&bitstream, nullptr);
    decoder->readSequenceHeader(&bitstream, nullptr);
    EXPECT_FALSE(m_log.contains(QStringLiteral("Reinitializing")));

    // The PPS names the SPS it belongs to, so it has to carry id 1 too for the pair to form a
    // complete header.
    bytes = annexB({handSps(other), handPps(1)});
    bitstream = over(bytes);
    decoder->readSequenceHeader(&bitstream, nullptr);
    EXPECT_TRUE(m_log.contains(QStringLiteral("QuickSyncVideoDecoder. SPS id changed from 0 to 1. Reinitializing...")));

    // The id stays 1, so this message comes from the size: 80 macroblocks by 45 map units are
    // 1280x720, with nothing cropped.
    bytes = annexB({handSps(SpsFields{1, 66, 40, 80, 45, true, 0, 0}), handPps(1)});
    bitstream = over(bytes);
    decoder->readSequenceHeader(&bitstream, nullptr);
    EXPECT_TRUE(m_log.contains(QStringLiteral("QuickSyncVideoDecoder. Picture size in SPS has changed from 1920.1080 to 1280.720. Reinitializing...")));
}

// An AVC configuration record stores the sets behind 16-bit lengths, and the conversion turns them
// into start-code form. For a truncated record the sets that lie wholly before the cut are still
// expected in the output, and the NAL length size is still taken from the record.
TEST_F(QuickSyncHeadersTest, ConfigurationRecordConversion)
{
    const QByteArray sps = handSps(SpsFields());
    const QByteArray pps = handPps();
    const QByteArray record = configurationRecord(sps, pps, 4);
    // Eight bytes precede the SPS in the record, the last two being its length. Those are kept,
    // but just four bytes follow, fewer than the length announces.
    QByteArray cutSps = record.left(8) + QByteArray(4, 'x'); // the SPS length runs past the end
    // Cuts directly behind the SPS, so even the byte that counts the PPSs is absent.
    QByteArray noPpsCount = record.left(8 + sps.size());
    // One byte less than the PPS length announces, so the PPS is dropped whole and not passed on
    // shortened.
    QByteArray cutPps = record.left(record.size() - 1);
    QByteArray twoBytes = configurationRecord(sps, pps, 2);
    struct Case
    {
        const char *name;
        QByteArray record;
        QByteArray expected;
        int lengthSize;
    };
    const Case cases[] = {
        {"sets of a whole record", record, annexB({sps, pps}), 4},
        {"first SPS past the end", cutSps, QByteArray(), 4},
        {"record ends before the PPS count", noPpsCount, annexB({sps}), 4},
        {"PPS past the end", cutPps, annexB({sps}), 4},
        {"two-byte lengths", twoBytes, annexB({sps, pps}), 2},
    };
    for (const Case &c: cases) {
        auto decoder = makeDecoder();
        // The payload is eight zero bytes that appear in no expected result, so the output has to
        // come from the extradata in the context.
        const OvConstCompressedVideoDataPtr frame = packet(QByteArray(8, '\0'), 0, true, contextWithExtradata(c.record));
        ASSERT_TRUE(QuickSyncVideoDecoder::hasAvcConfigurationRecord(*frame)) << c.name;
        QByteArray converted;
        decoder->convertAvcConfigurationRecord(*frame, &converted);
        EXPECT_EQ(converted.toHex(), c.expected.toHex()) << c.name;
        EXPECT_EQ(decoder->nalLengthSizeForTest(), c.lengthSize) << c.name;
    }
    // Annex B extra data is no configuration record, nor is a short one.
    EXPECT_FALSE(QuickSyncVideoDecoder::hasAvcConfigurationRecord(*packet("x", 0, true, contextWithExtradata(annexB({sps, pps})))));
    EXPECT_FALSE(QuickSyncVideoDecoder::hasAvcConfigurationRecord(*packet("x", 0, true, contextWithExtradata(record.left(6)))));
    EXPECT_FALSE(QuickSyncVideoDecoder::hasAvcConfigurationRecord(*packet("x", 0)));
}

// Splits the start of a real stream so that the SPS arrives in one packet and the other units, up
// to the first IDR slice, in the next. The first decode must fail but keep its bytes and stay in
// the Initializing state. The second completes the header, creates the session and its surfaces,
// delivers the picture and empties the buffer.
TEST_F(QuickSyncHeadersTest, InitialisationWithSuggestedSurfacesAndAHeaderSplitOverTwoFrames)
{
    const QList<mediatest::Unit> nals = mediatest::splitAnnexB(dectest::highStream().bytes);
    QList<QByteArray> spsOnly;
    QList<QByteArray> rest;
    int level = 0;
    for (const mediatest::Unit &unit: nals) {
        if (unit.type() == 7) {
            spsOnly << unit.bytes;
            // Byte 0 is the NAL header, then come profile, constraint flags and level. The level
            // is needed later to build the expected log line.
            level = quint8(unit.bytes[3]);
        } else {
            rest << unit.bytes;
        }
        // Stop after the first IDR slice: one picture is enough, and a repeated SPS further on
        // would break the count of one checked below.
        if (unit.type() == 5)
            break;
    }
    ASSERT_EQ(spsOnly.size(), 1);
    // Must be set before the first decode, so that the bytes handed to the fake Media SDK are
    // recorded.
    fakemfx::script().recordUnits = true;
    auto decoder = makeDecoder();
    EXPECT_FALSE(decode(*decoder, packet(annexB(spsOnly), 40000, true)));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Need more data to parse sequence header")));
    EXPECT_GT(decoder->headerBufferSizeForTest(), 0);
    EXPECT_EQ(decoder->stateForTest(), QuickSyncVideoDecoder::Initializing);

    OvDecodedFramePtr out;
    EXPECT_TRUE(decode(*decoder, packet(annexB(rest), 80000, true), &out));
    EXPECT_EQ(decoder->headerBufferSizeForTest(), 0);
    // The Media SDK is handed the sets gathered from both frames with the
    // picture: without the SPS it could not decode it.
    const QList<QByteArray> units = fakemfx::counters().units;
    ASSERT_FALSE(units.isEmpty());
    EXPECT_TRUE(units.first().contains(spsOnly.first())) << "the SPS of the first frame";
    EXPECT_TRUE(units.first().contains(rest.first())) << "the second frame's own units";
    EXPECT_TRUE(m_log.contains(QStringLiteral("Intel Media decoder successfully initialized! Picture resolution 1920x1088, "
                                              "stream profile/level: 100/%1. Allocated 10 surfaces in video memory...")
                                   .arg(level)))
        << m_log.text().toStdString();
    EXPECT_EQ(decoder->decoderPoolForTest().size(), 10);
    EXPECT_EQ(decoder->scaledPoolForTest().size(), 10);
    EXPECT_TRUE(decoder->isHardwareAccelerationEnabled());
    const mfxVideoParam &init = fakemfx::counters().lastInitParams;
    EXPECT_EQ(init.AsyncDepth, 1);
    EXPECT_EQ(init.IOPattern, MFX_IOPATTERN_OUT_VIDEO_MEMORY);
    EXPECT_EQ(init.mfx.FrameInfo.FourCC, mfxU32(MFX_FOURCC_NV12));
    EXPECT_EQ(init.mfx.FrameInfo.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
    EXPECT_EQ(init.mfx.CodecId, mfxU32(MFX_CODEC_AVC));
}

// Frames without parameter sets are gathered while the decoder waits for a header, and a stream
// that never brings one must not make that buffer grow without bound.
TEST_F(QuickSyncHeadersTest, HeaderBufferStartsAfreshAtItsBound)
{
    // The limit is static and shared by all decoders. TearDown of the fixture sets it back to 0.
    QuickSyncVideoDecoder::setHeaderBufferLimitForTest(100);
    auto decoder = makeDecoder();
    // Each packet is 4 + 5 + 4 + 30 = 43 bytes. Two fit below the limit of 100 with 86 bytes, a
    // third would make 129, so ten packets cross the bound more than once.
    const QByteArray slices = annexB({handSlice(false), QByteArray(30, '\x11')});
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(decode(*decoder, packet(slices, i * 40000)));
        EXPECT_LE(decoder->headerBufferSizeForTest(), 100);
    }
    EXPECT_GT(decoder->headerBufferSizeForTest(), 0);
    // The sets arrive: the gathered bytes and the frame give a header.
    EXPECT_TRUE(decode(*decoder, packet(keyFrame(), 400000, true)));
    EXPECT_EQ(decoder->headerBufferSizeForTest(), 0);
}
