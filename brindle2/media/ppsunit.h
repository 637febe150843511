#pragma once

#include "media/nalunit.h"

// An H.264 picture parameter set, slice groups included. Fields are named
// after their syntax elements and hold the values of the last parse.
class PPSUnit: public NALUnit
{
public:
    PPSUnit();

    using NALUnit::deserialize;
    // Parses decoded (filled by decodeBuffer): 0 or 2. The optional tail
    // carries 6 more 8x8 scaling lists in a 4:4:4 stream, so a caller that
    // knows the set's chroma_format_idc passes it.
    int deserialize(int chromaFormatIdc = 1);

    // Makes this unit a copy of source with a new id and entropy coding
    // mode, re-encoding the first three syntax elements and carrying the rest
    // of the payload. Raises BitStreamException when source cannot be read.
    void copyWithNewIds(const PPSUnit &source, int newPicParameterSetId, int newEntropyCodingModeFlag);

    int pic_parameter_set_id = 0;
    int seq_parameter_set_id = 0;
    // Counted from the byte behind the header.
    int entropyCodingBitPosition = 0;
    int entropy_coding_mode_flag = 0;
    int pic_order_present_flag = 0;
    int num_slice_groups_minus1 = 0;
    int slice_group_map_type = 0;
    int run_length_minus1[256] = {};
    int top_left[256] = {};
    int bottom_right[256] = {};
    int slice_group_change_direction_flag = 0;
    int sliceGroupChangeRate = 0;
    int slice_group_id[256] = {};
    int num_ref_idx_l0_default_active_minus1 = 0;
    int num_ref_idx_l1_default_active_minus1 = 0;
    int weighted_pred_flag = 0;
    int weighted_bipred_idc = 0;
    int pic_init_qp_minus26 = 0;
    int pic_init_qs_minus26 = 0;
    int chroma_qp_index_offset = 0;
    int deblocking_filter_control_present_flag = 0;
    int constrained_intra_pred_flag = 0;
    int redundant_pic_cnt_present_flag = 0;
    int baseEndBitPosition = 0;
    int transform_8x8_mode_flag = 0;
    int pic_scaling_matrix_present_flag = 0;
    int scalingList4x4[6][16];
    quint8 useDefaultScalingMatrix4x4[6] = {};
    quint8 scalingListPresent[12] = {};
    // Lists 2-5 only in 4:4:4.
    int scalingList8x8[6][64];
    quint8 useDefaultScalingMatrix8x8[6] = {};
    int second_chroma_qp_index_offset = 0;
    // Behind the last field read, counted from the header byte.
    int endBitPosition = 0;
    quint8 valid = 0;

private:
    void parse(int chromaFormatIdc);
    void copyFields(const PPSUnit &source);

    int m_chromaFormatIdc = 1;
};
