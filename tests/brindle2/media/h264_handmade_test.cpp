// Hand-made H.264 units for the cases x264 does not write.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstdlib>
#include <limits>
#include <memory>

#include "foundation/ovlog.h"
#include "media/ppsunit.h"
#include "media/seiunit.h"
#include "media/sliceunit.h"
#include "media/spsunit.h"
#include "media_bitbuilder.h"
#include "media_teststreams.h"

using namespace mediatest;

namespace {

// Puts ready-made bytes into a unit through the same decodeBuffer() that real streams use. That
// call takes out emulation prevention bytes, so a hand-made unit that happened to contain 00 00 03
// would come out shorter and its bit positions would be off; the size check catches this. A failed
// ASSERT leaves this helper but not the test that called it.
template <class Unit>
void load(Unit &unit, const QByteArray &decoded)
{
    unit.decodeBuffer(u8(decoded), u8(decoded) + decoded.size());
    ASSERT_EQ(unit.decodedSize, decoded.size()) << "hand-made units carry no emulation prevention";
}

// A main-profile field-coded set: frame_num 4 bits, POC LSB 6 bits.
QByteArray fieldSps(quint32 refFrames = 1, quint32 log2FrameNumMinus4 = 0, quint32 widthMinus1 = 21)
{
    BitBuilder b;
    b.byte(0x67).byte(77).byte(0).byte(30);
    // The ue(2) behind the picture order count type makes the POC LSB 2 + 4 = 6 bits wide, and the
    // first bit behind the height, frame_mbs_only_flag 0, is what allows field slices.
    b.ue(0).ue(log2FrameNumMinus4).ue(0).ue(2).ue(refFrames).bit(0).ue(widthMinus1).ue(17).bit(0).bit(0).bit(1).bit(0).bit(0);
    return b.finish();
}

// A picture parameter set with the given slice-group part.
QByteArray groupPps(quint32 groupsMinus1, quint32 mapType, const std::function<void(BitBuilder &)> &groups)
{
    BitBuilder b;
    b.byte(0x68).ue(0).ue(0).bit(0).bit(0).ue(groupsMinus1);
    // With a single group the stream has neither a map type nor group data, so mapType and the
    // callback go unused. The case "one group reads no map type" depends on this: it passes 5 and
    // expects the parsed type to stay 0.
    if (groupsMinus1 > 0) {
        b.ue(mapType);
        groups(b);
    }
    // The chroma offset of -2 and the deblocking flag of 1 differ from zero on purpose: they sit
    // behind the group data and show whether the parser is still in step.
    b.ue(0).ue(0).bit(0).bits(2, 0).se(0).se(0).se(-2).bit(1).bit(0).bit(0);
    return b.finish();
}

TEST(PpsHandMadeTest, SliceGroupMapTypes)
{
    struct Case
    {
        const char *name;
        quint32 groupsMinus1;
        quint32 mapType;
        // Writes the bits that follow the map type, while check looks at the fields the parser
        // should have made of them.
        std::function<void(BitBuilder &)> groups;
        std::function<void(const PPSUnit &)> check;
    };
    // Type 6 ids take as many bits as the highest group number needs: 2 bits for four groups, 1
    // bit for two, where 0x5 is 0101 and gives the ids 0, 1, 0, 1. Type 2 stores a rectangle for
    // each group but the last, the background, so bottom_right[3] stays 0. The type 4 rate is
    // stored less one, so 9 reads as 10.
    const Case cases[] = {
        {"type 0 reads four run lengths", 3, 0, [](BitBuilder &b) { for (int i = 0; i < 4; ++i) b.ue(10 + i); },
         [](const PPSUnit &p) { EXPECT_EQ(p.run_length_minus1[3], 13); }},
        {"type 2 reads three pairs", 3, 2, [](BitBuilder &b) { for (int i = 0; i < 3; ++i) b.ue(i).ue(100 + i); },
         [](const PPSUnit &p) { EXPECT_EQ(p.top_left[2], 2); EXPECT_EQ(p.bottom_right[2], 102); EXPECT_EQ(p.bottom_right[3], 0); }},
        {"type 6 with four groups reads 2 bits per id", 3, 6, [](BitBuilder &b) { b.ue(7); for (int i = 0; i < 8; ++i) b.bits(2, quint32(i % 4)); },
         [](const PPSUnit &p) { EXPECT_EQ(p.slice_group_id[7], 3); EXPECT_EQ(p.slice_group_id[6], 2); }},
        {"type 6 with two groups reads 1 bit per id", 1, 6, [](BitBuilder &b) { b.ue(3); b.bits(4, 0x5); },
         [](const PPSUnit &p) { EXPECT_EQ(p.slice_group_id[0], 0); EXPECT_EQ(p.slice_group_id[3], 1); }},
        {"type 6 with 256 map units", 1, 6, [](BitBuilder &b) { b.ue(255); for (int i = 0; i < 256; ++i) b.bit(i & 1); },
         [](const PPSUnit &p) { EXPECT_EQ(p.slice_group_id[255], 1); }},
        {"type 4 reads direction and rate", 1, 4, [](BitBuilder &b) { b.bit(1).ue(9); },
         [](const PPSUnit &p) { EXPECT_EQ(p.slice_group_change_direction_flag, 1); EXPECT_EQ(p.sliceGroupChangeRate, 10); }},
        {"one group reads no map type", 0, 5, [](BitBuilder &) {}, [](const PPSUnit &p) { EXPECT_EQ(p.slice_group_map_type, 0); }},
    };
    for (const Case &c: cases) {
        PPSUnit pps;
        load(pps, groupPps(c.groupsMinus1, c.mapType, c.groups));
        ASSERT_EQ(pps.deserialize(), 0) << c.name;
        // The fields behind the groups come out right only when the groups
        // took exactly their bits.
        EXPECT_EQ(pps.chroma_qp_index_offset, -2) << c.name;
        EXPECT_EQ(pps.deblocking_filter_control_present_flag, 1) << c.name;
        c.check(pps);
    }
    // ue(256) announces 257 ids, one more than the largest accepted case above. The bits for them
    // are all present, so the refusal comes from the limit and not from running out of data.
    PPSUnit tooMany;
    load(tooMany, groupPps(1, 6, [](BitBuilder &b) { b.ue(256); for (int i = 0; i < 257; ++i) b.bit(0); }));
    EXPECT_EQ(tooMany.deserialize(), 2);
    // A bare header byte has no payload to parse and gives the same result 2.
    PPSUnit oneByte;
    load(oneByte, QByteArray("\x68", 1));
    EXPECT_EQ(oneByte.deserialize(), 2);
}

// Builds a set with or without the optional part at its end: the 8x8 transform flag, the scaling
// matrices and the second chroma offset. The parser has to tell from the position of the stop bit
// whether that part is there, as no flag announces it.
QByteArray ppsWithTail(bool tail, int transform8x8, bool zeroBehind = false)
{
    BitBuilder b;
    b.byte(0x68).ue(0).ue(0).bit(1).bit(0).ue(0).ue(0).ue(0).bit(0).bits(2, 0).se(0).se(0).se(0).bit(1).bit(0).bit(0);
    if (tail) {
        b.bit(transform8x8).bit(1);
        // Six flags for the 4x4 lists, and two more for the 8x8 lists when the 8x8 transform is
        // on. All are 0, so no list follows, and the -3 behind them reads correctly only if the
        // right number of flags was taken.
        for (int i = 0; i < 6 + 2 * transform8x8; ++i)
            b.bit(0);
        b.se(-3);
    }
    QByteArray out = b.finish();
    if (zeroBehind)
        out.append('\0');
    return out;
}

TEST(PpsHandMadeTest, OptionalTailAndItsScalingFlags)
{
    PPSUnit plain;
    load(plain, ppsWithTail(false, 0));
    ASSERT_EQ(plain.deserialize(), 0);
    EXPECT_EQ(plain.transform_8x8_mode_flag, 0);
    EXPECT_EQ(plain.second_chroma_qp_index_offset, 0);
    // Without a matrix in the stream the lists are flat, 16 in each place, and the last entry of
    // the last list shows that the fill reaches the end.
    EXPECT_EQ(plain.scalingList8x8[1][63], 16);

    // With a trailing zero byte behind the stop bit (the lead of a 4-byte
    // start code) the set still has no tail.
    PPSUnit padded;
    load(padded, ppsWithTail(false, 0, true));
    ASSERT_EQ(padded.deserialize(), 0);
    EXPECT_EQ(padded.pic_scaling_matrix_present_flag, 0);

    for (int t8x8: {0, 1}) {
        PPSUnit pps;
        load(pps, ppsWithTail(true, t8x8));
        ASSERT_EQ(pps.deserialize(), 0);
        EXPECT_EQ(pps.transform_8x8_mode_flag, t8x8);
        EXPECT_EQ(pps.second_chroma_qp_index_offset, -3) << "8x8 " << t8x8; // 6 or 8 flags read
    }
}

TEST(PpsHandMadeTest, CopyWithNewIdsCarriesTheWholePayload)
{
    PPSUnit source;
    load(source, ppsWithTail(true, 1));
    ASSERT_EQ(source.deserialize(), 0);
    PPSUnit copy;
    // The id 5 takes five bits (00110) where the old id 0 took one, so the whole payload behind it
    // moves by four bits. The checks after the second parse show that it arrived intact.
    copy.copyWithNewIds(source, 5, 0);
    EXPECT_EQ(copy.pic_parameter_set_id, 5);
    // ppsWithTail() writes this flag as 1, so the 0 shows that the copy got a new value and did
    // not keep the source's.
    EXPECT_EQ(copy.entropy_coding_mode_flag, 0);
    PPSUnit reparsed;
    // Parsing the copy's bytes again tests what would be written to a stream, where the checks
    // above look at fields in memory.
    load(reparsed, QByteArray(reinterpret_cast<const char *>(copy.decoded), copy.decodedSize));
    ASSERT_EQ(reparsed.deserialize(), 0);
    EXPECT_EQ(reparsed.pic_parameter_set_id, 5);
    EXPECT_EQ(reparsed.transform_8x8_mode_flag, 1);
    EXPECT_EQ(reparsed.second_chroma_qp_index_offset, -3);
    EXPECT_EQ(reparsed.deblocking_filter_control_present_flag, 1);
}

TEST(SpsHandMadeTest, MalformedAndSizingValues)
{
    struct Case
    {
        const char *name;
        QByteArray unit;
        int result;
    };
    BitBuilder cycle;
    // Picture order count type 1 with a cycle of 256 offsets, one above the 255 that H.264 allows.
    // No offsets are written behind the count, since the set has to be refused at the count
    // itself.
    cycle.byte(0x67).byte(66).byte(0).byte(30).ue(0).ue(0).ue(1).bit(0).se(0).se(0).ue(256);
    // The limits are tried from both sides where it matters: frame_num may have 12 + 4 = 16 bits
    // but not 13 + 4 = 17. A width value of 1024 means 1025 macroblocks, 1025 * 16 = 16400 pixels.
    // Result 0 is a parsed set and 2 a refused one.
    const Case cases[] = {
        {"four bytes", QByteArray("\x67\x42\x00\x1e", 4), 2},
        {"field set", fieldSps(), 0},
        {"17 reference frames", fieldSps(17), 2},
        {"frame_num of 17 bits", fieldSps(1, 13), 2},
        {"frame_num of 16 bits", fieldSps(1, 12), 0},
        {"16400 pixels wide", fieldSps(1, 0, 1024), 2},
        {"POC cycle of 256", cycle.finish(), 2},
    };
    for (const Case &c: cases) {
        SPSUnit sps;
        load(sps, c.unit);
        EXPECT_EQ(sps.deserialize(), c.result) << c.name;
    }
    SPSUnit field;
    load(field, fieldSps());
    ASSERT_EQ(field.deserialize(), 0);
    EXPECT_EQ(field.getHeight(), 2 * 18 * 16); // 18 map units of two fields
    // The "i" follows from the field coding, and the frame rate is missing because the set has no
    // VUI part.
    EXPECT_EQ(field.toString(), "Profile: Main@3.0  Resolution: 352:576i  Frame rate: not found");

    // Cropping that leaves no picture.
    BitBuilder crop;
    crop.byte(0x67).byte(66).byte(0).byte(30).ue(0).ue(0).ue(0).ue(0).ue(1).bit(0).ue(0).ue(0).bit(1).bit(1).bit(1);
    // One macroblock is 16 pixels wide, and cropping counts in steps of two pixels for 4:2:0: (4 +
    // 4) * 2 = 16 takes away the full width.
    crop.ue(4).ue(4).ue(0).ue(0).bit(0);
    SPSUnit cropped;
    load(cropped, crop.finish());
    EXPECT_EQ(cropped.deserialize(), 2);
}

TEST(SpsHandMadeTest, AspectRatioTableAndRates)
{
    EXPECT_EQ(SPSUnit::sampleAspectRatioFromIdc(2), qMakePair(12, 11));
    EXPECT_EQ(SPSUnit::sampleAspectRatioFromIdc(13), qMakePair(160, 99));
    // 16 is the last entry of the table. 17 is reserved, and 255 means that the ratio is written
    // out in the stream, so both give 0:0 from the table.
    EXPECT_EQ(SPSUnit::sampleAspectRatioFromIdc(16), qMakePair(2, 1));
    EXPECT_EQ(SPSUnit::sampleAspectRatioFromIdc(17), qMakePair(0, 0));
    EXPECT_EQ(SPSUnit::sampleAspectRatioFromIdc(255), qMakePair(0, 0));

    SPSUnit sps;
    sps.num_units_in_tick = 1000;
    sps.time_scale = 50000;
    // A frame lasts two ticks: 50000 / (2 * 1000) = 25.
    EXPECT_DOUBLE_EQ(sps.getFps(), 25.0);
    // A tick of zero units has to give a rate of 0 and not a division by zero.
    sps.num_units_in_tick = 0;
    EXPECT_EQ(sps.getFps(), 0.0);
}

// A P field slice (bottom) against fieldSps() and a CAVLC set.
QByteArray bottomFieldSlice()
{
    BitBuilder b;
    // In order: first_mb 0, slice type 5 (P), picture set 0, frame_num 3 in 4 bits, the field and
    // bottom flags, and POC LSB 7 in 6 bits. The widths are those of fieldSps(), so a change there
    // has to be made here too.
    b.byte(0x41).ue(0).ue(5).ue(0).bits(4, 3).bit(1).bit(1).bits(6, 7);
    // No override, no list modification, no adaptive marking, then qp -2 and the deblocking values
    // 0, 1 and 2. The marking flag is there because the header byte 0x41 makes this a reference
    // slice.
    b.bit(0).bit(0).bit(0).se(-2).ue(0).se(1).se(2);
    b.bits(24, 0xABCDEF); // stands for slice data
    return b.finish();
}

QByteArray cavlcPps()
{
    BitBuilder b;
    // The entropy flag is 0, so slice data follows the header without alignment, and the
    // deblocking flag is 1, so slices carry deblocking fields.
    b.byte(0x68).ue(0).ue(0).bit(0).bit(0).ue(0).ue(0).ue(0).bit(0).bits(2, 0).se(0).se(0).se(0).bit(1).bit(0).bit(0);
    return b.finish();
}

// fieldSps() and cavlcPps(), parsed.
struct FieldSets
{
    // gtest allows ASSERT only in functions that return void, which a constructor is not, so the
    // parse results are checked with EXPECT. A test goes on with half-parsed sets if one of them
    // fails.
    explicit FieldSets(quint32 refFrames = 1)
    {
        load(sps, fieldSps(refFrames));
        load(pps, cavlcPps());
        EXPECT_EQ(sps.deserialize(), 0);
        EXPECT_EQ(pps.deserialize(), 0);
    }
    SPSUnit sps;
    PPSUnit pps;
};

TEST(SliceHandMadeTest, MissingSetsHeaderOnlyAndFrameNumber)
{
    FieldSets sets;
    const SPSUnit &sps = sets.sps;
    const PPSUnit &pps = sets.pps;
    SliceUnit slice;
    load(slice, bottomFieldSlice());
    // Result 1 means that a parameter set the slice refers to is not known, as opposed to 2 for a
    // malformed slice. The second call has a picture set, but under id 1, while the slice names id
    // 0.
    EXPECT_EQ(slice.deserialize(slice.decoded, slice.decoded + slice.decodedSize, {}, {}), 1);
    SliceUnit::PpsMap otherId{{1, &pps}};
    EXPECT_EQ(slice.deserialize(slice.decoded, slice.decoded + slice.decodedSize, {{0, &sps}}, otherId), 1);

    ASSERT_EQ(slice.deserializeWith(&sps, &pps), 0);
    EXPECT_EQ(slice.bottom_field_flag, 1);
    EXPECT_EQ(slice.pic_order_cnt_lsb, 7);
    EXPECT_EQ(slice.slice_qp_delta, 0); // header only: not read
    // headerEndBitPosition counts from the start of the unit, pocLsbBitPosition from behind the
    // header byte; hence the 8. The 6 is the width of the POC LSB, the last field that a
    // header-only parse reads.
    EXPECT_EQ(slice.headerEndBitPosition, 8 + slice.pocLsbBitPosition + 6);

    slice.setFrameNumber(5);
    SliceUnit again;
    again.headerOnly = 0;
    load(again, QByteArray(reinterpret_cast<const char *>(slice.decoded), slice.decodedSize));
    ASSERT_EQ(again.deserializeWith(&sps, &pps), 0);
    EXPECT_EQ(again.frame_num, 5);
    // setFrameNumber() also moved the picture order count. For a bottom field it is twice the
    // frame number plus one: 2 * 5 + 1 = 11, where 7 was written.
    EXPECT_EQ(again.pic_order_cnt_lsb, 11);
    EXPECT_EQ(again.slice_qp_delta, -2);
    EXPECT_EQ(again.slice_beta_offset_div2, 2);

    // Both sets are known this time, so the 2 comes from the slice itself, which ends behind its
    // header byte.
    QByteArray tooShort("\x41", 1);
    EXPECT_EQ(again.deserialize(u8(tooShort), u8(tooShort) + 1, {{0, &sps}}, {{0, &pps}}), 2);
}

// Partition A is a slice header with slice_id behind it; B and C hold only
// slice_id and redundant_pic_cnt, and are refused rather than read as a
// header (which read redundant_pic_cnt twice, and wrote the second twice).
TEST(SliceHandMadeTest, DataPartitions)
{
    SPSUnit sps;
    load(sps, fieldSps());
    ASSERT_EQ(sps.deserialize(), 0);
    BitBuilder p; // cavlcPps() with redundant_pic_cnt_present_flag
    p.byte(0x68).ue(0).ue(0).bit(0).bit(0).ue(0).ue(0).ue(0).bit(0).bits(2, 0).se(0).se(0).se(0).bit(1).bit(0).bit(1);
    PPSUnit pps;
    load(pps, p.finish());
    ASSERT_EQ(pps.deserialize(), 0);
    struct Case
    {
        int unitType;
        int result;
    };
    for (const Case &c: {Case{nuSliceA, 0}, Case{nuSliceB, 2}, Case{nuSliceC, 2}}) {
        BitBuilder b;
        b.byte(0x20 | c.unitType).ue(0).ue(7).ue(0).bits(4, 1).bit(0).bits(6, 2); // an I frame
        // The ue(1) turns deblocking off, so no offsets follow and slice_id comes next.
        b.ue(3).bit(0).se(-1).ue(1); // redundant_pic_cnt, no marking, qp, no deblocking
        b.ue(9);                     // slice_id
        // The builder's own position is the reference for where the header ends, so the expected
        // value needs no counting by hand.
        const int headerEnd = b.position();
        b.ue(5).bits(16, 0xA5A5); // slice data
        const QByteArray unit = b.finish(false);
        for (quint8 headerOnly: {quint8(1), quint8(0)}) {
            SliceUnit slice;
            slice.headerOnly = headerOnly;
            load(slice, unit);
            EXPECT_EQ(slice.deserializeWith(&sps, &pps), c.result) << c.unitType;
            // The fields below lie behind the POC LSB, where a header-only parse has already
            // stopped, and a refused partition has no header to compare.
            if (c.result != 0 || headerOnly)
                continue;
            EXPECT_EQ(slice.redundant_pic_cnt, 3);
            EXPECT_EQ(slice.slice_id, 9);
            EXPECT_EQ(slice.headerEndBitPosition, headerEnd);
        }
    }
}

// Bits [from, to) of a buffer as a string of '0' and '1'.
std::string bitString(const quint8 *data, int from, int to)
{
    std::string s;
    for (int i = from; i < to; ++i)
        s += ((data[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
}

// A High 4:4:4 set, its three colour planes coded apart or not: frame_num 4
// bits, POC LSB 6 bits, frames only.
QByteArray yuv444Sps(bool separatePlanes)
{
    BitBuilder b;
    b.byte(0x67).byte(244).byte(0).byte(30);
    b.ue(0).ue(3).bit(separatePlanes).ue(0).ue(0).bit(0).bit(0); // 4:4:4, 8 bits, no bypass, no matrices
    // Frame_num and the POC LSB are as wide as in fieldSps(), but frame_mbs_only_flag is 1, so
    // slices of this set have no field flag between the two.
    b.ue(0).ue(0).ue(2).ue(2).bit(0).ue(21).ue(17).bit(1).bit(1).bit(0).bit(0);
    return b.finish();
}

// With separate planes each slice names its plane in 2 bits in front of
// frame_num, and carries no chroma weights (the planes are coded as luma).
TEST(SliceHandMadeTest, SeparateColourPlanes)
{
    BitBuilder p; // cavlcPps() with weighted_pred_flag
    p.byte(0x68).ue(0).ue(0).bit(0).bit(0).ue(0).ue(0).ue(0).bit(1).bits(2, 0).se(0).se(0).se(0).bit(1).bit(0).bit(0);
    PPSUnit pps;
    load(pps, p.finish());
    ASSERT_EQ(pps.deserialize(3), 0);
    struct Case
    {
        const char *name;
        bool separatePlanes;
        quint32 colourPlane;
        int result;
    };
    const Case cases[] = {
        {"one plane", false, 0, 0},
        {"plane 0 of 3", true, 0, 0},
        {"plane 2 of 3", true, 2, 0},
        {"plane id 3, no such plane", true, 3, 2},
    };
    for (const Case &c: cases) {
        SPSUnit sps;
        load(sps, yuv444Sps(c.separatePlanes));
        ASSERT_EQ(sps.deserialize(), 0) << c.name;
        // The flag lands in residual_colour_transform_flag although it says that the planes are
        // coded apart. It is the bit that yuv444Sps() writes right behind the chroma format.
        ASSERT_EQ(sps.residual_colour_transform_flag, int(c.separatePlanes)) << c.name;

        BitBuilder b; // a reference P slice over two references, weighted
        b.byte(0x41).ue(0).ue(5).ue(0);
        if (c.separatePlanes)
            b.bits(2, c.colourPlane);
        const int frameNumAt = b.position();
        b.bits(4, 9);
        const int pocLsbAt = b.position();
        // Behind the POC LSB of 18 come the override with two references in list 0 and a 0 for no
        // modification. The weight table that follows therefore has two entries.
        b.bits(6, 18).bit(1).ue(1).bit(0);
        b.ue(5); // luma_log2_weight_denom
        if (!c.separatePlanes)
            b.ue(4); // chroma_log2_weight_denom
        // The first reference has a luma weight of -7 and offset 3, then, when chroma is coded
        // with it, weight and offset for Cb (2, -1) and Cr (5, -6).
        b.bit(1).se(-7).se(3);
        if (!c.separatePlanes)
            b.bit(1).se(2).se(-1).se(5).se(-6);
        // The second reference carries neither luma nor chroma weights, just the 0 flags.
        b.bit(0);
        if (!c.separatePlanes)
            b.bit(0);
        b.bit(0).se(-3).ue(0).se(1).se(-2); // no marking, qp, deblocking
        const int headerEnd = b.position();
        b.bits(24, 0xABCDEF); // stands for slice data
        SliceUnit slice;
        slice.headerOnly = 0;
        load(slice, b.finish());
        // The plane id 3 has to be refused with 2. There is nothing to compare after that, so the
        // loop moves on.
        ASSERT_EQ(slice.deserializeWith(&sps, &pps), c.result) << c.name;
        if (c.result != 0)
            continue;
        EXPECT_EQ(slice.colour_plane_id, int(c.colourPlane)) << c.name;
        EXPECT_EQ(slice.frame_num, 9) << c.name;
        EXPECT_EQ(slice.frameNumBitPosition + 8, frameNumAt) << c.name;
        EXPECT_EQ(slice.pic_order_cnt_lsb, 18) << c.name;
        EXPECT_EQ(slice.pocLsbBitPosition + 8, pocLsbAt) << c.name;
        EXPECT_EQ(slice.luma_log2_weight_denom, 5) << c.name;
        EXPECT_EQ(slice.lumaWeightsL0, (std::vector<int>{-7, SliceUnit::kNoWeight})) << c.name;
        EXPECT_EQ(slice.lumaOffsetsL0, (std::vector<int>{3, SliceUnit::kNoWeight})) << c.name;
        // kNoWeight marks a reference whose flag was 0, which keeps it apart from a weight that
        // was sent. Chroma holds two entries for a reference, Cb then Cr, so two references give
        // four.
        const int none = SliceUnit::kNoWeight;
        const std::vector<int> chromaWeights = {2, 5, none, none}, chromaOffsets = {-1, -6, none, none};
        // With separate planes the lists stay empty: no chroma flags were read, which is different
        // from flags read as 0.
        EXPECT_EQ(slice.chromaWeightsL0, c.separatePlanes ? std::vector<int>() : chromaWeights) << c.name;
        EXPECT_EQ(slice.chromaOffsetsL0, c.separatePlanes ? std::vector<int>() : chromaOffsets) << c.name;
        EXPECT_EQ(slice.slice_qp_delta, -3) << c.name;
        EXPECT_EQ(slice.slice_beta_offset_div2, -2) << c.name;
        EXPECT_EQ(slice.headerEndBitPosition, headerEnd) << c.name;

        // Written back, the header is the one read, bit for bit.
        const QByteArray read(reinterpret_cast<const char *>(slice.decoded), slice.decodedSize);
        std::vector<quint8> out(256, 0);
        BitWriter writer;
        ASSERT_EQ(slice.serializeHeader(writer, {{0, &sps}}, {{0, &pps}}, out.data(), int(out.size())), 0) << c.name;
        // bitsWritten() does not include the unit's header byte, so 8 is added to compare it with
        // a position counted from the start of the unit.
        EXPECT_EQ(writer.bitsWritten() + 8, headerEnd) << c.name;
        writer.flushBits();
        // The unit's header byte is at offset 4 of the output, so the comparison starts there.
        EXPECT_EQ(bitString(out.data() + 4, 0, headerEnd), bitString(u8(read), 0, headerEnd)) << c.name;
    }
}

TEST(SliceHandMadeTest, ModificationAndMarkingLoops)
{
    // Four reference frames, which sets the limit on marking operations in the cases below.
    FieldSets sets(4);
    const SPSUnit &sps = sets.sps;
    const PPSUnit &pps = sets.pps;
    // A B slice (reference) with both modification lists and a marking loop.
    BitBuilder b;
    b.byte(0x21).ue(0).ue(6).ue(0).bits(4, 2).bit(0).bits(6, 4);
    b.bit(1).bit(1).ue(1).ue(0);            // direct_spatial; two references in list 0, one in list 1
    b.bit(1).ue(0).ue(2).ue(2).ue(7).ue(3); // list 0: (0, 2), (2, 7)
    b.bit(1).ue(1).ue(0).ue(3);             // list 1: (1, 0)
    b.bit(1).ue(3).ue(4).ue(1).ue(5).ue(0); // marking 3 4 1, 5, 0
    b.se(0).ue(1);
    SliceUnit slice;
    slice.headerOnly = 0;
    load(slice, b.finish());
    ASSERT_EQ(slice.deserializeWith(&sps, &pps), 0);
    // The lists are flat, with idc and value next to each other, and the idc 3 that ends a list is
    // not stored.
    EXPECT_EQ(slice.modificationsL0, (std::vector<int>{0, 2, 2, 7}));
    EXPECT_EQ(slice.modificationsL1, (std::vector<int>{1, 0}));
    // Operation 3 has two operands and operation 5 none, so the list cannot be cut into pairs.
    // Unlike the modification lists it keeps its closing 0.
    EXPECT_EQ(slice.memoryManagement, (std::vector<int>{3, 4, 1, 5, 0}));

    // The lists hold no more than the stream allows: a modification per
    // active reference and no undefined idc, each reference field marked
    // once and operations 4, 5 and 6 once each (2 * 4 + 3 operations for
    // four reference frames), no undefined operation and long-term operands
    // within 16 frames.
    struct Case
    {
        const char *name;
        // A negative count writes that many entries with the undefined idc 7 and no value behind
        // them.
        int l0Modifications;
        int markingOperations;
        int result;
        // Raw values, operations and operands mixed, without the closing 0, which the loop below
        // adds.
        std::vector<quint32> marking = {}; // behind the operations 1
        bool field = false;
    };
    // Frame indices run to 15 and the count in operation 4 to 16, so the case at the limits uses
    // 15 and 16. In a field the long-term picture numbers double, so 31 is accepted and 32 is not,
    // while a frame already refuses 16. The index 2^32 - 1 would be -1 as an int and pass a check
    // that looked at the upper bound alone.
    const Case cases[] = {
        {"one modification per reference", 2, 0, 0},
        {"a modification too many", 3, 0, 2},
        {"modifications with a bad idc", -3, 0, 2},
        {"a single modification with a bad idc", -1, 0, 2},
        {"marking at the limit", 0, 11, 0},
        {"a marking operation too many", 0, 12, 2},
        {"long-term operands at their limits", 0, 0, 0, {3, 40, 15, 2, 15, 6, 15, 4, 16}},
        {"a long-term frame index of 16", 0, 0, 2, {6, 16}},
        {"a long-term frame index of 2^32 - 1", 0, 1, 2, {3, 2, 0xFFFFFFFFu}},
        {"a long-term frame count of 17", 0, 0, 2, {4, 17}},
        {"a long-term picture number of 16 in a frame", 0, 0, 2, {2, 16}},
        {"a long-term picture number of 31 in a field", 0, 0, 0, {2, 31}, true},
        {"a long-term picture number of 32 in a field", 0, 0, 2, {2, 32}, true},
        {"an undefined operation", 0, 0, 2, {7}},
    };
    for (const Case &c: cases) {
        BitBuilder bounded;
        bounded.byte(0x21).ue(0).ue(5).ue(0).bits(4, 2).bit(c.field);
        if (c.field)
            bounded.bit(0); // top field
        bounded.bits(6, 4);
        // The two references set here are what the modification cases are measured against: two
        // entries fit and a third does not.
        bounded.bit(1).ue(1); // override: two references in list 0
        bounded.bit(c.l0Modifications != 0);
        for (int i = 0; i < std::abs(c.l0Modifications); ++i) {
            if (c.l0Modifications > 0)
                bounded.ue(0).ue(0);
            else
                bounded.ue(7); // no such idc
        }
        if (c.l0Modifications != 0)
            bounded.ue(3);
        const bool marking = c.markingOperations > 0 || !c.marking.empty();
        bounded.bit(marking);
        // Operation 1 with a different picture difference each time, so that the entries are no
        // duplicates and the count alone decides.
        for (int i = 0; i < c.markingOperations; ++i)
            bounded.ue(1).ue(quint32(i));
        for (quint32 v: c.marking)
            bounded.ue(v);
        if (marking)
            bounded.ue(0);
        bounded.se(0).ue(1);
        SliceUnit boundedSlice;
        boundedSlice.headerOnly = 0;
        load(boundedSlice, bounded.finish());
        EXPECT_EQ(boundedSlice.deserializeWith(&sps, &pps), c.result) << c.name;
    }

    PPSUnit wideRefs;
    BitBuilder p;
    // The ue(32) is the default number of list 0 references less one.
    p.byte(0x68).ue(0).ue(0).bit(0).bit(0).ue(0).ue(32).ue(0).bit(0).bits(2, 0).se(0).se(0).se(0).bit(0).bit(0).bit(0);
    load(wideRefs, p.finish());
    EXPECT_EQ(wideRefs.deserialize(), 2); // 33 references sizes no loop
}

TEST(SliceGrowthTest, GrowingFrameNumKeepsTheSliceDataBitForBit)
{
    for (const QString &name: {QStringLiteral("baseline"), QStringLiteral("high")}) {
        const Stream stream = x264Stream(name);
        std::unique_ptr<SPSUnit> sps;
        std::unique_ptr<PPSUnit> pps;
        int grown = 0;
        for (const Unit &unit: splitAnnexB(stream.bytes)) {
            if (unit.type() == nuSPS) {
                sps = std::make_unique<SPSUnit>();
                // Encoded units may contain emulation prevention bytes, so they go through
                // decodeBuffer() directly; load() would fail on the change of size.
                sps->decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
                ASSERT_EQ(sps->deserialize(), 0);
                continue;
            }
            if (unit.type() == nuPPS) {
                pps = std::make_unique<PPSUnit>();
                pps->decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
                ASSERT_EQ(pps->deserialize(), 0);
                continue;
            }
            if (unit.type() != nuSliceIDR && unit.type() != nuSliceNonIDR)
                continue;
            // Less than a byte, one bit short of a byte, exactly a byte, and a byte and a half:
            // the shifts in which the copying of bits can differ.
            for (int growth: {1, 7, 8, 12}) {
                SliceUnit slice;
                slice.headerOnly = 0;
                // growField() changes the unit in place, so the slice is decoded anew for each
                // growth.
                slice.decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
                ASSERT_EQ(slice.deserializeWith(sps.get(), pps.get()), 0);
                const int headerEnd = slice.headerEndBitPosition;
                const int frameNum = slice.frame_num;
                const QByteArray before(reinterpret_cast<const char *>(slice.decoded), slice.decodedSize);
                const std::vector<int> l0 = slice.lumaWeightsL0;
                ASSERT_TRUE(slice.growField(slice.frameNumBitPosition + 8, sps->log2MaxFrameNum + growth, sps->log2MaxFrameNum));
                EXPECT_EQ(slice.headerEndBitPosition, headerEnd + growth);

                // The grown header parses against a set with the wider frame_num.
                const int saved = sps->log2MaxFrameNum;
                // The set is shared by the other growths and slices, so its width is changed for
                // this one parse and put back before the result is checked.
                sps->log2MaxFrameNum += growth;
                SliceUnit reparsed;
                reparsed.headerOnly = 0;
                const int result = reparsed.deserialize(slice.decoded, slice.decoded + slice.decodedSize, {{0, sps.get()}}, {{0, pps.get()}});
                sps->log2MaxFrameNum = saved;
                ASSERT_EQ(result, 0);
                EXPECT_EQ(reparsed.frame_num, frameNum);
                EXPECT_EQ(reparsed.lumaWeightsL0, l0);
                EXPECT_EQ(reparsed.headerEndBitPosition, headerEnd + growth);

                const quint8 *old = u8(before);
                // CABAC data starts on a byte boundary, so its bytes move as a whole and the gap
                // in front is filled with ones. For a header of 45 bits grown by 7, the data moves
                // from byte (45 + 7) / 8 = 6 to (52 + 7) / 8 = 7, and bits 52 to 55 are four ones.
                if (pps->entropy_coding_mode_flag) {
                    const int oldData = (headerEnd + 7) / 8;
                    const int newData = (headerEnd + growth + 7) / 8;
                    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(slice.decoded) + newData, slice.decodedSize - newData),
                              before.mid(oldData));
                    EXPECT_EQ(bitString(slice.decoded, headerEnd + growth, newData * 8), std::string(size_t(newData * 8 - headerEnd - growth), '1'));
                } else {
                    // CAVLC data follows the header directly, so all of its bits shift. Its end is
                    // the stop bit, in the last byte that is not zero; zero bytes behind it are
                    // not part of the data.
                    int last = before.size() - 1;
                    while (last > 0 && before[last] == 0)
                        --last;
                    const int stop = last * 8 + 8 - NALUnit::trailingBitCount(quint8(before[last]));
                    EXPECT_EQ(bitString(slice.decoded, headerEnd + growth, stop + growth + 1), bitString(old, headerEnd, stop + 1));
                    // The size follows from the new place of the stop bit. With the stop bit at 79
                    // and a growth of 1 it moves to bit 80, the first of byte 10, and the unit has
                    // 80 / 8 + 1 = 11 bytes.
                    EXPECT_EQ(slice.decodedSize, (stop + growth) / 8 + 1);
                }
                ++grown;
            }
        }
        // One slice adds four, so more than four means that at least two slices were grown.
        EXPECT_GT(grown, 4) << name.toStdString();
    }
}

TEST(SliceGrowthTest, GrowthAbove128BitsChangesNothing)
{
    FieldSets sets;
    const SPSUnit &sps = sets.sps;
    const PPSUnit &pps = sets.pps;
    SliceUnit slice;
    slice.headerOnly = 0;
    load(slice, bottomFieldSlice());
    ASSERT_EQ(slice.deserializeWith(&sps, &pps), 0);
    const QByteArray before(reinterpret_cast<const char *>(slice.decoded), slice.decodedSize);
    const int headerEnd = slice.headerEndBitPosition;
    // The growth is 129 bits, one above the limit. The call reports this by returning false and
    // has to leave the bytes and the header end as they were.
    EXPECT_FALSE(slice.growField(slice.frameNumBitPosition + 8, 4 + 129, 4));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(slice.decoded), slice.decodedSize), before);
    EXPECT_EQ(slice.headerEndBitPosition, headerEnd);
    // A growth of zero succeeds, while a new width below the old one is a caller's error and
    // throws.
    EXPECT_TRUE(slice.growField(slice.frameNumBitPosition + 8, 4, 4));
    EXPECT_THROW(slice.growField(slice.frameNumBitPosition + 8, 3, 4), BitStreamException);
}

// A set with NAL HRD (cpb delays of 13 and 6 bits) and pic_struct.
std::unique_ptr<SPSUnit> hrdSps()
{
    return firstSps(x264Stream("hrd"));
}

TEST(SeiTest, TruncatedPictureTimingIsReportedAndTheWalkEnds)
{
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/sei");
    ASSERT_TRUE(OvLog::instance()->create(base, 1 << 20, 1, OV_LOG_WARNING));
    const std::unique_ptr<SPSUnit> sps = hrdSps();
    ASSERT_TRUE(sps);
    ASSERT_EQ(sps->nal_hrd_parameters_present_flag, 1);
    SEIUnit sei;
    // Message type 1 (picture timing) with one byte of payload, then a user data message. The two
    // delays alone take 13 + 6 = 19 bits, so the 8 bits present are too few. The result is still
    // 0: a bad message ends the walk but does not fail the unit.
    load(sei, QByteArray("\x06\x01\x01\x55\x05\x01\x77\x80", 8));
    EXPECT_EQ(sei.deserialize(*sps, 1), 0);
    EXPECT_TRUE(sei.userData.isEmpty()); // the walk ended at the bad message
    OvLog::instance()->setLogLevel(OV_LOG_UNKNOWN);
    QFile file(base + QStringLiteral(".log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("(WARNING): Bad SEI detected. SEI too short"));

    // A user data message that claims more than is left is not taken.
    SEIUnit longClaim;
    // The size byte 0x20 claims 32 bytes where three are left. The type is not listed either, so
    // payloadTypes names no message whose payload was missing.
    load(longClaim, QByteArray("\x06\x05\x20\x01\x02\x80", 6));
    EXPECT_EQ(longClaim.deserialize(*sps, 1), 0);
    EXPECT_TRUE(longClaim.userData.isEmpty());
    EXPECT_TRUE(longClaim.payloadTypes.isEmpty());
}

TEST(SeiTest, SumsOfLongFfRunsEndTheWalk)
{
    // Above 8 MB of 0xFF the sum of a payload type or size would leave int.
    const int run = std::numeric_limits<int>::max() / 0xFF + 2;
    const QByteArray ff(run, char(0xFF));
    struct Case
    {
        const char *name;
        QByteArray unit;
    };
    const Case cases[] = {
        {"payload type", QByteArray("\x06", 1) + ff + QByteArray("\x01\x01\x80", 3)},
        {"payload size", QByteArray("\x06\x05", 2) + ff + QByteArray("\x00\x80", 2)},
    };
    SPSUnit sps;
    for (const Case &c: cases) {
        SEIUnit sei;
        load(sei, c.unit);
        EXPECT_EQ(sei.deserialize(sps, 0), 0) << c.name;
        EXPECT_TRUE(sei.payloadTypes.isEmpty()) << c.name;
        EXPECT_TRUE(sei.userData.isEmpty()) << c.name;
        SEIUnit rebuilt;
        load(rebuilt, c.unit);
        // Parsing ends quietly, but rebuilding has to write the unit again and so throws. It must
        // do so before it touches the unit, which the size check below confirms.
        EXPECT_THROW(rebuilt.rebuild(sps, true, 0), BitStreamException) << c.name << ": larger than a rebuilt unit can be";
        EXPECT_EQ(rebuilt.decodedSize, c.unit.size()) << c.name;
    }
}

TEST(SeiTest, PictureTimingClockFlags)
{
    SPSUnit sps; // no HRD, pic_struct present
    sps.pic_struct_present_flag = 1;
    struct Case
    {
        int picStruct;
        const char *hex;
    };
    // The payload byte is pic_struct in 4 bits, one 0 for each clock flag, then a 1 and zeros up
    // to the byte end. For 3 there are two flags: 0011 00 10 = 0x32. For 5 there are three: 0101
    // 000 1 = 0x51. The value 9 is reserved and has no flags: 1001 1000 = 0x98.
    const Case cases[] = {{3, "0601013280"}, {9, "0601019880"}, {5, "0601015180"}, {0, "0601010480"}};
    for (const Case &c: cases) {
        SEIUnit sei;
        sei.pic_struct = c.picStruct;
        quint8 out[16] = {};
        BitWriter writer(out, out + sizeof(out));
        sei.serializePicTiming(sps, writer, true);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out), writer.bitsWritten() / 8).toHex(), QByteArray(c.hex)) << c.picStruct;
    }
}

TEST(SeiTest, RebuildDropsTimingAndKeepsUserDataByteForByte)
{
    const std::unique_ptr<SPSUnit> sps = hrdSps();
    ASSERT_TRUE(sps);
    int userDataUnits = 0;
    int timingUnits = 0;
    for (const Unit &unit: splitAnnexB(x264Stream("hrd").bytes)) {
        if (unit.type() != nuSEI)
            continue;
        SEIUnit original;
        original.decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
        ASSERT_EQ(original.deserialize(*sps, 1), 0);
        // Taken after decoding, so emulation prevention is gone and load() accepts the bytes for
        // both rebuilds.
        const QByteArray decoded(reinterpret_cast<const char *>(original.decoded), original.decodedSize);

        SEIUnit kept;
        load(kept, decoded);
        // With false the timing messages stay. They are written anew from the parsed fields, so
        // the types and delays are compared after another parse.
        kept.rebuild(*sps, false, 1);
        SEIUnit keptParsed;
        load(keptParsed, QByteArray(reinterpret_cast<const char *>(kept.decoded), kept.decodedSize));
        ASSERT_EQ(keptParsed.deserialize(*sps, 1), 0);
        EXPECT_EQ(keptParsed.payloadTypes, original.payloadTypes);
        EXPECT_EQ(keptParsed.cpb_removal_delay, original.cpb_removal_delay);
        EXPECT_EQ(keptParsed.dpb_output_delay, original.dpb_output_delay);

        SEIUnit dropped;
        load(dropped, decoded);
        // With true the messages of type 0 (buffering period) and type 1 (picture timing) are left
        // out.
        dropped.rebuild(*sps, true, 1);
        const QByteArray rebuilt(reinterpret_cast<const char *>(dropped.decoded), dropped.decodedSize);
        SEIUnit droppedParsed;
        load(droppedParsed, rebuilt);
        ASSERT_EQ(droppedParsed.deserialize(*sps, 1), 0);
        EXPECT_FALSE(droppedParsed.payloadTypes.contains(0));
        EXPECT_FALSE(droppedParsed.payloadTypes.contains(1));
        if (original.payloadTypes.contains(5)) {
            EXPECT_EQ(rebuilt, decoded); // x264's user data unit alone
            ++userDataUnits;
        }
        if (original.payloadTypes.contains(1) || original.payloadTypes.contains(0)) {
            EXPECT_EQ(rebuilt.size(), 2); // header and trailing byte
            ++timingUnits;
        }
    }
    // The counts keep the checks inside the two conditions above from being skipped without
    // notice.
    EXPECT_EQ(userDataUnits, 1);
    EXPECT_GT(timingUnits, 1);
}

} // namespace
