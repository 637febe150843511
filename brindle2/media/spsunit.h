#pragma once

#include <vector>

#include <QtCore/QPair>
#include <QtCore/QString>

#include "media/nalunit.h"

// An H.264 sequence parameter set. Fields are named after their syntax
// elements and hold the values of the last parse. Bit positions count from
// the header byte unless said otherwise.
class SPSUnit: public NALUnit
{
public:
    // The most reference frames a set may name.
    static constexpr int maxRefFrames = 16;

    SPSUnit();

    using NALUnit::deserialize;
    // Parses decoded (filled by decodeBuffer): 0, or 2 when the data ended or
    // a value would size later arithmetic beyond reason.
    int deserialize();

    int getWidth() const;
    int getHeight() const;
    int getCropX() const;
    int getCropY() const;
    // ChromaArrayType: chroma_format_idc, or 0 when the colour planes are
    // coded apart (each plane then is coded as a 4:0:0 picture).
    int chromaArrayType() const;
    double getFps() const;
    // Rewrites num_units_in_tick and time_scale in decoded; nothing without
    // timing information.
    void setFps(double fps);
    qint64 getBitRate() const;
    static QPair<int, int> sampleAspectRatioFromIdc(int aspect_ratio_idc);
    // Rewrites decoded so it carries NAL HRD parameters from the HRD fields;
    // nothing when nal_hrd_parameters_present_flag is not 0. Raises
    // BitStreamException (the unit unchanged) when the result does not fit.
    void insertNalHrd();
    QString toString() const;

    // True for the profiles whose sets carry chroma format, bit depths and
    // scaling matrices.
    static bool hasHighProfileFields(int profile_idc);
    // The scaling_list() syntax, shared with the picture parameter set.
    static void readScalingList(BitReader &reader, int *list, int size, quint8 &useDefault);

    int profile_idc = 0;
    int constraint_set0_flag = 0;
    int constraint_set1_flag = 0;
    int constraint_set2_flag = 0;
    int constraint_set3_flag = 0;
    int level_idc = 0;
    int seq_parameter_set_id = 0;
    int chroma_format_idc = 1;
    // separate_colour_plane_flag: a 4:4:4 picture coded as three colour
    // planes apart, each slice naming its plane. Read only when
    // chroma_format_idc is 3, else 0.
    int residual_colour_transform_flag = 0;
    int bitDepthLuma = 0;
    int bitDepthChroma = 0;
    int qpprime_y_zero_transform_bypass_flag = 0;
    int seq_scaling_matrix_present_flag = 0;
    int log2MaxFrameNum = 0;
    int pic_order_cnt_type = 0;
    int log2MaxPicOrderCntLsb = 0;
    int delta_pic_order_always_zero_flag = 0;
    int offset_for_non_ref_pic = 0;
    int offset_for_top_to_bottom_field = 0;
    int num_ref_frames_in_pic_order_cnt_cycle = 0;
    int offset_for_ref_frame[256] = {};
    int num_ref_frames = 0;
    int gaps_in_frame_num_value_allowed_flag = 0;
    int picWidthInMbs = 0;
    int picHeightInMapUnits = 0;
    int frame_mbs_only_flag = 0;
    int mb_adaptive_frame_field_flag = 0;
    int direct_8x8_inference_flag = 0;
    int frame_cropping_flag = 0;
    int frame_crop_left_offset = 0;
    int frame_crop_right_offset = 0;
    int frame_crop_top_offset = 0;
    int frame_crop_bottom_offset = 0;
    int picSizeInMapUnits = 0;
    int vui_parameters_present_flag = 0;
    // Lists 0-5 are 4x4, lists 6-11 8x8 (6 and 7 outside 4:4:4).
    int scalingList4x4[6][16];
    int scalingList8x8[6][64];
    quint8 useDefaultScalingMatrix[12];
    quint8 scalingListPresent[12] = {};
    quint8 valid = 0;
    int endBitPosition = 0;

    // VUI
    int aspect_ratio_info_present_flag = 0;
    int aspect_ratio_idc = 0;
    int sar_width = 0;
    int sar_height = 0;
    int overscan_info_present_flag = 0;
    int overscan_appropriate_flag = 0;
    int video_signal_type_present_flag = 0;
    int video_format = 0;
    int video_full_range_flag = 0;
    int colour_description_present_flag = 0;
    int colour_primaries = 0;
    int transfer_characteristics = 0;
    int matrix_coefficients = 0;
    int chroma_loc_info_present_flag = 0;
    int chroma_sample_loc_type_top_field = 0;
    int chroma_sample_loc_type_bottom_field = 0;
    int timing_info_present_flag = 0;
    // Counted from the unit's fourth byte, where the reader starts.
    int timingInfoBitPosition = -1;
    quint32 num_units_in_tick = 0;
    quint32 time_scale = 0;
    int fixed_frame_rate_flag = -1;
    int nalHrdBitPosition = -1;
    int nal_hrd_parameters_present_flag = -1;
    int vcl_hrd_parameters_present_flag = -1;
    int low_delay_hrd_flag = 0;
    int pic_struct_present_flag = -1;
    int bitstream_restriction_flag = 0;
    int motion_vectors_over_pic_boundaries_flag = 0;
    int max_bytes_per_pic_denom = 0;
    int max_bits_per_mb_denom = 0;
    int log2_max_mv_length_horizontal = 0;
    int log2_max_mv_length_vertical = 0;
    int num_reorder_frames = 0;
    int max_dec_frame_buffering = 0;

    // HRD parameters (the VCL set replaces the NAL set when both are present)
    int cpb_cnt_minus1 = 0;
    int bit_rate_scale = 0;
    int cpb_size_scale = 0;
    std::vector<quint32> bit_rate_value_minus1;
    std::vector<quint32> cpb_size_value_minus1;
    std::vector<quint8> cbr_flag;
    int initial_cpb_removal_delay_length_minus1 = 0;
    int cpb_removal_delay_length_minus1 = 0;
    int dpb_output_delay_length_minus1 = 0;
    int time_offset_length = 0;

private:
    void parse();
    void parseVui();
    void parseHrd();
    void writeHrd(BitWriter &writer) const;
};
