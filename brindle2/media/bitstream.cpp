/*
 * Reads and writes bit fields through a 32-bit cache over a byte range, with Exp-Golomb codes and
 * in-place bit edits built on top. A single getBits() or putBits() checks the bits left in the
 * range first, so one that does not fit throws before any state changes. The reader loads a word
 * ahead, while the writer holds back up to 31 bits that reach memory through flushBits(). The
 * editing functions at the end run a writer over just the touched bytes and put the neighbouring
 * bits back.
 */
#include "bitstream.h"

#include <cstring>
#include <limits>
#include <vector>

namespace {

inline quint32 lowMask(quint32 n)
{
    // Shifting a 32-bit value by 32 is undefined, so a full-width mask is a case of its own.
    return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
}

} // namespace

BitStreamException::BitStreamException(const QString &message):
    m_message(message),
    m_ascii(message.toLatin1())
{
}

const char *BitStreamException::what() const noexcept
{
    return m_ascii.constData();
}

// --- BitReader -------------------------------------------------------------

void BitReader::setBuffer(const quint8 *begin, const quint8 *end)
{
    if (!begin || !end || begin >= end)
        throw BitStreamException();
    m_bitsLeft = quint32(end - begin) * 8;
    m_start = m_current = begin;
    const quint32 bytes = quint32(end - begin);
    m_cache = 0;
    // A range below four bytes is padded with zeros. The cache still counts 32 bits; m_bitsLeft is
    // what keeps the padding from being read.
    for (quint32 i = 0; i < 4; ++i)
        m_cache = (m_cache << 8) | (i < bytes ? begin[i] : 0u);
    m_cacheBits = 32;
}

void BitReader::loadNextWord()
{
    // Only called when more bits are asked for than the cache holds and the
    // range still has them, so the current word was a full one and the
    // bytes behind it are exactly (bitsLeft - cacheBits) / 8.
    m_current += 4;
    // Callers lower m_bitsLeft only after this call, so the difference is what lies behind the old
    // word. In a 7-byte range with 30 bits read it is (26 - 2) / 8 = 3 bytes, and the fourth is
    // padded.
    const quint32 bytes = (m_bitsLeft - m_cacheBits) / 8;
    if (bytes >= 4) {
        m_cache = (quint32(m_current[0]) << 24) | (quint32(m_current[1]) << 16)
            | (quint32(m_current[2]) << 8) | quint32(m_current[3]);
    } else {
        m_cache = 0;
        for (quint32 i = 0; i < 4; ++i)
            m_cache = (m_cache << 8) | (i < bytes ? m_current[i] : 0u);
    }
    m_cacheBits = 32;
}

quint32 BitReader::getBits(int n)
{
    if (n < 0 || n > 32 || quint32(n) > m_bitsLeft)
        throw BitStreamException();
    if (n == 0)
        return 0;
    const quint32 un = quint32(n);
    quint32 result;
    if (un <= m_cacheBits) {
        result = quint32((quint64(m_cache) >> (m_cacheBits - un)) & lowMask(un));
        m_cacheBits -= un;
    } else {
        // The field straddles two words. With 4 bits cached and n = 12, those 4 become the high
        // part, the top 8 of the next word the low part, and 24 stay cached. The 64-bit high part
        // keeps the shift valid when the cache is empty and need is 32.
        const quint64 high = m_cache & lowMask(m_cacheBits);
        const quint32 need = un - m_cacheBits;
        loadNextWord();
        const quint32 low = quint32(quint64(m_cache) >> (32 - need));
        result = quint32((high << need) | low);
        m_cacheBits = 32 - need;
    }
    m_bitsLeft -= un;
    return result;
}

int BitReader::getBit()
{
    if (m_bitsLeft == 0)
        throw BitStreamException();
    // An empty cache is refilled only here, on demand; the check above ensures that a byte follows
    // the old word.
    if (m_cacheBits == 0)
        loadNextWord();
    --m_cacheBits;
    --m_bitsLeft;
    return int((m_cache >> m_cacheBits) & 1u);
}

void BitReader::skipBits(int n)
{
    getBits(n);
}

void BitReader::skipBit()
{
    getBit();
}

int BitReader::bitsRead() const
{
    // m_current points at the word already in the cache, so that word counts as read and its
    // unused bits are taken off: 32 - 32 = 0 right after setBuffer().
    return int(32 * ((m_current - m_start) / 4 + 1) - m_cacheBits);
}

quint32 BitReader::getGolomb()
{
    int zeros = 0;
    while (getBit() == 0) {
        if (++zeros > 32)
            throw BitStreamException();
    }
    // 32 zeros code 2^32 - 1 + suffix: only the zero suffix fits 32 bits,
    // and it is what the writer puts out for 0xFFFFFFFF.
    if (zeros == 32) {
        if (getBits(32) != 0)
            throw BitStreamException();
        return 0xFFFFFFFFu;
    }
    // For 00101 there are two zeros, then the 1, then the suffix 01: 3 + 1 = 4.
    return ((1u << zeros) - 1u) + getBits(zeros);
}

int BitReader::getSignedGolomb()
{
    const quint32 k = getGolomb();
    // The last code number stands for +2^31, which no int holds.
    if (k == 0xFFFFFFFFu)
        throw BitStreamException();
    // Odd code numbers are positive and even ones are zero or negative: 1, 2, 3, 4 give 1, -1, 2,
    // -2.
    if (k & 1u)
        return int((k >> 1) + 1u);
    return -int(k >> 1);
}

int BitReader::getUnary(int stopBit, int maxBits)
{
    int count = 0;
    while (count < maxBits) {
        if (getBit() == stopBit)
            return count;
        ++count;
    }
    // No stop bit is consumed on this path: with stopBit 1 and maxBits 3, 001 gives 2 and 000
    // gives 3.
    return maxBits;
}

int BitReader::get012()
{
    if (getBit() == 0)
        return 0;
    return 1 + getBit();
}

// --- BitWriter -------------------------------------------------------------

void BitWriter::setBuffer(quint8 *begin, quint8 *end)
{
    if (!begin || !end || begin >= end)
        throw BitStreamException();
    m_bitsLeft = quint32(end - begin) * 8;
    m_start = m_current = begin;
    m_cache = 0;
    m_cacheBits = 0;
}

void BitWriter::putBits(int n, quint32 value)
{
    if (n < 0 || n > 32 || quint32(n) > m_bitsLeft)
        throw BitStreamException();
    if (n == 0)
        return;
    const quint32 un = quint32(n);
    // At most 31 pending bits plus 32 new ones fit the 64-bit accumulator. With 28 pending and 8
    // new, the upper 32 of the 36 go to memory and 4 stay pending.
    const quint64 acc = (quint64(m_cache) << un) | (value & lowMask(un));
    const quint32 total = m_cacheBits + un;
    if (total >= 32) {
        const quint32 word = quint32(acc >> (total - 32));
        m_current[0] = quint8(word >> 24);
        m_current[1] = quint8(word >> 16);
        m_current[2] = quint8(word >> 8);
        m_current[3] = quint8(word);
        m_current += 4;
        m_cacheBits = total - 32;
        m_cache = quint32(acc & lowMask(m_cacheBits));
    } else {
        m_cache = quint32(acc);
        m_cacheBits = total;
    }
    m_bitsLeft -= un;
}

void BitWriter::putBit(int bit)
{
    putBits(1, bit ? 1u : 0u);
}

void BitWriter::putGolomb(quint32 value)
{
    // z is the smallest count with 2^(z+1) - 2 >= value.
    const quint64 v = value;
    // Value 4 gives z = 2 and rest = 5 - 4 = 1, written as 001 then 01. For 0xFFFFFFFF z reaches
    // 32, and the 33-bit prefix must go out in two calls.
    int z = 0;
    while (((quint64(1) << (z + 1)) - 2) < v)
        ++z;
    const quint64 rest = v + 1 - (quint64(1) << z);
    if (z + 1 <= 32) {
        putBits(z + 1, 1u);
    } else {
        putBits(z, 0u);
        putBit(1);
    }
    putBits(z, quint32(rest));
}

void BitWriter::putSignedGolomb(int value)
{
    const qint64 v = value;
    // -2^31 would need code number 2^32, beyond what the reader takes.
    if (v == std::numeric_limits<int>::min())
        throw BitStreamException();
    // Inverse of getSignedGolomb(): 3 becomes 5, -3 becomes 6. The 64-bit v keeps the doubling
    // from overflowing.
    putGolomb(quint32(v > 0 ? 2 * v - 1 : -2 * v));
}

// Leaves the cache and write position alone, so writing can go on afterwards; the full word stored
// later covers the same bytes again.
void BitWriter::flushBits()
{
    if (m_cacheBits == 0)
        return;
    const quint32 aligned = m_cache << (32 - m_cacheBits);
    const quint32 fullBytes = m_cacheBits / 8;
    for (quint32 i = 0; i < fullBytes; ++i)
        m_current[i] = quint8(aligned >> (24 - 8 * i));
    const quint32 rest = m_cacheBits % 8;
    if (rest) {
        const quint8 top = quint8(aligned >> (24 - 8 * fullBytes));
        // With 11 bits pending, one full byte is stored and rest is 3: the mask 0x1F keeps the
        // lower five bits already in memory.
        const quint8 keepMask = quint8(0xFFu >> rest);
        m_current[fullBytes] = quint8((top & ~keepMask) | (m_current[fullBytes] & keepMask));
    }
}

int BitWriter::bitsWritten() const
{
    return int(32 * ((m_current - m_start) / 4) + m_cacheBits);
}

void BitWriter::putTrailingBits()
{
    // The 1 bit goes out even at a byte boundary, where it adds a whole byte 0x80.
    putBit(1);
    const int rest = bitsWritten() % 8;
    if (rest)
        putBits(8 - rest, 0);
    flushBits();
}

void BitWriter::alignWithOneBit()
{
    const int rest = bitsWritten() % 8;
    if (rest == 0)
        return;
    putBit(1);
    // With rest = 5, the 1 bit is followed by 8 - 5 - 1 = 2 zeros.
    if (rest + 1 < 8)
        putBits(8 - rest - 1, 0);
    flushBits();
}

// --- bit editing -----------------------------------------------------------

namespace {

// Writes count bits at bitPosition through writeRun(writer), keeping the bits
// in front of the run in its first byte and behind it in its last byte.
template <class WriteRun>
void writeInPlace(quint8 *buffer, int bitPosition, int count, WriteRun writeRun)
{
    // For bitPosition 13 and count 6, the run starts in byte 1 with lead 5, ends at bit 11 of two
    // bytes, and leaves tail 5. writeRun must put exactly count bits, or the saved tail bits land
    // in the wrong place.
    quint8 *first = buffer + bitPosition / 8;
    const int lead = bitPosition % 8;
    const int endBit = lead + count;
    const int bytes = (endBit + 7) / 8;
    const int tail = bytes * 8 - endBit;
    const quint8 firstByte = first[0];
    const quint8 lastByte = first[bytes - 1];
    BitWriter writer(first, first + bytes);
    // At a byte boundary lead is 0, so the shift by 8 yields 0 and putBits() writes nothing.
    writer.putBits(lead, quint32(firstByte >> (8 - lead)));
    writeRun(writer);
    writer.putBits(tail, quint32(lastByte) & lowMask(quint32(tail)));
    writer.flushBits();
}

} // namespace

void overwriteBits(quint8 *buffer, int bitPosition, int count, quint32 value)
{
    if (count <= 0)
        return;
    if (count > 32)
        throw BitStreamException();
    writeInPlace(buffer, bitPosition, count, [count, value](BitWriter &writer) { writer.putBits(count, value); });
}

void moveBits(quint8 *buffer, int fromBit, int toBit, int count)
{
    if (count <= 0 || fromBit == toBit)
        return;
    // A copy of the source bytes makes the move behave as if every source
    // bit was read before the first destination bit is written.
    const int srcFirst = fromBit / 8;
    const int srcBytes = (fromBit % 8 + count + 7) / 8;
    std::vector<quint8> source(buffer + srcFirst, buffer + srcFirst + srcBytes);
    BitReader reader(source.data(), source.data() + source.size());
    // The copy starts at a whole byte, so the bits in front of the run are skipped first.
    reader.skipBits(fromBit % 8);
    writeInPlace(buffer, toBit, count, [&reader, count](BitWriter &writer) {
        // A single getBits() or putBits() takes at most 32 bits, so a run of 70 moves as 32, 32
        // and 6.
        for (int left = count; left > 0; left -= 32) {
            const int n = left < 32 ? left : 32;
            writer.putBits(n, reader.getBits(n));
        }
    });
}
