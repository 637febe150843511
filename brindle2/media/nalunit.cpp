/*
 * Finds H.264 units by their start codes, converts their bytes between the escaped and the plain
 * form, and gives the unit parsers a common buffer and reader. decodeBuffer unescapes a unit into
 * decoded, which the object owns; startReading then takes the header byte and sets the reader
 * behind it. Bit edits write to the memory at the reader's start, so the reader has to be set
 * first, and serializeBuffer escapes the contents of decoded again for output.
 */
#include "nalunit.h"

#include <algorithm>
#include <cstring>

#include "foundation/ovlog.h"

NALUnit::~NALUnit()
{
    delete[] decoded;
}

const quint8 *NALUnit::findNextNAL(const quint8 *begin, const quint8 *end)
{
    if (end - begin < 3)
        return end;
    // p is the candidate for the 01 byte. In 00 00 00 01 65 it rejects index 2, matches at index 3
    // and returns index 4.
    const quint8 *p = begin + 2;
    while (p < end) {
        // No 00 00 01 can end at p, p + 1 or p + 2 when *p is above 1.
        if (*p > 1)
            p += 3;
        else if (*p == 1 && p[-1] == 0 && p[-2] == 0)
            return p + 1;
        else
            ++p;
    }
    return end;
}

const quint8 *NALUnit::findNALWithStartCode(const quint8 *begin, const quint8 *end, bool longCodeAllowed)
{
    const quint8 *behind = findNextNAL(begin, end);
    // findNextNAL also returns end when the range closes with 00 00 01, so the last three bytes
    // tell that case from finding no start code.
    if (behind == end && !(end - begin >= 3 && end[-1] == 1 && end[-2] == 0 && end[-3] == 0))
        return end;
    const quint8 *code = behind - 3;
    if (longCodeAllowed && code > begin && code[-1] == 0)
        return code - 1;
    return code;
}

const quint8 *NALUnit::stepBackOverStartCode(const quint8 *p, const quint8 *begin)
{
    if (p - begin < 3 || p[-1] != 1 || p[-2] != 0 || p[-3] != 0)
        return p;
    if (p - begin >= 4 && p[-4] == 0)
        return p - 4;
    return p - 3;
}

// Puts 03 in front of a byte of 0 to 3 that follows two zeros: 00 00 01 becomes 00 00 03 01.
// copyFrom marks the first source byte not yet written, so stretches without an escape are copied
// in one go. src and dst must not overlap, as memcpy does the copying.
int NALUnit::escapeNAL(const quint8 *src, const quint8 *srcEnd, quint8 *dst, size_t dstCapacity)
{
    quint8 *out = dst;
    size_t room = dstCapacity;
    auto put = [&](const quint8 *from, size_t n) {
        if (n > room)
            return false;
        if (n)
            memcpy(out, from, n);
        out += n;
        room -= n;
        return true;
    };
    const quint8 *copyFrom = src;
    const quint8 *p = src + 2;
    while (p < srcEnd) {
        if (*p > 3) {
            p += 3;
        } else if (p[-2] == 0 && p[-1] == 0) {
            if (!put(copyFrom, size_t(p - copyFrom)))
                return -1;
            const quint8 escape = 3;
            if (!put(&escape, 1) || !put(p, 1))
                return -1;
            // The escaped byte starts the next zero pair, so the byte behind
            // it can never need an escape of its own.
            if (p + 1 < srcEnd && !put(p + 1, 1))
                return -1;
            p += 2;
            copyFrom = p < srcEnd ? p : srcEnd;
        } else {
            ++p;
        }
    }
    if (copyFrom < srcEnd && !put(copyFrom, size_t(srcEnd - copyFrom)))
        return -1;
    return int(out - dst);
}

int NALUnit::unescapeNAL(const quint8 *src, const quint8 *srcEnd, quint8 *dst, size_t dstCapacity)
{
    quint8 *out = dst;
    size_t room = dstCapacity;
    const quint8 *copyFrom = src;
    const quint8 *p = src + 3;
    while (p < srcEnd) {
        // A byte above 3 can be neither the 03 nor one of the two zeros in front of a byte at p +
        // 1 to p + 3, so those positions need no look.
        if (*p > 3) {
            p += 4;
        } else if (p[-1] == 3 && p[-2] == 0 && p[-3] == 0) {
            // Copies up to the 03, leaves it out and adds the byte behind it: for 00 00 03 01, n
            // is 2 and three bytes are written. A 03 that ends the range has no byte behind it and
            // is kept.
            const size_t n = size_t(p - 1 - copyFrom);
            if (n + 1 > room)
                return -1;
            memcpy(out, copyFrom, n);
            out += n;
            *out++ = *p;
            room -= n + 1;
            ++p;
            copyFrom = p;
        } else {
            ++p;
        }
    }
    if (copyFrom < srcEnd) {
        const size_t n = size_t(srcEnd - copyFrom);
        if (n > room)
            return -1;
        memcpy(out, copyFrom, n);
        out += n;
    }
    return int(out - dst);
}

int NALUnit::trailingBitCount(quint8 lastByte)
{
    if (lastByte == 0)
        return 0;
    int count = 1;
    while ((lastByte & 1) == 0) {
        lastByte >>= 1;
        ++count;
    }
    return count;
}

int NALUnit::stopBitPosition(const quint8 *data, int size)
{
    int last = size - 1;
    while (last >= 0 && data[last] == 0)
        --last;
    if (last < 0)
        return -1;
    // For A8 00 the zero byte is dropped, A8 has a count of 4, and the result is 0 * 8 + 8 - 4 =
    // 4, counted from the top bit of the first byte.
    return last * 8 + 8 - trailingBitCount(data[last]);
}

bool NALUnit::readLeadingGolombs(const quint8 *unit, const quint8 *end, int skipBits, quint32 *values, int count)
{
    quint8 body[16];
    if (end <= unit + 1)
        return false;
    // Cutting the input to 16 bytes is enough to make it fit body, since unescaping never
    // lengthens it.
    const int size = unescapeNAL(unit + 1, std::min(end, unit + 1 + int(sizeof(body))), body, sizeof(body));
    if (size <= 0)
        return false;
    try {
        BitReader reader(body, body + size);
        reader.skipBits(skipBits);
        for (int i = 0; i < count; ++i)
            values[i] = reader.getGolomb();
    } catch (const BitStreamException &) {
        return false;
    }
    return true;
}

int NALUnit::decodeBuffer(const quint8 *begin, const quint8 *end)
{
    // The old buffer is freed before the input is read, so begin must not point into decoded.
    delete[] decoded;
    decoded = nullptr;
    decodedSize = 0;
    m_decodedCapacity = 0;
    if (!begin || end <= begin)
        return 0;
    const size_t capacity = size_t(end - begin) + 16;
    decoded = new quint8[capacity]();
    m_decodedCapacity = int(capacity);
    decodedSize = unescapeNAL(begin, end, decoded, capacity);
    return decodedSize;
}

// buffer must come from new[], as the destructor frees it with delete[]. Passing decoded itself
// frees nothing and just updates the sizes.
void NALUnit::replaceDecoded(quint8 *buffer, int size, int capacity)
{
    if (buffer != decoded)
        delete[] decoded;
    decoded = buffer;
    decodedSize = size;
    m_decodedCapacity = capacity;
}

int NALUnit::deserialize(const quint8 *begin, const quint8 *end)
{
    if (!begin || begin >= end)
        return ResultMalformed;
    nal_ref_idc = (*begin >> 5) & 3;
    nal_unit_type = *begin & 0x1F;
    if (*begin & 0x80) {
        OvLog *log = OvLog::instance();
        if (log->isActive(OV_LOG_WARNING))
            log->log(QStringLiteral("Invalid forbidden_zero_bit for nal unit ") + QString::number(nal_unit_type), OV_LOG_WARNING);
    }
    return ResultOk;
}

int NALUnit::startReading(const quint8 *begin, const quint8 *end)
{
    // The qualified call stays in the base class; a virtual one would re-enter an override that
    // itself uses startReading.
    const int result = NALUnit::deserialize(begin, end);
    if (result != ResultOk)
        return result;
    if (end - begin < 2)
        return ResultMalformed;
    reader.setBuffer(begin + 1, end);
    return ResultOk;
}

int NALUnit::serializeBuffer(quint8 *dst, quint8 *dstEnd, bool writeStartCode) const
{
    if (decodedSize == 0)
        return 0;
    quint8 *out = dst;
    if (writeStartCode) {
        if (dstEnd - dst < 4)
            return -1;
        out[0] = out[1] = out[2] = 0;
        out[3] = 1;
        out += 4;
    }
    const int written = escapeNAL(decoded, decoded + decodedSize, out, size_t(dstEnd - out));
    if (written < 0)
        return -1;
    return int(out - dst) + written;
}

// There is no room check, so dst must hold at least 4 bytes. The fields are not masked and have to
// fit their 2 and 5 bits.
int NALUnit::serialize(quint8 *dst) const
{
    dst[0] = dst[1] = 0;
    dst[2] = 1;
    dst[3] = quint8((nal_ref_idc << 5) | nal_unit_type);
    return 4;
}

int NALUnit::serializeBody(quint8 *dst, size_t dstCapacity) const
{
    return escapeNAL(decoded, decoded + decodedSize, dst, dstCapacity);
}

quint8 *NALUnit::editBase() const
{
    const quint8 *start = reader.start();
    // The reader's pointer is const, so its offset is applied to decoded to get a writable one. A
    // start that is neither inside decoded nor the one given to setWritableReaderStart yields
    // null, and overwriteBits and moveBits then throw.
    if (start && decoded && start >= decoded && start < decoded + decodedSize)
        return decoded + (start - decoded);
    if (start && start == m_writableReaderStart)
        return m_writableReaderStart;
    return nullptr;
}

void NALUnit::overwriteBits(int bitPosition, int count, quint32 value)
{
    quint8 *base = editBase();
    if (!base)
        throw BitStreamException();
    ::overwriteBits(base, bitPosition, count, value);
}

void NALUnit::moveBits(int fromBit, int toBit, int count)
{
    quint8 *base = editBase();
    if (!base)
        throw BitStreamException();
    ::moveBits(base, fromBit, toBit, count);
}

int AccessUnitDelimiter::deserialize(const quint8 *begin, const quint8 *end)
{
    const int result = NALUnit::deserialize(begin, end);
    if (result != ResultOk)
        return result;
    if (end - begin < 2)
        return ResultMalformed;
    primary_pic_type = begin[1] >> 5;
    return ResultOk;
}

int AccessUnitDelimiter::serialize(quint8 *dst) const
{
    NALUnit::serialize(dst);
    // The type takes the top three bits, followed by the stop bit and four zero bits: type 2 gives
    // 0x50.
    dst[4] = quint8((primary_pic_type << 5) | 0x10);
    return 5;
}
