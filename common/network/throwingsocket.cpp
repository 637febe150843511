#include "network/throwingsocket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/socketsystem_p.h"

namespace throwing {

namespace {

QString dottedAddress(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)))
        return QString();
    return QString::fromLatin1(text);
}

bool peerAddress(int handle, sockaddr_in &addr)
{
    socklen_t len = sizeof(addr);
    return ::getpeername(handle, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
}

} // namespace

Socket::Socket(int type, int protocol)
{
    createDescriptor(type, protocol);
}

Socket::Socket(int descriptor):
    m_handle(descriptor)
{
}

Socket::~Socket()
{
    if (m_handle != -1)
        ::close(m_handle);
}

void Socket::createDescriptor(int type, int protocol)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        throw SocketException(QStringLiteral("Socket creation failed (socket())."), true);
    m_handle = fd;
}

void Socket::close()
{
    if (m_handle != -1) {
        ::close(m_handle);
        m_handle = -1;
    }
}

QString Socket::getLocalAddress() const
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (::getsockname(m_handle, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
        return QString();
    return dottedAddress(addr);
}

unsigned short Socket::getLocalPort() const
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (::getsockname(m_handle, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool Socket::setLocalPort(unsigned short localPort)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(localPort);
    return ::bind(m_handle, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
}

bool Socket::setLocalAddressAndPort(const QString &localAddress, unsigned short localPort)
{
    m_lastErrorText.clear();
    sockaddr_in addr;
    if (!net::resolveIPv4(localAddress, localPort, addr, m_lastErrorText, false))
        return false;
    if (::bind(m_handle, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        m_lastErrorText = QStringLiteral("Set of local address and port failed (bind()). %1").arg(net::lastErrnoText());
        return false;
    }
    return true;
}

QString Socket::getPeerAddress() const
{
    sockaddr_in addr;
    if (!peerAddress(m_handle, addr))
        return QString();
    return dottedAddress(addr);
}

bool Socket::setReuseAddrFlag(bool reuseAddr)
{
    const int value = reuseAddr ? 1 : 0;
    return ::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0;
}

bool Socket::setNonBlockingMode(bool value)
{
    if (value == m_nonBlocking)
        return true;
    int arg = value ? 1 : 0;
    if (::ioctl(m_handle, FIONBIO, &arg) != 0)
        return false;
    m_nonBlocking = value;
    return true;
}

int Socket::setNoDelay(bool value)
{
    const int flag = value ? 1 : 0;
    return ::setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
}

int Socket::shutdown()
{
    return ::shutdown(m_handle, SHUT_RDWR);
}

void Socket::cleanUp()
{
}

unsigned short Socket::resolveService(const QString &service, const QString &protocol)
{
    return net::resolveService(service, protocol);
}

CommunicatingSocket::CommunicatingSocket(int type, int protocol):
    Socket(type, protocol)
{
}

CommunicatingSocket::CommunicatingSocket(int descriptor):
    Socket(descriptor)
{
}

void CommunicatingSocket::close()
{
    Socket::close();
    m_connected = false;
}

bool CommunicatingSocket::connect(const QString &foreignAddress, unsigned short foreignPort, int timeoutMs)
{
    m_lastErrorText.clear();
    m_connected = false;
    sockaddr_in addr;
    if (!net::resolveIPv4(foreignAddress, foreignPort, addr, m_lastErrorText, false))
        return false;

    int error = 0;
    const net::ConnectStep step = net::connectIPv4(m_handle, addr, m_nonBlocking, timeoutMs, &error);
    m_connected = step == net::ConnectStep::Connected;
    if (error != 0)
        m_lastErrorText = QStringLiteral("Connect failed (connect()). %1").arg(net::errnoText(error));
    return step != net::ConnectStep::Failed;
}

int CommunicatingSocket::send(const void *buffer, int bufferLen)
{
    const int result = int(::send(m_handle, buffer, size_t(qMax(0, bufferLen)), MSG_NOSIGNAL));
    if (result < 0 && !net::isWouldBlock(errno))
        m_connected = false;
    return result;
}

int CommunicatingSocket::recv(void *buffer, int bufferLen, int flags)
{
    const int result = int(::recv(m_handle, buffer, size_t(qMax(0, bufferLen)), flags));
    if (result < 0 && errno != ETIMEDOUT && !net::isWouldBlock(errno))
        m_connected = false;
    return result;
}

QString CommunicatingSocket::getForeignAddress() const
{
    return getPeerAddress();
}

int CommunicatingSocket::getForeignPort() const
{
    sockaddr_in addr;
    if (!peerAddress(m_handle, addr))
        return -1;
    return ntohs(addr.sin_port);
}

quint32 CommunicatingSocket::getForeignIPv4() const
{
    sockaddr_in addr;
    if (!peerAddress(m_handle, addr))
        return 0;
    return ntohl(addr.sin_addr.s_addr);
}

bool CommunicatingSocket::setReadTimeOut(unsigned int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(m_handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        return false;
    m_readTimeOut = ms;
    return true;
}

bool CommunicatingSocket::setWriteTimeOut(unsigned int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(m_handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
        return false;
    m_writeTimeOut = ms;
    return true;
}

TCPSocket::TCPSocket():
    CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP)
{
}

TCPSocket::TCPSocket(const QString &foreignAddress, unsigned short foreignPort):
    CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP)
{
    connect(foreignAddress, foreignPort, 3000);
}

TCPSocket::TCPSocket(int descriptor):
    CommunicatingSocket(descriptor)
{
}

bool TCPSocket::reopen()
{
    close();
    m_nonBlocking = false;
    m_readTimeOut = 0;
    m_writeTimeOut = 0;
    try {
        createDescriptor(SOCK_STREAM, IPPROTO_TCP);
    } catch (const SocketException &) {
        return false;
    }
    return true;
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
    setReuseAddrFlag(reuseAddr);
    if (setLocalAddressAndPort(localAddress, localPort))
        listenOrThrow(queueLen);
}

void TCPServerSocket::listenOrThrow(int queueLen)
{
    if (!listen(queueLen)) {
        const int savedErrno = errno;
        close();
        errno = savedErrno;
        throw SocketException(QStringLiteral("Set listening socket failed (listen())."), true);
    }
}

bool TCPServerSocket::listen(int queueLen)
{
    return ::listen(m_handle, queueLen) == 0;
}

TCPSocket *TCPServerSocket::accept()
{
    const int fd = acceptDescriptor();
    if (fd < 0)
        return nullptr;
    TCPSocket *socket = new TCPSocket(fd);
    socket->setConnectedForAccept();
    return socket;
}

int TCPServerSocket::acceptDescriptor()
{
    if (net::pollDescriptor(m_handle, POLLIN, 250) <= 0)
        return -1;
    int fd;
    do {
        fd = ::accept4(m_handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

} // namespace throwing
