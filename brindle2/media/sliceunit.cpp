/*
 * Reads an H.264 slice header into fields and writes one back from them, by running the same
 * templated walk with a reading or a writing codec. The walk follows the syntax order, since
 * earlier fields and the two parameter sets decide which later ones are present. Along the way it
 * records the bit positions of frame_num, pic_order_cnt_lsb and the header end. setFrameNumber and
 * growField edit the bits at those positions, so a parse or a write has to come first. A
 * BitStreamException raised inside the walk becomes ResultMalformed in deserialize and
 * serializeHeader.
 */
#include "sliceunit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/ppsunit.h"
#include "media/spsunit.h"

namespace {

// Compared with sliceType, which walkHeader folds to 0..4, and not with the raw slice_type, which
// may be 5..9.
enum SliceKind { SliceP = 0, SliceB = 1, SliceI = 2, SliceSP = 3, SliceSI = 4 };

// 32 references per list. walkHeader checks both counts against it before they size the
// modification and weight loops.
constexpr int kMaxRefIdxMinus1 = 31;
constexpr int kMaxGrowth = 128;

[[noreturn]] void malformed()
{
    throw BitStreamException();
}

// One walk over the header serves both the parse and the writer: the codec
// reads into the fields or writes them out.
struct ReadCodec
{
    // Tested with a plain if, so both branches are compiled for both codecs. That is why the two
    // structs need the same members with the same signatures, down to the int & that the writer
    // does not modify.
    static constexpr bool reading = true;
    BitReader &r;
    // A code above 2^31 - 1 turns negative here. Range checks on such values therefore compare as
    // quint32, which catches both ends with one test.
    void ue(int &v) { v = int(r.getGolomb()); }
    void se(int &v) { v = r.getSignedGolomb(); }
    void bits(int n, int &v) { v = int(r.getBits(n)); }
    int position() const { return r.bitsRead(); }
};

struct WriteCodec
{
    static constexpr bool reading = false;
    BitWriter &w;
    void ue(int &v) { w.putGolomb(quint32(v)); }
    void se(int &v) { w.putSignedGolomb(v); }
    void bits(int n, int &v) { w.putBits(n, quint32(v)); }
    int position() const { return w.bitsWritten(); }
};

void clearBits(quint8 *buffer, int position, int count)
{
    // overwriteBits takes at most 32 bits a call, so 70 bits are cleared as 32, 32 and 6. A count
    // of 0 or less does nothing.
    while (count > 0) {
        const int n = count < 32 ? count : 32;
        overwriteBits(buffer, position, n, 0);
        position += n;
        count -= n;
    }
}

} // namespace

SliceUnit::SliceUnit() = default;

namespace {

// maxEntries: the list's active references; H.264 allows no more
// modifications than that in a slice header. An idc past 3 is refused: it
// names no modification, and dropped it would leave the header written back
// shorter than it was read.
template <class C>
void walkModifications(C &codec, int &flag, std::vector<int> &pairs, int &absDiff, int &longTerm, int maxEntries)
{
    codec.bits(1, flag);
    // With the flag at 0 pairs keeps what an earlier parse left there, so its contents count only
    // while the flag is set. The writer stops here as well and does not write them.
    if (!flag)
        return;
    if (C::reading) {
        pairs.clear();
        // The closing 3 is tested before the limit, so a full list still ends properly: with
        // maxEntries 2, the codes 0, 1, 3 pass (operands aside), while a third modification is
        // refused.
        for (int entries = 0;; ++entries) {
            int idc = 0;
            codec.ue(idc);
            if (idc == 3)
                break;
            if (entries >= maxEntries || quint32(idc) > 2)
                malformed();
            // pairs is flat, idc and operand in turn: idc 0 with 4, then idc 2 with 1, is kept as
            // 0, 4, 2, 1. absDiff and longTerm hold just the last operand of their sort.
            if (idc == 0 || idc == 1) {
                codec.ue(absDiff);
                pairs.push_back(idc);
                pairs.push_back(absDiff);
            } else {
                codec.ue(longTerm);
                pairs.push_back(idc);
                pairs.push_back(longTerm);
            }
        }
    } else {
        for (int v: pairs)
            codec.ue(v);
        // The closing 3 was not stored by the reader, so it is added here. walkMarking differs:
        // its list includes the closing 0.
        int end = 3;
        codec.ue(end);
    }
}

template <class C>
void walkWeights(C &codec, int count, bool chroma, std::vector<int> &lumaW, std::vector<int> &lumaO,
                 std::vector<int> &chromaW, std::vector<int> &chromaO)
{
    if (C::reading) {
        lumaW.clear();
        lumaO.clear();
        chromaW.clear();
        chromaO.clear();
    }
    for (int i = 0; i < count; ++i) {
        const size_t k = size_t(i);
        // The writer has no stored flags and derives them from the kNoWeight mark. A reference
        // past the end of the vector counts as unweighted, so a list shorter than count still
        // gives one flag per reference.
        int flag = C::reading ? 0 : int(k < lumaW.size() && lumaW[k] != SliceUnit::kNoWeight);
        codec.bits(1, flag);
        if (C::reading) {
            int w = SliceUnit::kNoWeight, o = SliceUnit::kNoWeight;
            if (flag) {
                codec.se(w);
                codec.se(o);
            }
            lumaW.push_back(w);
            lumaO.push_back(o);
        } else if (flag) {
            codec.se(lumaW[k]);
            codec.se(lumaO[k]);
        }
        if (!chroma)
            continue;
        // Chroma entries come in twos per reference: reference 1 owns indices 2 and 3. Both must
        // exist before the flag may be 1, as the loop below reads both.
        int cflag = C::reading ? 0 : int(2 * k + 1 < chromaW.size() && chromaW[2 * k] != SliceUnit::kNoWeight);
        codec.bits(1, cflag);
        for (size_t j = 0; j < 2; ++j) {
            if (C::reading) {
                // Two entries are stored even when the flag is 0; without them the 2 * k index of
                // every later reference would be off.
                int w = SliceUnit::kNoWeight, o = SliceUnit::kNoWeight;
                if (cflag) {
                    codec.se(w);
                    codec.se(o);
                }
                chromaW.push_back(w);
                chromaO.push_back(o);
            } else if (cflag) {
                codec.se(chromaW[2 * k + j]);
                codec.se(chromaO[2 * k + j]);
            }
        }
    }
}

// Each reference field is marked at most once, and operations 4, 5 and 6
// come at most once each: with numRefFrames frames, 2 * numRefFrames + 3
// operations before the closing 0. Operations past 6 are not defined, and
// a long-term operand names one of at most 16 long-term frames: an index up
// to 15, a count (operation 4) up to 16, a picture number up to 15 in a
// frame and up to 31 in a field. A header that breaks this is refused
// rather than carried, since nothing could act on it.
template <class C>
void walkMarking(C &codec, std::vector<int> &ops, int &lastOp, int numRefFrames, bool fieldPicture)
{
    if (!C::reading) {
        for (int v: ops)
            codec.ue(v);
        // A list filled by the parse already ends in its 0, so that one is not written twice.
        if (ops.empty() || ops.back() != 0) {
            int end = 0;
            codec.ue(end);
        }
        return;
    }
    ops.clear();
    // With 4 reference frames this gives 11. The check in the loop lets a 0 through at any count,
    // so 11 operations and the closing 0 are accepted and a twelfth operation is not.
    const int maxOperations = 2 * std::min(std::max(numRefFrames, 0), SPSUnit::maxRefFrames) + 3;
    for (int operations = 0;; ++operations) {
        int op = 0;
        codec.ue(op);
        if (op != 0 && operations >= maxOperations)
            malformed();
        ops.push_back(op);
        lastOp = op;
        if (op == 0)
            break;
        if (quint32(op) > 6)
            malformed();
        int operands = 0;
        // Operation 5 has no operand and falls to the default. 0 and anything past 6 have left the
        // loop by now.
        switch (op) {
        case 1: case 2: case 4: case 6: operands = 1; break;
        case 3: operands = 2; break;
        default: break;
        }
        const int longTermLimit = op == 4 ? 16 : (op == 2 && fieldPicture ? 31 : 15);
        for (int i = 0; i < operands; ++i) {
            int value = 0;
            codec.ue(value);
            // Operation 1 and the first operand of 3 are picture number
            // differences; every other operand is long-term.
            const bool longTerm = op != 1 && !(op == 3 && i == 0);
            if (longTerm && quint32(value) > quint32(longTermLimit))
                malformed();
            ops.push_back(value);
        }
    }
}

} // namespace

// Yields ResultOk, or ResultMissingParameterSet when a set is not in its map; values out of range
// leave by exception. Fields are assigned as the walk goes, so after a failure the object holds a
// mix of new and old values.
template <class C>
int SliceUnit::walkHeader(C &codec, const SpsMap &spsById, const PpsMap &ppsById)
{
    // Partitions B and C hold slice_id and, under the picture set of their
    // partition A (which they do not name), redundant_pic_cnt: no header to
    // read or write. Walked as one, their redundant_pic_cnt came twice.
    if (nal_unit_type == nuSliceB || nal_unit_type == nuSliceC)
        return ResultMalformed;
    codec.ue(first_mb_in_slice);
    codec.ue(slice_type);
    // slice_type 7 and 2 both give sliceType 2. This is derived on reading alone: whoever changes
    // slice_type before a write must set sliceType to match, because the branches below test the
    // latter.
    if (C::reading) {
        if (quint32(slice_type) > 9)
            malformed();
        sliceType = slice_type > 4 ? slice_type - 5 : slice_type;
    }
    codec.ue(pic_parameter_set_id);
    // QMap::value gives a null pointer for an id that is not there. The pointers found are kept
    // after the walk, and growField reads pps again, so the sets must outlive such edits.
    pps = ppsById.value(pic_parameter_set_id);
    if (!pps)
        return ResultMissingParameterSet;
    sps = spsById.value(pps->seq_parameter_set_id);
    if (!sps)
        return ResultMissingParameterSet;

    // With the planes coded apart, each slice belongs to one of the three
    // and says which in front of frame_num. A 3 names no plane; the writer
    // refuses it as well, since its header would not read back.
    if (C::reading)
        colour_plane_id = 0;
    if (sps->residual_colour_transform_flag) {
        codec.bits(2, colour_plane_id);
        if (quint32(colour_plane_id) > 2)
            malformed();
    }

    // Taken before the field is coded, so it names the first bit of frame_num. Being set for both
    // codecs, it serves setFrameNumber after a parse and after a write.
    frameNumBitPosition = codec.position();
    frameNumBits = sps->log2MaxFrameNum;
    codec.bits(frameNumBits, frame_num);
    if (C::reading)
        field_pic_flag = bottom_field_flag = 0;
    if (!sps->frame_mbs_only_flag) {
        codec.bits(1, field_pic_flag);
        if (field_pic_flag)
            codec.bits(1, bottom_field_flag);
    }
    if (nal_unit_type == nuSliceIDR)
        codec.ue(idr_pic_id);
    // -1 stands for a header without pic_order_cnt_lsb and makes setFrameNumber leave that part
    // out.
    pocLsbBitPosition = -1;
    if (sps->pic_order_cnt_type == 0) {
        pocLsbBitPosition = codec.position();
        pocLsbBits = sps->log2MaxPicOrderCntLsb;
        codec.bits(pocLsbBits, pic_order_cnt_lsb);
        if (pps->pic_order_present_flag && !field_pic_flag)
            codec.se(delta_pic_order_cnt_bottom);
    }
    // headerEndBitPosition then marks where this walk stopped, not the end of the whole header.
    // growCabac refuses to work from it.
    if (headerOnly) {
        headerEndBitPosition = codec.position() + 8;
        return ResultOk;
    }

    if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        codec.se(delta_pic_order_cnt0);
        if (pps->pic_order_present_flag && !field_pic_flag)
            codec.se(delta_pic_order_cnt1);
    }
    if (pps->redundant_pic_cnt_present_flag)
        codec.ue(redundant_pic_cnt);
    if (sliceType == SliceB)
        codec.bits(1, direct_spatial_mv_pred_flag);
    // The defaults must be in place before the override flag is looked at, as a header without
    // override keeps them. The writer takes the fields as they stand.
    if (C::reading) {
        num_ref_idx_active_override_flag = 0;
        num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
        num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
    }
    if (sliceType == SliceP || sliceType == SliceB || sliceType == SliceSP) {
        codec.bits(1, num_ref_idx_active_override_flag);
        if (num_ref_idx_active_override_flag) {
            codec.ue(num_ref_idx_l0_active_minus1);
            if (sliceType == SliceB)
                codec.ue(num_ref_idx_l1_active_minus1);
        }
    }
    // Outside the override branch on purpose: defaults taken from the picture set pass through the
    // same check.
    if (quint32(num_ref_idx_l0_active_minus1) > quint32(kMaxRefIdxMinus1)
        || quint32(num_ref_idx_l1_active_minus1) > quint32(kMaxRefIdxMinus1))
        malformed();

    if (sliceType != SliceI && sliceType != SliceSI) {
        walkModifications(codec, ref_pic_list_modification_flag_l0, modificationsL0, abs_diff_pic_num_minus1, long_term_pic_num,
                          num_ref_idx_l0_active_minus1 + 1);
        if (sliceType == SliceB)
            walkModifications(codec, ref_pic_list_modification_flag_l1, modificationsL1, abs_diff_pic_num_minus1,
                              long_term_pic_num, num_ref_idx_l1_active_minus1 + 1);
    }

    // weighted_bipred_idc 1 means explicit weights. With 2 the weights are derived by the decoder,
    // and the header has no table.
    if ((pps->weighted_pred_flag && (sliceType == SliceP || sliceType == SliceSP))
        || (pps->weighted_bipred_idc == 1 && sliceType == SliceB)) {
        codec.ue(luma_log2_weight_denom);
        // Planes coded apart are each weighted as luma: no chroma tables.
        const bool chroma = sps->chromaArrayType() != 0;
        if (chroma)
            codec.ue(chroma_log2_weight_denom);
        walkWeights(codec, num_ref_idx_l0_active_minus1 + 1, chroma, lumaWeightsL0, lumaOffsetsL0, chromaWeightsL0, chromaOffsetsL0);
        if (sliceType == SliceB)
            walkWeights(codec, num_ref_idx_l1_active_minus1 + 1, chroma, lumaWeightsL1, lumaOffsetsL1, chromaWeightsL1, chromaOffsetsL1);
    }

    // Marking syntax is present just for reference pictures, which is what a non-zero nal_ref_idc
    // says.
    if (nal_ref_idc != 0) {
        if (nal_unit_type == nuSliceIDR) {
            codec.bits(1, no_output_of_prior_pics_flag);
            codec.bits(1, long_term_reference_flag);
        } else {
            codec.bits(1, adaptive_ref_pic_marking_mode_flag);
            if (adaptive_ref_pic_marking_mode_flag)
                walkMarking(codec, memoryManagement, memory_management_control_operation, sps->num_ref_frames,
                            field_pic_flag != 0);
        }
    }

    if (pps->entropy_coding_mode_flag && sliceType != SliceI && sliceType != SliceSI)
        codec.ue(cabac_init_idc);
    codec.se(slice_qp_delta);
    if (sliceType == SliceSP || sliceType == SliceSI) {
        if (sliceType == SliceSP)
            codec.bits(1, sp_for_switch_flag);
        codec.se(slice_qs_delta);
    }
    if (pps->deblocking_filter_control_present_flag) {
        codec.ue(disable_deblocking_filter_idc);
        if (disable_deblocking_filter_idc != 1) {
            codec.se(slice_alpha_c0_offset_div2);
            codec.se(slice_beta_offset_div2);
        }
    }
    if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
        // The division must keep its fraction, since the field width is Ceil(Log2(size / rate +
        // 1)). For 99 map units at a rate of 13 this is log2(8.6), so 4 bits; integer division
        // would give log2(8), 3 bits, and shift every field behind.
        const double units = double(sps->picSizeInMapUnits) / double(pps->sliceGroupChangeRate) + 1.0;
        const int bits = int(std::ceil(std::log2(units)));
        codec.bits(bits, slice_group_change_cycle);
    }
    if (nal_unit_type == nuSliceA)
        codec.ue(slice_id);
    // The codec counts from the byte behind the header byte, hence the 8. Alignment bits ahead of
    // CABAC data are not included.
    headerEndBitPosition = codec.position() + 8;
    return ResultOk;
}

int SliceUnit::deserialize(const quint8 *begin, const quint8 *end, const SpsMap &spsById, const PpsMap &ppsById)
{
    // An earlier serializeHeader may have left this pointing into its output buffer.
    setWritableReaderStart(nullptr);
    if (!begin || end - begin < 2)
        return ResultMalformed;
    try {
        const int result = startReading(begin, end);
        if (result != ResultOk)
            return result;
        ReadCodec codec{reader};
        return walkHeader(codec, spsById, ppsById);
    } catch (const BitStreamException &) {
        return ResultMalformed;
    }
}

// Both sets go in under id 0, so a slice naming another picture set, or a picture set naming
// another sequence set, gives ResultMissingParameterSet. A null argument ends the same way.
int SliceUnit::deserializeWith(const SPSUnit *spsUnit, const PPSUnit *ppsUnit)
{
    SpsMap spsById;
    PpsMap ppsById;
    spsById.insert(0, spsUnit);
    ppsById.insert(0, ppsUnit);
    return deserialize(decoded, decoded + decodedSize, spsById, ppsById);
}

int SliceUnit::serializeHeader(BitWriter &writer, const SpsMap &spsById, const PpsMap &ppsById, quint8 *out, int outSize)
{
    // Four start code bytes, the header byte and at least one byte for the fields.
    if (!out || outSize < 6)
        return ResultMalformed;
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    // nal_ref_idc sits in bits 5 and 6: 3 with type 5 gives 101, or 0x65.
    out[4] = quint8(nal_ref_idc * 32 + nal_unit_type);
    try {
        writer.setBuffer(out + 5, out + outSize);
        // The reader leaves decoded as well, so setFrameNumber now edits the written header in
        // out, which has to stay alive that long. growField needs a new parse before it can move
        // bits again.
        reader.setBuffer(out + 5, out + outSize);
        setWritableReaderStart(out + 5);
        WriteCodec codec{writer};
        return walkHeader(codec, spsById, ppsById);
    } catch (const BitStreamException &) {
        return ResultMalformed;
    }
}

void SliceUnit::setFrameNumber(int frameNumber)
{
    quint8 *base = editBase();
    if (!base || frameNumBits <= 0)
        return;
    ::overwriteBits(base, frameNumBitPosition, frameNumBits, quint32(frameNumber));
    // Keeps the field equal to what its bits can hold: with 4 bits, 18 is kept as 2.
    frame_num = frameNumber & int((1u << frameNumBits) - 1);
    if (pocLsbBitPosition > 0 && pocLsbBits > 0) {
        // Built from the unmasked number, because the lsb may be wider than frame_num: 18 gives
        // 36, kept whole in 6 bits and as 4 in 4 bits.
        const quint32 lsb = quint32(frameNumber) * 2 + quint32(bottom_field_flag);
        ::overwriteBits(base, pocLsbBitPosition, pocLsbBits, lsb);
        pic_order_cnt_lsb = int(lsb & ((1u << pocLsbBits) - 1));
    }
}

// growField(20, 9, 5) opens 4 zero bits at 20..23; what began at bit 20 now begins at 24. Zero
// growth returns true before the state is checked, so it succeeds without a parse.
bool SliceUnit::growField(int bitPosition, int newLength, int oldLength)
{
    const int growth = newLength - oldLength;
    if (growth < 0)
        throw BitStreamException();
    if (growth > kMaxGrowth)
        return false;
    if (growth == 0)
        return true;
    // The edit works on decoded, which the last parse must have read.
    if (!decoded || !pps || reader.start() != decoded + 1)
        return false;
    // Bits 0..7 are the header byte, and a position behind the header would lie in slice data.
    if (bitPosition < 8 || bitPosition > headerEndBitPosition)
        return false;
    // CABAC slice data starts on a byte boundary, so it moves by whole bytes. CAVLC data follows
    // the header bit by bit and shifts with it.
    const bool grown = pps->entropy_coding_mode_flag ? growCabac(bitPosition, growth) : growCavlc(bitPosition, growth);
    if (!grown)
        return false;
    // Must follow the move, which still had to read the old bits at this place.
    clearBits(decoded, bitPosition, growth);
    headerEndBitPosition += growth;
    return true;
}

bool SliceUnit::growCabac(int bitPosition, int growth)
{
    // The slice data starts behind the whole header, which a header-only
    // parse does not know.
    if (headerOnly)
        return false;
    const int headerEnd = headerEndBitPosition;
    // With a header end of 50 and a growth of 4, both starts are byte 7 and just the padding
    // shrinks, from 6 bits to 2. A growth of 10 moves the start to byte 8.
    const int dataStart = (headerEnd + 7) / 8;
    const int newHeaderEnd = headerEnd + growth;
    const int newDataStart = (newHeaderEnd + 7) / 8;
    const int shift = newDataStart - dataStart;
    if (dataStart > decodedSize || decodedSize + shift > decodedCapacity())
        return false;
    // The data goes first, as the longer header may reach into its old first byte. The length uses
    // the old decodedSize, so that is updated afterwards.
    memmove(decoded + newDataStart, decoded + dataStart, size_t(decodedSize - dataStart));
    decodedSize += shift;
    ::moveBits(decoded, bitPosition, bitPosition + growth, headerEnd - bitPosition);
    // H.264 fills the gap before CABAC data with one bits.
    const int alignment = newDataStart * 8 - newHeaderEnd;
    if (alignment > 0)
        ::overwriteBits(decoded, newHeaderEnd, alignment, 0xFFu);
    return true;
}

bool SliceUnit::growCavlc(int bitPosition, int growth)
{
    const int stopBit = stopBitPosition(decoded, decodedSize);
    if (stopBit < 0 || bitPosition > stopBit)
        return false;
    // Stop bit 87 and a growth of 4 give 91, which lies in byte 11, so the size is 12.
    const int newStopBit = stopBit + growth;
    const int newSize = newStopBit / 8 + 1;
    if (newSize > decodedCapacity())
        return false;
    ::moveBits(decoded, bitPosition, bitPosition + growth, stopBit - bitPosition);
    // Rewrites the rest of the last byte: for stop bit 91 five bits are left, and 1 << 4 puts the
    // stop bit first with four zeros behind it. Bytes that followed the old stop bit are not
    // carried along.
    const int tail = 8 - newStopBit % 8;
    ::overwriteBits(decoded, newStopBit, tail, 1u << (tail - 1));
    decodedSize = newSize;
    return true;
}
