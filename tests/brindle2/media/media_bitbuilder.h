/*
 * Packs fields into a fixed, zero-filled 4096-byte buffer through chained calls, so a test can
 * spell out a header field by field and then take the result as a QByteArray.
 */
#pragma once

#include <QtCore/QByteArray>

#include <vector>

#include "media/bitstream.h"

namespace mediatest {

// Builds hand-made headers bit by bit through BitWriter.
class BitBuilder
{
public:
    BitBuilder(): m_buffer(4096, 0) { m_writer.setBuffer(m_buffer.data(), m_buffer.data() + m_buffer.size()); }

    BitBuilder &bits(int n, quint32 value) { m_writer.putBits(n, value); return *this; }
    BitBuilder &bit(int value) { m_writer.putBit(value); return *this; }
    BitBuilder &ue(quint32 value) { m_writer.putGolomb(value); return *this; }
    BitBuilder &se(int value) { m_writer.putSignedGolomb(value); return *this; }
    BitBuilder &byte(int value) { return bits(8, quint32(value)); }
    int position() const { return m_writer.bitsWritten(); }

    // The bytes so far, with rbsp_trailing_bits when asked.
    QByteArray finish(bool trailingBits = true)
    {
        if (trailingBits)
            m_writer.putTrailingBits();
        m_writer.flushBits();
        // The bit count rounds up to whole bytes: 13 bits without trailing bits give (13 + 7) / 8
        // = 2 bytes. The flush comes first so that pending bits are in m_buffer when it is copied.
        return QByteArray(reinterpret_cast<const char *>(m_buffer.data()), (m_writer.bitsWritten() + 7) / 8);
    }

private:
    std::vector<quint8> m_buffer;
    BitWriter m_writer;
};

inline const quint8 *u8(const QByteArray &a)
{
    return reinterpret_cast<const quint8 *>(a.constData());
}

} // namespace mediatest
