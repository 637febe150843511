#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

#include <netinet/in.h>

#include "network/socketcore.h"

// Blocking and non-blocking IPv4 sockets over POSIX sockets, on the socket
// core that they share with the throwing revision (throwingsocket.h).
//
// Operations report failure through their return value and the recorded
// error: every failing call records lastErrorCode (the errno of the failure,
// or the resolver's code for a failed name lookup) and lastErrorText. The
// error flag (failed) marks failures of construction, reopen, accept and
// the time-out setters; connect and the other setters leave it alone. Only
// Socket::cleanUp and UDPSocket::disconnect throw SocketException. A socket
// object is used by one thread at a time, except for shutdown. Every send
// uses MSG_NOSIGNAL, so a vanished peer never raises SIGPIPE.
class Socket: public net::SocketCore
{
public:
    // Creates an IPv4 socket of the type (SOCK_STREAM, SOCK_DGRAM) and
    // protocol; on failure the failure is recorded and the handle stays -1.
    Socket(int type, int protocol);
    // Takes ownership of an existing descriptor (an accepted connection).
    explicit Socket(int descriptor);

    // On failure also warns "Can't set SO_REUSEADDR flag to socket: %1.".
    bool setReuseAddrFlag(bool reuseAddr);

    // Receive and send time-outs in milliseconds (0 = none); a failure sets
    // the error flag and warns.
    bool setReadTimeOut(unsigned int ms);
    bool setWriteTimeOut(unsigned int ms);
    using SocketCore::getReadTimeOut, SocketCore::getWriteTimeOut;

    using SocketCore::setSendBufferSize;
    bool setRecvBufferSize(unsigned int bytes);
    // Readable now (a zero time-out poll).
    bool isReadable() const;

    using SocketCore::failed, SocketCore::lastErrorCode, SocketCore::clearErrorFlag;
};

// A socket that can be connected and carries data.
class CommunicatingSocket: public Socket
{
public:
    using Socket::Socket;

    using SocketCore::connect, SocketCore::send, SocketCore::recv, SocketCore::isConnected, SocketCore::getForeignIPv4;
    int send(const QByteArray &data);

    // Warn on failure.
    QString getForeignAddress() const;
    int getForeignPort() const;
};

// A TCP stream socket.
class TCPSocket: public net::BasicTCPSocket<CommunicatingSocket>
{
public:
    using BasicTCPSocket::BasicTCPSocket;
};

// A listening TCP socket. Callers test failed() after constructing one.
class TCPServerSocket: public Socket
{
public:
    // Any local address; no address reuse.
    TCPServerSocket(unsigned short localPort, int queueLen = 5);
    TCPServerSocket(const QString &localAddress, unsigned short localPort, int queueLen = 5, bool reuseAddr = false);

    ~TCPServerSocket() override;

    using SocketCore::listen, SocketCore::acceptDescriptor;
    // Waits at most waitMs; a new connected socket, or null. A failed wait
    // or accept is recorded with the error flag, which a connection clears.
    // With waitMs 0 there is no wait before the accept (see takeConnection).
    // Near the numbers the program keeps back from its clients
    // (OvDescriptorReserve), while no lower number is free, the accept is
    // not made and EMFILE is reported: the connection waits in the listen
    // queue. One that lands there all the same (another thread took the
    // last lower number meanwhile) and finds none lower is held here and
    // reported as EMFILE; each accept then tries to move it lower first, and
    // takes no other before it. A number that frees so soon was taken for a
    // moment only: after heldConnectionMs the connection is closed instead,
    // so that none stays on a kept number (and it is closed with this
    // socket).
    std::unique_ptr<TCPSocket> accept(int waitMs = acceptWaitMs);
    // A connection waits here for a descriptor below the reserve.
    bool holdsConnection() const { return m_held >= 0; }
    // A connection accepted from this socket elsewhere, on a number kept
    // back: held as above; closed when one is held already.
    void hold(int fd);
    static constexpr int heldConnectionMs = 100;
    // A connection accepted from this socket elsewhere, as accept gives it.
    static std::unique_ptr<TCPSocket> adopt(int fd);

private:
    int m_held = -1;
    qint64 m_heldSinceMs = 0;
};

// A UDP datagram socket with broadcast and multicast.
class UDPSocket: public CommunicatingSocket
{
public:
    UDPSocket();
    explicit UDPSocket(unsigned short localPort);
    UDPSocket(const QString &localAddress, unsigned short localPort);

    int setBroadcast();
    // True only when every byte went out.
    bool sendTo(const void *buffer, int bufferLen, const QString &foreignAddress, unsigned short foreignPort);
    bool setDestination(const QString &foreignAddress, unsigned short foreignPort);
    void setDestinationPort(unsigned short foreignPort);
    bool sendToDestination(const void *buffer, int bufferLen);
    int recvFrom(void *buffer, int bufferLen, QString &sourceAddress, unsigned short &sourcePort);

    // Dissolves the association with a peer; throws SocketException on a
    // failure other than "address family not supported".
    void disconnect();

    bool setMulticastTTL(unsigned char multicastTTL);
    bool setMulticastIF(const QString &multicastIF);
    bool joinGroup(const QString &multicastGroup);
    bool joinGroup(const QString &multicastGroup, const QString &multicastIF);
    bool leaveGroup(const QString &multicastGroup);
    bool leaveGroup(const QString &multicastGroup, const QString &multicastIF);

    static constexpr int receiveBufferSize = 0x80000;

private:
    void setBroadcastAndBuffer();

    sockaddr_in m_destination;
};
