/*
 * Adapts the shared socket core to callers that want exceptions: a descriptor that cannot be
 * created, or a server that cannot listen, throws SocketException. Binding and accepting report
 * through return values instead. The server constructors run in the order create, bind, listen,
 * and accept wraps each descriptor it obtains in a new TCPSocket.
 */
#include "network/throwingsocket.h"

#include <cerrno>

#include "network/socketsystem_p.h"

namespace throwing {

Socket::Socket(int type, int protocol):
    SocketCore(Revision::Throwing, -1)
{
    if (!createDescriptor(type, protocol))
        throw SocketException(QStringLiteral("Socket creation failed (socket())."), true);
}

Socket::Socket(int descriptor):
    SocketCore(Revision::Throwing, descriptor)
{
}

bool Socket::setLocalAddressAndPort(const QString &localAddress, unsigned short localPort)
{
    if (SocketCore::setLocalAddressAndPort(localAddress, localPort))
        return true;
    // A failed name lookup has left its own text.
    if (lastErrorText().isEmpty())
        recordError(errno, QStringLiteral("Set of local address and port failed (bind()). %1").arg(net::lastErrnoText()));
    return false;
}

TCPServerSocket::TCPServerSocket(unsigned short localPort, int queueLen):
    Socket(SOCK_STREAM, IPPROTO_TCP)
{
    setLocalPort(localPort);
    listenOrThrow(queueLen);
}

TCPServerSocket::TCPServerSocket(const QString &localAddress, unsigned short localPort, int queueLen, bool reuseAddr):
    Socket(SOCK_STREAM, IPPROTO_TCP)
{
    // Address reuse takes effect at bind time, so the flag goes in before the bind.
    setReuseAddrFlag(reuseAddr);
    if (setLocalAddressAndPort(localAddress, localPort))
        listenOrThrow(queueLen);
}

void TCPServerSocket::listenOrThrow(int queueLen)
{
    if (listen(queueLen))
        return;
    // close() may overwrite errno, so the listen failure's value is put back before the exception
    // is built.
    const int savedErrno = errno;
    close();
    errno = savedErrno;
    throw SocketException(QStringLiteral("Set listening socket failed (listen())."), true);
}

TCPSocket *TCPServerSocket::accept()
{
    const int fd = acceptDescriptor();
    if (fd < 0)
        return nullptr;
    TCPSocket *socket = new TCPSocket(fd);
    markAccepted(*socket);
    return socket;
}

} // namespace throwing
