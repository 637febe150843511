/*
 * Builds the H.264 parameter sets for a given picture size. The writer packs single bits into a
 * small buffer, and the Exp-Golomb writers are layered on its fixed-width ones. buildSpsPps
 * composes each set in a local buffer, checks that neither writer overflowed, and only then frames
 * both as NAL units in the caller's buffer. The order of the writer calls is the bitstream syntax
 * itself: a field added, dropped or moved shifts the meaning of what follows.
 */
#include "h264headerwriter.h"

#include <cstring>

H264HeaderWriter::H264HeaderWriter(quint8 *buffer, int capacity):
    m_start(buffer),
    m_current(buffer),
    m_end(buffer + qMax(0, capacity))
{
}

bool H264HeaderWriter::fits(int bits) const
{
    // The used bits of the current byte are taken off: with two bytes left and m_freeBits at 3, 16
    // - 5 = 11 bits fit.
    const qint64 freeBits = qint64(m_end - m_current) * 8 - (8 - m_freeBits);
    return bits <= freeBits;
}

void H264HeaderWriter::putBit(int bit)
{
    if (!fits(1)) {
        m_overflowed = true;
        return;
    }
    // A byte is cleared on its first bit, so the caller's buffer needs no initialisation.
    if (m_freeBits == 8)
        *m_current = 0;
    --m_freeBits;
    if (bit)
        *m_current |= quint8(1u << m_freeBits);
    if (m_freeBits == 0) {
        ++m_current;
        m_freeBits = 8;
    }
}

void H264HeaderWriter::putBits(int n, quint32 value)
{
    if (n < 1 || n > 32 || !fits(n)) {
        m_overflowed = true;
        return;
    }
    for (int i = n - 1; i >= 0; --i)
        putBit(int((value >> i) & 1u));
}

void H264HeaderWriter::putUE(quint32 value)
{
    // The general path would ask putBits for zero leading bits, which it refuses as an overflow.
    if (value == 0) {
        putBit(1);
        return;
    }
    // Widened so that adding 1 to the largest value does not wrap to 0. Value 5 gives code 6
    // (binary 110), length 3, and goes out as 00110.
    const quint64 code = quint64(value) + 1;
    int length = 0;
    while ((code >> length) != 0)
        ++length;
    const int total = 2 * length - 1;
    if (!fits(total)) {
        m_overflowed = true;
        return;
    }
    putBits(length - 1, 0);
    putBits(length, quint32(code));
}

void H264HeaderWriter::putSE(qint32 value)
{
    // Positive values take the odd codes and the others the even ones: 2 becomes 3, -2 becomes 4,
    // 0 stays 0. The 64-bit product keeps the doubling from overflowing.
    const quint32 mapped = value > 0 ? quint32(2 * qint64(value) - 1) : quint32(-2 * qint64(value));
    putUE(mapped);
}

void H264HeaderWriter::putTrailingBits()
{
    // The 1 bit is written even on a byte boundary, where the trailing bits make a whole byte,
    // 0x80.
    putBit(1);
    while (m_freeBits != 8 && !m_overflowed)
        putBit(0);
}

int H264HeaderWriter::size() const
{
    return int(m_current - m_start) + (m_freeBits == 8 ? 0 : 1);
}

namespace {

constexpr quint8 kStartCode[] = {0, 0, 0, 1};
constexpr quint8 kNalSps = 0x67;
constexpr quint8 kNalPps = 0x68;
constexpr int kProfileBaseline = 66;
constexpr int kLevel30 = 30;

struct CodedSide
{
    int macroblocks;
    // Pixel pairs cropped away at the far edge.
    int cropPairs;
};

CodedSide codedSide(int side)
{
    // Side 1080 needs 68 macroblocks, which is 1088 pixels, so 4 pairs are cropped; 1079 is
    // rounded up to 1080 and gives the same.
    const int even = side + (side & 1);
    const int macroblocks = (even + 15) / 16;
    return {macroblocks, (macroblocks * 16 - even) / 2};
}

void writeSpsRbsp(H264HeaderWriter &w, int width, int height)
{
    const CodedSide across = codedSide(width);
    const CodedSide down = codedSide(height);
    const bool cropped = across.cropPairs || down.cropPairs;
    w.putBits(8, kProfileBaseline);
    w.putBits(4, 0); // constraint_set0..3_flag
    w.putBits(4, 0); // reserved_zero_4bits
    w.putBits(8, kLevel30);
    w.putUE(0); // seq_parameter_set_id
    w.putUE(5); // log2_max_frame_num_minus4: 9-bit frame_num
    w.putUE(0); // pic_order_cnt_type
    w.putUE(6); // log2_max_pic_order_cnt_lsb_minus4: 10-bit POC LSB
    w.putUE(1); // num_ref_frames
    w.putBit(0); // gaps_in_frame_num_value_allowed_flag
    w.putUE(quint32(across.macroblocks - 1));
    w.putUE(quint32(down.macroblocks - 1));
    w.putBit(1); // frame_mbs_only_flag
    w.putBit(1); // direct_8x8_inference_flag
    w.putBit(cropped ? 1 : 0);
    // The offsets go out as left, right, top, bottom. Left and top stay 0, because the padding
    // lies at the right and bottom edges.
    if (cropped) {
        w.putUE(0);
        w.putUE(quint32(across.cropPairs));
        w.putUE(0);
        w.putUE(quint32(down.cropPairs));
    }
    w.putBit(0); // vui_parameters_present_flag
    w.putTrailingBits();
}

void writePpsRbsp(H264HeaderWriter &w)
{
    w.putUE(0); // pic_parameter_set_id
    w.putUE(0); // seq_parameter_set_id
    w.putBit(0); // entropy_coding_mode_flag: CAVLC
    w.putBit(0); // bottom_field_pic_order_in_frame_present_flag
    w.putUE(0); // num_slice_groups_minus1
    w.putUE(0); // num_ref_idx_l0_default_active_minus1
    w.putUE(0); // num_ref_idx_l1_default_active_minus1
    w.putBit(0); // weighted_pred_flag
    w.putBits(2, 0); // weighted_bipred_idc
    w.putSE(0); // pic_init_qp_minus26
    w.putSE(0); // pic_init_qs_minus26
    w.putSE(2); // chroma_qp_index_offset
    w.putBit(0); // deblocking_filter_control_present_flag
    w.putBit(1); // constrained_intra_pred_flag
    w.putBit(0); // redundant_pic_cnt_present_flag
    w.putTrailingBits();
}

// Appends start code, NAL header and the RBSP with emulation-prevention
// bytes; false when it does not fit.
bool appendNal(quint8 header, const quint8 *rbsp, int rbspSize, quint8 *out, int capacity, int *offset)
{
    // Work goes on in a copy, so the caller's offset moves only after a complete NAL unit.
    int at = *offset;
    if (capacity - at < int(sizeof(kStartCode)) + 1)
        return false;
    std::memcpy(out + at, kStartCode, sizeof(kStartCode));
    at += int(sizeof(kStartCode));
    out[at++] = header;
    int zeros = 0;
    for (int i = 0; i < rbspSize; ++i) {
        // Two zeros followed by a byte of 0 to 3 could be read as a start code, so 00 00 01 goes
        // out as 00 00 03 01. The inserted byte breaks the run, and counting restarts with the
        // byte after it.
        if (zeros >= 2 && rbsp[i] <= 3) {
            if (at >= capacity)
                return false;
            out[at++] = 3;
            zeros = 0;
        }
        if (at >= capacity)
            return false;
        out[at++] = rbsp[i];
        zeros = rbsp[i] == 0 ? zeros + 1 : 0;
    }
    *offset = at;
    return true;
}

} // namespace

int buildSpsPps(int width, int height, quint8 *buffer, int capacity)
{
    // The lower limit also keeps the macroblock counts at 1 or more, so that the minus-1 fields
    // cannot wrap.
    if (width < kH264MinSide || width > kH264MaxSide || height < kH264MinSide || height > kH264MaxSide)
        return 0;
    quint8 sps[32];
    H264HeaderWriter spsWriter(sps, sizeof(sps));
    writeSpsRbsp(spsWriter, width, height);
    quint8 pps[16];
    H264HeaderWriter ppsWriter(pps, sizeof(pps));
    writePpsRbsp(ppsWriter);
    if (spsWriter.overflowed() || ppsWriter.overflowed())
        return 0;
    // Shared by both calls, so the picture set lands directly behind the sequence set.
    int offset = 0;
    if (!appendNal(kNalSps, sps, spsWriter.size(), buffer, capacity, &offset)
        || !appendNal(kNalPps, pps, ppsWriter.size(), buffer, capacity, &offset))
        return 0;
    return offset;
}
