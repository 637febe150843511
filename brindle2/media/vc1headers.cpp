/*
 * Decodes VC-1 and WMV3 header bits into plain fields and can patch the frame rate in place.
 * setData() loads a header's bytes, then parse() or parseEntryPoint() reads them through the
 * shared reader; the first two bits of a sequence header pick the syntax for the rest. A picture
 * header is read against an already parsed sequence header, whose flags decide which bits are
 * present. Running out of bits raises BitStreamException, which the public parse methods turn into
 * -1, with the fields read so far keeping their new values.
 */
#include "vc1headers.h"

#include <QtCore/QDebug>

namespace {

// Indexed by the 4-bit aspect code. Row 0 is a filler, since only codes 1 to 13 are looked up.
const int kSarTable[14][2] = {
    {1, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
    {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}};
// Indexed by the stream's own codes, which start at 1, so entry 0 is a filler here and in the
// denominators. Numerator code 1 with denominator code 2 gives 24000/1001, about 23.976.
const int kFrameRateNumerator[8] = {0, 24000, 25000, 30000, 50000, 60000, 48000, 72000};
const int kFrameRateDenominator[3] = {0, 1000, 1001};

void warn(const QString &text)
{
    qWarning().noquote() << text;
}

} // namespace

void VC1Unit::setData(const quint8 *bytes, int length)
{
    m_data.clear();
    if (!bytes || length <= 0)
        return;
    m_data.reserve(length);
    if (length < 4) {
        for (int i = 0; i < length; ++i)
            m_data.append(bytes[i]);
        return;
    }
    for (int i = 0; i < length; ++i) {
        // The test looks at the input, not at the bytes kept, so 00 00 03 00 00 03 01 loses both
        // 03 bytes and becomes 00 00 00 00 01.
        if (bytes[i] == 3 && i >= 2 && i + 1 < length && bytes[i - 1] == 0 && bytes[i - 2] == 0 && bytes[i + 1] <= 3)
            continue;
        m_data.append(bytes[i]);
    }
}

// --- sequence header -------------------------------------------------------

int VC1SequenceHeader::parse()
{
    try {
        reader.setBuffer(m_data.constData(), m_data.constData() + m_data.size());
        profile = int(reader.getBits(2));
        if (profile == 2)
            warn(QStringLiteral("WMV3 Complex Profile is not fully supported"));
        if (profile == 3) {
            parseAdvanced();
            return ResultOk;
        }
        return parseSimpleMain();
    } catch (const BitStreamException &) {
        return ResultDataEnded;
    }
}

// Some forbidden values end the parse at once, leaving the later fields as they were; the others
// only warn, and reading goes on.
int VC1SequenceHeader::parseSimpleMain()
{
    reservedSm = int(reader.getBits(2));
    if (reservedSm != 0) {
        warn(QStringLiteral("Reserved RES_SM=") + QString::number(reservedSm) + QStringLiteral(" is forbidden"));
        return ResultRefused;
    }
    frmrtq_postproc = int(reader.getBits(3));
    bitrtq_postproc = int(reader.getBits(5));
    loop_filter = reader.getBit();
    if (loop_filter && profile == 0)
        warn(QStringLiteral("LOOPFILTER shell not be enabled in simple profile"));
    if (reader.getBit())
        warn(QStringLiteral("1 for reserved RES_X8 is forbidden"));
    multires = reader.getBit();
    const int resFastTx = reader.getBit();
    if (!resFastTx)
        warn(QStringLiteral("0 for reserved RES_FASTTX is forbidden"));
    fastuvmc = reader.getBit();
    if (profile == 0 && !fastuvmc) {
        warn(QStringLiteral("FASTUVMC unavailable in Simple Profile"));
        return ResultRefused;
    }
    extended_mv = reader.getBit();
    if (profile == 0 && extended_mv) {
        warn(QStringLiteral("Extended MVs unavailable in Simple Profile"));
        return ResultRefused;
    }
    dquant = int(reader.getBits(2));
    vstransform = reader.getBit();
    if (reader.getBit()) {
        warn(QStringLiteral("1 for reserved RES_TRANSTAB is forbidden\n"));
        return ResultRefused;
    }
    overlap = reader.getBit();
    syncmarker = reader.getBit();
    rangered = reader.getBit();
    if (rangered && profile == 0)
        warn(QStringLiteral("RANGERED should be set to 0 in simple profile"));
    maxbframes = int(reader.getBits(3));
    quantizer = int(reader.getBits(2));
    finterpflag = reader.getBit();
    if (reader.getBit())
        warn(QStringLiteral("Old WMV3 version detected."));
    if (!resFastTx)
        reader.skipBits(16);
    return ResultOk;
}

void VC1SequenceHeader::parseAdvanced()
{
    level = int(reader.getBits(3));
    if (level > 4)
        warn(QStringLiteral("Reserved LEVEL ") + QString::number(level));
    colordiff_format = int(reader.getBits(2));
    frmrtq_postproc = int(reader.getBits(3));
    bitrtq_postproc = int(reader.getBits(5));
    postprocflag = reader.getBit();
    // The code counts pairs of pixels, less one: 959 gives 1920 and 539 gives 1080.
    codedWidth = int(reader.getBits(12)) * 2 + 2;
    codedHeight = int(reader.getBits(12)) * 2 + 2;
    pulldown = reader.getBit();
    interlace = reader.getBit() ? 1 : 0;
    tfcntrflag = reader.getBit();
    finterpflag = reader.getBit();
    reader.skipBit();
    psf = reader.getBit();
    // The advanced header has no field for this, so it gets the largest value the 3-bit field of
    // the other profiles can hold.
    maxbframes = 7;
    if (reader.getBit()) { // DISPLAY_EXT
        dispHorizSize = int(reader.getBits(14)) + 1;
        dispVertSize = int(reader.getBits(14)) + 1;
        if (reader.getBit()) { // ASPECT_RATIO_FLAG
            const int aspect = int(reader.getBits(4));
            // Codes 0 and 14 match neither branch and leave the ratio as it was, 1:1 in a new
            // object.
            if (aspect >= 1 && aspect <= 13) {
                sarNumerator = kSarTable[aspect][0];
                sarDenominator = kSarTable[aspect][1];
            } else if (aspect == 15) {
                sarNumerator = int(reader.getBits(8));
                sarDenominator = int(reader.getBits(8));
            }
        }
        if (reader.getBit()) { // FRAMERATE_FLAG
            if (reader.getBit()) { // FRAMERATEIND
                // The explicit form counts in 1/32 frames per second: 799 gives 800/32, which is
                // 25. No bit position is kept for it, so setFps() cannot rewrite such a rate.
                fpsDenominator = 32;
                fpsNumerator = int(reader.getBits(16)) + 1;
            } else {
                // Taken before the codes are read, because setFps() writes its new codes from this
                // bit on.
                fpsBitPosition = reader.bitsRead();
                const int nr = int(reader.getBits(8));
                const int dr = int(reader.getBits(4));
                // Keeps both codes inside their tables; otherwise the rate fields stay unchanged.
                if (nr >= 1 && nr <= 7 && dr >= 1 && dr <= 2) {
                    fpsDenominator = kFrameRateDenominator[dr];
                    fpsNumerator = kFrameRateNumerator[nr];
                } else {
                    warn(QStringLiteral("Invalid fps value"));
                }
            }
        }
        if (reader.getBit()) { // COLOR_FORMAT_FLAG
            color_prim = int(reader.getBits(8));
            transfer_char = int(reader.getBits(8));
            matrix_coef = int(reader.getBits(8));
        }
    }
    hrd_param_flag = reader.getBit();
    if (hrd_param_flag) {
        // The count is kept because the entry point carries one 8-bit value for each bucket.
        hrd_num_leaky_buckets = int(reader.getBits(5));
        reader.skipBits(8);
        for (int i = 0; i < hrd_num_leaky_buckets; ++i)
            reader.skipBits(32);
    }
}

// Call it on the object that parsed the sequence header: hrd_param_flag and hrd_num_leaky_buckets
// from there tell how many bits to skip. A coded size found here replaces the one from the
// sequence header.
int VC1SequenceHeader::parseEntryPoint()
{
    try {
        reader.setBuffer(m_data.constData(), m_data.constData() + m_data.size());
        reader.skipBits(2);
        panscan_flag = reader.getBit();
        reader.skipBit();
        loop_filter = reader.getBit();
        fastuvmc = reader.getBit();
        extended_mv = reader.getBit();
        dquant = int(reader.getBits(2));
        vstransform = reader.getBit();
        overlap = reader.getBit();
        quantizer = int(reader.getBits(2));
        if (hrd_param_flag) {
            for (int i = 0; i < hrd_num_leaky_buckets; ++i)
                reader.skipBits(8);
        }
        if (reader.getBit()) { // CODED_SIZE_FLAG
            codedWidth = int(reader.getBits(12)) * 2 + 2;
            codedHeight = int(reader.getBits(12)) * 2 + 2;
        }
        // The bit exists only when extended_mv is set; reading it regardless would shift the range
        // flags after it.
        if (extended_mv)
            extended_dmv = reader.getBit();
        if (reader.getBit()) // RANGE_MAPY_FLAG
            reader.skipBits(3);
        if (reader.getBit()) // RANGE_MAPUV_FLAG
            reader.skipBits(3);
    } catch (const BitStreamException &) {
        return ResultDataEnded;
    }
    return ResultOk;
}

double VC1SequenceHeader::getFps() const
{
    if (fpsNumerator == 0 || fpsDenominator == 0)
        return 0;
    return double(fpsNumerator) / double(fpsDenominator);
}

// fpsBitPosition counts into the bytes that parse() read, so call this before setData() replaces
// them.
bool VC1SequenceHeader::setFps(double fps)
{
    const QString refusal = QStringLiteral("Can't overwrite stream fps. Non standart fps values not supported for VC-1 streams");
    // Written as !(fps > 0) so that NaN is refused too. The upper bound keeps the conversion to
    // int and the product below in range.
    if (fpsBitPosition < 1 || !(fps > 0) || fps > 1000) {
        warn(refusal);
        return false;
    }
    // Rounds to the nearest whole rate, then finds the divisor that leads back to fps: 23.976
    // gives 24000 and 1001, 25 gives 25000 and 1000. A rate of 24.5 gives 25000 and 1020, which is
    // refused below.
    const int n = int(fps + 0.5) * 1000;
    int nr = 0;
    switch (n) {
    case 24000: nr = 1; break;
    case 25000: nr = 2; break;
    case 30000: nr = 3; break;
    case 50000: nr = 4; break;
    case 60000: nr = 5; break;
    default: break;
    }
    const int d = int(n / fps + 0.5);
    if (nr == 0 || (d != 1000 && d != 1001)) {
        warn(refusal);
        return false;
    }
    // Rounds the end of the 12 bits up to whole bytes: from bit 60 they end at bit 72, so 9 bytes
    // are needed. The fields change only after this check.
    if ((fpsBitPosition + 12 + 7) / 8 > m_data.size())
        return false;
    fpsNumerator = n;
    fpsDenominator = d;
    overwriteBits(fpsBitPosition, 8, quint32(nr));
    overwriteBits(fpsBitPosition + 8, 4, d == 1000 ? 1u : 2u);
    return true;
}

// Only a pointer is passed on, without a length, so the caller must keep the range inside m_data.
void VC1SequenceHeader::overwriteBits(int bitPosition, int count, quint32 value)
{
    ::overwriteBits(m_data.data(), bitPosition, count, value);
}

QString VC1SequenceHeader::toString() const
{
    QString text = QStringLiteral("Profile: ");
    switch (profile) {
    case 0: text += QStringLiteral("Simple"); break;
    case 1: text += QStringLiteral("Main"); break;
    case 2: text += QStringLiteral("Complex"); break;
    case 3: text += QStringLiteral("Advanced@") + QString::number(level); break;
    default: text += QStringLiteral("Unknown"); break;
    }
    const double fps = getFps();
    text += QStringLiteral(" Resolution: ") + QString::number(codedWidth) + QLatin1Char(':')
        + QString::number(codedHeight) + (interlace ? QLatin1Char('i') : QLatin1Char('p'))
        + QStringLiteral("  Frame rate: ") + (fps == 0 ? QStringLiteral("not found") : QString::number(fps));
    return text;
}

// --- picture header --------------------------------------------------------

int VC1PictureHeader::parse(const VC1SequenceHeader &sequenceHeader, const quint8 *begin, const quint8 *end)
{
    try {
        // Reads the caller's range directly, not m_data, so no emulation-prevention bytes are
        // dropped here.
        reader.setBuffer(begin, end);
        if (sequenceHeader.profile <= 2)
            parseSimpleMain(sequenceHeader);
        else
            parseAdvanced(sequenceHeader);
    } catch (const BitStreamException &) {
        return -1;
    }
    return 0;
}

void VC1PictureHeader::parseSimpleMain(const VC1SequenceHeader &sh)
{
    interpfrm = sh.finterpflag ? reader.getBit() : -1;
    framecnt = int(reader.getBits(2));
    rangeredfrm = sh.rangered ? reader.getBit() : 0;
    // A 1 means P. After a 0, a second bit is present only if the sequence allows B frames: 1 for
    // I, 0 for B.
    if (reader.getBit())
        pictureType = TypeP;
    else if (sh.maxbframes == 0)
        pictureType = TypeI;
    else
        pictureType = reader.getBit() ? TypeI : TypeB;
}

void VC1PictureHeader::parseAdvanced(const VC1SequenceHeader &sh)
{
    fcm = 0;
    // Bit 0 leaves fcm at 0, bits 10 give 1 and bits 11 give 2. A stream that is not interlaced
    // has no such bits.
    if (sh.interlace && reader.getBit())
        fcm = 1 + reader.getBit();
    if (fcm == 2) {
        // The 3-bit code names the types of both fields; the table keeps that of the first.
        static const int kFieldTypes[8] = {TypeI, TypeI, TypeP, TypeP, TypeB, TypeB, TypeBI, TypeBI};
        pictureType = kFieldTypes[reader.getBits(3)];
    } else {
        static const int kTypes[5] = {TypeP, TypeB, TypeI, TypeBI, TypeP};
        pictureType = kTypes[reader.getUnary(0, 4)];
    }
    if (sh.tfcntrflag)
        reader.skipBits(8);
    if (sh.pulldown) {
        // Both forms below take two bits from this position.
        pulldownBitPosition = reader.bitsRead();
        if (!sh.interlace || sh.psf) {
            rptfrm = int(reader.getBits(2));
        } else {
            tff = reader.getBit();
            rff = reader.getBit();
        }
    }
}
