#pragma once

#include <QtCore/QString>

#include "network/socketcore.h"
#include "network/socketexception.h"

// The throwing revision of the socket classes, used by the DVR bridge: a
// layer over the socket core it shares with socket.h. Creating a descriptor
// throws SocketException, and so does a TCPServerSocket that cannot listen;
// the other operations report through their return value and lastErrorText
// (set by failed name lookups, connects and binds only) and log nothing.
// Texts are not translated. A result of 0 from send or recv leaves the
// connected state alone.
namespace throwing {

class Socket: public net::SocketCore
{
public:
    // Throws SocketException when no descriptor can be made.
    Socket(int type, int protocol);
    explicit Socket(int descriptor);

    // On a bind failure lastErrorText is "Set of local address and port
    // failed (bind()). %1".
    bool setLocalAddressAndPort(const QString &localAddress, unsigned short localPort = 0);
};

class CommunicatingSocket: public Socket
{
public:
    using Socket::Socket;

    using SocketCore::connect, SocketCore::send, SocketCore::recv, SocketCore::isConnected;
    using SocketCore::getForeignAddress, SocketCore::getForeignPort, SocketCore::getForeignIPv4;
    using SocketCore::setReadTimeOut, SocketCore::getReadTimeOut, SocketCore::setWriteTimeOut, SocketCore::getWriteTimeOut;
    using SocketCore::setSendBufferSize;
};

// reopen returns false instead of throwing when no new descriptor can be made.
class TCPSocket: public net::BasicTCPSocket<CommunicatingSocket>
{
public:
    using BasicTCPSocket::BasicTCPSocket;
};

class TCPServerSocket: public Socket
{
public:
    // Throws SocketException when listening fails; a failed bind is only
    // seen there.
    TCPServerSocket(unsigned short localPort, int queueLen = 5);
    // Listens only when the bind succeeded.
    TCPServerSocket(const QString &localAddress, unsigned short localPort, int queueLen = 5, bool reuseAddr = false);

    using SocketCore::listen, SocketCore::acceptDescriptor;
    // Waits at most acceptWaitMs; a new socket owned by the caller, or null
    // on nothing and on every failure.
    TCPSocket *accept();

private:
    void listenOrThrow(int queueLen);
};

} // namespace throwing
