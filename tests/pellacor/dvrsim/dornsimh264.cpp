/*
 * Builds H.264 slices bit by bit, without an encoder. A bit writer collects slice header and
 * macroblock data, and nalUnit then escapes the finished payload and puts the start code and
 * header byte in front. Nothing in a slice tells its field widths, so the 9 and 10 bits written
 * here must agree with the parameter sets sent ahead of it.
 */
#include "dornsimh264.h"

#include "dornsimpattern.h"

namespace {

// Fills each byte from its top bit down. m_free counts the unused low bits of the last byte; 8
// means that no byte is open and the next bit appends one.
class RbspWriter
{
public:
    void putBit(int bit)
    {
        if (m_free == 8)
            m_bytes.push_back(0);
        --m_free;
        if (bit)
            m_bytes.back() |= quint8(1u << m_free);
        if (m_free == 0)
            m_free = 8;
    }

    void putBits(int n, quint32 value)
    {
        for (int i = n - 1; i >= 0; --i)
            putBit(int((value >> i) & 1u));
    }

    // Exp-Golomb code: value + 1 in binary, after one zero fewer than it has digits. 7 gives 8,
    // binary 1000, written as 0001000.
    void putUE(quint32 value)
    {
        const quint64 code = quint64(value) + 1;
        int length = 0;
        while ((code >> length) != 0)
            ++length;
        putBits(length - 1, 0);
        putBits(length, quint32(code));
    }

    void alignWithZeros()
    {
        while (m_free != 8)
            putBit(0);
    }

    // Byte-aligned only.
    void putByte(quint8 value) { m_bytes.push_back(value); }

    void putTrailingBits()
    {
        putBit(1);
        alignWithZeros();
    }

    const std::vector<quint8> &bytes() const { return m_bytes; }

private:
    std::vector<quint8> m_bytes;
    int m_free = 8;
};

std::vector<quint8> nalUnit(quint8 header, const std::vector<quint8> &rbsp)
{
    std::vector<quint8> out = {0, 0, 0, 1, header};
    out.reserve(rbsp.size() + rbsp.size() / 64 + 8);
    int zeros = 0;
    for (quint8 byte: rbsp) {
        // Keeps start codes out of the payload: 00 00 01 goes out as 00 00 03 01. The inserted 3
        // breaks the run, so the count begins again.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Makes an odd side even, then rounds up to whole macroblocks: 1001 becomes 1002 and gives 63,
// 1080 gives 68.
int macroblocks(int side)
{
    return (side + (side & 1) + 15) / 16;
}

constexpr quint32 kSliceTypeP = 5;
constexpr quint32 kSliceTypeI = 7;
constexpr quint32 kMbTypeIPcm = 25;

} // namespace

std::vector<quint8> dornSimIdrPicture(int width, int height)
{
    const int across = macroblocks(width);
    const int down = macroblocks(height);
    RbspWriter w;
    w.putUE(0); // first_mb_in_slice
    w.putUE(kSliceTypeI);
    w.putUE(0); // pic_parameter_set_id
    w.putBits(9, 0); // frame_num
    w.putUE(0); // idr_pic_id
    w.putBits(10, 0); // pic_order_cnt_lsb
    w.putBit(0); // no_output_of_prior_pics_flag
    w.putBit(0); // long_term_reference_flag
    w.putUE(0); // slice_qp_delta (se 0)
    for (int my = 0; my < down; ++my) {
        for (int mx = 0; mx < across; ++mx) {
            w.putUE(kMbTypeIPcm);
            // PCM samples begin on a byte boundary, which putByte relies on too, as it ignores
            // m_free.
            w.alignWithZeros();
            // Covers the whole macroblock, so the pattern runs on into the rows and columns that
            // cropping hides.
            for (int y = 0; y < 16; ++y) {
                for (int x = 0; x < 16; ++x)
                    w.putByte(dornSimLuma(mx * 16 + x, my * 16 + y));
            }
            for (int plane = 0; plane < 2; ++plane) {
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x)
                        w.putByte(dornSimChroma(plane, mx * 8 + x, my * 8 + y));
                }
            }
        }
    }
    w.putTrailingBits();
    return nalUnit(0x65, w.bytes());
}

std::vector<quint8> dornSimSkipPicture(int width, int height, int indexInGop)
{
    RbspWriter w;
    w.putUE(0); // first_mb_in_slice
    w.putUE(kSliceTypeP);
    w.putUE(0); // pic_parameter_set_id
    // Both counters wrap to their field width at the same index: 513 gives frame_num 1 and POC LSB
    // 2.
    w.putBits(9, quint32(indexInGop) % 512); // frame_num
    w.putBits(10, quint32(2 * indexInGop) % 1024); // pic_order_cnt_lsb
    w.putBit(0); // num_ref_idx_active_override_flag
    w.putBit(0); // ref_pic_list_modification_flag_l0
    w.putBit(0); // adaptive_ref_pic_marking_mode_flag
    w.putUE(0); // slice_qp_delta (se 0)
    // One run covers the whole picture, 44 * 36 = 1584 for 704x576, so no macroblock data follows.
    w.putUE(quint32(macroblocks(width) * macroblocks(height))); // mb_skip_run
    w.putTrailingBits();
    return nalUnit(0x41, w.bytes());
}
