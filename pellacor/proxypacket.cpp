#include "proxypacket.h"

#include <QtCore/QtEndian>

#include <cerrno>

#include "network/throwingsocket.h"

void ProxyPacketHeader::write(quint8 *out) const
{
    out[0] = sequence;
    out[1] = type;
    out[2] = channel;
    out[3] = flags;
    qToLittleEndian<qint32>(length, out + 4);
    qToLittleEndian<qint64>(value, out + 8);
}

bool ovSendAll(throwing::TCPSocket *socket, const void *data, int size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const int sent = socket->send(p, size);
        if (sent > 0) {
            p += sent;
            size -= sent;
        } else if (!(sent < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}
