#pragma once

#include <cstddef>

#include <QtCore/QtGlobal>

#include "media/bitstream.h"

// H.264 NAL unit types the parsers handle.
enum NALUnitType
{
    nuSliceNonIDR = 1,
    nuSliceA = 2,
    nuSliceB = 3,
    nuSliceC = 4,
    nuSliceIDR = 5,
    nuSEI = 6,
    nuSPS = 7,
    nuPPS = 8,
    nuDelimiter = 9
};

// Base of the H.264 unit parsers. Holds the unit without emulation-prevention
// bytes (decoded, header byte first), owned by the unit. Parsers return 0
// (success), 1 (a referenced parameter set is missing) or 2 (data ended or
// malformed) and never let BitStreamException out. One thread at a time.
class NALUnit
{
public:
    enum Result { ResultOk = 0, ResultMissingParameterSet = 1, ResultMalformed = 2 };

    NALUnit() = default;
    virtual ~NALUnit();
    NALUnit(const NALUnit &) = delete;
    NALUnit &operator=(const NALUnit &) = delete;

    // --- start codes, over [begin, end) ----------------------------------
    // The first byte behind the next 00 00 01, or end.
    static const quint8 *findNextNAL(const quint8 *begin, const quint8 *end);
    // The first byte of the next start code, or end; with longCodeAllowed a
    // 00 in front of the 00 00 01 (inside the range) is included.
    static const quint8 *findNALWithStartCode(const quint8 *begin, const quint8 *end, bool longCodeAllowed);
    // Given p just behind a start code, its first byte (the 4-byte form when
    // possible); p itself when no 00 00 01 precedes p.
    static const quint8 *stepBackOverStartCode(const quint8 *p, const quint8 *begin);

    // --- emulation prevention --------------------------------------------
    // Bytes written, or -1 when dst is too small (dst partly written).
    static int escapeNAL(const quint8 *src, const quint8 *srcEnd, quint8 *dst, size_t dstCapacity);
    // Bytes written (never more than the input), or -1 when dst is too small.
    static int unescapeNAL(const quint8 *src, const quint8 *srcEnd, quint8 *dst, size_t dstCapacity);

    // 1 + the index of the lowest set bit (the stop bit and the zeros behind
    // it); 0 for a zero byte.
    static int trailingBitCount(quint8 lastByte);
    // Bit position of the rbsp_stop_one_bit of [data, data + size), zero
    // bytes behind it (the lead of a following 4-byte start code) skipped;
    // -1 when the range holds no set bit.
    static int stopBitPosition(const quint8 *data, int size);

    // The first count Exp-Golomb numbers behind the first skipBits bits of
    // the body of the unit at unit (header byte first, escaped, ending at
    // end), read from the body's first 16 bytes (enough for the numbers that
    // open a slice header or a parameter set); false when they do not read.
    static bool readLeadingGolombs(const quint8 *unit, const quint8 *end, int skipBits, quint32 *values, int count);

    // Unescapes [begin, end) (header byte first, start code skipped) into a
    // new buffer of end - begin + 16 bytes, the spare ones zero.
    int decodeBuffer(const quint8 *begin, const quint8 *end);

    // Header byte of [begin, end): 2 for an empty range; a set forbidden bit
    // is logged and otherwise ignored.
    virtual int deserialize(const quint8 *begin, const quint8 *end);
    // Escaped unit behind an optional 00 00 00 01; bytes written, 0 for an
    // empty unit, -1 when it does not fit.
    virtual int serializeBuffer(quint8 *dst, quint8 *dstEnd, bool writeStartCode) const;
    // 00 00 01 and the header byte; returns 4.
    virtual int serialize(quint8 *dst) const;
    // Escaped unit without start code; bytes written or -1.
    int serializeBody(quint8 *dst, size_t dstCapacity) const;

    // Bit editing relative to the reader's start (the byte behind the header).
    void overwriteBits(int bitPosition, int count, quint32 value);
    void moveBits(int fromBit, int toBit, int count);

    int nal_ref_idc = 0;
    int nal_unit_type = 0;
    quint8 *decoded = nullptr;
    int decodedSize = 0;
    BitReader reader;

protected:
    // Base header, then the reader over [begin + 1, end); 2 when fewer than
    // two bytes.
    int startReading(const quint8 *begin, const quint8 *end);
    // Bytes allocated for decoded (decodedSize plus the spare room).
    int decodedCapacity() const { return m_decodedCapacity; }
    // Replaces decoded with a buffer of the given capacity, taking it over.
    void replaceDecoded(quint8 *buffer, int size, int capacity);
    // Writable memory at the reader's start: inside decoded, or the buffer
    // a writer last set the reader over (see setWritableReaderStart).
    quint8 *editBase() const;
    void setWritableReaderStart(quint8 *start) { m_writableReaderStart = start; }

private:
    int m_decodedCapacity = 0;
    quint8 *m_writableReaderStart = nullptr;
};

class AccessUnitDelimiter: public NALUnit
{
public:
    int deserialize(const quint8 *begin, const quint8 *end) override;
    // 00 00 01, the header byte and the picture type with its stop bit; 5.
    int serialize(quint8 *dst) const override;

    int primary_pic_type = 0;
};
