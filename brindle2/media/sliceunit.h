#pragma once

#include <vector>

#include <QtCore/QMap>

#include "media/nalunit.h"

class SPSUnit;
class PPSUnit;

// An H.264 slice header (unit types 1, 5 and data partition A, whose
// slice_id follows the header), parsed and written against the parameter
// sets it is given, with in-place edits of frame_num and of a growing header
// field. Fields are named after their syntax elements. Partitions B and C
// carry no slice header and are refused (2). colour_plane_id is read and
// written only under a set whose colour planes are coded apart (else 0);
// an id past 2 is refused (2) both ways.
class SliceUnit: public NALUnit
{
public:
    typedef QMap<int, const SPSUnit *> SpsMap;
    typedef QMap<int, const PPSUnit *> PpsMap;

    // Marks a reference whose weight flag was 0.
    static constexpr int kNoWeight = 0x7FFFFFFF;

    SliceUnit();

    using NALUnit::deserialize;
    // [begin, end) is the unit without emulation-prevention bytes, header
    // byte first; the edits below need it to be decoded. The maps are not
    // owned. 0, 1 (parameter set missing) or 2.
    int deserialize(const quint8 *begin, const quint8 *end, const SpsMap &spsById, const PpsMap &ppsById);
    // deserialize over decoded with one set of each under id 0.
    int deserializeWith(const SPSUnit *sps, const PPSUnit *pps);

    // 00 00 00 01 and the header byte into out, then the header fields
    // through writer over [out + 5, out + outSize); no slice data, no flush.
    // 0, 1 or 2 (the range is too small).
    int serializeHeader(BitWriter &writer, const SpsMap &spsById, const PpsMap &ppsById, quint8 *out, int outSize);

    // Rewrites frame_num (and pic_order_cnt_lsb = 2n + bottom_field_flag)
    // where the header was last parsed or written.
    void setFrameNumber(int frameNumber);
    // Opens newLength - oldLength bits (at most 128) in decoded in front of
    // the field at bitPosition (counted from the header byte), moving the
    // rest of the unit back; false and nothing changed above 128 bits or
    // without room. Raises BitStreamException for a negative growth.
    bool growField(int bitPosition, int newLength, int oldLength);

    int first_mb_in_slice = 0;
    int sliceType = 0;
    int slice_type = 0;
    int pic_parameter_set_id = 0;
    int colour_plane_id = 0;
    int frame_num = 0;
    int field_pic_flag = 0;
    int bottom_field_flag = 0;
    int idr_pic_id = 0;
    int pic_order_cnt_lsb = 0;
    int delta_pic_order_cnt_bottom = 0;
    int delta_pic_order_cnt0 = 0;
    int delta_pic_order_cnt1 = 0;
    int redundant_pic_cnt = 0;
    int direct_spatial_mv_pred_flag = 0;
    int num_ref_idx_active_override_flag = 0;
    int num_ref_idx_l0_active_minus1 = 0;
    int num_ref_idx_l1_active_minus1 = 0;
    int ref_pic_list_modification_flag_l0 = 0;
    int ref_pic_list_modification_flag_l1 = 0;
    int luma_log2_weight_denom = 0;
    int chroma_log2_weight_denom = 0;
    int no_output_of_prior_pics_flag = 0;
    int long_term_reference_flag = 0;
    int adaptive_ref_pic_marking_mode_flag = 0;
    int memory_management_control_operation = 0;
    int cabac_init_idc = 0;
    int slice_qp_delta = 0;
    int sp_for_switch_flag = 0;
    int slice_qs_delta = 0;
    int disable_deblocking_filter_idc = 0;
    int slice_alpha_c0_offset_div2 = 0;
    int slice_beta_offset_div2 = 0;
    int slice_group_change_cycle = 0;
    int slice_id = 0;
    int abs_diff_pic_num_minus1 = 0;
    int long_term_pic_num = 0;

    std::vector<int> modificationsL0;
    std::vector<int> modificationsL1;
    std::vector<int> memoryManagement;
    std::vector<int> lumaWeightsL0, lumaOffsetsL0, chromaWeightsL0, chromaOffsetsL0;
    std::vector<int> lumaWeightsL1, lumaOffsetsL1, chromaWeightsL1, chromaOffsetsL1;

    quint8 headerOnly = 1;
    // Counted from the reader's start (the byte behind the header).
    int frameNumBitPosition = 0;
    int frameNumBits = 0;
    int pocLsbBitPosition = -1;
    int pocLsbBits = 0;
    const PPSUnit *pps = nullptr;
    const SPSUnit *sps = nullptr;
    // Counted from the header byte.
    int headerEndBitPosition = 0;

private:
    template <class C> int walkHeader(C &codec, const SpsMap &spsById, const PpsMap &ppsById);
    bool growCabac(int bitPosition, int growth);
    bool growCavlc(int bitPosition, int growth);
};
