#pragma once

#include <QtCore/QtGlobal>

// Writes bits most significant first into a caller's buffer. A write that
// does not fit is dropped whole and marks the writer overflowed.
class H264HeaderWriter
{
public:
    H264HeaderWriter(quint8 *buffer, int capacity);

    // The low n bits of value (n from 1 to 32).
    void putBits(int n, quint32 value);
    void putBit(int bit);
    // Exp-Golomb ue(v) and se(v).
    void putUE(quint32 value);
    void putSE(qint32 value);
    // One 1 bit, then zero bits up to the next byte boundary.
    void putTrailingBits();

    // Bytes from the buffer start to the end of the last written byte.
    int size() const;
    bool overflowed() const { return m_overflowed; }

private:
    bool fits(int bits) const;

    quint8 *m_start;
    quint8 *m_current;
    quint8 *m_end;
    // Bits still free in the current byte; 8 while it is untouched.
    int m_freeBits = 8;
    bool m_overflowed = false;
};

// The sides the parameter-set writer accepts.
constexpr int kH264MinSide = 16;
constexpr int kH264MaxSide = 8192;

// Writes a sequence and a picture parameter set (Baseline, level 3.0, CAVLC,
// one reference frame, progressive), each behind a 00 00 00 01 start code,
// describing a width x height picture. A side that is not a multiple of 16 is
// coded as whole macroblocks and cropped back; an odd side is described one
// pixel larger, since cropping counts pixel pairs. Returns the bytes written,
// or 0 (nothing written) when a side lies outside kH264MinSide..kH264MaxSide
// or the capacity is too small.
int buildSpsPps(int width, int height, quint8 *buffer, int capacity);
