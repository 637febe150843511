/*
 * Translates codec ids and pixel formats between the wire numbering and FFmpeg's, and gives codec
 * ids readable names. Video ids go through a table that is indexed by wire id one way and searched
 * by FFmpeg id the other way, while ids from OV_CODEC_ID_FIRST_AUDIO up keep their number. Pixel
 * formats work likewise: a low range is cast and a short table covers the rest. A value without a
 * counterpart becomes the none value of the target side, so callers must test the result. The
 * tables are constant and the functions keep no state, so they can be called in any order.
 */
#include "ovcodecids.h"

#include <algorithm>
#include <iterator>

namespace {

// One row of the video table. The row for an id must sit at index id - 1, since ovCodecIdToAv and
// ovCodecName go by position and do not compare id: wire id 28 reads index 27, H264. Inserting or
// removing a row in the middle would shift the meaning of the ids behind it.
struct VideoCodec
{
    // Read just by the search in ovCodecIdFromAv; it has to agree with the row's position for the
    // two directions to match.
    int id;
    const char *name;
    // AV_CODEC_ID_NONE marks a wire id without an FFmpeg codec, as for ids 3 and 139; such an id
    // still has a name.
    AVCodecID av;
};

// Wire ids 1 to 152, each with its name and FFmpeg's codec of that name.
const VideoCodec kVideoCodecs[] = {
    {1, "MPEG1VIDEO", AV_CODEC_ID_MPEG1VIDEO},
    {2, "MPEG2VIDEO", AV_CODEC_ID_MPEG2VIDEO},
    {3, "MPEG2VIDEO-XVMC", AV_CODEC_ID_NONE},
    {4, "H261", AV_CODEC_ID_H261},
    {5, "H263", AV_CODEC_ID_H263},
    {6, "RV10", AV_CODEC_ID_RV10},
    {7, "RV20", AV_CODEC_ID_RV20},
    {8, "MJPEG", AV_CODEC_ID_MJPEG},
    {9, "MJPEGB", AV_CODEC_ID_MJPEGB},
    {10, "LJPEG", AV_CODEC_ID_LJPEG},
    {11, "SP5X", AV_CODEC_ID_SP5X},
    {12, "JPEGLS", AV_CODEC_ID_JPEGLS},
    {13, "MPEG4", AV_CODEC_ID_MPEG4},
    {14, "RAWVIDEO", AV_CODEC_ID_RAWVIDEO},
    {15, "MSMPEG4V1", AV_CODEC_ID_MSMPEG4V1},
    {16, "MSMPEG4V2", AV_CODEC_ID_MSMPEG4V2},
    {17, "MSMPEG4V3", AV_CODEC_ID_MSMPEG4V3},
    {18, "WMV1", AV_CODEC_ID_WMV1},
    {19, "WMV2", AV_CODEC_ID_WMV2},
    {20, "H263P", AV_CODEC_ID_H263P},
    {21, "H263I", AV_CODEC_ID_H263I},
    {22, "FLV1", AV_CODEC_ID_FLV1},
    {23, "SVQ1", AV_CODEC_ID_SVQ1},
    {24, "SVQ3", AV_CODEC_ID_SVQ3},
    {25, "DVVIDEO", AV_CODEC_ID_DVVIDEO},
    {26, "HUFFYUV", AV_CODEC_ID_HUFFYUV},
    {27, "CYUV", AV_CODEC_ID_CYUV},
    {28, "H264", AV_CODEC_ID_H264},
    {29, "INDEO3", AV_CODEC_ID_INDEO3},
    {30, "VP3", AV_CODEC_ID_VP3},
    {31, "THEORA", AV_CODEC_ID_THEORA},
    {32, "ASV1", AV_CODEC_ID_ASV1},
    {33, "ASV2", AV_CODEC_ID_ASV2},
    {34, "FFV1", AV_CODEC_ID_FFV1},
    {35, "4XM", AV_CODEC_ID_4XM},
    {36, "VCR1", AV_CODEC_ID_VCR1},
    {37, "CLJR", AV_CODEC_ID_CLJR},
    {38, "MDEC", AV_CODEC_ID_MDEC},
    {39, "ROQ", AV_CODEC_ID_ROQ},
    {40, "INTERPLAY_VIDEO", AV_CODEC_ID_INTERPLAY_VIDEO},
    {41, "XAN_WC3", AV_CODEC_ID_XAN_WC3},
    {42, "XAN_WC4", AV_CODEC_ID_XAN_WC4},
    {43, "RPZA", AV_CODEC_ID_RPZA},
    {44, "CINEPAK", AV_CODEC_ID_CINEPAK},
    {45, "WS_VQA", AV_CODEC_ID_WS_VQA},
    {46, "MSRLE", AV_CODEC_ID_MSRLE},
    {47, "MSVIDEO1", AV_CODEC_ID_MSVIDEO1},
    {48, "IDCIN", AV_CODEC_ID_IDCIN},
    {49, "8BPS", AV_CODEC_ID_8BPS},
    {50, "SMC", AV_CODEC_ID_SMC},
    {51, "FLIC", AV_CODEC_ID_FLIC},
    {52, "TRUEMOTION1", AV_CODEC_ID_TRUEMOTION1},
    {53, "VMDVIDEO", AV_CODEC_ID_VMDVIDEO},
    {54, "MSZH", AV_CODEC_ID_MSZH},
    {55, "ZLIB", AV_CODEC_ID_ZLIB},
    {56, "QTRLE", AV_CODEC_ID_QTRLE},
    {57, "SNOW", AV_CODEC_ID_SNOW},
    {58, "TSCC", AV_CODEC_ID_TSCC},
    {59, "ULTI", AV_CODEC_ID_ULTI},
    {60, "QDRAW", AV_CODEC_ID_QDRAW},
    {61, "VIXL", AV_CODEC_ID_VIXL},
    {62, "QPEG", AV_CODEC_ID_QPEG},
    {63, "PNG", AV_CODEC_ID_PNG},
    {64, "PPM", AV_CODEC_ID_PPM},
    {65, "PBM", AV_CODEC_ID_PBM},
    {66, "PGM", AV_CODEC_ID_PGM},
    {67, "PGMYUV", AV_CODEC_ID_PGMYUV},
    {68, "PAM", AV_CODEC_ID_PAM},
    {69, "FFVHUFF", AV_CODEC_ID_FFVHUFF},
    {70, "RV30", AV_CODEC_ID_RV30},
    {71, "RV40", AV_CODEC_ID_RV40},
    {72, "VC1", AV_CODEC_ID_VC1},
    {73, "WMV3", AV_CODEC_ID_WMV3},
    {74, "LOCO", AV_CODEC_ID_LOCO},
    {75, "WNV1", AV_CODEC_ID_WNV1},
    {76, "AASC", AV_CODEC_ID_AASC},
    {77, "INDEO2", AV_CODEC_ID_INDEO2},
    {78, "FRAPS", AV_CODEC_ID_FRAPS},
    {79, "TRUEMOTION2", AV_CODEC_ID_TRUEMOTION2},
    {80, "BMP", AV_CODEC_ID_BMP},
    {81, "CSCD", AV_CODEC_ID_CSCD},
    {82, "MMVIDEO", AV_CODEC_ID_MMVIDEO},
    {83, "ZMBV", AV_CODEC_ID_ZMBV},
    {84, "AVS", AV_CODEC_ID_AVS},
    {85, "SMACKVIDEO", AV_CODEC_ID_SMACKVIDEO},
    {86, "NUV", AV_CODEC_ID_NUV},
    {87, "KMVC", AV_CODEC_ID_KMVC},
    {88, "FLASHSV", AV_CODEC_ID_FLASHSV},
    {89, "CAVS", AV_CODEC_ID_CAVS},
    {90, "JPEG2000", AV_CODEC_ID_JPEG2000},
    {91, "VMNC", AV_CODEC_ID_VMNC},
    {92, "VP5", AV_CODEC_ID_VP5},
    {93, "VP6", AV_CODEC_ID_VP6},
    {94, "VP6F", AV_CODEC_ID_VP6F},
    {95, "TARGA", AV_CODEC_ID_TARGA},
    {96, "DSICINVIDEO", AV_CODEC_ID_DSICINVIDEO},
    {97, "TIERTEXSEQVIDEO", AV_CODEC_ID_TIERTEXSEQVIDEO},
    {98, "TIFF", AV_CODEC_ID_TIFF},
    {99, "GIF", AV_CODEC_ID_GIF},
    {100, "DXA", AV_CODEC_ID_DXA},
    {101, "DNXHD", AV_CODEC_ID_DNXHD},
    {102, "THP", AV_CODEC_ID_THP},
    {103, "SGI", AV_CODEC_ID_SGI},
    {104, "C93", AV_CODEC_ID_C93},
    {105, "BETHSOFTVID", AV_CODEC_ID_BETHSOFTVID},
    {106, "PTX", AV_CODEC_ID_PTX},
    {107, "TXD", AV_CODEC_ID_TXD},
    {108, "VP6A", AV_CODEC_ID_VP6A},
    {109, "AMV", AV_CODEC_ID_AMV},
    {110, "VB", AV_CODEC_ID_VB},
    {111, "PCX", AV_CODEC_ID_PCX},
    {112, "SUNRAST", AV_CODEC_ID_SUNRAST},
    {113, "INDEO4", AV_CODEC_ID_INDEO4},
    {114, "INDEO5", AV_CODEC_ID_INDEO5},
    {115, "MIMIC", AV_CODEC_ID_MIMIC},
    {116, "RL2", AV_CODEC_ID_RL2},
    {117, "ESCAPE124", AV_CODEC_ID_ESCAPE124},
    {118, "DIRAC", AV_CODEC_ID_DIRAC},
    {119, "BFI", AV_CODEC_ID_BFI},
    {120, "CMV", AV_CODEC_ID_CMV},
    {121, "MOTIONPIXELS", AV_CODEC_ID_MOTIONPIXELS},
    {122, "TGV", AV_CODEC_ID_TGV},
    {123, "TGQ", AV_CODEC_ID_TGQ},
    {124, "TQI", AV_CODEC_ID_TQI},
    {125, "AURA", AV_CODEC_ID_AURA},
    {126, "AURA2", AV_CODEC_ID_AURA2},
    {127, "V210X", AV_CODEC_ID_V210X},
    {128, "TMV", AV_CODEC_ID_TMV},
    {129, "V210", AV_CODEC_ID_V210},
    {130, "DPX", AV_CODEC_ID_DPX},
    {131, "MAD", AV_CODEC_ID_MAD},
    {132, "FRWU", AV_CODEC_ID_FRWU},
    {133, "FLASHSV2", AV_CODEC_ID_FLASHSV2},
    {134, "CDGRAPHICS", AV_CODEC_ID_CDGRAPHICS},
    {135, "R210", AV_CODEC_ID_R210},
    {136, "ANM", AV_CODEC_ID_ANM},
    {137, "BINKVIDEO", AV_CODEC_ID_BINKVIDEO},
    {138, "IFF_ILBM", AV_CODEC_ID_IFF_ILBM},
    {139, "BYTERUN1", AV_CODEC_ID_NONE},
    {140, "KGV1", AV_CODEC_ID_KGV1},
    {141, "YOP", AV_CODEC_ID_YOP},
    {142, "VP8", AV_CODEC_ID_VP8},
    {143, "PICTOR", AV_CODEC_ID_PICTOR},
    {144, "ANSI", AV_CODEC_ID_ANSI},
    {145, "A64_MULTI", AV_CODEC_ID_A64_MULTI},
    {146, "A64_MULTI5", AV_CODEC_ID_A64_MULTI5},
    {147, "R10K", AV_CODEC_ID_R10K},
    {148, "MXPEG", AV_CODEC_ID_MXPEG},
    {149, "LAGARITH", AV_CODEC_ID_LAGARITH},
    {150, "PRORES", AV_CODEC_ID_PRORES},
    {151, "JV", AV_CODEC_ID_JV},
    {152, "DFA", AV_CODEC_ID_DFA},};

// Holds no FFmpeg id, because these numbers are the same on both sides. Rows are found by
// comparing id, so gaps do no harm: 86069 has no row and simply gets no name. Names may repeat, as
// MP3 does for 86017, 86029 and 86030, so a name cannot be turned back into an id.
struct NamedCodec
{
    int id;
    const char *name;
};

// Audio, subtitle and special ids; their numbering is FFmpeg's own.
const NamedCodec kOtherCodecs[] = {
    {73728, "AMR-NB"},
    {73729, "AMR-WB"},
    {77824, "RA-144"},
    {77825, "RA-288"},
    {86016, "MP2"},
    {86017, "MP3"},
    {86018, "AAC"},
    {86019, "Dolby"},
    {86020, "DTS"},
    {86021, "VORBIS"},
    {86022, "DVAUDIO"},
    {86023, "WMAV1"},
    {86024, "WMAV2"},
    {86025, "MACE3"},
    {86026, "MACE6"},
    {86027, "VMDAUDIO"},
    {86028, "FLAC"},
    {86029, "MP3"},
    {86030, "MP3"},
    {86031, "SHORTEN"},
    {86032, "ALAC"},
    {86033, "WESTWOOD"},
    {86034, "GSM"},
    {86035, "QDM2"},
    {86036, "COOK"},
    {86037, "TRUESPEECH"},
    {86038, "TTA"},
    {86039, "SMACKAUDIO"},
    {86040, "QCELP"},
    {86041, "WAVPACK"},
    {86042, "DSICINAUDIO"},
    {86043, "IMC"},
    {86044, "MUSEPACK7"},
    {86045, "MLP"},
    {86046, "GSM_MS"},
    {86047, "ATRAC3"},
    {86048, "VOXWARE"},
    {86049, "APE"},
    {86050, "NELLYMOSER"},
    {86051, "MUSEPACK8"},
    {86052, "SPEEX"},
    {86053, "WMA VOICE"},
    {86054, "WMA PRO"},
    {86055, "WMA LOSSLESS"},
    {86056, "ATRAC3P"},
    {86057, "EAC3"},
    {86058, "SIPR"},
    {86059, "MP1"},
    {86060, "TWINVQ"},
    {86061, "TRUE-HD"},
    {86062, "MP4ALS"},
    {86063, "ATRAC1"},
    {86064, "BINKAUDIO RDFT"},
    {86065, "BINKAUDIO DCT"},
    {86066, "AAC LATM"},
    {86067, "QDMC"},
    {86068, "CELT"},
    {86071, "8SVX_EXP"},
    {86072, "8SVX_FIB"},
    {94208, "DVD_SUBTITLE"},
    {94209, "DVB_SUBTITLE"},
    {94210, "TEXT"},
    {94211, "XSUB"},
    {94212, "SSA"},
    {94213, "MOV_TEXT"},
    {94214, "HDMV_PGS_SUBTITLE"},
    {94215, "DVB_TELETEXT"},
    {94216, "SRT"},
    {98304, "TTF"},
    {102400, "PROBE"},
    {131072, "MPEG2TS"},
    {135168, "FFMETADATA"},};

// A run of ids, both ends included, that share the name PCM in ovCodecName.
struct PcmRange
{
    int first;
    int last;
};

// The first run starts at 65536, the value of OV_CODEC_ID_FIRST_AUDIO. An id between two runs,
// such as 65563, matches neither and ends up without a name, as kOtherCodecs has no row for it.
const PcmRange kPcmRanges[] = {{65536, 65562}, {69632, 69660}, {81920, 81923}};

// One pixel format under both numberings. The table is searched from either side and the first
// match wins, so a value must occur once per column for the translation to be reversible.
struct PixelFormatPair
{
    int wire;
    AVPixelFormat av;
};

// Formats 0 to 14 are numbered alike; these are the others with a wire value.
const PixelFormatPair kPixelFormats[] = {
    {25, AV_PIX_FMT_NV12},
    {27, AV_PIX_FMT_ARGB},
    {28, AV_PIX_FMT_RGBA},
    {29, AV_PIX_FMT_ABGR},
    {30, AV_PIX_FMT_BGRA},
};

// Must equal the number of rows in kVideoCodecs: it is the upper bound tested before indexing, and
// a larger value would let an id read past the table.
constexpr int kLastVideoId = 152;
// Up to here a format is cast straight across, before kPixelFormats is searched. Raised to 25 or
// more, the cast would win over rows of that table.
constexpr int kLastEqualPixelFormat = 14;

} // namespace

// Splits the ids into three ranges: 1 to 152 are looked up, 65536 and above are cast unchanged,
// and the rest, such as 0, -1 or 153, give AV_CODEC_ID_NONE. The cast does not check that FFmpeg
// knows the number.
AVCodecID ovCodecIdToAv(int codecId)
{
    if (codecId >= 1 && codecId <= kLastVideoId)
        return kVideoCodecs[codecId - 1].av;
    if (codecId >= OV_CODEC_ID_FIRST_AUDIO)
        return AVCodecID(codecId);
    return AV_CODEC_ID_NONE;
}

int ovCodecIdFromAv(AVCodecID codecId)
{
    // Has to come before the search: the rows for 3 and 139 hold AV_CODEC_ID_NONE, so without this
    // test "no codec" would come back as wire id 3.
    if (codecId == AV_CODEC_ID_NONE)
        return 0;
    if (int(codecId) >= OV_CODEC_ID_FIRST_AUDIO)
        return int(codecId);
    // A video codec without a row, such as HEVC, falls through to 0. Wire id 3 does not survive a
    // round trip: it becomes AV_CODEC_ID_NONE and then 0.
    for (const VideoCodec &codec: kVideoCodecs) {
        if (codec.av == codecId)
            return codec.id;
    }
    return 0;
}

AVPixelFormat ovPixelFormatToAv(int format)
{
    // A negative format, OV_PIX_FMT_NONE included, fails this test, has no row below and ends as
    // AV_PIX_FMT_NONE. So does 26, which lies between two rows.
    if (format >= 0 && format <= kLastEqualPixelFormat)
        return AVPixelFormat(format);
    for (const PixelFormatPair &pair: kPixelFormats) {
        if (pair.wire == format)
            return pair.av;
    }
    return AV_PIX_FMT_NONE;
}

int ovPixelFormatFromAv(AVPixelFormat format)
{
    // AV_PIX_FMT_NONE is -1, so the lower bound keeps it out of the cast; having no row either, it
    // comes back as -1.
    if (int(format) >= 0 && int(format) <= kLastEqualPixelFormat)
        return int(format);
    for (const PixelFormatPair &pair: kPixelFormats) {
        if (pair.av == format)
            return pair.wire;
    }
    return -1;
}

// Tries the video table by index, then the PCM runs, then the remaining ids one by one. The ids of
// the three sources do not overlap, so the order does not affect the result.
QByteArray ovCodecName(int codecId)
{
    if (codecId >= 1 && codecId <= kLastVideoId)
        return QByteArray(kVideoCodecs[codecId - 1].name);
    for (const PcmRange &range: kPcmRanges) {
        if (codecId >= range.first && codecId <= range.last)
            return QByteArrayLiteral("PCM");
    }
    const auto found = std::find_if(std::begin(kOtherCodecs), std::end(kOtherCodecs),
                                    [codecId](const NamedCodec &codec) { return codec.id == codecId; });
    if (found != std::end(kOtherCodecs))
        return QByteArray(found->name);
    // A null array, which isNull() tells apart from a name; 0 and negative ids end here too.
    return QByteArray();
}
