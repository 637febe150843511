/*
 * Parses an H.264 picture parameter set from the unescaped bytes in decoded into fields, and can
 * re-encode one under a new id and entropy coding mode. deserialize sets up the reader, and parse
 * then takes the syntax elements strictly in stream order, since each one's position depends on
 * those before it. Malformed input travels as BitStreamException, which deserialize turns into a
 * result code and copyWithNewIds lets through. copyWithNewIds builds new bytes first, then parses
 * them again so that fields and bit positions match the new buffer.
 */
#include "ppsunit.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "media/spsunit.h"

namespace {

constexpr quint32 kMaxSliceGroupEntries = 256;
// num_ref_idx_lX_active_minus1 sizes the reference loops of the slice header.
constexpr quint32 kMaxRefIdxMinus1 = 31;

[[noreturn]] void malformed()
{
    throw BitStreamException();
}

// Narrows without a range check, so a value above 0x7FFFFFFF comes out negative. In parse it
// serves only for values that size no loop and index no array there.
inline int toInt(quint32 value)
{
    return int(value);
}

// Smallest number of bits that can tell value cases apart: 5 gives 3, because 4 < 5 <= 8; 0 and 1
// give 0. The 64-bit shift keeps the loop defined when bits reaches 32.
int ceilLog2(quint32 value)
{
    int bits = 0;
    while ((quint64(1) << bits) < value)
        ++bits;
    return bits;
}

} // namespace

PPSUnit::PPSUnit()
{
    // Flat 16 is the neutral scaling of H.264; a list that the stream does not send keeps what the
    // array holds.
    for (auto &list: scalingList4x4)
        std::fill(list, list + 16, 16);
    for (auto &list: scalingList8x8)
        std::fill(list, list + 64, 16);
}

// valid is set only after the whole set has been read. On a failure the fields read up to then are
// already overwritten, so go by the return code.
int PPSUnit::deserialize(int chromaFormatIdc)
{
    if (!decoded)
        return ResultMalformed;
    // Kept so that copyWithNewIds can parse the copied payload with the same number of scaling
    // lists.
    m_chromaFormatIdc = chromaFormatIdc;
    try {
        const int result = startReading(decoded, decoded + decodedSize);
        if (result != ResultOk)
            return result;
        parse(chromaFormatIdc);
    } catch (const BitStreamException &) {
        return ResultMalformed;
    }
    valid = 1;
    return ResultOk;
}

void PPSUnit::parse(int chromaFormatIdc)
{
    pic_parameter_set_id = toInt(reader.getGolomb());
    seq_parameter_set_id = toInt(reader.getGolomb());
    // Taken before the flag is read, so it is the position of the flag's own bit: with both ids 0,
    // each coded in one bit, it is 2.
    entropyCodingBitPosition = reader.bitsRead();
    entropy_coding_mode_flag = reader.getBit();
    pic_order_present_flag = reader.getBit();
    const quint32 groupsMinus1 = reader.getGolomb();
    // The arrays per slice group have 256 entries and the loops below run up to index
    // num_slice_groups_minus1, so 255 is the largest value let through.
    if (groupsMinus1 >= kMaxSliceGroupEntries)
        malformed();
    num_slice_groups_minus1 = int(groupsMinus1);
    slice_group_map_type = 0;
    if (num_slice_groups_minus1 > 0) {
        slice_group_map_type = toInt(reader.getGolomb());
        switch (slice_group_map_type) {
        case 0:
            for (int i = 0; i <= num_slice_groups_minus1; ++i)
                run_length_minus1[i] = toInt(reader.getGolomb());
            break;
        case 2:
            // One rectangle fewer than there are groups: the last group takes the map units that
            // no rectangle covers.
            for (int i = 0; i < num_slice_groups_minus1; ++i) {
                top_left[i] = toInt(reader.getGolomb());
                bottom_right[i] = toInt(reader.getGolomb());
            }
            break;
        case 3: case 4: case 5: {
            slice_group_change_direction_flag = reader.getBit();
            const quint32 rateMinus1 = reader.getGolomb();
            // The rate divides a picture's map units: more are never needed.
            if (rateMinus1 >= 0x7FFFFFFFu)
                malformed();
            // The check above keeps this sum within int: the largest rateMinus1 let through,
            // 0x7FFFFFFE, gives 0x7FFFFFFF.
            sliceGroupChangeRate = int(rateMinus1) + 1;
            break;
        }
        case 6: {
            const quint32 mapUnitsMinus1 = reader.getGolomb();
            if (mapUnitsMinus1 >= kMaxSliceGroupEntries)
                malformed();
            // The width follows from the number of groups: 3 groups (minus1 is 2) need 2 bits for
            // each map unit.
            const int bits = ceilLog2(quint32(num_slice_groups_minus1) + 1);
            for (quint32 i = 0; i <= mapUnitsMinus1; ++i)
                slice_group_id[i] = int(reader.getBits(bits));
            break;
        }
        default:
            break;
        }
    }
    const quint32 l0 = reader.getGolomb();
    const quint32 l1 = reader.getGolomb();
    if (l0 > kMaxRefIdxMinus1 || l1 > kMaxRefIdxMinus1)
        malformed();
    num_ref_idx_l0_default_active_minus1 = int(l0);
    num_ref_idx_l1_default_active_minus1 = int(l1);
    weighted_pred_flag = reader.getBit();
    weighted_bipred_idc = int(reader.getBits(2));
    pic_init_qp_minus26 = reader.getSignedGolomb();
    pic_init_qs_minus26 = reader.getSignedGolomb();
    chroma_qp_index_offset = reader.getSignedGolomb();
    deblocking_filter_control_present_flag = reader.getBit();
    constrained_intra_pred_flag = reader.getBit();
    redundant_pic_cnt_present_flag = reader.getBit();
    // bitsRead starts behind the header byte, while stopBitPosition counts from the header; the 8
    // brings both to one origin. If the base fields take 20 bits this is 28: a stop bit at 28
    // means no optional tail, one at 40 means there is more to read.
    baseEndBitPosition = reader.bitsRead() + 8;

    // The stop bit ends the payload; zero bytes behind it (a trailing zero
    // of the next start code) are not payload.
    if (baseEndBitPosition < stopBitPosition(decoded, decodedSize)) {
        transform_8x8_mode_flag = reader.getBit();
        pic_scaling_matrix_present_flag = reader.getBit();
        std::fill(scalingListPresent, scalingListPresent + 12, quint8(0));
        if (pic_scaling_matrix_present_flag) {
            // Six 4x4 lists, and 8x8 lists only with transform_8x8_mode_flag: 6 without it, 8 with
            // it, 12 with it in 4:4:4, which is the size of scalingListPresent.
            const int lists = 6 + (chromaFormatIdc == 3 ? 6 : 2) * transform_8x8_mode_flag;
            for (int i = 0; i < lists; ++i) {
                scalingListPresent[i] = quint8(reader.getBit());
                if (!scalingListPresent[i])
                    continue;
                if (i < 6)
                    SPSUnit::readScalingList(reader, scalingList4x4[i], 16, useDefaultScalingMatrix4x4[i]);
                else
                    SPSUnit::readScalingList(reader, scalingList8x8[i - 6], 64, useDefaultScalingMatrix8x8[i - 6]);
            }
        }
        second_chroma_qp_index_offset = reader.getSignedGolomb();
    }
    endBitPosition = reader.bitsRead() + 8;
}

// Copies the parsed fields only. The buffer and m_chromaFormatIdc are set afterwards by
// copyWithNewIds, through replaceDecoded and deserialize. A new parsed field has to be added here
// too.
void PPSUnit::copyFields(const PPSUnit &s)
{
    nal_ref_idc = s.nal_ref_idc;
    nal_unit_type = s.nal_unit_type;
    pic_parameter_set_id = s.pic_parameter_set_id;
    seq_parameter_set_id = s.seq_parameter_set_id;
    entropyCodingBitPosition = s.entropyCodingBitPosition;
    entropy_coding_mode_flag = s.entropy_coding_mode_flag;
    pic_order_present_flag = s.pic_order_present_flag;
    num_slice_groups_minus1 = s.num_slice_groups_minus1;
    slice_group_map_type = s.slice_group_map_type;
    memcpy(run_length_minus1, s.run_length_minus1, sizeof(run_length_minus1));
    memcpy(top_left, s.top_left, sizeof(top_left));
    memcpy(bottom_right, s.bottom_right, sizeof(bottom_right));
    slice_group_change_direction_flag = s.slice_group_change_direction_flag;
    sliceGroupChangeRate = s.sliceGroupChangeRate;
    memcpy(slice_group_id, s.slice_group_id, sizeof(slice_group_id));
    num_ref_idx_l0_default_active_minus1 = s.num_ref_idx_l0_default_active_minus1;
    num_ref_idx_l1_default_active_minus1 = s.num_ref_idx_l1_default_active_minus1;
    weighted_pred_flag = s.weighted_pred_flag;
    weighted_bipred_idc = s.weighted_bipred_idc;
    pic_init_qp_minus26 = s.pic_init_qp_minus26;
    pic_init_qs_minus26 = s.pic_init_qs_minus26;
    chroma_qp_index_offset = s.chroma_qp_index_offset;
    deblocking_filter_control_present_flag = s.deblocking_filter_control_present_flag;
    constrained_intra_pred_flag = s.constrained_intra_pred_flag;
    redundant_pic_cnt_present_flag = s.redundant_pic_cnt_present_flag;
    baseEndBitPosition = s.baseEndBitPosition;
    transform_8x8_mode_flag = s.transform_8x8_mode_flag;
    pic_scaling_matrix_present_flag = s.pic_scaling_matrix_present_flag;
    memcpy(scalingList4x4, s.scalingList4x4, sizeof(scalingList4x4));
    memcpy(useDefaultScalingMatrix4x4, s.useDefaultScalingMatrix4x4, sizeof(useDefaultScalingMatrix4x4));
    memcpy(scalingList8x8, s.scalingList8x8, sizeof(scalingList8x8));
    memcpy(useDefaultScalingMatrix8x8, s.useDefaultScalingMatrix8x8, sizeof(useDefaultScalingMatrix8x8));
    memcpy(scalingListPresent, s.scalingListPresent, sizeof(scalingListPresent));
    second_chroma_qp_index_offset = s.second_chroma_qp_index_offset;
    endBitPosition = s.endBitPosition;
    valid = s.valid;
}

void PPSUnit::copyWithNewIds(const PPSUnit &source, int newPicParameterSetId, int newEntropyCodingModeFlag)
{
    // Needs the header and at least one payload byte, and another unit as source. Up to copyFields
    // only local objects change, so an exception before that leaves this unit as it was.
    if (!source.decoded || source.decodedSize < 2 || &source == this)
        throw BitStreamException();
    // The source's bits behind its entropy_coding_mode_flag, up to and with
    // its stop bit.
    BitReader in(source.decoded + 1, source.decoded + source.decodedSize);
    // The three values are thrown away; reading them only moves the reader to the first bit that
    // is carried over.
    in.getGolomb();
    in.getGolomb();
    in.getBit();
    const int stopBit = stopBitPosition(source.decoded, source.decodedSize);
    // The stop bit's position counts from the header, bitsRead from behind it. With the stop bit
    // at 40 and 3 bits read, bits 11 to 40 remain, which is 30.
    int remaining = stopBit + 1 - 8 - in.bitsRead();
    if (remaining <= 0)
        throw BitStreamException();

    // The copy can outgrow the source because a new id may have a longer code: 0 takes 1 bit, 255
    // takes 17.
    const int capacity = source.decodedSize + 400;
    std::unique_ptr<quint8[]> out(new quint8[size_t(capacity)]());
    out[0] = source.decoded[0];
    BitWriter writer(out.get() + 1, out.get() + capacity);
    writer.putGolomb(quint32(newPicParameterSetId));
    writer.putGolomb(quint32(source.seq_parameter_set_id));
    writer.putBit(newEntropyCodingModeFlag);
    while (remaining > 0) {
        const int n = std::min(remaining, 32);
        writer.putBits(n, in.getBits(n));
        remaining -= n;
    }
    // The stop bit has been copied already, so only zeros fill up the last byte: after 21 bits, 3
    // more make 24, and the new size is 1 + 3 bytes.
    const int rest = writer.bitsWritten() % 8;
    if (rest)
        writer.putBits(8 - rest, 0);
    writer.flushBits();

    copyFields(source);
    replaceDecoded(out.release(), 1 + writer.bitsWritten() / 8, capacity);
    pic_parameter_set_id = newPicParameterSetId;
    entropy_coding_mode_flag = newEntropyCodingModeFlag;
    // The positions of the new layout.
    if (deserialize(source.m_chromaFormatIdc) != ResultOk)
        throw BitStreamException();
}
