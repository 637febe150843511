#include "proxypacket.h"

#include <QtCore/QtEndian>

void ProxyPacketHeader::write(quint8 *out) const
{
    out[0] = sequence;
    out[1] = type;
    out[2] = channel;
    out[3] = flags;
    qToLittleEndian<qint32>(length, out + 4);
    qToLittleEndian<qint64>(value, out + 8);
}
