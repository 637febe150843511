/*
 * Adds logging, error flags and descriptor housekeeping to the socket calls of SocketCore, and
 * implements TCP listening and UDP traffic on top. Most methods report failure by their return
 * value after recording the error code, while constructors set the error flag, so a caller checks
 * the object after creating it. The TCP server checks each new connection against a reserve of
 * descriptors and can park one connection until a descriptor is free. The UDP socket keeps one
 * destination address, which the sending methods share and which must be set before
 * sendToDestination() is useful.
 */
#include "network/socket.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/ovdescriptorreserve.h"
#include "foundation/ovlog.h"
#include "network/aioservice.h"
#include "network/socketexception.h"
#include "network/socketsystem_p.h"

// ---------------------------------------------------------------- Socket

Socket::Socket(int type, int protocol):
    SocketCore(Revision::Returning, -1)
{
    // The base starts with -1, meaning no descriptor, until this call creates one.
    createDescriptor(type, protocol);
}

Socket::Socket(int descriptor):
    SocketCore(Revision::Returning, descriptor)
{
}

bool Socket::setReuseAddrFlag(bool reuseAddr)
{
    if (SocketCore::setReuseAddrFlag(reuseAddr))
        return true;
    ovWarning(QStringLiteral("Can't set SO_REUSEADDR flag to socket: %1.").arg(lastErrorText()));
    return false;
}

bool Socket::setReadTimeOut(unsigned int ms)
{
    if (SocketCore::setReadTimeOut(ms))
        return true;
    qWarning().noquote().nospace() << "handle(" << m_handle << "). setReadTimeOut(" << ms << ") failed. " << lastErrorText();
    return false;
}

bool Socket::setWriteTimeOut(unsigned int ms)
{
    if (SocketCore::setWriteTimeOut(ms))
        return true;
    qWarning().noquote().nospace() << "handle(" << m_handle << "). setWriteTimeOut(" << ms << ") failed. " << lastErrorText();
    return false;
}

bool Socket::setRecvBufferSize(unsigned int bytes)
{
    return setBufferSize(SO_RCVBUF, bytes);
}

// A closed socket is reported as not readable without polling.
bool Socket::isReadable() const
{
    if (m_handle == -1)
        return false;
    short revents = 0;
    // Hang-up and error count as readable because a receive would then return at once, with end of
    // stream or the error, instead of waiting for data.
    return net::pollDescriptor(m_handle, POLLIN, 0, &revents) > 0 && (revents & (POLLIN | POLLHUP | POLLERR));
}

// ---------------------------------------------------- CommunicatingSocket

int CommunicatingSocket::send(const QByteArray &data)
{
    return send(data.constData(), data.size());
}

// An empty string is the sign of failure; it is logged and still returned to the caller.
QString CommunicatingSocket::getForeignAddress() const
{
    const QString address = SocketCore::getForeignAddress();
    if (address.isEmpty())
        ovWarning(QStringLiteral("Fetch of foreign address failed (getpeername())."));
    return address;
}

// A negative port is the sign of failure, which is why the result is wider than a port number.
int CommunicatingSocket::getForeignPort() const
{
    const int port = SocketCore::getForeignPort();
    if (port < 0)
        qWarning().noquote().nospace() << "Fetch of foreign port failed (getpeername()). " << net::lastErrnoText();
    return port;
}

// -------------------------------------------------------- TCPServerSocket

TCPServerSocket::TCPServerSocket(unsigned short localPort, int queueLen):
    Socket(SOCK_STREAM, IPPROTO_TCP)
{
    // The steps run in order and stop at the first failure. Without an open descriptor neither is
    // attempted.
    if (!isClosed() && !(setLocalPort(localPort) && listen(queueLen)))
        setErrorFlag();
}

// The reuse flag comes before the address because SO_REUSEADDR only influences a bind that follows
// it.
TCPServerSocket::TCPServerSocket(const QString &localAddress, unsigned short localPort, int queueLen, bool reuseAddr):
    Socket(SOCK_STREAM, IPPROTO_TCP)
{
    // Stops at the first failure, which has recorded its code and text.
    if (!isClosed() && !(setReuseAddrFlag(reuseAddr) && setLocalAddressAndPort(localAddress, localPort) && listen(queueLen)))
        setErrorFlag();
}

// A parked connection has no TCPSocket owning it yet, so it must be closed here or its descriptor
// would leak.
TCPServerSocket::~TCPServerSocket()
{
    if (m_held >= 0)
        ::close(m_held);
}

// Takes over fd in either case: it is parked if the single slot is free and closed otherwise. The
// time noted here starts the period for which accept() keeps trying to place it.
void TCPServerSocket::hold(int fd)
{
    if (m_held >= 0) {
        ::close(fd);
        return;
    }
    m_held = fd;
    m_heldSinceMs = aio::monotonicMs();
}

// Returns the next connection, or null when there is none or no descriptor can be spared. A parked
// connection goes first; otherwise a new one is taken, unless the reserve is already reached.
// Shortage of descriptors is reported as EMFILE, just as the system reports it, so callers need
// only one way of handling it.
std::unique_ptr<TCPSocket> TCPServerSocket::accept(int waitMs)
{
    int error = 0;
    int fd = m_held;
    // The slot is emptied first, so that each path below must explicitly park the connection
    // again, close it or hand it out.
    m_held = -1;
    if (fd >= 0) {
        // With Keep, a failed placement leaves fd open, and this method still has to park or close
        // it. On success the returned number must be used, since it may differ from fd.
        const int placed = OvDescriptorReserve::keepBelow(fd, OvDescriptorReserve::OnReserved::Keep);
        if (placed < 0) {
            // Parking again keeps the original start time, so repeated attempts do not extend the
            // period; once it has passed, the client is disconnected rather than left waiting.
            if (aio::monotonicMs() - m_heldSinceMs < heldConnectionMs) {
                m_held = fd;
            } else {
                OV_LOG(QStringLiteral("No descriptor below those kept back freed for a connection; closing it"),
                    OV_LOG_DEBUG);
                ::close(fd);
            }
            error = EMFILE;
            recordError(error);
        }
        fd = placed;
    } else if (OvDescriptorReserve::nearReserve() && OvDescriptorReserve::isReached()) {
        // No connection is taken here, so clients remain in the kernel's listen queue and can be
        // accepted on a later call.
        error = EMFILE;
        recordError(error);
    } else {
        const int taken = takeConnection(&error, waitMs);
        fd = OvDescriptorReserve::keepBelow(taken, OvDescriptorReserve::OnReserved::Keep);
        // Tells a connection that arrived but could not be placed from one that was not obtained
        // at all; only the former is parked, and takeConnection() has set the error for the
        // latter.
        if (taken >= 0 && fd < 0) {
            hold(taken);
            error = EMFILE;
            recordError(error);
        }
    }
    if (fd < 0) {
        // A null result with error 0 means that no connection was obtained but nothing failed, so
        // the error flag is left as it was.
        if (error != 0)
            setErrorFlag();
        return nullptr;
    }
    // Removes the flag that an earlier failed call, such as one short of descriptors, may have
    // left.
    clearErrorFlag();
    return adopt(fd);
}

// Wraps an accepted descriptor and marks the new socket as accepted before the caller sees it.
std::unique_ptr<TCPSocket> TCPServerSocket::adopt(int fd)
{
    auto socket = std::make_unique<TCPSocket>(fd);
    markAccepted(*socket);
    return socket;
}

// -------------------------------------------------------------- UDPSocket

UDPSocket::UDPSocket():
    CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP)
{
    // Gives the destination a defined value until setDestination() fills it in.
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

// Creation does not throw when the address cannot be set; the error flag tells the caller. Here a
// refused receive buffer size also sets that flag, unlike in the other two constructors.
UDPSocket::UDPSocket(const QString &localAddress, unsigned short localPort):
    CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP)
{
    std::memset(&m_destination, 0, sizeof(m_destination));
    if (setLocalAddressAndPort(localAddress, localPort)) {
        setBroadcast();
        if (!setRecvBufferSize(receiveBufferSize))
            setErrorFlag();
    } else {
        setErrorFlag();
        qWarning().noquote().nospace() << "Can't create UDP socket: " << lastErrorText();
    }
}

void UDPSocket::setBroadcastAndBuffer()
{
    setBroadcast();
    setRecvBufferSize(receiveBufferSize);
}

// Without SO_BROADCAST the system refuses to send to a broadcast address. Returns the raw
// setsockopt() result, so 0 is success.
int UDPSocket::setBroadcast()
{
    const int value = 1;
    const int result = ::setsockopt(m_handle, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
    if (result != 0)
        recordError(errno);
    return result;
}

// Replaces the stored destination, so later sendToDestination() calls go to this address too.
// Nothing is sent if the address cannot be resolved.
bool UDPSocket::sendTo(const void *buffer, int bufferLen, const QString &foreignAddress, unsigned short foreignPort)
{
    return setDestination(foreignAddress, foreignPort) && sendToDestination(buffer, bufferLen);
}

bool UDPSocket::setDestination(const QString &foreignAddress, unsigned short foreignPort)
{
    return resolve(foreignAddress, foreignPort, m_destination);
}

// Keeps the stored address and changes only the port, converted to network byte order as
// sockaddr_in requires.
void UDPSocket::setDestinationPort(unsigned short foreignPort)
{
    m_destination.sin_port = htons(foreignPort);
}

// Succeeds only if the system took the whole datagram. A length of 0 sends an empty datagram,
// which UDP allows, and counts as success.
bool UDPSocket::sendToDestination(const void *buffer, int bufferLen)
{
    const ssize_t sent = ::sendto(m_handle, buffer, size_t(qMax(0, bufferLen)), MSG_NOSIGNAL,
        reinterpret_cast<sockaddr *>(&m_destination), sizeof(m_destination));
    if (sent < 0)
        recordError(errno);
    return sent == bufferLen;
}

// Receives one datagram per call; if it is longer than bufferLen, the excess is discarded. A
// result of 0 is an empty datagram, not the end of a stream. On failure sourceAddress and
// sourcePort keep their old values.
int UDPSocket::recvFrom(void *buffer, int bufferLen, QString &sourceAddress, unsigned short &sourcePort)
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    const int result = int(::recvfrom(m_handle, buffer, size_t(qMax(0, bufferLen)), 0,
        reinterpret_cast<sockaddr *>(&addr), &len));
    if (result < 0) {
        recordError(errno);
        return result;
    }
    sourceAddress = net::dottedAddress(addr);
    sourcePort = ntohs(addr.sin_port);
    return result;
}

// Connecting a datagram socket to an AF_UNSPEC address removes its fixed peer. Unlike the
// neighbouring methods, failure is reported by an exception.
void UDPSocket::disconnect()
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_UNSPEC;
    // Some systems report EAFNOSUPPORT even though the peer has been removed, so it counts as
    // success.
    if (::connect(m_handle, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 || errno == EAFNOSUPPORT)
        return;
    recordError(errno);
    throw SocketException(QCoreApplication::translate("UDPSocket", "Disconnect failed (connect())."), true);
}

// The TTL limits how many routers a multicast datagram may cross; 0 keeps it on this host.
bool UDPSocket::setMulticastTTL(unsigned char multicastTTL)
{
    if (::setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_TTL, &multicastTTL, sizeof(multicastTTL)) < 0) {
        recordError(errno);
        ovWarning(QStringLiteral("Multicast TTL set failed (setsockopt())."));
        return false;
    }
    return true;
}

// Chooses the interface for outgoing multicast only; receiving depends on joinGroup(). multicastIF
// is the interface's numeric IPv4 address, not its name.
bool UDPSocket::setMulticastIF(const QString &multicastIF)
{
    in_addr localInterface;
    localInterface.s_addr = ::inet_addr(multicastIF.toLocal8Bit().constData());
    if (::setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_IF, &localInterface, sizeof(localInterface)) < 0) {
        recordError(errno);
        ovWarning(QStringLiteral("Multicast IF set failed (setsockopt())."));
        return false;
    }
    return true;
}

bool UDPSocket::joinGroup(const QString &multicastGroup)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = ::inet_addr(multicastGroup.toLatin1().constData());
    // INADDR_ANY leaves the choice of interface to the system; the overload below fixes it, which
    // matters on hosts with several networks.
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) < 0) {
        recordError(errno);
        qWarning().noquote() << "failed to join multicast group" << multicastGroup;
        return false;
    }
    return true;
}

// Membership belongs to the pair of group and interface, so one group can be joined on several
// interfaces. Joining the same pair twice on one socket fails.
bool UDPSocket::joinGroup(const QString &multicastGroup, const QString &multicastIF)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = ::inet_addr(multicastGroup.toLatin1().constData());
    request.imr_interface.s_addr = ::inet_addr(multicastIF.toLatin1().constData());
    if (::setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) < 0) {
        recordError(errno);
        qWarning().noquote() << "failed to join multicast group" << multicastGroup << "from IF" << multicastIF;
        return false;
    }
    return true;
}

// The counterpart of joinGroup() without an interface. Closing the socket also ends its
// memberships.
bool UDPSocket::leaveGroup(const QString &multicastGroup)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = ::inet_addr(multicastGroup.toLatin1().constData());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(m_handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) < 0) {
        recordError(errno);
        ovWarning(QStringLiteral("Multicast group leave failed (setsockopt())."));
        return false;
    }
    return true;
}

// The interface must be the one given when joining, because the system looks up the membership by
// both addresses.
bool UDPSocket::leaveGroup(const QString &multicastGroup, const QString &multicastIF)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = ::inet_addr(multicastGroup.toLatin1().constData());
    request.imr_interface.s_addr = ::inet_addr(multicastIF.toLatin1().constData());
    if (::setsockopt(m_handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) < 0) {
        recordError(errno);
        ovWarning(QStringLiteral("Multicast group leave failed (setsockopt())."));
        return false;
    }
    return true;
}
