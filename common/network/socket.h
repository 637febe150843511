#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <netinet/in.h>

// Blocking and non-blocking IPv4 sockets over POSIX sockets.
//
// Operations report failure through their return value and the recorded
// error (lastErrorCode, lastErrorText, failed); only Socket::cleanUp and
// UDPSocket::disconnect throw SocketException. A socket object is used by one
// thread at a time. Every send uses MSG_NOSIGNAL, so a vanished peer never
// raises SIGPIPE.
class Socket
{
public:
    // Creates an IPv4 socket of the type (SOCK_STREAM, SOCK_DGRAM) and
    // protocol; on failure the failure is recorded and the handle stays -1.
    Socket(int type, int protocol);
    // Takes ownership of an existing descriptor (an accepted connection).
    explicit Socket(int descriptor);
    virtual ~Socket();

    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Closes the descriptor when there is one; may be called more than once.
    virtual void close();
    bool isClosed() const { return m_handle == -1; }
    int handle() const { return m_handle; }

    QString getLocalAddress() const;
    unsigned short getLocalPort() const;
    bool setLocalPort(unsigned short localPort);
    bool setLocalAddressAndPort(const QString &localAddress, unsigned short localPort = 0);
    QString getPeerAddress() const;

    bool setReuseAddrFlag(bool reuseAddr);
    // Does nothing when the mode is already the requested one.
    bool setNonBlockingMode(bool value);
    bool isNonBlockingMode() const { return m_nonBlocking; }

    // Receive and send time-outs in milliseconds (0 = none).
    bool setReadTimeOut(unsigned int ms);
    unsigned int getReadTimeOut() const { return m_readTimeOut; }
    bool setWriteTimeOut(unsigned int ms);
    unsigned int getWriteTimeOut() const { return m_writeTimeOut; }

    bool setSendBufferSize(unsigned int bytes);
    bool setRecvBufferSize(unsigned int bytes);
    // The system call's result: 0 on success.
    int setNoDelay(bool value);
    // Readable now (a zero time-out poll).
    bool isReadable() const;
    // Shuts both directions down; the system call's result. Wakes a thread
    // that is blocked reading or writing this socket.
    int shutdown();

    bool failed() const { return m_flags & ErrorFlag; }
    int lastErrorCode() const { return m_lastErrorCode; }
    QString lastErrorText() const { return m_lastErrorText; }
    // Clears the error flag, for callers that have handled a failure and go
    // on using the socket.
    void clearErrorFlag() { m_flags &= ~ErrorFlag; }

    // Nothing to shut down on POSIX; kept for callers of the common form.
    static void cleanUp();
    // Port (host byte order) of a named service for the protocol, or the
    // service text read as a decimal number.
    static unsigned short resolveService(const QString &service, const QString &protocol = QStringLiteral("tcp"));

protected:
    enum { ErrorFlag = 0x1 };

    // Records errno as the failure: code, text and error flag.
    void recordFailure();
    void recordFailure(int code);
    bool createDescriptor(int type, int protocol);

    int m_handle = -1;
    QString m_lastErrorText;
    bool m_nonBlocking = false;
    int m_flags = 0;
    int m_lastErrorCode = 0;
    unsigned int m_readTimeOut = 0;
    unsigned int m_writeTimeOut = 0;
};

// A socket that can be connected and carries data.
class CommunicatingSocket: public Socket
{
public:
    CommunicatingSocket(int type, int protocol);
    explicit CommunicatingSocket(int descriptor);

    void close() override;

    // Connects within timeoutMs (negative: no limit). A socket already in
    // non-blocking mode returns true at once while the connection is in
    // progress (isConnected stays false). A connection counts as made only
    // when the socket reports no pending error.
    bool connect(const QString &foreignAddress, unsigned short foreignPort, int timeoutMs);

    // One system call each; the result is the call's (bytes or -1, 0 from
    // recv at orderly close). 0 and hard errors clear the connected state.
    int send(const void *buffer, int bufferLen);
    int send(const QByteArray &data);
    int recv(void *buffer, int bufferLen, int flags = 0);

    bool isConnected() const { return m_connected; }

    QString getForeignAddress() const;
    int getForeignPort() const;
    quint32 getForeignIPv4() const;

protected:
    void updateConnectedState(int result);

    bool m_connected = false;
};

// A TCP stream socket.
class TCPSocket: public CommunicatingSocket
{
public:
    TCPSocket();
    // Connects with a time-out of 3000 ms.
    TCPSocket(const QString &foreignAddress, unsigned short foreignPort);
    explicit TCPSocket(int descriptor);

    // Closes and makes a fresh TCP socket in the same object.
    bool reopen();

private:
    friend class TCPServerSocket;
    void setConnectedForAccept() { m_connected = true; }
};

// A listening TCP socket. Callers test failed() after constructing one.
class TCPServerSocket: public Socket
{
public:
    // Any local address; no address reuse.
    TCPServerSocket(unsigned short localPort, int queueLen = 5);
    TCPServerSocket(const QString &localAddress, unsigned short localPort, int queueLen = 5, bool reuseAddr = false);

    bool listen(int queueLen);

    // Waits at most 250 ms; returns a new connected socket owned by the
    // caller, or null. A failed wait or accept is recorded.
    TCPSocket *accept();
    // The same wait; the accepted descriptor or -1; records nothing.
    int acceptDescriptor();

    static constexpr int acceptWaitMs = 250;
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
