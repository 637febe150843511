/*
 * Feeds arbitrary bytes to the H.264, VC-1 and frame-type parsers and aborts the process when a
 * result breaks an expected property. A target returns 0 for rejected input as well as for input
 * that passes, so the return value says nothing about failure. Several targets spend their first
 * bytes on settings such as flags, a codec choice or a split point, and hand the rest to the
 * parser. The seed functions build inputs in those same layouts and pair them with names from
 * targets(), so a layout change has to be made on both sides.
 */
#include "media_fuzztargets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media/frametypedetector.h"
#include "media/ovcodecids.h"
#include "media/ppsunit.h"
#include "media/seiunit.h"
#include "media/sliceunit.h"
#include "media/spsunit.h"
#include "media/vc1headers.h"

namespace mediafuzz {

namespace {

// Unlike assert(), this also stops the process in builds that define NDEBUG.
void check(bool condition)
{
    if (!condition)
        abort();
}

QByteArray bytes(const quint8 *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// Cuts a start-code-separated stream into units without their start codes. Each unit is a deep
// copy, so the results do not depend on the input buffer staying alive.
std::vector<QByteArray> splitUnits(const quint8 *data, size_t size)
{
    std::vector<QByteArray> units;
    const quint8 *end = data + size;
    const quint8 *unit = NALUnit::findNextNAL(data, end);
    while (unit < end) {
        const quint8 *next = NALUnit::findNALWithStartCode(unit, end, true);
        units.push_back(bytes(unit, size_t(next - unit)));
        unit = next == end ? end : NALUnit::findNextNAL(next, end);
    }
    return units;
}

const quint8 *u8(const QByteArray &a)
{
    return reinterpret_cast<const quint8 *>(a.constData());
}

} // namespace

int unescape(const quint8 *data, size_t size)
{
    // The extra byte keeps the vector non-empty, so data() can be used even when size is 0.
    std::vector<quint8> raw(size + 1);
    const int n = NALUnit::unescapeNAL(data, data + size, raw.data(), raw.size());
    check(n >= 0 && size_t(n) <= size);
    // Escaping what was unescaped and unescaping again gives it back.
    std::vector<quint8> escaped(size_t(n) * 3 / 2 + 4);
    // Escaping adds at most one byte for every two input bytes, which the n * 3 / 2 part covers;
    // the 4 is slack for short input. For n = 4 the room is 10 bytes.
    const int e = NALUnit::escapeNAL(raw.data(), raw.data() + n, escaped.data(), escaped.size());
    check(e >= n);
    std::vector<quint8> again(size_t(e) + 1);
    const int a = NALUnit::unescapeNAL(escaped.data(), escaped.data() + e, again.data(), again.size());
    check(a == n && memcmp(again.data(), raw.data(), size_t(n)) == 0);
    // Too little room is reported, never overrun.
    if (n > 0)
        check(NALUnit::unescapeNAL(data, data + size, raw.data(), size_t(n - 1)) == -1);
    // The result is ignored; the call is here only to run the scanner over raw input.
    NALUnit::findNALWithStartCode(data, data + size, true);
    return 0;
}

int sps(const quint8 *data, size_t size)
{
    SPSUnit unit;
    unit.decodeBuffer(data, data + size);
    // A rejected set is a normal outcome for random input. The checks below apply only to sets the
    // parser accepted.
    if (unit.deserialize() != 0)
        return 0;
    check(unit.getWidth() > 0 && unit.getHeight() > 0);
    unit.toString();
    unit.setFps(29.97);
    if (unit.nal_hrd_parameters_present_flag == 0) {
        // insertNalHrd() needs HRD values to write. A cpb_cnt_minus1 of 0 means one entry, so each
        // of the three lists gets exactly one element.
        unit.cpb_cnt_minus1 = 0;
        unit.bit_rate_value_minus1 = {1000};
        unit.cpb_size_value_minus1 = {2000};
        unit.cbr_flag = {0};
        unit.cpb_removal_delay_length_minus1 = 23;
        try {
            unit.insertNalHrd();
            check(unit.valid && unit.nal_hrd_parameters_present_flag == 1);
        } catch (const BitStreamException &) {
        }
    }
    return 0;
}

int pps(const quint8 *data, size_t size)
{
    if (size < 1)
        return 0;
    PPSUnit unit;
    unit.decodeBuffer(data + 1, data + size);
    // The low two bits of the first byte become the argument, so it stays within 0 to 3. The unit
    // itself starts at the second byte.
    if (unit.deserialize(data[0] & 3) != 0)
        return 0;
    PPSUnit copy;
    try {
        // The entropy mode is flipped, so the copy differs from its source in more than its ids.
        copy.copyWithNewIds(unit, 3, !unit.entropy_coding_mode_flag);
        check(copy.pic_parameter_set_id == 3);
    } catch (const BitStreamException &) {
    }
    return 0;
}

int sei(const quint8 *data, size_t size)
{
    if (size < 3)
        return 0;
    // Reading the SEI depends on fields of an SPS, so one is filled in from three input bytes
    // instead of being parsed. The seed prefix 05 2c 12 gives NAL HRD on, VCL HRD off, pic_struct
    // on, cpb_cnt_minus1 0, and the lengths 12, 4 and 18.
    SPSUnit set;
    set.nal_hrd_parameters_present_flag = data[0] & 1;
    set.vcl_hrd_parameters_present_flag = (data[0] >> 1) & 1;
    set.pic_struct_present_flag = (data[0] >> 2) & 1;
    set.cpb_cnt_minus1 = (data[0] >> 3) & 31;
    set.cpb_removal_delay_length_minus1 = data[1] & 31;
    set.dpb_output_delay_length_minus1 = (data[1] >> 5) * 4;
    set.initial_cpb_removal_delay_length_minus1 = data[2] & 31;
    SEIUnit unit;
    unit.decodeBuffer(data + 3, data + size);
    if (unit.deserialize(set, set.nal_hrd_parameters_present_flag) != 0)
        return 0;
    for (bool drop: {false, true}) {
        SEIUnit rebuilt;
        // Each pass decodes the input afresh, because rebuild() works on the unit's own data and
        // the second pass must not start from the first one's result.
        rebuilt.decodeBuffer(data + 3, data + size);
        try {
            rebuilt.rebuild(set, drop, set.nal_hrd_parameters_present_flag);
            SEIUnit again;
            again.decodeBuffer(rebuilt.decoded, rebuilt.decoded + rebuilt.decodedSize);
            // The return value is not checked: this only requires that reading the rebuilt bytes
            // does not crash.
            again.deserialize(set, set.nal_hrd_parameters_present_flag);
        } catch (const BitStreamException &) {
        }
    }
    return 0;
}

int slice(const quint8 *data, size_t size)
{
    // The vectors own the parameter sets and the maps hold bare pointers to them. Growing a vector
    // moves only the unique_ptrs, so the pointers in the maps stay good until the function ends.
    std::vector<std::unique_ptr<SPSUnit>> spsUnits;
    std::vector<std::unique_ptr<PPSUnit>> ppsUnits;
    SliceUnit::SpsMap spsById;
    SliceUnit::PpsMap ppsById;
    for (const QByteArray &unit: splitUnits(data, size)) {
        const int type = unit[0] & 0x1F;
        if (type == nuSPS) {
            auto s = std::make_unique<SPSUnit>();
            s->decodeBuffer(u8(unit), u8(unit) + unit.size());
            if (s->deserialize() == 0) {
                // The maps are filled while s still owns the unit; the move on the next line
                // empties it.
                spsById.insert(s->seq_parameter_set_id, s.get());
                spsUnits.push_back(std::move(s));
            }
        } else if (type == nuPPS) {
            auto p = std::make_unique<PPSUnit>();
            p->decodeBuffer(u8(unit), u8(unit) + unit.size());
            if (p->deserialize() == 0) {
                ppsById.insert(p->pic_parameter_set_id, p.get());
                ppsUnits.push_back(std::move(p));
            }
        } else if (type >= nuSliceNonIDR && type <= nuSliceIDR) {
            SliceUnit s;
            s.headerOnly = 0;
            s.decodeBuffer(u8(unit), u8(unit) + unit.size());
            // Slices see only the parameter sets that came earlier in the input, so one that
            // precedes its sets may be refused here.
            if (s.deserialize(s.decoded, s.decoded + s.decodedSize, spsById, ppsById) != 0)
                continue;
            // Written back, the header reads the same, to its length (the
            // writer's walk moves headerEndBitPosition, so keep the read one).
            const int readEnd = s.headerEndBitPosition;
            std::vector<quint8> out(4096, 0);
            BitWriter writer;
            if (s.serializeHeader(writer, spsById, ppsById, out.data(), int(out.size())) == 0) {
                writer.putTrailingBits();
                SliceUnit back;
                back.headerOnly = 0;
                // Reading skips the first 4 output bytes, then takes one byte plus the written
                // bits. With 40 bits written, the range runs from offset 4 to 10, which is 6
                // bytes.
                check(back.deserialize(out.data() + 4, out.data() + 5 + writer.bitsWritten() / 8, spsById, ppsById) == 0);
                check(back.headerEndBitPosition == readEnd && s.headerEndBitPosition == readEnd
                      && back.colour_plane_id == s.colour_plane_id && back.frame_num == s.frame_num
                      && back.slice_qp_delta == s.slice_qp_delta && back.memoryManagement == s.memoryManagement
                      && back.modificationsL1 == s.modificationsL1 && back.chromaOffsetsL1 == s.chromaOffsetsL1);
            }
            // The edits run on a newly parsed slice, so they do not depend on what the round trip
            // above did to s.
            SliceUnit edited;
            edited.headerOnly = 0;
            edited.decodeBuffer(u8(unit), u8(unit) + unit.size());
            if (edited.deserialize(edited.decoded, edited.decoded + edited.decodedSize, spsById, ppsById) == 0) {
                // The input size picks the edit values, which keeps a replay of the same input
                // identical. A size of 1000 gives frame number 30 and 90 added to frameNumBits.
                edited.setFrameNumber(int(size % 97));
                edited.growField(edited.frameNumBitPosition + 8, edited.frameNumBits + int(size % 130), edited.frameNumBits);
            }
        }
    }
    return 0;
}

int vc1(const quint8 *data, size_t size)
{
    if (size < 2)
        return 0;
    VC1SequenceHeader header;
    // The split lies between 1 and size - 1, so the sequence header gets at least one byte and the
    // picture may get none. With size 10 and a first byte of 20, it is 1 + 20 % 9 = 3: three
    // header bytes, then six for the picture.
    const int split = 1 + data[0] % int(size - 1 > 0 ? size - 1 : 1);
    header.setData(data + 1, split);
    const int result = header.parse();
    header.toString();
    // This runs even when parse() failed, so it also meets a header that was only partly read.
    header.parseEntryPoint();
    if (result == 0) {
        VC1PictureHeader picture;
        if (data + 1 + split < data + size)
            picture.parse(header, data + 1 + split, data + size);
        header.setFps(data[0] & 1 ? 25.0 : 29.97);
    }
    return 0;
}

int frameType(const quint8 *data, size_t size)
{
    // Eight entries let any value of the low three bits index the table; H.264 fills the last slot
    // a second time.
    static const int kCodecs[8] = {OV_CODEC_ID_MPEG1VIDEO, OV_CODEC_ID_MPEG2VIDEO, OV_CODEC_ID_MPEG4, OV_CODEC_ID_H264,
                                   OV_CODEC_ID_VC1, OV_CODEC_ID_WMV1, OV_CODEC_ID_WMV3, OV_CODEC_ID_H264};
    if (size < 2)
        return 0;
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    context->codec_id = ovCodecIdToAv(kCodecs[data[0] & 7]);
    // The second byte asks for an extradata length, capped at what the input holds. In the seed 06
    // 04 4e f1 50 21 20, four bytes become extradata and the last one is the frame.
    const size_t extra = std::min<size_t>(data[1], size - 2);
    if (extra > 0) {
        // avcodec_free_context() frees extradata, so it must come from the av_malloc family. The
        // zeroed padding is there for libavcodec readers that run past the end.
        context->extradata = static_cast<uint8_t *>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(context->extradata, data + 2, extra);
        context->extradata_size = int(extra);
    }
    {
        // The inner scope destroys the detector before the context it was given is freed.
        FrameTypeDetector detector(context);
        const int type = detector.getFrameType(data + 2 + extra, int(size - 2 - extra));
        check(type >= 0 && type <= 3);
    }
    avcodec_free_context(&context);
    return 0;
}

const QList<TargetInfo> &targets()
{
    // The names are the keys that the seed functions use, so renaming one here means renaming it
    // there too.
    static const QList<TargetInfo> list = {{"unescape", &unescape}, {"sps", &sps}, {"pps", &pps}, {"sei", &sei},
                                           {"slice", &slice}, {"vc1", &vc1}, {"frametype", &frameType}};
    return list;
}

Target targetByName(const QString &name)
{
    for (const TargetInfo &t: targets()) {
        if (name == QLatin1String(t.name))
            return t.run;
    }
    // An unknown name gives a null pointer, which the caller has to test before calling.
    return nullptr;
}

QList<QPair<QString, QByteArray>> seedsFromStream(const QByteArray &stream)
{
    QList<QPair<QString, QByteArray>> seeds;
    // The length is given explicitly because the string form would stop at the first zero byte.
    const QByteArray startCode("\0\0\0\1", 4);
    QByteArray sets;
    int slices = 0;
    const std::vector<QByteArray> units = splitUnits(u8(stream), size_t(stream.size()));
    for (const QByteArray &unit: units) {
        const int type = unit[0] & 0x1F;
        // The limit counts seeds of every kind, not just these, so the other targets' seeds use up
        // the same 64.
        if (seeds.size() < 64)
            seeds << qMakePair(QStringLiteral("unescape"), unit.left(4096));
        if (type == nuSPS) {
            seeds << qMakePair(QStringLiteral("sps"), unit);
            // A new SPS discards the sets gathered so far, while each PPS is appended. A slice
            // seed therefore carries the latest SPS, the PPS units after it, and the slice.
            sets = startCode + unit;
        } else if (type == nuPPS) {
            seeds << qMakePair(QStringLiteral("pps"), QByteArray(1, '\1') + unit);
            sets += startCode + unit;
        } else if (type == nuSEI) {
            seeds << qMakePair(QStringLiteral("sei"), QByteArray("\x05\x2c\x12", 3) + unit);
        } else if (type >= nuSliceNonIDR && type <= nuSliceIDR && slices < 6) {
            seeds << qMakePair(QStringLiteral("slice"), sets + startCode + unit.left(256));
            // The prefix 03 00 selects H.264 and no extradata, so everything after it is the
            // frame.
            seeds << qMakePair(QStringLiteral("frametype"), QByteArray("\x03\x00", 2) + startCode + unit.left(64));
            ++slices;
        }
    }
    return seeds;
}

QList<QPair<QString, QByteArray>> handMadeSeeds()
{
    QList<QPair<QString, QByteArray>> seeds;
    // Advanced sequence header with a frame rate, then a picture header.
    quint8 buffer[32] = {};
    BitWriter w(buffer, buffer + sizeof(buffer));
    w.putBits(2, 3); w.putBits(3, 2); w.putBits(2, 1); w.putBits(8, 0); w.putBit(0);
    w.putBits(12, 959); w.putBits(12, 539); w.putBits(6, 0x20);
    w.putBit(1); w.putBits(14, 1919); w.putBits(14, 1079); w.putBit(1); w.putBits(4, 15); w.putBits(16, 0x0403);
    w.putBit(1); w.putBit(0); w.putBits(8, 2); w.putBits(4, 2); w.putBit(1); w.putBits(24, 0x010101);
    w.putBit(1); w.putBits(5, 2); w.putBits(8, 0); w.putBits(32, 0); w.putBits(32, 0);
    w.putTrailingBits();
    const int length = w.bitsWritten() / 8;
    // The first byte makes vc1() split right after the header. The fields take 213 bits, or 27
    // bytes with trailing bits, so the byte is 26 and the input 31 bytes long: 1 + 26 % 30 = 27,
    // which leaves the last three bytes to the picture.
    QByteArray advanced(1, char(length - 1));
    advanced += QByteArray(reinterpret_cast<const char *>(buffer), length) + QByteArray("\xC0\x12\x34", 3);
    seeds << qMakePair(QStringLiteral("vc1"), advanced);
    // Here the split is 1 + 3 % 5 = 4, so four bytes form the header and 0x20 is the picture.
    seeds << qMakePair(QStringLiteral("vc1"), QByteArray("\x03\x4e\xf1\x50\x21\x20", 6));
    seeds << qMakePair(QStringLiteral("frametype"), QByteArray("\x04\x08\x00\x00\x01\x0f", 6)
                                                        + QByteArray(reinterpret_cast<const char *>(buffer), 2) + QByteArray("\x00\x00\x01\x0d\xc0", 5));
    seeds << qMakePair(QStringLiteral("frametype"), QByteArray("\x06\x04\x4e\xf1\x50\x21\x20", 7));
    seeds << qMakePair(QStringLiteral("frametype"), QByteArray("\x02\x00\x00\x00\x01\xb6\x40", 7));
    seeds << qMakePair(QStringLiteral("frametype"), QByteArray("\x01\x00\x00\x00\x01\xb3\x14\x00\xf0\x00\x00\x01\x00\x00\x0f", 15));
    return seeds;
}

} // namespace mediafuzz
