/*
 * Tells whether a compressed video frame is an I, P or B frame from a few header bits, without
 * decoding the picture. The constructor turns FFmpeg's codec id into the wire id and draws from
 * the extra data what later calls rely on: the H.264 framing and the parsed VC-1 or WMV sequence
 * header. getFrameType then picks a reader by codec; the readers share just that state, which
 * stays fixed after construction.
 */
#include "frametypedetector.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/bitstream.h"
#include "media/nalunit.h"
#include "media/ovcodecids.h"
#include "media/vc1headers.h"

FrameTypeDetector::FrameTypeDetector(const AVCodecContext *context)
{
    if (!context)
        return;
    m_codecId = ovCodecIdFromAv(context->codec_id);
    const quint8 *extra = context->extradata;
    const int size = extra ? context->extradata_size : 0;
    if (size <= 0)
        return;
    switch (m_codecId) {
    case OV_CODEC_ID_H264:
        // A length-prefixed stream always comes with its configuration
        // record; without extra data frames are taken as Annex B.
        m_annexB = extra[0] == 0;
        break;
    case OV_CODEC_ID_VC1:
        // Looks for the sequence header code 00 00 01 0F wherever it lies in the extra data. The
        // bound i + 4 < size leaves at least one byte behind the code for the parser.
        for (int i = 0; i + 4 < size; ++i) {
            if (extra[i] == 0 && extra[i + 1] == 0 && extra[i + 2] == 1 && extra[i + 3] == 0x0F) {
                parseSequenceHeader(extra + i + 4, size - i - 4);
                break;
            }
        }
        break;
    case OV_CODEC_ID_WMV1:
    case OV_CODEC_ID_WMV2:
    case OV_CODEC_ID_WMV3:
        parseSequenceHeader(extra, size);
        break;
    default:
        break;
    }
}

FrameTypeDetector::~FrameTypeDetector() = default;

void FrameTypeDetector::parseSequenceHeader(const quint8 *data, int size)
{
    auto header = std::make_unique<VC1SequenceHeader>();
    header->setData(data, size);
    // Kept only when it parses; otherwise the pointer stays null and getFrameType answers None for
    // WMV frames.
    if (header->parse() == VC1SequenceHeader::ResultOk)
        m_sequenceHeader = std::move(header);
}

int FrameTypeDetector::getFrameType(const quint8 *data, int size) const
{
    if (!data || size <= 0)
        return None;
    const quint8 *end = data + size;
    switch (m_codecId) {
    case OV_CODEC_ID_MPEG1VIDEO:
    case OV_CODEC_ID_MPEG2VIDEO:
        return mpegVideoFrameType(data, end);
    case OV_CODEC_ID_MPEG4:
        return mpeg4FrameType(data, end);
    case OV_CODEC_ID_H264:
        return h264FrameType(data, end);
    case OV_CODEC_ID_WMV1:
    case OV_CODEC_ID_WMV2:
    case OV_CODEC_ID_WMV3:
        return m_sequenceHeader ? vc1PictureType(data, end) : None;
    case OV_CODEC_ID_VC1:
        if (size < 4)
            return None;
        if (data[3] == 0x0D || (data[3] == 0x1D && m_sequenceHeader))
            return m_sequenceHeader ? vc1PictureType(data + 4, end) : None;
        return data[3] == 0x0F ? IFrame : None;
    default:
        return None;
    }
}

int FrameTypeDetector::mpegVideoFrameType(const quint8 *data, const quint8 *end) const
{
    // data begins with a start code; sequence, GOP and extension headers
    // (codes above 128) are skipped up to the picture header.
    const quint8 *code = data;
    while (end - code >= 4 && code[3] > 128) {
        // The search returns the byte behind 00 00 01, so next - 3 is the start code and code[3]
        // its value on the next round.
        const quint8 *next = NALUnit::findNextNAL(code + 3, end);
        if (next == end)
            return None;
        code = next - 3;
    }
    if (end - code < 6)
        return None;
    // The ten bits of temporal_reference fill code[4] and the top two bits of code[5]; the picture
    // type is the next three. A code[5] of 0x10 gives 2, a P frame, as the enum shares MPEG's
    // numbers.
    const int type = (code[5] >> 3) & 7;
    return type >= 1 && type <= 3 ? type : None;
}

int FrameTypeDetector::mpeg4FrameType(const quint8 *data, const quint8 *end) const
{
    const quint8 *p = data;
    for (;;) {
        const quint8 *next = NALUnit::findNextNAL(p, end);
        if (next == end || end - next < 2)
            return None;
        // Behind 00 00 01 B6 the top two bits are the coding type: 0x56 >> 6 is 1, a P frame. Type
        // 3, a sprite, has no counterpart here.
        if (*next == 0xB6) {
            static const int kTypes[4] = {IFrame, PFrame, BFrame, None};
            return kTypes[next[1] >> 6];
        }
        p = next;
    }
}

int FrameTypeDetector::h264FrameType(const quint8 *data, const quint8 *end) const
{
    if (end - data <= 3)
        return None;
    const quint8 *unit = m_annexB ? NALUnit::findNextNAL(data, end) : data + 4;
    while (unit < end) {
        const int type = *unit & 0x1F;
        if (type >= nuSliceNonIDR && type <= nuSliceIDR) {
            if (type == nuSliceIDR)
                return IFrame;
            if (*unit & 0x60)
                return PFrame;
            if (unit + 1 >= end)
                return None;
            try {
                BitReader reader(unit + 1, end);
                reader.getGolomb(); // first_mb_in_slice
                quint32 sliceType = reader.getGolomb();
                // Slice types 5 to 9 repeat 0 to 4: 6 becomes 1, a B slice. From 10 up the result
                // stays above 4 and yields None.
                if (sliceType > 4)
                    sliceType -= 5;
                switch (sliceType) {
                case 1: return BFrame;
                case 0: case 2: case 3: case 4: return PFrame;
                default: return None;
                }
            } catch (const BitStreamException &) {
                return None;
            }
        }
        if (!m_annexB)
            return None;
        unit = NALUnit::findNextNAL(unit, end);
    }
    return None;
}

int FrameTypeDetector::vc1PictureType(const quint8 *data, const quint8 *end) const
{
    if (data >= end)
        return None;
    // m_sequenceHeader must be set; getFrameType checks it before calling.
    VC1PictureHeader picture;
    if (picture.parse(*m_sequenceHeader, data, end) != 0)
        return None;
    switch (picture.pictureType) {
    case VC1PictureHeader::TypeI: return IFrame;
    case VC1PictureHeader::TypeP: return PFrame;
    default: return BFrame;
    }
}
