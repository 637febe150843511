#pragma once

#include <QtCore/QString>

#include "network/socketexception.h"

// The throwing revision of the socket classes, used by the DVR bridge.
// Creating a descriptor throws SocketException; the other operations report
// through their return value and lastErrorText, and log nothing. Texts are
// not translated.
namespace throwing {

class Socket
{
public:
    Socket(int type, int protocol);
    explicit Socket(int descriptor);
    virtual ~Socket();

    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Closes the descriptor when there is one and forgets it, so a later
    // close never hits a descriptor the process has reused.
    virtual void close();
    bool isClosed() const { return m_handle == -1; }
    int handle() const { return m_handle; }

    QString getLocalAddress() const;
    unsigned short getLocalPort() const;
    bool setLocalPort(unsigned short localPort);
    // On a bind failure lastErrorText is "Set of local address and port
    // failed (bind()). %1".
    bool setLocalAddressAndPort(const QString &localAddress, unsigned short localPort = 0);
    QString getPeerAddress() const;
    bool setReuseAddrFlag(bool reuseAddr);
    bool setNonBlockingMode(bool value);
    bool isNonBlockingMode() const { return m_nonBlocking; }
    int setNoDelay(bool value);
    int shutdown();
    QString lastErrorText() const { return m_lastErrorText; }

    static void cleanUp();
    static unsigned short resolveService(const QString &service, const QString &protocol = QStringLiteral("tcp"));

protected:
    Socket() = default;
    // Throws SocketException when no descriptor can be made.
    void createDescriptor(int type, int protocol);

    int m_handle = -1;
    QString m_lastErrorText;
    bool m_nonBlocking = false;
};

class CommunicatingSocket: public Socket
{
public:
    CommunicatingSocket(int type, int protocol);
    explicit CommunicatingSocket(int descriptor);

    void close() override;
    bool connect(const QString &foreignAddress, unsigned short foreignPort, int timeoutMs);
    int send(const void *buffer, int bufferLen);
    int recv(void *buffer, int bufferLen, int flags = 0);
    bool isConnected() const { return m_connected; }
    QString getForeignAddress() const;
    int getForeignPort() const;
    quint32 getForeignIPv4() const;

    bool setReadTimeOut(unsigned int ms);
    unsigned int getReadTimeOut() const { return m_readTimeOut; }
    bool setWriteTimeOut(unsigned int ms);
    unsigned int getWriteTimeOut() const { return m_writeTimeOut; }

protected:
    unsigned int m_readTimeOut = 0;
    unsigned int m_writeTimeOut = 0;
    bool m_connected = false;
};

class TCPSocket: public CommunicatingSocket
{
public:
    TCPSocket();
    TCPSocket(const QString &foreignAddress, unsigned short foreignPort);
    explicit TCPSocket(int descriptor);

    // Returns false instead of throwing when no new descriptor can be made.
    bool reopen();

private:
    friend class TCPServerSocket;
    void setConnectedForAccept() { m_connected = true; }
};

class TCPServerSocket: public Socket
{
public:
    // Throws SocketException when listening fails.
    TCPServerSocket(unsigned short localPort, int queueLen = 5);
    TCPServerSocket(const QString &localAddress, unsigned short localPort, int queueLen = 5, bool reuseAddr = false);

    bool listen(int queueLen);
    // Waits at most 250 ms; null on nothing and on every failure.
    TCPSocket *accept();
    int acceptDescriptor();

private:
    void listenOrThrow(int queueLen);
};

} // namespace throwing
