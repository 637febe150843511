// SPS, PPS, SEI and slice headers of x264 streams against ffmpeg's own
// reading of them (trace_headers and ffprobe).
#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>

#include <algorithm>
#include <functional>
#include <memory>

#include "media/ppsunit.h"
#include "media/seiunit.h"
#include "media/sliceunit.h"
#include "media/spsunit.h"
#include "media_bitbuilder.h"
#include "media_teststreams.h"

using namespace mediatest;

namespace {

// Splits an x264 stream into NAL units, pairs them by position with the units ffmpeg traces for
// the same file, and compares each parsed member with the traced value. SPS and PPS fields go
// through tables from traced name to getter, while a slice header is first flattened into
// ExpectedSlice because its nested lists do not fit a plain name lookup. A traced name that is
// neither mapped nor on a skip list fails the test, so it cannot pass unseen. Units must be
// handled in stream order, since PPS, SEI and slice parsing need the parameter sets read before
// them. Two further tests compare derived SPS values with ffprobe and trace an SPS that was edited
// and written back.
typedef std::function<qint64(const SPSUnit &, const QVector<int> &)> SpsGetter;

// Keys are the field names as the trace prints them, which is why some differ from the member they
// read, such as max_num_ref_frames and num_ref_frames. The vector holds the subscripts of the
// traced field: getters for lists use its first element, so they may only be called for a field
// that has one, and the others ignore it.
const QMap<QString, SpsGetter> &spsGetters()
{
    // Built on the first call and shared after that, so the lookups made for each traced field do
    // not rebuild the map. Where SPSUnit stores the finished value, the getter takes the coded
    // offset off again: a bitDepthLuma of 8 is compared as bit_depth_luma_minus8 = 0, and a
    // picWidthInMbs of 120 as 119.
    static const QMap<QString, SpsGetter> getters = {
        {"nal_ref_idc", [](const SPSUnit &s, const QVector<int> &) { return s.nal_ref_idc; }},
        {"nal_unit_type", [](const SPSUnit &s, const QVector<int> &) { return s.nal_unit_type; }},
        {"profile_idc", [](const SPSUnit &s, const QVector<int> &) { return s.profile_idc; }},
        {"constraint_set0_flag", [](const SPSUnit &s, const QVector<int> &) { return s.constraint_set0_flag; }},
        {"constraint_set1_flag", [](const SPSUnit &s, const QVector<int> &) { return s.constraint_set1_flag; }},
        {"constraint_set2_flag", [](const SPSUnit &s, const QVector<int> &) { return s.constraint_set2_flag; }},
        {"constraint_set3_flag", [](const SPSUnit &s, const QVector<int> &) { return s.constraint_set3_flag; }},
        {"level_idc", [](const SPSUnit &s, const QVector<int> &) { return s.level_idc; }},
        {"seq_parameter_set_id", [](const SPSUnit &s, const QVector<int> &) { return s.seq_parameter_set_id; }},
        {"chroma_format_idc", [](const SPSUnit &s, const QVector<int> &) { return s.chroma_format_idc; }},
        {"separate_colour_plane_flag", [](const SPSUnit &s, const QVector<int> &) { return s.residual_colour_transform_flag; }},
        {"bit_depth_luma_minus8", [](const SPSUnit &s, const QVector<int> &) { return s.bitDepthLuma - 8; }},
        {"bit_depth_chroma_minus8", [](const SPSUnit &s, const QVector<int> &) { return s.bitDepthChroma - 8; }},
        {"qpprime_y_zero_transform_bypass_flag", [](const SPSUnit &s, const QVector<int> &) { return s.qpprime_y_zero_transform_bypass_flag; }},
        {"seq_scaling_matrix_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.seq_scaling_matrix_present_flag; }},
        {"seq_scaling_list_present_flag", [](const SPSUnit &s, const QVector<int> &i) { return s.scalingListPresent[i[0]]; }},
        {"log2_max_frame_num_minus4", [](const SPSUnit &s, const QVector<int> &) { return s.log2MaxFrameNum - 4; }},
        {"pic_order_cnt_type", [](const SPSUnit &s, const QVector<int> &) { return s.pic_order_cnt_type; }},
        {"log2_max_pic_order_cnt_lsb_minus4", [](const SPSUnit &s, const QVector<int> &) { return s.log2MaxPicOrderCntLsb - 4; }},
        {"max_num_ref_frames", [](const SPSUnit &s, const QVector<int> &) { return s.num_ref_frames; }},
        {"gaps_in_frame_num_allowed_flag", [](const SPSUnit &s, const QVector<int> &) { return s.gaps_in_frame_num_value_allowed_flag; }},
        {"pic_width_in_mbs_minus1", [](const SPSUnit &s, const QVector<int> &) { return s.picWidthInMbs - 1; }},
        {"pic_height_in_map_units_minus1", [](const SPSUnit &s, const QVector<int> &) { return s.picHeightInMapUnits - 1; }},
        {"frame_mbs_only_flag", [](const SPSUnit &s, const QVector<int> &) { return s.frame_mbs_only_flag; }},
        {"mb_adaptive_frame_field_flag", [](const SPSUnit &s, const QVector<int> &) { return s.mb_adaptive_frame_field_flag; }},
        {"direct_8x8_inference_flag", [](const SPSUnit &s, const QVector<int> &) { return s.direct_8x8_inference_flag; }},
        {"frame_cropping_flag", [](const SPSUnit &s, const QVector<int> &) { return s.frame_cropping_flag; }},
        {"frame_crop_left_offset", [](const SPSUnit &s, const QVector<int> &) { return s.frame_crop_left_offset; }},
        {"frame_crop_right_offset", [](const SPSUnit &s, const QVector<int> &) { return s.frame_crop_right_offset; }},
        {"frame_crop_top_offset", [](const SPSUnit &s, const QVector<int> &) { return s.frame_crop_top_offset; }},
        {"frame_crop_bottom_offset", [](const SPSUnit &s, const QVector<int> &) { return s.frame_crop_bottom_offset; }},
        {"vui_parameters_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.vui_parameters_present_flag; }},
        {"aspect_ratio_info_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.aspect_ratio_info_present_flag; }},
        {"aspect_ratio_idc", [](const SPSUnit &s, const QVector<int> &) { return s.aspect_ratio_idc; }},
        {"sar_width", [](const SPSUnit &s, const QVector<int> &) { return s.sar_width; }},
        {"sar_height", [](const SPSUnit &s, const QVector<int> &) { return s.sar_height; }},
        {"overscan_info_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.overscan_info_present_flag; }},
        {"overscan_appropriate_flag", [](const SPSUnit &s, const QVector<int> &) { return s.overscan_appropriate_flag; }},
        {"video_signal_type_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.video_signal_type_present_flag; }},
        {"video_format", [](const SPSUnit &s, const QVector<int> &) { return s.video_format; }},
        {"video_full_range_flag", [](const SPSUnit &s, const QVector<int> &) { return s.video_full_range_flag; }},
        {"colour_description_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.colour_description_present_flag; }},
        {"colour_primaries", [](const SPSUnit &s, const QVector<int> &) { return s.colour_primaries; }},
        {"transfer_characteristics", [](const SPSUnit &s, const QVector<int> &) { return s.transfer_characteristics; }},
        {"matrix_coefficients", [](const SPSUnit &s, const QVector<int> &) { return s.matrix_coefficients; }},
        {"chroma_loc_info_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.chroma_loc_info_present_flag; }},
        {"chroma_sample_loc_type_top_field", [](const SPSUnit &s, const QVector<int> &) { return s.chroma_sample_loc_type_top_field; }},
        {"chroma_sample_loc_type_bottom_field", [](const SPSUnit &s, const QVector<int> &) { return s.chroma_sample_loc_type_bottom_field; }},
        {"timing_info_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.timing_info_present_flag; }},
        {"num_units_in_tick", [](const SPSUnit &s, const QVector<int> &) { return qint64(s.num_units_in_tick); }},
        {"time_scale", [](const SPSUnit &s, const QVector<int> &) { return qint64(s.time_scale); }},
        {"fixed_frame_rate_flag", [](const SPSUnit &s, const QVector<int> &) { return s.fixed_frame_rate_flag; }},
        {"nal_hrd_parameters_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.nal_hrd_parameters_present_flag; }},
        {"vcl_hrd_parameters_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.vcl_hrd_parameters_present_flag; }},
        {"cpb_cnt_minus1", [](const SPSUnit &s, const QVector<int> &) { return s.cpb_cnt_minus1; }},
        {"bit_rate_scale", [](const SPSUnit &s, const QVector<int> &) { return s.bit_rate_scale; }},
        {"cpb_size_scale", [](const SPSUnit &s, const QVector<int> &) { return s.cpb_size_scale; }},
        {"bit_rate_value_minus1", [](const SPSUnit &s, const QVector<int> &i) { return qint64(s.bit_rate_value_minus1.at(size_t(i[0]))); }},
        {"cpb_size_value_minus1", [](const SPSUnit &s, const QVector<int> &i) { return qint64(s.cpb_size_value_minus1.at(size_t(i[0]))); }},
        {"cbr_flag", [](const SPSUnit &s, const QVector<int> &i) { return qint64(s.cbr_flag.at(size_t(i[0]))); }},
        {"initial_cpb_removal_delay_length_minus1", [](const SPSUnit &s, const QVector<int> &) { return s.initial_cpb_removal_delay_length_minus1; }},
        {"cpb_removal_delay_length_minus1", [](const SPSUnit &s, const QVector<int> &) { return s.cpb_removal_delay_length_minus1; }},
        {"dpb_output_delay_length_minus1", [](const SPSUnit &s, const QVector<int> &) { return s.dpb_output_delay_length_minus1; }},
        {"time_offset_length", [](const SPSUnit &s, const QVector<int> &) { return s.time_offset_length; }},
        {"low_delay_hrd_flag", [](const SPSUnit &s, const QVector<int> &) { return s.low_delay_hrd_flag; }},
        {"pic_struct_present_flag", [](const SPSUnit &s, const QVector<int> &) { return s.pic_struct_present_flag; }},
        {"bitstream_restriction_flag", [](const SPSUnit &s, const QVector<int> &) { return s.bitstream_restriction_flag; }},
        {"motion_vectors_over_pic_boundaries_flag", [](const SPSUnit &s, const QVector<int> &) { return s.motion_vectors_over_pic_boundaries_flag; }},
        {"max_bytes_per_pic_denom", [](const SPSUnit &s, const QVector<int> &) { return s.max_bytes_per_pic_denom; }},
        {"max_bits_per_mb_denom", [](const SPSUnit &s, const QVector<int> &) { return s.max_bits_per_mb_denom; }},
        {"log2_max_mv_length_horizontal", [](const SPSUnit &s, const QVector<int> &) { return s.log2_max_mv_length_horizontal; }},
        {"log2_max_mv_length_vertical", [](const SPSUnit &s, const QVector<int> &) { return s.log2_max_mv_length_vertical; }},
        {"max_num_reorder_frames", [](const SPSUnit &s, const QVector<int> &) { return s.num_reorder_frames; }},
        {"max_dec_frame_buffering", [](const SPSUnit &s, const QVector<int> &) { return s.max_dec_frame_buffering; }},
    };
    return getters;
}

// The same shape as SpsGetter: every member is widened to qint64, so one comparison serves flags,
// signed offsets and counts alike.
typedef std::function<qint64(const PPSUnit &, const QVector<int> &)> PpsGetter;

// The PPS counterpart of spsGetters. Here the members hold the coded values themselves, so no
// getter has to undo an offset.
const QMap<QString, PpsGetter> &ppsGetters()
{
    // Only pic_scaling_list_present_flag uses the subscript, to pick one list out of
    // scalingListPresent. The traced bottom_field_pic_order_in_frame_present_flag is found under
    // pic_order_present_flag in PPSUnit.
    static const QMap<QString, PpsGetter> getters = {
        {"nal_ref_idc", [](const PPSUnit &p, const QVector<int> &) { return p.nal_ref_idc; }},
        {"nal_unit_type", [](const PPSUnit &p, const QVector<int> &) { return p.nal_unit_type; }},
        {"pic_parameter_set_id", [](const PPSUnit &p, const QVector<int> &) { return p.pic_parameter_set_id; }},
        {"seq_parameter_set_id", [](const PPSUnit &p, const QVector<int> &) { return p.seq_parameter_set_id; }},
        {"entropy_coding_mode_flag", [](const PPSUnit &p, const QVector<int> &) { return p.entropy_coding_mode_flag; }},
        {"bottom_field_pic_order_in_frame_present_flag", [](const PPSUnit &p, const QVector<int> &) { return p.pic_order_present_flag; }},
        {"num_slice_groups_minus1", [](const PPSUnit &p, const QVector<int> &) { return p.num_slice_groups_minus1; }},
        {"num_ref_idx_l0_default_active_minus1", [](const PPSUnit &p, const QVector<int> &) { return p.num_ref_idx_l0_default_active_minus1; }},
        {"num_ref_idx_l1_default_active_minus1", [](const PPSUnit &p, const QVector<int> &) { return p.num_ref_idx_l1_default_active_minus1; }},
        {"weighted_pred_flag", [](const PPSUnit &p, const QVector<int> &) { return p.weighted_pred_flag; }},
        {"weighted_bipred_idc", [](const PPSUnit &p, const QVector<int> &) { return p.weighted_bipred_idc; }},
        {"pic_init_qp_minus26", [](const PPSUnit &p, const QVector<int> &) { return p.pic_init_qp_minus26; }},
        {"pic_init_qs_minus26", [](const PPSUnit &p, const QVector<int> &) { return p.pic_init_qs_minus26; }},
        {"chroma_qp_index_offset", [](const PPSUnit &p, const QVector<int> &) { return p.chroma_qp_index_offset; }},
        {"deblocking_filter_control_present_flag", [](const PPSUnit &p, const QVector<int> &) { return p.deblocking_filter_control_present_flag; }},
        {"constrained_intra_pred_flag", [](const PPSUnit &p, const QVector<int> &) { return p.constrained_intra_pred_flag; }},
        {"redundant_pic_cnt_present_flag", [](const PPSUnit &p, const QVector<int> &) { return p.redundant_pic_cnt_present_flag; }},
        {"transform_8x8_mode_flag", [](const PPSUnit &p, const QVector<int> &) { return p.transform_8x8_mode_flag; }},
        {"pic_scaling_matrix_present_flag", [](const PPSUnit &p, const QVector<int> &) { return p.pic_scaling_matrix_present_flag; }},
        {"pic_scaling_list_present_flag", [](const PPSUnit &p, const QVector<int> &i) { return p.scalingListPresent[i[0]]; }},
        {"second_chroma_qp_index_offset", [](const PPSUnit &p, const QVector<int> &) { return p.second_chroma_qp_index_offset; }},
    };
    return getters;
}

// The scalar fields of a slice header, and its lists, as one vector.
std::vector<qint64> sliceDump(const SliceUnit &s)
{
    // The last two entries are bit positions, so two dumps are equal only if frame_num and
    // pic_order_cnt_lsb also sit at the same bits. headerEndBitPosition is not part of the dump,
    // and the round trip compares it separately.
    std::vector<qint64> v = {s.nal_ref_idc, s.nal_unit_type, s.first_mb_in_slice, s.slice_type, s.sliceType,
                             s.pic_parameter_set_id, s.colour_plane_id, s.frame_num, s.field_pic_flag, s.bottom_field_flag, s.idr_pic_id,
                             s.pic_order_cnt_lsb, s.delta_pic_order_cnt_bottom, s.delta_pic_order_cnt0, s.delta_pic_order_cnt1,
                             s.redundant_pic_cnt, s.direct_spatial_mv_pred_flag, s.num_ref_idx_active_override_flag,
                             s.num_ref_idx_l0_active_minus1, s.num_ref_idx_l1_active_minus1, s.ref_pic_list_modification_flag_l0,
                             s.ref_pic_list_modification_flag_l1, s.luma_log2_weight_denom, s.chroma_log2_weight_denom,
                             s.no_output_of_prior_pics_flag, s.long_term_reference_flag, s.adaptive_ref_pic_marking_mode_flag,
                             s.cabac_init_idc, s.slice_qp_delta, s.sp_for_switch_flag, s.slice_qs_delta,
                             s.disable_deblocking_filter_idc, s.slice_alpha_c0_offset_div2, s.slice_beta_offset_div2,
                             s.slice_group_change_cycle, s.frameNumBitPosition, s.pocLsbBitPosition};
    // This order gives the lists their numbers 0 to 10. expectedSlice fills its array by those
    // numbers and checkSliceAgainstTrace repeats the order, so a change here has to be made in all
    // three places.
    for (const std::vector<int> *list: {&s.modificationsL0, &s.modificationsL1, &s.memoryManagement, &s.lumaWeightsL0,
                                        &s.lumaOffsetsL0, &s.chromaWeightsL0, &s.chromaOffsetsL0, &s.lumaWeightsL1,
                                        &s.lumaOffsetsL1, &s.chromaWeightsL1, &s.chromaOffsetsL1}) {
        // The length goes in front of each list so that a value which moves into the neighbouring
        // list changes the dump: {5},{} gives 1000001, 5, 1000000, while {},{5} gives 1000000,
        // 1000001, 5. The added million keeps lengths apart from ordinary element values when a
        // failed comparison is printed.
        v.push_back(qint64(list->size()) + 1000000);
        v.insert(v.end(), list->begin(), list->end());
    }
    return v;
}

// What trace_headers says of a slice header, in the layout of sliceDump.
struct ExpectedSlice
{
    // Fields without a subscript under their traced names, plus the two delta_pic_order_cnt
    // entries with the subscript joined to the name. A name that occurs again overwrites the
    // earlier value.
    QMap<QString, qint64> scalars;
    // 0 and 1 are the list modifications for L0 and L1 and 2 the reference marking. 3 to 6 are
    // luma weights, luma offsets, chroma weights and chroma offsets for L0, and 7 to 10 the same
    // four for L1.
    std::vector<int> lists[11];
};

// Walks the fields once in coded order. It relies on that order twice: the section a field belongs
// to is known only from the flag that came before it, and the list elements are appended as they
// are met.
ExpectedSlice expectedSlice(const TraceUnit &t)
{
    ExpectedSlice e;
    // Names alone do not decide the target list, since long_term_pic_num occurs both in the list
    // modifications and in the marking commands. The section keeps the two apart.
    enum { None, Mod0, Mod1, Marking } section = None;
    for (const TraceField &f: t.fields) {
        const QString &n = f.name;
        // The lists in SliceUnit hold int, so the list values are narrowed here. The scalars below
        // keep the full f.value.
        const int v = int(f.value);
        if (n == "ref_pic_list_modification_flag_l0")
            section = Mod0;
        else if (n == "ref_pic_list_modification_flag_l1")
            section = Mod1;
        else if (n == "adaptive_ref_pic_marking_mode_flag")
            section = Marking;
        // The section is entered whatever the flag's value is. With a flag of 0 no modification
        // fields follow, and the list stays empty.
        if (section == Mod0 || section == Mod1) {
            std::vector<int> &list = e.lists[section == Mod0 ? 0 : 1];
            // Commands and their operands are stored flat, and the closing idc of 3 is left out:
            // idc 0, abs_diff_pic_num_minus1 4, idc 3 becomes {0, 4}.
            if ((n == "modification_of_pic_nums_idc" && v != 3) || n == "abs_diff_pic_num_minus1" || n == "long_term_pic_num") {
                list.push_back(v);
                // Skips the rest of the loop body, so that an element taken into a list does not
                // turn up among the scalars as well.
                continue;
            }
        }
        // Unlike the modifications, the marking list keeps its closing command: operation 1 with
        // difference_of_pic_nums_minus1 0, followed by operation 0, becomes {1, 0, 0}.
        if (section == Marking && (n == "memory_management_control_operation" || n == "difference_of_pic_nums_minus1"
                                   || n == "long_term_pic_num" || n == "long_term_frame_idx" || n == "max_long_term_frame_idx_plus1")) {
            e.lists[2].push_back(v);
            continue;
        }
        // A field name carries its list as a suffix, so each field is tried against both. At most
        // one suffix matches, and fields outside the weight table match neither.
        for (int l = 0; l < 2; ++l) {
            const QString sfx = l ? QStringLiteral("_l1") : QStringLiteral("_l0");
            // The first of the four weight lists: 3 for L0 and 7 for L1.
            const int base = 3 + 4 * l;
            // A flag of 0 means that no weight and no offset follow for this reference.
            // Placeholders go into both lists so that the position in a list stays the reference
            // index: weight 60 with offset -2, then a reference without weights, gives {60,
            // kNoWeight} and {-2, kNoWeight}. A flag of 1 adds nothing here, because the coded
            // values follow as fields of their own.
            if (n == "luma_weight" + sfx + "_flag" && v == 0) {
                e.lists[base].push_back(SliceUnit::kNoWeight);
                e.lists[base + 1].push_back(SliceUnit::kNoWeight);
            } else if (n == "luma_weight" + sfx) {
                e.lists[base].push_back(v);
            } else if (n == "luma_offset" + sfx) {
                e.lists[base + 1].push_back(v);
            } else if (n == "chroma_weight" + sfx + "_flag" && v == 0) {
                // One chroma flag covers both Cb and Cr, so each reference takes two places in the
                // chroma lists, coded or not.
                for (int j = 0; j < 2; ++j) {
                    e.lists[base + 2].push_back(SliceUnit::kNoWeight);
                    e.lists[base + 3].push_back(SliceUnit::kNoWeight);
                }
            } else if (n == "chroma_weight" + sfx) {
                e.lists[base + 2].push_back(v);
            } else if (n == "chroma_offset" + sfx) {
                e.lists[base + 3].push_back(v);
            }
        }
        // Subscripted fields stay out of the scalars except delta_pic_order_cnt, whose elements
        // are separate members of SliceUnit: subscript 1 is entered as delta_pic_order_cnt1.
        if (f.index.isEmpty())
            e.scalars.insert(n, f.value);
        else if (n == "delta_pic_order_cnt")
            e.scalars.insert(n + QString::number(f.index[0]), f.value);
    }
    return e;
}

// Returns void because the ASSERT macros need that. A failed ASSERT leaves only this function, and
// the calling test goes on with the same slice.
void checkSliceAgainstTrace(const SliceUnit &s, const TraceUnit &t, const QString &where)
{
    const ExpectedSlice e = expectedSlice(t);
    // Maps the traced name of each scalar to the parsed value. A new scalar in the slice syntax
    // needs an entry here, or the lookup below stops the check.
    const QMap<QString, qint64> ours = {
        {"nal_ref_idc", s.nal_ref_idc}, {"nal_unit_type", s.nal_unit_type}, {"first_mb_in_slice", s.first_mb_in_slice},
        {"slice_type", s.slice_type}, {"pic_parameter_set_id", s.pic_parameter_set_id}, {"colour_plane_id", s.colour_plane_id},
        {"frame_num", s.frame_num},
        {"field_pic_flag", s.field_pic_flag}, {"bottom_field_flag", s.bottom_field_flag}, {"idr_pic_id", s.idr_pic_id},
        {"pic_order_cnt_lsb", s.pic_order_cnt_lsb}, {"delta_pic_order_cnt_bottom", s.delta_pic_order_cnt_bottom},
        {"delta_pic_order_cnt0", s.delta_pic_order_cnt0}, {"delta_pic_order_cnt1", s.delta_pic_order_cnt1},
        {"redundant_pic_cnt", s.redundant_pic_cnt}, {"direct_spatial_mv_pred_flag", s.direct_spatial_mv_pred_flag},
        {"num_ref_idx_active_override_flag", s.num_ref_idx_active_override_flag},
        {"num_ref_idx_l0_active_minus1", s.num_ref_idx_l0_active_minus1}, {"num_ref_idx_l1_active_minus1", s.num_ref_idx_l1_active_minus1},
        {"ref_pic_list_modification_flag_l0", s.ref_pic_list_modification_flag_l0},
        {"ref_pic_list_modification_flag_l1", s.ref_pic_list_modification_flag_l1},
        {"luma_log2_weight_denom", s.luma_log2_weight_denom}, {"chroma_log2_weight_denom", s.chroma_log2_weight_denom},
        {"no_output_of_prior_pics_flag", s.no_output_of_prior_pics_flag}, {"long_term_reference_flag", s.long_term_reference_flag},
        {"adaptive_ref_pic_marking_mode_flag", s.adaptive_ref_pic_marking_mode_flag}, {"cabac_init_idc", s.cabac_init_idc},
        {"slice_qp_delta", s.slice_qp_delta}, {"sp_for_switch_flag", s.sp_for_switch_flag}, {"slice_qs_delta", s.slice_qs_delta},
        {"disable_deblocking_filter_idc", s.disable_deblocking_filter_idc},
        {"slice_alpha_c0_offset_div2", s.slice_alpha_c0_offset_div2}, {"slice_beta_offset_div2", s.slice_beta_offset_div2},
        {"slice_group_change_cycle", s.slice_group_change_cycle}};
    // Framing and alignment bits, for which SliceUnit has no member to compare.
    static const QStringList ignored = {"forbidden_zero_bit", "cabac_alignment_one_bit", "rbsp_stop_one_bit", "rbsp_alignment_zero_bit"};
    // Runs over the traced names, not over ours, so a member whose field is absent from this
    // header, such as idr_pic_id in a non-IDR slice, is not compared here.
    for (auto it = e.scalars.begin(); it != e.scalars.end(); ++it) {
        if (ignored.contains(it.key()) || it.key().contains("weight") || it.key().contains("offset_l"))
            continue;
        // These belong to the modification lists. The closing idc of 3 is not taken into a list,
        // so if it is traced without a subscript it ends up among the scalars.
        if (it.key() == "modification_of_pic_nums_idc" || it.key() == "abs_diff_pic_num_minus1" || it.key() == "long_term_pic_num")
            continue;
        ASSERT_TRUE(ours.contains(it.key())) << where.toStdString() << ": unmapped " << it.key().toStdString();
        EXPECT_EQ(ours.value(it.key()), it.value()) << where.toStdString() << ": " << it.key().toStdString();
    }
    // Must stay in the order of ExpectedSlice::lists. The lists are compared whole, so an element
    // too many in ours fails just like a missing one.
    const std::vector<int> *lists[11] = {&s.modificationsL0, &s.modificationsL1, &s.memoryManagement, &s.lumaWeightsL0,
                                         &s.lumaOffsetsL0, &s.chromaWeightsL0, &s.chromaOffsetsL0, &s.lumaWeightsL1,
                                         &s.lumaOffsetsL1, &s.chromaWeightsL1, &s.chromaOffsetsL1};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(*lists[i], e.lists[i]) << where.toStdString() << ": list " << i;
    // The traced position is 8 bits ahead of the saved one for both fields checked this way: a
    // saved 17 has to match a traced 25. headerEndBitPosition further down is compared without
    // such a shift.
    if (const TraceField *f = t.find("frame_num")) {
        EXPECT_EQ(s.frameNumBitPosition + 8, f->position) << where.toStdString();
    }
    // H.264 codes this element only for pic_order_cnt_type 0, so the position is checked only
    // where the trace has the field.
    if (const TraceField *f = t.find("pic_order_cnt_lsb")) {
        EXPECT_EQ(s.pocLsbBitPosition + 8, f->position) << where.toStdString();
    }
    // The header ends where the CABAC alignment starts, or behind the last
    // element.
    int headerEnd = 0;
    // Each field moves the end to just behind itself: one at bit 120 with 5 bits gives 125. The
    // first alignment bit sets the end to its own position and stops the loop; otherwise the
    // alignment would be counted as part of the header.
    for (const TraceField &f: t.fields) {
        if (f.name == "cabac_alignment_one_bit") {
            headerEnd = f.position;
            break;
        }
        headerEnd = f.position + f.bits;
    }
    EXPECT_EQ(s.headerEndBitPosition, headerEnd) << where.toStdString();
}

// The vectors own the parsed sets and the maps refer to the same objects by id. Growing a vector
// moves the unique_ptr but not the object it owns, so the pointers in the maps stay valid while
// later sets are added.
struct ParsedStream
{
    std::vector<std::unique_ptr<SPSUnit>> spsUnits;
    std::vector<std::unique_ptr<PPSUnit>> ppsUnits;
    SliceUnit::SpsMap spsById;
    SliceUnit::PpsMap ppsById;
};

// Takes the stream name as its parameter. The fixture holds no state, since everything a run needs
// is local to the test body.
class X264TraceTest: public ::testing::TestWithParam<const char *>
{
};

TEST_P(X264TraceTest, HeadersAgreeWithTraceHeadersFieldForField)
{
    const Stream stream = x264Stream(QString::fromLatin1(GetParam()));
    const QList<Unit> units = splitAnnexB(stream.bytes);
    const QList<TraceUnit> trace = traceHeaders(stream.path);
    // Both lists are walked with one index, so they must have the same length. The kind asserted
    // in each case below then confirms that the paired entries are the same sort of unit.
    ASSERT_EQ(units.size(), trace.size());
    ParsedStream parsed;
    int slices = 0;
    for (int k = 0; k < units.size(); ++k) {
        const Unit &unit = units[k];
        const TraceUnit &t = trace[k];
        const QString where = stream.name + QStringLiteral(" unit ") + QString::number(k) + QLatin1Char(' ') + t.kind;
        switch (unit.type()) {
        case nuSPS: {
            ASSERT_EQ(t.kind, "Sequence Parameter Set");
            auto sps = std::make_unique<SPSUnit>();
            sps->decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
            // Zero means success. Going on after a failed parse would only report every field as
            // different.
            ASSERT_EQ(sps->deserialize(), 0) << where.toStdString();
            for (const TraceField &f: t.fields) {
                // Fields that spsGetters has no entry for. They have to be skipped before the
                // lookup below, which treats an unknown name as a failure.
                if (f.name == "forbidden_zero_bit" || f.name.startsWith("constraint_set4") || f.name.startsWith("constraint_set5")
                    || f.name == "reserved_zero_2bits" || f.name == "rbsp_alignment_zero_bit" || f.name == "delta_scale")
                    continue;
                // The stop bit has no value worth comparing, but its position is where the SPS
                // data ends, which is what endBitPosition has to hold.
                if (f.name == "rbsp_stop_one_bit") {
                    EXPECT_EQ(sps->endBitPosition, f.position) << where.toStdString();
                    continue;
                }
                ASSERT_TRUE(spsGetters().contains(f.name)) << where.toStdString() << ": unmapped " << f.name.toStdString();
                EXPECT_EQ(spsGetters().value(f.name)(*sps, f.index), f.value) << where.toStdString() << ": " << f.name.toStdString();
                // The two saved SPS positions are compared with different offsets: this one lies
                // 32 bits before the traced position, so a saved 100 matches a traced 132, while
                // nalHrdBitPosition below has to match exactly.
                if (f.name == "num_units_in_tick") {
                    EXPECT_EQ(sps->timingInfoBitPosition + 32, f.position);
                }
                if (f.name == "nal_hrd_parameters_present_flag") {
                    EXPECT_EQ(sps->nalHrdBitPosition, f.position);
                }
            }
            // The raw pointer and the id are taken before the move, because sps is null after it.
            parsed.spsById.insert(sps->seq_parameter_set_id, sps.get());
            parsed.spsUnits.push_back(std::move(sps));
            break;
        }
        case nuPPS: {
            ASSERT_EQ(t.kind, "Picture Parameter Set");
            auto pps = std::make_unique<PPSUnit>();
            pps->decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
            ASSERT_FALSE(parsed.spsUnits.empty());
            // The PPS parser needs the chroma format because the number of scaling lists depends
            // on it: with the 8x8 transform on, there are 6 more for 4:4:4 and 2 more for the
            // other formats. The format comes from the SPS read last, not from the one the PPS
            // names, so each PPS has to follow its own SPS.
            ASSERT_EQ(pps->deserialize(parsed.spsUnits.back()->chroma_format_idc), 0) << where.toStdString();
            for (const TraceField &f: t.fields) {
                if (f.name == "forbidden_zero_bit" || f.name.startsWith("rbsp_"))
                    continue;
                ASSERT_TRUE(ppsGetters().contains(f.name)) << where.toStdString() << ": unmapped " << f.name.toStdString();
                EXPECT_EQ(ppsGetters().value(f.name)(*pps, f.index), f.value) << where.toStdString() << ": " << f.name.toStdString();
                if (f.name == "entropy_coding_mode_flag") {
                    // Counted like the slice positions, 8 bits less than in the trace.
                    EXPECT_EQ(pps->entropyCodingBitPosition + 8, f.position);
                }
            }
            parsed.ppsById.insert(pps->pic_parameter_set_id, pps.get());
            parsed.ppsUnits.push_back(std::move(pps));
            break;
        }
        case nuSEI: {
            ASSERT_EQ(t.kind, "Supplemental Enhancement Information");
            SEIUnit sei;
            sei.decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
            // A picture timing message does not carry the widths of its own delay fields; they are
            // in the SPS. An SPS must therefore have come earlier in the stream, and the last one
            // is used.
            const SPSUnit &sps = *parsed.spsUnits.back();
            ASSERT_EQ(sei.deserialize(sps, sps.nal_hrd_parameters_present_flag == 1 ? 1 : 0), 0);
            // Being a set, it compares which payload types occur and not how often or in what
            // order.
            QSet<int> types;
            for (const TraceField &f: t.fields) {
                if (f.name == "last_payload_type_byte")
                    types.insert(int(f.value));
            }
            EXPECT_EQ(sei.payloadTypes, types) << where.toStdString();
            // Type 1 is picture timing. Its delays are coded only if the SPS has HRD parameters
            // and pic_struct only if pic_struct_present_flag is set, so a field the trace lacks is
            // expected to read as 0.
            if (types.contains(1)) {
                EXPECT_EQ(sei.cpb_removal_delay, t.value("cpb_removal_delay", 0)) << where.toStdString();
                EXPECT_EQ(sei.dpb_output_delay, t.value("dpb_output_delay", 0)) << where.toStdString();
                EXPECT_EQ(sei.pic_struct, t.value("pic_struct", 0)) << where.toStdString();
            }
            // Type 5 is unregistered user data, and exactly one such message per unit is expected.
            if (types.contains(5)) {
                ASSERT_EQ(sei.userData.size(), 1);
                // An SEI payload size is coded as a run of 0xFF bytes worth 255 each, plus a last
                // byte: two ff bytes and a last byte of 170 make 680. The count covers the whole
                // unit, so the sum holds when all its ff bytes belong to this payload's size.
                const qint64 ffBytes = std::count_if(t.fields.begin(), t.fields.end(), [](const TraceField &f) { return f.name == "ff_byte"; });
                EXPECT_EQ(sei.userData[0].second, t.value("last_payload_size_byte") + 255 * ffBytes);
            }
            break;
        }
        case nuSliceIDR:
        case nuSliceNonIDR: {
            ASSERT_EQ(t.kind, "Slice Header");
            SliceUnit slice;
            slice.headerOnly = 0;
            slice.decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
            // Both maps are passed because a slice names only its PPS, which in turn names the
            // SPS. Fields such as frame_num have widths that only the SPS gives.
            ASSERT_EQ(slice.deserialize(slice.decoded, slice.decoded + slice.decodedSize, parsed.spsById, parsed.ppsById), 0) << where.toStdString();
            checkSliceAgainstTrace(slice, t, where);

            // Written back, the header parses to the same fields.
            std::vector<quint8> out(1024, 0);
            BitWriter writer;
            ASSERT_EQ(slice.serializeHeader(writer, parsed.spsById, parsed.ppsById, out.data(), int(out.size())), 0);
            // Fills up the last byte, so that bitsWritten() / 8 below counts whole bytes and no
            // header bits are cut off.
            writer.putTrailingBits();
            SliceUnit again;
            again.headerOnly = 0;
            // Parsing starts behind the first four bytes of the output. With 40 bits written the
            // range runs from byte 4 up to but not including byte 10, which is six bytes.
            ASSERT_EQ(again.deserialize(out.data() + 4, out.data() + 5 + writer.bitsWritten() / 8, parsed.spsById, parsed.ppsById), 0);
            EXPECT_EQ(sliceDump(again), sliceDump(slice)) << where.toStdString();
            EXPECT_EQ(again.headerEndBitPosition, slice.headerEndBitPosition) << where.toStdString();
            ++slices;
            break;
        }
        default:
            // Records the failure without ending the test, so the units that follow are still
            // compared.
            ADD_FAILURE() << "unexpected unit type " << unit.type() << " in " << where.toStdString();
        }
    }
    // Guards against a stream without slices, which would otherwise pass with no slice header
    // compared.
    EXPECT_GT(slices, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, X264TraceTest,
                         ::testing::Values("baseline", "high", "slices", "hrd", "tff", "crop", "sar12-11", "sar7-5", "yuv422",
                                           "yuv444", "gray"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // GoogleTest does not accept a hyphen in the name of a parameterised
                             // test, so sar12-11 is listed as sar12_11. Names must also stay
                             // unique after the replacement.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Checks the values SPSUnit derives, not the raw fields, first for all streams against ffprobe and
// then for single streams against fixed numbers that show which rule is at work.
TEST(SpsProbeTest, SizesAspectAndRateAgreeWithFfprobe)
{
    for (const Stream &stream: x264Streams()) {
        const std::unique_ptr<SPSUnit> sps = firstSps(stream);
        const QJsonObject video = probe(stream.path).value("streams").toArray().at(0).toObject();
        const std::string name = stream.name.toStdString();
        EXPECT_EQ(sps->getWidth(), video.value("width").toInt()) << name;
        EXPECT_EQ(sps->getHeight(), video.value("height").toInt()) << name;
        // ffprobe gives the rate as a fraction, so 25/1 is split and divided to 25.0.
        const QStringList rate = video.value("r_frame_rate").toString().split('/');
        EXPECT_DOUBLE_EQ(sps->getFps(), rate[0].toDouble() / rate[1].toDouble()) << name;
        QPair<int, int> sar = SPSUnit::sampleAspectRatioFromIdc(sps->aspect_ratio_idc);
        // 255 means that the ratio is coded in the SPS itself, so the result of the table lookup
        // is replaced by sar_width and sar_height.
        if (sps->aspect_ratio_idc == 255)
            sar = qMakePair(sps->sar_width, sps->sar_height);
        const QString probed = video.value("sample_aspect_ratio").toString();
        // ffprobe leaves the ratio out or prints N/A when it does not know one, and then there is
        // nothing to compare with.
        if (!probed.isEmpty() && probed != "N/A") {
            EXPECT_EQ(QString("%1:%2").arg(sar.first).arg(sar.second), probed) << name;
        }
    }
    const std::unique_ptr<SPSUnit> high = firstSps(x264Stream("high"));
    // 68 map units of 16 rows are 1088 rows. The bottom offset of 4 counts in steps of two rows,
    // which makes getCropY() 8 and leaves the 1080 expected below.
    EXPECT_EQ(high->picHeightInMapUnits, 68);
    EXPECT_EQ(high->frame_crop_bottom_offset, 4);
    EXPECT_EQ(high->getCropY(), 8);
    EXPECT_EQ(high->getHeight(), 1080);
    EXPECT_EQ(high->toString(), "Profile: High@4.0  Resolution: 1920:1080p  Frame rate: 25");

    const std::unique_ptr<SPSUnit> crop = firstSps(x264Stream("crop"));
    // Neither size is a multiple of 16. The smallest macroblock grid that holds them is 1376x768,
    // so the result is right only if cropping takes off 10 columns and 2 rows.
    EXPECT_EQ(crop->getWidth(), 1366);
    EXPECT_EQ(crop->getHeight(), 766);
    EXPECT_EQ(firstSps(x264Stream("tff"))->frame_mbs_only_flag, 0);
    // 12:11 is entry 2 of the standard's table of aspect ratios. 7:5 is not in that table, so the
    // next stream has to use 255 with an explicit width and height.
    EXPECT_EQ(firstSps(x264Stream("sar12-11"))->aspect_ratio_idc, 2);
    EXPECT_EQ(firstSps(x264Stream("sar7-5"))->aspect_ratio_idc, 255);

    // 4:0:0 crops by whole luma samples, 4:2:2 by two columns and one row.
    const std::unique_ptr<SPSUnit> gray = firstSps(x264Stream("gray"));
    EXPECT_EQ(gray->chroma_format_idc, 0);
    EXPECT_EQ(gray->getCropX(), gray->frame_crop_left_offset + gray->frame_crop_right_offset);
    EXPECT_EQ(gray->getCropY(), gray->frame_crop_top_offset + gray->frame_crop_bottom_offset);
    // Without this, the two sums above could agree simply because nothing is cropped.
    EXPECT_GT(gray->getCropX(), 0);
    const std::unique_ptr<SPSUnit> yuv422 = firstSps(x264Stream("yuv422"));
    EXPECT_EQ(yuv422->chroma_format_idc, 2);
    // Only the bottom offset is on the right, so this also expects the stream to have no crop at
    // the top.
    EXPECT_EQ(yuv422->getCropY(), yuv422->frame_crop_bottom_offset);
    EXPECT_EQ(firstSps(x264Stream("yuv444"))->profile_idc, 244);
}

// Edits the SPS of a stream, writes the stream out again and lets ffmpeg read it, so that the
// writer is not judged by the parser it shares a class with.
TEST(SpsEditTest, SetFpsAndInsertedNalHrdReadBackThroughTraceHeaders)
{
    const Stream stream = x264Stream("baseline");
    QByteArray rewritten;
    std::unique_ptr<SPSUnit> original;
    for (const Unit &unit: splitAnnexB(stream.bytes)) {
        QByteArray bytes = unit.bytes;
        if (unit.type() == nuSPS) {
            SPSUnit sps;
            sps.decodeBuffer(u8(unit.bytes), u8(unit.bytes) + unit.bytes.size());
            ASSERT_EQ(sps.deserialize(), 0);
            // The test is about inserting NAL HRD parameters, so it needs a stream whose SPS does
            // not have them yet.
            ASSERT_EQ(sps.nal_hrd_parameters_present_flag, 0);
            sps.setFps(29.97);
            // H.264 counts two ticks per frame, so 29.97 needs time_scale / num_units_in_tick =
            // 59.94. 60000000 / 59.94 is 1001001.001, which becomes the whole number 1001001.
            EXPECT_EQ(sps.time_scale, 60000000u);
            EXPECT_EQ(sps.num_units_in_tick, 1001001u);
            // One less than the number of entries, so each of the three vectors below must hold
            // two elements.
            sps.cpb_cnt_minus1 = 1;
            sps.bit_rate_scale = 3;
            sps.cpb_size_scale = 5;
            sps.bit_rate_value_minus1 = {1999, 999};
            sps.cpb_size_value_minus1 = {3999, 1999};
            sps.cbr_flag = {1, 0};
            // The first three lengths are stored less one, so 23, 15 and 7 stand for 24, 16 and 8
            // bits. time_offset_length is the plain number of bits.
            sps.initial_cpb_removal_delay_length_minus1 = 23;
            sps.cpb_removal_delay_length_minus1 = 15;
            sps.dpb_output_delay_length_minus1 = 7;
            sps.time_offset_length = 24;
            sps.low_delay_hrd_flag = 1;
            // Called once all HRD members are set, since these are the values that have to appear
            // in the rewritten SPS.
            sps.insertNalHrd();
            EXPECT_EQ(sps.nal_hrd_parameters_present_flag, 1);
            // The first entry counts: (1999 + 1) shifted left by 6 plus bit_rate_scale, that is
            // 2000 << 9 or 1024000 bits per second.
            EXPECT_EQ(sps.getBitRate(), 2000 << 9);
            // The SPS grows by the inserted HRD, so the buffer is made larger than the decoded
            // unit. The return value gives the length actually used, and zero or less is treated
            // as failure.
            std::vector<quint8> out(size_t(sps.decodedSize) * 2 + 8);
            const int n = sps.serializeBody(out.data(), out.size());
            ASSERT_GT(n, 0);
            bytes = QByteArray(reinterpret_cast<const char *>(out.data()), n);
            // Parsed from the untouched stream and only once. It supplies the expected values for
            // the fields that come after the inserted HRD.
            if (!original)
                original = firstSps(stream);
        }
        // Units other than the SPS are copied unchanged. The length of 4 must be given, because
        // the literal begins with a zero byte and would otherwise be taken as an empty string.
        rewritten += QByteArray("\0\0\0\1", 4) + bytes;
    }
    const QString path = writeCacheFile("baseline-hrd.264", rewritten);
    const QList<TraceUnit> trace = traceHeaders(path);
    ASSERT_FALSE(trace.isEmpty());
    // Assumes that the stream opens with its SPS, which the kind check confirms.
    const TraceUnit &t = trace[0];
    ASSERT_EQ(t.kind, "Sequence Parameter Set");
    EXPECT_EQ(t.value("num_units_in_tick"), 1001001);
    EXPECT_EQ(t.value("time_scale"), 60000000);
    EXPECT_EQ(t.value("nal_hrd_parameters_present_flag"), 1);
    EXPECT_EQ(t.value("cpb_cnt_minus1"), 1);
    EXPECT_EQ(t.value("bit_rate_scale"), 3);
    EXPECT_EQ(t.value("cpb_size_scale"), 5);
    // Entry 1 of one list and entry 0 of the others are read, which shows that both entries were
    // written and in the right order.
    EXPECT_EQ(t.find("bit_rate_value_minus1", 1)->value, 999);
    EXPECT_EQ(t.find("cpb_size_value_minus1", 0)->value, 3999);
    EXPECT_EQ(t.find("cbr_flag", 0)->value, 1);
    EXPECT_EQ(t.value("initial_cpb_removal_delay_length_minus1"), 23);
    EXPECT_EQ(t.value("time_offset_length"), 24);
    // Nothing was set for VCL, so its flag must still be 0. low_delay_hrd_flag comes right after
    // it and is coded only when at least one of the two HRD sets is present.
    EXPECT_EQ(t.value("vcl_hrd_parameters_present_flag"), 0);
    EXPECT_EQ(t.value("low_delay_hrd_flag"), 1);
    // These fields lie behind the inserted bits, so they come out unchanged only if the rest of
    // the VUI was shifted along correctly.
    EXPECT_EQ(t.value("max_dec_frame_buffering"), original->max_dec_frame_buffering);
    EXPECT_EQ(t.value("log2_max_mv_length_vertical"), original->log2_max_mv_length_vertical);
    // The slices still parse against the rewritten set.
    EXPECT_EQ(trace.last().kind, "Slice Header");
}

} // namespace
