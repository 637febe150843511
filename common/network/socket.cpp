#include "network/socket.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/ovlog.h"
#include "network/socketexception.h"
#include "network/socketsystem_p.h"

namespace {

QString dottedAddress(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)))
        return QString();
    return QString::fromLatin1(text);
}

timeval toTimeval(unsigned int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

} // namespace

// ---------------------------------------------------------------- Socket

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

bool Socket::createDescriptor(int type, int protocol)
{
    m_handle = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (m_handle < 0) {
        m_handle = -1;
        recordFailure();
        return false;
    }
    return true;
}

void Socket::recordFailure()
{
    recordFailure(errno);
}

void Socket::recordFailure(int code)
{
    m_lastErrorCode = code;
    m_lastErrorText = net::errnoText(code);
    m_flags |= ErrorFlag;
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
    if (!net::resolveIPv4(localAddress, localPort, addr, m_lastErrorText, true))
        return false;
    return ::bind(m_handle, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
}

QString Socket::getPeerAddress() const
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (::getpeername(m_handle, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
        return QString();
    return dottedAddress(addr);
}

bool Socket::setReuseAddrFlag(bool reuseAddr)
{
    const int value = reuseAddr ? 1 : 0;
    if (::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0) {
        m_lastErrorCode = errno;
        m_lastErrorText = net::errnoText(m_lastErrorCode);
        ovWarning(QStringLiteral("Can't set SO_REUSEADDR flag to socket: %1.").arg(m_lastErrorText));
        return false;
    }
    return true;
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

bool Socket::setReadTimeOut(unsigned int ms)
{
    const timeval tv = toTimeval(ms);
    if (::setsockopt(m_handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        m_flags |= ErrorFlag;
        qWarning().noquote().nospace() << "handle(" << m_handle << "). setReadTimeOut(" << ms << ") failed. " << net::lastErrnoText();
        return false;
    }
    m_readTimeOut = ms;
    return true;
}

bool Socket::setWriteTimeOut(unsigned int ms)
{
    const timeval tv = toTimeval(ms);
    if (::setsockopt(m_handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        m_flags |= ErrorFlag;
        qWarning().noquote().nospace() << "handle(" << m_handle << "). setWriteTimeOut(" << ms << ") failed. " << net::lastErrnoText();
        return false;
    }
    m_writeTimeOut = ms;
    return true;
}

bool Socket::setSendBufferSize(unsigned int bytes)
{
    const int value = int(bytes);
    return ::setsockopt(m_handle, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) == 0;
}

bool Socket::setRecvBufferSize(unsigned int bytes)
{
    const int value = int(bytes);
    return ::setsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) == 0;
}

int Socket::setNoDelay(bool value)
{
    const int flag = value ? 1 : 0;
    return ::setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
}

bool Socket::isReadable() const
{
    if (m_handle == -1)
        return false;
    short revents = 0;
    return net::pollDescriptor(m_handle, POLLIN, 0, &revents) > 0 && (revents & (POLLIN | POLLHUP | POLLERR));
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

// ---------------------------------------------------- CommunicatingSocket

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
    if (!net::resolveIPv4(foreignAddress, foreignPort, addr, m_lastErrorText, true))
        return false;

    int error = 0;
    const net::ConnectStep step = net::connectIPv4(m_handle, addr, m_nonBlocking, timeoutMs, &error);
    m_connected = step == net::ConnectStep::Connected;
    if (error != 0)
        m_lastErrorText = QCoreApplication::translate("CommunicatingSocket", "Connect failed (connect()). %1")
            .arg(net::errnoText(error));
    return step != net::ConnectStep::Failed;
}

void CommunicatingSocket::updateConnectedState(int result)
{
    if (result > 0)
        return;
    if (result == 0) {
        m_connected = false;
        return;
    }
    const int code = errno;
    if (code != ETIMEDOUT && !net::isWouldBlock(code) && code != EINTR)
        m_connected = false;
}

int CommunicatingSocket::send(const void *buffer, int bufferLen)
{
    const int result = int(::send(m_handle, buffer, size_t(qMax(0, bufferLen)), MSG_NOSIGNAL));
    const int savedErrno = errno;
    updateConnectedState(result);
    errno = savedErrno;
    return result;
}

int CommunicatingSocket::send(const QByteArray &data)
{
    return send(data.constData(), data.size());
}

int CommunicatingSocket::recv(void *buffer, int bufferLen, int flags)
{
    const int result = int(::recv(m_handle, buffer, size_t(qMax(0, bufferLen)), flags));
    const int savedErrno = errno;
    updateConnectedState(result);
    errno = savedErrno;
    return result;
}

QString CommunicatingSocket::getForeignAddress() const
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (::getpeername(m_handle, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
        ovWarning(QStringLiteral("Fetch of foreign address failed (getpeername())."));
        return QString();
    }
    return dottedAddress(addr);
}

int CommunicatingSocket::getForeignPort() const
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (::getpeername(m_handle, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
        qWarning().noquote().nospace() << "Fetch of foreign port failed (getpeername()). " << net::lastErrnoText();
        return -1;
    }
    return ntohs(addr.sin_port);
}

quint32 CommunicatingSocket::getForeignIPv4() const
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (::getpeername(m_handle, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
        return 0;
    return ntohl(addr.sin_addr.s_addr);
}

// -------------------------------------------------------------- TCPSocket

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
    if (!createDescriptor(SOCK_STREAM, IPPROTO_TCP))
        return false;
    m_flags &= ~ErrorFlag;
    return true;
}

// -------------------------------------------------------- TCPServerSocket

TCPServerSocket::TCPServerSocket(unsigned short localPort, int queueLen):
    Socket(SOCK_STREAM, IPPROTO_TCP)
{
    if (m_handle == -1)
        return;
    if (!setLocalPort(localPort) || !listen(queueLen))
        recordFailure();
}

TCPServerSocket::TCPServerSocket(const QString &localAddress, unsigned short localPort, int queueLen, bool reuseAddr):
    Socket(SOCK_STREAM, IPPROTO_TCP)
{
    if (m_handle == -1)
        return;
    if (!setReuseAddrFlag(reuseAddr)) {
        m_flags |= ErrorFlag;
        return;
    }
    if (!setLocalAddressAndPort(localAddress, localPort)) {
        // A resolution failure has left its own text; a bind failure has not.
        if (m_lastErrorText.isEmpty())
            recordFailure();
        else
            m_flags |= ErrorFlag;
        return;
    }
    if (!listen(queueLen))
        recordFailure();
}

bool TCPServerSocket::listen(int queueLen)
{
    return ::listen(m_handle, queueLen) == 0;
}

TCPSocket *TCPServerSocket::accept()
{
    // poll() skips a negative descriptor, which would look like a quiet
    // port forever.
    if (m_handle == -1) {
        recordFailure(EBADF);
        return nullptr;
    }
    short revents = 0;
    const int ready = net::pollDescriptor(m_handle, POLLIN, acceptWaitMs, &revents);
    if (ready == 0)
        return nullptr;
    if (ready < 0) {
        recordFailure();
        return nullptr;
    }
    if (revents & POLLNVAL) {
        recordFailure(EBADF);
        return nullptr;
    }
    int fd;
    do {
        fd = ::accept4(m_handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Another thread may have taken the connection first.
        if (net::isWouldBlock(errno))
            return nullptr;
        recordFailure();
        return nullptr;
    }
    m_flags &= ~ErrorFlag;
    TCPSocket *socket = new TCPSocket(fd);
    socket->setConnectedForAccept();
    return socket;
}

int TCPServerSocket::acceptDescriptor()
{
    if (net::pollDescriptor(m_handle, POLLIN, acceptWaitMs) <= 0)
        return -1;
    int fd;
    do {
        fd = ::accept4(m_handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

// -------------------------------------------------------------- UDPSocket

UDPSocket::UDPSocket():
    CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP)
{
    std::memset(&m_destination, 0, sizeof(m_destination));
    setBroadcastAndBuffer();
}

UDPSocket::UDPSocket(unsigned short localPort):
    CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP)
{
    std::memset(&m_destination, 0, sizeof(m_destination));
    setLocalPort(localPort);
    setBroadcastAndBuffer();
}

UDPSocket::UDPSocket(const QString &localAddress, unsigned short localPort):
    CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP)
{
    std::memset(&m_destination, 0, sizeof(m_destination));
    if (setLocalAddressAndPort(localAddress, localPort)) {
        setBroadcast();
        if (!setRecvBufferSize(receiveBufferSize))
            recordFailure();
    } else {
        if (m_lastErrorText.isEmpty())
            recordFailure();
        else
            m_flags |= ErrorFlag;
        qWarning().noquote().nospace() << "Can't create UDP socket: " << m_lastErrorText;
    }
}

void UDPSocket::setBroadcastAndBuffer()
{
    setBroadcast();
    setRecvBufferSize(receiveBufferSize);
}

int UDPSocket::setBroadcast()
{
    const int value = 1;
    return ::setsockopt(m_handle, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
}

bool UDPSocket::sendTo(const void *buffer, int bufferLen, const QString &foreignAddress, unsigned short foreignPort)
{
    if (!net::resolveIPv4(foreignAddress, foreignPort, m_destination, m_lastErrorText, true))
        return false;
    return sendToDestination(buffer, bufferLen);
}

bool UDPSocket::setDestination(const QString &foreignAddress, unsigned short foreignPort)
{
    return net::resolveIPv4(foreignAddress, foreignPort, m_destination, m_lastErrorText, true);
}

void UDPSocket::setDestinationPort(unsigned short foreignPort)
{
    m_destination.sin_port = htons(foreignPort);
}

bool UDPSocket::sendToDestination(const void *buffer, int bufferLen)
{
    const ssize_t sent = ::sendto(m_handle, buffer, size_t(qMax(0, bufferLen)), MSG_NOSIGNAL,
        reinterpret_cast<sockaddr *>(&m_destination), sizeof(m_destination));
    return sent == bufferLen;
}

int UDPSocket::recvFrom(void *buffer, int bufferLen, QString &sourceAddress, unsigned short &sourcePort)
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    const int result = int(::recvfrom(m_handle, buffer, size_t(qMax(0, bufferLen)), 0,
        reinterpret_cast<sockaddr *>(&addr), &len));
    if (result >= 0) {
        sourceAddress = dottedAddress(addr);
        sourcePort = ntohs(addr.sin_port);
    }
    return result;
}

void UDPSocket::disconnect()
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_UNSPEC;
    if (::connect(m_handle, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 && errno != EAFNOSUPPORT)
        throw SocketException(QCoreApplication::translate("UDPSocket", "Disconnect failed (connect())."), true);
}

bool UDPSocket::setMulticastTTL(unsigned char multicastTTL)
{
    if (::setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_TTL, &multicastTTL, sizeof(multicastTTL)) < 0) {
        ovWarning(QStringLiteral("Multicast TTL set failed (setsockopt())."));
        return false;
    }
    return true;
}

bool UDPSocket::setMulticastIF(const QString &multicastIF)
{
    in_addr localInterface;
    localInterface.s_addr = ::inet_addr(multicastIF.toLocal8Bit().constData());
    if (::setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_IF, &localInterface, sizeof(localInterface)) < 0) {
        ovWarning(QStringLiteral("Multicast IF set failed (setsockopt())."));
        return false;
    }
    return true;
}

bool UDPSocket::joinGroup(const QString &multicastGroup)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = ::inet_addr(multicastGroup.toLatin1().constData());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) < 0) {
        qWarning().noquote() << "failed to join multicast group" << multicastGroup;
        return false;
    }
    return true;
}

bool UDPSocket::joinGroup(const QString &multicastGroup, const QString &multicastIF)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = ::inet_addr(multicastGroup.toLatin1().constData());
    request.imr_interface.s_addr = ::inet_addr(multicastIF.toLatin1().constData());
    if (::setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) < 0) {
        qWarning().noquote() << "failed to join multicast group" << multicastGroup << "from IF" << multicastIF;
        return false;
    }
    return true;
}

bool UDPSocket::leaveGroup(const QString &multicastGroup)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = ::inet_addr(multicastGroup.toLatin1().constData());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(m_handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) < 0) {
        ovWarning(QStringLiteral("Multicast group leave failed (setsockopt())."));
        return false;
    }
    return true;
}

bool UDPSocket::leaveGroup(const QString &multicastGroup, const QString &multicastIF)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = ::inet_addr(multicastGroup.toLatin1().constData());
    request.imr_interface.s_addr = ::inet_addr(multicastIF.toLatin1().constData());
    if (::setsockopt(m_handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) < 0) {
        ovWarning(QStringLiteral("Multicast group leave failed (setsockopt())."));
        return false;
    }
    return true;
}
