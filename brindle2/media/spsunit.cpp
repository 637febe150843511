/*
 * Parses an H.264 sequence parameter set out of decoded and derives picture size, cropping, frame
 * rate and bit rate from it. parse resets the optional fields and then reads in syntax order;
 * parseVui and parseHrd go on from wherever the shared reader stands. Bit positions noted on the
 * way let setFps overwrite the timing values in place and let insertNalHrd find the flag it
 * replaces. insertNalHrd changes the length of the unit, so it builds a new buffer and parses
 * again. BitStreamException is caught in deserialize and nowhere else here.
 */
#include "spsunit.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Widths of frame_num and pic_order_cnt_lsb feed overwriteBits, which takes
// at most 32 bits; H.264 allows up to 16.
constexpr quint32 kMaxLog2Minus4 = 12;
// In pixels, so 1024 macroblocks. Bounding sides and crop offsets by it keeps the size arithmetic
// below well within int.
constexpr int kMaxPictureSide = 16384;
constexpr quint32 kMaxCpbCount = 32;

[[noreturn]] void malformed()
{
    throw BitStreamException();
}

// Cuts to 32 bits and reinterprets them as signed, so a code above 2^31 - 1 comes out negative:
// 4294967295 gives -1. Fields that size a loop or a shift are checked as quint32 instead.
inline int toInt(quint64 value)
{
    return int(quint32(value));
}

// All 16 is the flat matrix, the one H.264 applies when no scaling matrix is sent.
void fillDefaultLists(int list4x4[6][16], int list8x8[6][64])
{
    for (int i = 0; i < 6; ++i) {
        std::fill(list4x4[i], list4x4[i] + 16, 16);
        std::fill(list8x8[i], list8x8[i] + 64, 16);
    }
}

} // namespace

SPSUnit::SPSUnit()
{
    fillDefaultLists(scalingList4x4, scalingList8x8);
    std::fill(useDefaultScalingMatrix, useDefaultScalingMatrix + 12, quint8(1));
}

// Profiles whose set carries the chroma format, bit depths and scaling lists. If one were missing
// here, parse would take its chroma_format_idc for the frame_num width and misread everything
// after it.
bool SPSUnit::hasHighProfileFields(int profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: case 144:
        return true;
    default:
        return false;
    }
}

int SPSUnit::deserialize()
{
    // The header byte, profile, constraint flags and level, which parse reads by index.
    if (!decoded || decodedSize < 4)
        return ResultMalformed;
    const int result = NALUnit::deserialize(decoded, decoded + decodedSize);
    if (result != ResultOk)
        return result;
    try {
        parse();
    } catch (const BitStreamException &) {
        return ResultMalformed;
    }
    valid = 1;
    // The reader starts at decoded + 4, so 32 bits are added to count from the header byte. This
    // is the end of the syntax, in front of the trailing bits, and tells insertNalHrd how much to
    // copy.
    endBitPosition = reader.bitsRead() + 32;
    return ResultOk;
}

// Values are coded as differences to the one before. Once nextScale is 0 no more is read and the
// last value repeats: differences 8 and -16 give 16 and then 0, so the whole list is 16. A 0 at
// the first entry instead sets useDefault, and the 8s then stored are not the matrix meant.
void SPSUnit::readScalingList(BitReader &reader, int *list, int size, quint8 &useDefault)
{
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size; ++j) {
        if (nextScale != 0) {
            const qint64 delta = reader.getSignedGolomb();
            // The second round of modulo keeps the result in 0..255 for large negative
            // differences: 8 with -300 gives -36 and then 220. The 64-bit delta keeps the sum from
            // overflowing.
            nextScale = int((((lastScale + delta + 256) % 256) + 256) % 256);
            useDefault = (j == 0 && nextScale == 0) ? 1 : 0;
        }
        list[j] = nextScale == 0 ? lastScale : nextScale;
        lastScale = list[j];
    }
}

void SPSUnit::parse()
{
    // Byte 0 is the header byte. These three bytes have fixed places and need no bit reader.
    profile_idc = decoded[1];
    constraint_set0_flag = (decoded[2] >> 7) & 1;
    constraint_set1_flag = (decoded[2] >> 6) & 1;
    constraint_set2_flag = (decoded[2] >> 5) & 1;
    constraint_set3_flag = (decoded[2] >> 4) & 1;
    level_idc = decoded[3];
    // Absent syntax assigns nothing, so a second parse of the same object would keep old values
    // without this block. 1 is 4:2:0, the format when none is sent. Bit depths of 0 mean they were
    // not sent, as those read get 8 added. For the flags and positions set to -1 it means not
    // read.
    chroma_format_idc = 1;
    residual_colour_transform_flag = 0;
    bitDepthLuma = bitDepthChroma = 0;
    qpprime_y_zero_transform_bypass_flag = seq_scaling_matrix_present_flag = 0;
    fillDefaultLists(scalingList4x4, scalingList8x8);
    std::fill(useDefaultScalingMatrix, useDefaultScalingMatrix + 12, quint8(1));
    std::fill(scalingListPresent, scalingListPresent + 12, quint8(0));
    mb_adaptive_frame_field_flag = 0;
    frame_crop_left_offset = frame_crop_right_offset = frame_crop_top_offset = frame_crop_bottom_offset = 0;
    vui_parameters_present_flag = 0;
    sar_width = sar_height = 0;
    timingInfoBitPosition = -1;
    num_units_in_tick = time_scale = 0;
    fixed_frame_rate_flag = -1;
    nalHrdBitPosition = -1;
    nal_hrd_parameters_present_flag = vcl_hrd_parameters_present_flag = -1;
    low_delay_hrd_flag = 0;
    pic_struct_present_flag = -1;
    bit_rate_scale = 0;
    bit_rate_value_minus1.clear();
    cpb_size_value_minus1.clear();
    cbr_flag.clear();

    reader.setBuffer(decoded + 4, decoded + decodedSize);
    seq_parameter_set_id = toInt(reader.getGolomb());
    pic_order_cnt_type = 0;

    if (hasHighProfileFields(profile_idc)) {
        chroma_format_idc = toInt(reader.getGolomb());
        if (chroma_format_idc == 3)
            residual_colour_transform_flag = reader.getBit();
        bitDepthLuma = toInt(quint64(reader.getGolomb()) + 8);
        bitDepthChroma = toInt(quint64(reader.getGolomb()) + 8);
        qpprime_y_zero_transform_bypass_flag = reader.getBit();
        seq_scaling_matrix_present_flag = reader.getBit();
        if (seq_scaling_matrix_present_flag) {
            // Six 4x4 lists and two 8x8 lists, or six of each with 4:4:4. A list not present keeps
            // the flat values and its useDefaultScalingMatrix mark, and scalingListPresent tells
            // it from one that was sent.
            const int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                scalingListPresent[i] = quint8(reader.getBit());
                if (!scalingListPresent[i])
                    continue;
                if (i < 6)
                    readScalingList(reader, scalingList4x4[i], 16, useDefaultScalingMatrix[i]);
                else
                    readScalingList(reader, scalingList8x8[i - 6], 64, useDefaultScalingMatrix[i]);
            }
        }
    }

    // Checked while still unsigned, so a huge code cannot slip through as a negative int. 0..12
    // become widths of 4..16 bits.
    const quint32 log2FrameNumMinus4 = reader.getGolomb();
    if (log2FrameNumMinus4 > kMaxLog2Minus4)
        malformed();
    log2MaxFrameNum = int(log2FrameNumMinus4) + 4;
    pic_order_cnt_type = toInt(reader.getGolomb());
    log2MaxPicOrderCntLsb = 0;
    delta_pic_order_always_zero_flag = 0;
    // Type 2 has no syntax of its own and passes both branches.
    if (pic_order_cnt_type == 0) {
        const quint32 log2PocMinus4 = reader.getGolomb();
        if (log2PocMinus4 > kMaxLog2Minus4)
            malformed();
        log2MaxPicOrderCntLsb = int(log2PocMinus4) + 4;
    } else if (pic_order_cnt_type == 1) {
        delta_pic_order_always_zero_flag = reader.getBit();
        offset_for_non_ref_pic = reader.getSignedGolomb();
        offset_for_top_to_bottom_field = reader.getSignedGolomb();
        const quint32 cycle = reader.getGolomb();
        // Has to come before the loop, which writes offset_for_ref_frame up to this count.
        if (cycle >= 256)
            malformed();
        num_ref_frames_in_pic_order_cnt_cycle = int(cycle);
        for (int i = 0; i < num_ref_frames_in_pic_order_cnt_cycle; ++i)
            offset_for_ref_frame[i] = reader.getSignedGolomb();
    }

    const quint32 refFrames = reader.getGolomb();
    if (refFrames > quint32(maxRefFrames))
        malformed();
    num_ref_frames = int(refFrames);
    gaps_in_frame_num_value_allowed_flag = reader.getBit();
    // 119 means 120 macroblocks, or 1920 pixels. For 1080 lines the height code is 67, giving 68 *
    // 16 = 1088, and cropping takes off the other 8.
    const quint32 widthMinus1 = reader.getGolomb();
    if (widthMinus1 >= quint32(kMaxPictureSide / 16))
        malformed();
    picWidthInMbs = int(widthMinus1) + 1;
    const quint32 heightMinus1 = reader.getGolomb();
    if (heightMinus1 >= quint32(kMaxPictureSide / 16))
        malformed();
    picHeightInMapUnits = int(heightMinus1) + 1;
    frame_mbs_only_flag = reader.getBit();
    // Without frame_mbs_only_flag a map unit spans two macroblock rows, so the height doubles. The
    // check above could not know that, as the flag comes after the height.
    if ((2 - frame_mbs_only_flag) * picHeightInMapUnits * 16 > kMaxPictureSide)
        malformed();
    if (!frame_mbs_only_flag)
        mb_adaptive_frame_field_flag = reader.getBit();
    direct_8x8_inference_flag = reader.getBit();
    frame_cropping_flag = reader.getBit();
    if (frame_cropping_flag) {
        int *offsets[] = {&frame_crop_left_offset, &frame_crop_right_offset,
                          &frame_crop_top_offset, &frame_crop_bottom_offset};
        for (int *offset: offsets) {
            const quint32 value = reader.getGolomb();
            if (value > quint32(kMaxPictureSide))
                malformed();
            *offset = int(value);
        }
        // getWidth and getHeight need the chroma format, frame_mbs_only_flag and all four offsets,
        // so this waits until they are read. Without cropping both sizes are positive already.
        if (getWidth() <= 0 || getHeight() <= 0)
            malformed();
    }
    // The slice header needs it for the width of slice_group_change_cycle.
    picSizeInMapUnits = picWidthInMbs * picHeightInMapUnits;
    vui_parameters_present_flag = reader.getBit();
    if (vui_parameters_present_flag)
        parseVui();
}

void SPSUnit::parseVui()
{
    aspect_ratio_info_present_flag = reader.getBit();
    if (aspect_ratio_info_present_flag) {
        aspect_ratio_idc = int(reader.getBits(8));
        // 255 means the ratio is sent as two numbers. For other codes sar_width and sar_height
        // stay 0, and sampleAspectRatioFromIdc gives the ratio.
        if (aspect_ratio_idc == 255) {
            sar_width = int(reader.getBits(16));
            sar_height = int(reader.getBits(16));
        }
    }
    overscan_info_present_flag = reader.getBit();
    if (overscan_info_present_flag)
        overscan_appropriate_flag = reader.getBit();
    video_signal_type_present_flag = reader.getBit();
    if (video_signal_type_present_flag) {
        video_format = int(reader.getBits(3));
        video_full_range_flag = reader.getBit();
        colour_description_present_flag = reader.getBit();
        if (colour_description_present_flag) {
            colour_primaries = int(reader.getBits(8));
            transfer_characteristics = int(reader.getBits(8));
            matrix_coefficients = int(reader.getBits(8));
        }
    }
    chroma_loc_info_present_flag = reader.getBit();
    if (chroma_loc_info_present_flag) {
        chroma_sample_loc_type_top_field = toInt(reader.getGolomb());
        chroma_sample_loc_type_bottom_field = toInt(reader.getGolomb());
    }
    timing_info_present_flag = reader.getBit();
    if (timing_info_present_flag) {
        // The first bit of num_units_in_tick, counted from decoded + 4. time_scale follows
        // directly, which setFps relies on when it writes at this position and 32 bits on.
        timingInfoBitPosition = reader.bitsRead();
        num_units_in_tick = reader.getBits(32);
        time_scale = reader.getBits(32);
        fixed_frame_rate_flag = reader.getBit();
    }
    // Counted from the header byte, unlike timingInfoBitPosition. It is taken before the read and
    // so names the flag itself.
    nalHrdBitPosition = reader.bitsRead() + 32;
    nal_hrd_parameters_present_flag = reader.getBit();
    if (nal_hrd_parameters_present_flag)
        parseHrd();
    vcl_hrd_parameters_present_flag = reader.getBit();
    if (vcl_hrd_parameters_present_flag)
        parseHrd();
    // Sent once behind both HRD blocks, and just when there is at least one. insertNalHrd has to
    // restore this rule when it adds the first.
    if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag)
        low_delay_hrd_flag = reader.getBit();
    pic_struct_present_flag = reader.getBit();
    bitstream_restriction_flag = reader.getBit();
    if (bitstream_restriction_flag) {
        motion_vectors_over_pic_boundaries_flag = reader.getBit();
        max_bytes_per_pic_denom = toInt(reader.getGolomb());
        max_bits_per_mb_denom = toInt(reader.getGolomb());
        log2_max_mv_length_horizontal = toInt(reader.getGolomb());
        log2_max_mv_length_vertical = toInt(reader.getGolomb());
        num_reorder_frames = toInt(reader.getGolomb());
        max_dec_frame_buffering = toInt(reader.getGolomb());
    }
}

// Serves the NAL and the VCL block with the same fields. When a set has both, the second call
// overwrites the first, and the VCL values remain.
void SPSUnit::parseHrd()
{
    const quint32 count = reader.getGolomb();
    if (count >= kMaxCpbCount)
        malformed();
    cpb_cnt_minus1 = int(count);
    bit_rate_scale = int(reader.getBits(4));
    cpb_size_scale = int(reader.getBits(4));
    // Filled aside and swapped in after the loop, so an exception halfway leaves the three vectors
    // as they were and equal in length. cpb_cnt_minus1 has changed by then.
    std::vector<quint32> rates(count + 1), sizes(count + 1);
    std::vector<quint8> cbr(count + 1);
    for (quint32 i = 0; i <= count; ++i) {
        rates[i] = reader.getGolomb();
        sizes[i] = reader.getGolomb();
        cbr[i] = quint8(reader.getBit());
    }
    bit_rate_value_minus1.swap(rates);
    cpb_size_value_minus1.swap(sizes);
    cbr_flag.swap(cbr);
    initial_cpb_removal_delay_length_minus1 = int(reader.getBits(5));
    cpb_removal_delay_length_minus1 = int(reader.getBits(5));
    dpb_output_delay_length_minus1 = int(reader.getBits(5));
    time_offset_length = int(reader.getBits(5));
}

// Horizontal offsets count chroma samples, which are two pixels wide in 4:2:0 and 4:2:2 and one
// otherwise.
int SPSUnit::getCropX() const
{
    const int sum = frame_crop_left_offset + frame_crop_right_offset;
    return (chroma_format_idc == 1 || chroma_format_idc == 2) ? sum * 2 : sum;
}

// The unit is doubled for field coding and again for 4:2:0. An interlaced picture of 34 map units
// has 1088 lines; a bottom offset of 2 takes off 2 * 2 * 2 = 8 and leaves 1080.
int SPSUnit::getCropY() const
{
    int crop = (frame_crop_top_offset + frame_crop_bottom_offset) * (2 - frame_mbs_only_flag);
    if (chroma_format_idc == 1)
        crop *= 2;
    return crop;
}

// Separately coded planes count as 0, like monochrome, though chroma_format_idc stays 3.
int SPSUnit::chromaArrayType() const
{
    return residual_colour_transform_flag ? 0 : chroma_format_idc;
}

int SPSUnit::getWidth() const
{
    return picWidthInMbs * 16 - getCropX();
}

int SPSUnit::getHeight() const
{
    return (2 - frame_mbs_only_flag) * picHeightInMapUnits * 16 - getCropY();
}

double SPSUnit::getFps() const
{
    if (num_units_in_tick == 0)
        return 0;
    // time_scale counts fields, two to a frame, hence the half: 50 over 1 is 25 frames a second. 0
    // stands for an unknown rate.
    const float fps = float(time_scale) / float(num_units_in_tick) * 0.5f;
    return fps;
}

void SPSUnit::setFps(double fps)
{
    // Written as !(fps > 0) so that NaN is refused too. Without timing info in the set there are
    // no bits to overwrite, and nothing is added.
    if (timingInfoBitPosition < 0 || !decoded || !(fps > 0))
        return;
    // The rate is kept as a whole number over a fitted tick: 29.97 gives n = 30, time_scale
    // 60000000 and num_units_in_tick 1001001, which getFps turns back into about 29.97. A rate
    // below 0.5 rounds to 0 and is refused.
    const int n = int(fps + 0.5);
    // time_scale = n * 2000000 must fit its 32 bits.
    if (n <= 0 || n > 2147)
        return;
    time_scale = quint32(n) * 2000000u;
    num_units_in_tick = quint32(n * 1000000.0 / fps + 0.5);
    ::overwriteBits(decoded + 4, timingInfoBitPosition, 32, num_units_in_tick);
    ::overwriteBits(decoded + 4, timingInfoBitPosition + 32, 32, time_scale);
}

qint64 SPSUnit::getBitRate() const
{
    if (bit_rate_value_minus1.empty())
        return 0;
    // Bits per second of the first schedule: 15624 at scale 0 is 15625 * 64 = 1000000. Widened
    // before the shift, as large values would not fit an int.
    return (qint64(bit_rate_value_minus1[0]) + 1) << (6 + bit_rate_scale);
}

QPair<int, int> SPSUnit::sampleAspectRatioFromIdc(int idc)
{
    static const int kTable[17][2] = {
        {0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3}, {3, 2}, {2, 1}};
    // 0 is unspecified and 255 has its ratio in sar_width and sar_height; both give (0, 0), like
    // the reserved codes.
    if (idc < 1 || idc > 16)
        return qMakePair(0, 0);
    return qMakePair(kTable[idc][0], kTable[idc][1]);
}

// Must write in the order parseHrd reads. Vectors shorter than the count are filled up with zeros,
// so the number of entries still agrees with the count written in front.
void SPSUnit::writeHrd(BitWriter &writer) const
{
    const int count = cpb_cnt_minus1;
    if (count < 0 || count >= int(kMaxCpbCount))
        throw BitStreamException();
    writer.putGolomb(quint32(count));
    writer.putBits(4, quint32(bit_rate_scale));
    writer.putBits(4, quint32(cpb_size_scale));
    for (int i = 0; i <= count; ++i) {
        const size_t k = size_t(i);
        writer.putGolomb(k < bit_rate_value_minus1.size() ? bit_rate_value_minus1[k] : 0);
        writer.putGolomb(k < cpb_size_value_minus1.size() ? cpb_size_value_minus1[k] : 0);
        writer.putBit(k < cbr_flag.size() ? cbr_flag[k] : 0);
    }
    writer.putBits(5, quint32(initial_cpb_removal_delay_length_minus1));
    writer.putBits(5, quint32(cpb_removal_delay_length_minus1));
    writer.putBits(5, quint32(dpb_output_delay_length_minus1));
    writer.putBits(5, quint32(time_offset_length));
}

void SPSUnit::insertNalHrd()
{
    // The flag is -1 when the set has no VUI, so this goes on just for a flag that was read as 0.
    if (nal_hrd_parameters_present_flag != 0 || nalHrdBitPosition < 0 || !decoded)
        return;
    const int capacity = decodedSize + 16;
    std::unique_ptr<quint8[]> out(new quint8[size_t(capacity)]());
    // Whole bytes in front of the flag are copied as they are. For position 101 that is 12 bytes,
    // and the 5 bits ahead of the flag in byte 12 go through the writer.
    const int flagByte = nalHrdBitPosition / 8;
    memcpy(out.get(), decoded, size_t(flagByte));

    BitReader source(decoded + flagByte, decoded + decodedSize);
    BitWriter writer(out.get() + flagByte, out.get() + capacity);
    const int lead = nalHrdBitPosition % 8;
    writer.putBits(lead, source.getBits(lead));
    writer.putBit(1);
    writeHrd(writer);
    // Skips the NAL flag and the VCL flag, which are neighbours because no NAL block stood between
    // them. Both are written anew.
    source.skipBits(2);
    writer.putBit(vcl_hrd_parameters_present_flag);
    // Without a VCL block the source has no low_delay_hrd_flag, yet the new NAL block calls for
    // one. With a VCL block it is already in the bits copied below.
    if (!vcl_hrd_parameters_present_flag)
        writer.putBit(low_delay_hrd_flag);
    // Counts up to the end of the syntax, leaving the old trailing bits out. They would sit at the
    // wrong alignment, so new ones are written after the loop.
    int remaining = endBitPosition - (nalHrdBitPosition + 2);
    while (remaining > 0) {
        const int n = std::min(remaining, 32);
        writer.putBits(n, source.getBits(n));
        remaining -= n;
    }
    writer.putTrailingBits();
    const int newSize = flagByte + writer.bitsWritten() / 8;

    // release hands the buffer over, so the unique_ptr no longer frees it. Up to here decoded is
    // untouched, and an exception from writeHrd leaves the unit as it was.
    replaceDecoded(out.release(), newSize, capacity);
    // Positions and flags follow the new layout.
    deserialize();
}

QString SPSUnit::toString() const
{
    QString profile;
    // Sorts by number alone: up to 66 is shown as Baseline, 67..77 as Main and all above as High,
    // whatever the profile's own name.
    if (profile_idc <= 66)
        profile = QStringLiteral("Baseline@");
    else if (profile_idc > 77)
        profile = QStringLiteral("High@");
    else
        profile = QStringLiteral("Main@");
    const double fps = getFps();
    const QString rate = (num_units_in_tick == 0 || fps == 0) ? QStringLiteral("not found") : QString::number(fps);
    // level_idc holds ten times the level, so 31 is shown as 3.1. The p or i follows
    // frame_mbs_only_flag, so a set that merely allows field coding shows i.
    return QStringLiteral("Profile: ") + profile + QString::number(level_idc / 10) + QLatin1Char('.')
        + QString::number(level_idc % 10) + QStringLiteral("  Resolution: ") + QString::number(getWidth())
        + QLatin1Char(':') + QString::number(getHeight()) + (frame_mbs_only_flag ? QLatin1Char('p') : QLatin1Char('i'))
        + QStringLiteral("  Frame rate: ") + rate;
}
