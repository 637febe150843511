#pragma once

#include <exception>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

// Raised by the bit reader and writer when a field runs past the end of the
// range, and by the header writers and editors built on them. Parsers catch it
// and turn it into a result code.
class BitStreamException: public std::exception
{
public:
    BitStreamException() = default;
    explicit BitStreamException(const QString &message);

    // ASCII form of the message, valid while the exception lives.
    const char *what() const noexcept override;
    QString message() const { return m_message; }

private:
    QString m_message;
    QByteArray m_ascii;
};

// Reads bits, most significant first, from a caller-owned byte range. It never
// reads a byte outside that range; a read that does not fit raises
// BitStreamException and leaves the reader as it was. One thread.
class BitReader
{
public:
    BitReader() = default;
    BitReader(const quint8 *begin, const quint8 *end) { setBuffer(begin, end); }

    // Raises when begin is not below end.
    void setBuffer(const quint8 *begin, const quint8 *end);

    // n = 0 returns 0; n above 32 or above bitsLeft() raises.
    quint32 getBits(int n);
    int getBit();
    void skipBits(int n);
    void skipBit();

    // Exp-Golomb ue(v) and se(v); a code whose value does not fit (ue above
    // 2^32 - 1, se above 2^31 - 1) raises.
    quint32 getGolomb();
    int getSignedGolomb();
    // Counts bits until one equals stopBit (consumed too), at most maxBits.
    int getUnary(int stopBit, int maxBits);
    // 0 -> 0, 10 -> 1, 11 -> 2.
    int get012();

    // Bits consumed since the start of the range.
    int bitsRead() const;
    quint32 bitsLeft() const { return m_bitsLeft; }
    const quint8 *start() const { return m_start; }

private:
    void loadNextWord();

    quint32 m_bitsLeft = 0;
    const quint8 *m_current = nullptr;
    const quint8 *m_start = nullptr;
    quint32 m_cache = 0;
    quint32 m_cacheBits = 0;
};

// Writes bits, most significant first, into a caller-owned byte range.
// Pending bits reach memory in whole 32-bit words, and the rest only through
// flushBits(); every writing operation ends with it. A write past the end of
// the range raises BitStreamException. One thread.
class BitWriter
{
public:
    BitWriter() = default;
    BitWriter(quint8 *begin, quint8 *end) { setBuffer(begin, end); }

    // Raises when begin is not below end.
    void setBuffer(quint8 *begin, quint8 *end);

    // Writes the low n bits of value (n at most 32).
    void putBits(int n, quint32 value);
    void putBit(int bit);
    void putGolomb(quint32 value);
    // Raises for INT_MIN, whose code the reader does not take.
    void putSignedGolomb(int value);
    // Stores the pending bits in front of the word at the write position and
    // leaves every other bit of the range as it was.
    void flushBits();
    // rbsp_trailing_bits: a 1 bit, then zeros to the next byte boundary.
    void putTrailingBits();
    // A 1 bit and zeros to the boundary, only when not aligned.
    void alignWithOneBit();

    int bitsWritten() const;
    quint32 bitsLeft() const { return m_bitsLeft; }
    quint8 *start() const { return m_start; }

private:
    quint32 m_bitsLeft = 0;
    quint8 *m_current = nullptr;
    quint8 *m_start = nullptr;
    quint32 m_cache = 0;
    quint32 m_cacheBits = 0;
};

// Replaces the count bits (at most 32) at bitPosition with the low bits of
// value. Only bytes bitPosition / 8 to (bitPosition + count - 1) / 8 change;
// the caller guarantees they lie inside the buffer.
void overwriteBits(quint8 *buffer, int bitPosition, int count, quint32 value);

// Copies count bits from fromBit to toBit of the same buffer as if all source
// bits were read first, so the two runs may overlap. The bits in front of
// toBit in its first byte and behind the copied run in its last byte keep
// their values. The caller guarantees both runs lie inside the buffer.
void moveBits(quint8 *buffer, int fromBit, int toBit, int count);
