/*
 * Wraps one IPv4 descriptor and the system calls made on it, for two revisions that share the code
 * but keep different traces of a failure. Operations that record a failure hand its code to
 * recordError or recordFailure, and recordError looks at the revision, so few operations branch on
 * it themselves. m_handle is -1 whenever there is no descriptor, and m_connected follows connect,
 * the transfers and close. m_nonBlocking mirrors the mode set on the descriptor and decides how
 * connect waits. The last failure is held as a code, a text and a switch between the two, which
 * lastErrorText puts together.
 */
#include "network/socketcore.h"

#include <QtCore/QCoreApplication>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "network/socketsystem_p.h"

namespace net {

namespace {

// With a handle of -1 the system call fails, so the getters need no check for a closed socket.
// They read addr only on success, as it is not initialised before.
bool localName(int handle, sockaddr_in &addr)
{
    socklen_t len = sizeof(addr);
    return ::getsockname(handle, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
}

bool peerName(int handle, sockaddr_in &addr)
{
    socklen_t len = sizeof(addr);
    return ::getpeername(handle, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
}

} // namespace

SocketCore::SocketCore(Revision revision, int descriptor):
    m_handle(descriptor),
    m_revision(revision)
{
}

SocketCore::~SocketCore()
{
    if (m_handle != -1)
        ::close(m_handle);
}

bool SocketCore::createDescriptor(int type, int protocol)
{
    // SOCK_CLOEXEC is part of the creating call, so that a fork and exec in another thread cannot
    // inherit the descriptor in between.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        recordFailure(errno);
        return false;
    }
    // Overwrites the handle without closing an older one, so a caller that reuses the object
    // closes first, as reopen does.
    m_handle = fd;
    return true;
}

void SocketCore::close()
{
    if (m_handle != -1) {
        ::close(m_handle);
        m_handle = -1;
    }
    m_connected = false;
}

int SocketCore::releaseHandle()
{
    const int handle = m_handle;
    // From here on neither close nor the destructor touches the descriptor, which now belongs to
    // the caller.
    m_handle = -1;
    m_connected = false;
    return handle;
}

QString SocketCore::getLocalAddress() const
{
    sockaddr_in addr;
    return localName(m_handle, addr) ? dottedAddress(addr) : QString();
}

unsigned short SocketCore::getLocalPort() const
{
    sockaddr_in addr;
    return localName(m_handle, addr) ? ntohs(addr.sin_port) : 0;
}

QString SocketCore::getPeerAddress() const
{
    sockaddr_in addr;
    return peerName(m_handle, addr) ? dottedAddress(addr) : QString();
}

bool SocketCore::setLocalPort(unsigned short localPort)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system pick a free port, which getLocalPort then tells.
    addr.sin_port = htons(localPort);
    if (::bind(m_handle, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        recordError(errno);
        return false;
    }
    return true;
}

bool SocketCore::setLocalAddressAndPort(const QString &localAddress, unsigned short localPort)
{
    clearErrorText();
    sockaddr_in addr;
    if (!resolve(localAddress, localPort, addr))
        return false;
    if (::bind(m_handle, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        recordError(errno);
        return false;
    }
    return true;
}

bool SocketCore::setReuseAddrFlag(bool reuseAddr)
{
    const int value = reuseAddr ? 1 : 0;
    if (::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0) {
        recordError(errno);
        return false;
    }
    return true;
}

bool SocketCore::setNonBlockingMode(bool value)
{
    // Trusts the remembered mode instead of asking the system, so whatever replaces the descriptor
    // must reset m_nonBlocking too.
    if (value == m_nonBlocking)
        return true;
    int arg = value ? 1 : 0;
    if (::ioctl(m_handle, FIONBIO, &arg) != 0) {
        recordError(errno);
        return false;
    }
    m_nonBlocking = value;
    return true;
}

int SocketCore::setNoDelay(bool value)
{
    const int flag = value ? 1 : 0;
    const int result = ::setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
    if (result != 0)
        recordError(errno);
    return result;
}

int SocketCore::shutdown()
{
    const int result = ::shutdown(m_handle, SHUT_RDWR);
    if (result != 0)
        recordError(errno);
    return result;
}

QString SocketCore::lastErrorText() const
{
    // Text made from the code is built here, on demand, because recordError(int) may run in
    // another thread and must not touch the string.
    if (m_textFromCode.load(std::memory_order_relaxed))
        return errnoText(lastErrorCode());
    return m_lastErrorText;
}

void SocketCore::cleanUp()
{
}

unsigned short SocketCore::resolveService(const QString &service, const QString &protocol)
{
    return net::resolveService(service, protocol);
}

bool SocketCore::connect(const QString &foreignAddress, unsigned short foreignPort, int timeoutMs)
{
    // Clears the text but not the code: after a successful connect lastErrorCode may still hold an
    // earlier failure.
    clearErrorText();
    m_connected = false;
    sockaddr_in addr;
    if (!resolve(foreignAddress, foreignPort, addr))
        return false;

    int error = 0;
    const ConnectStep step = connectIPv4(m_handle, addr, m_nonBlocking, timeoutMs, &error);
    switch (step) {
    case ConnectStep::Connected:
        m_connected = true;
        return true;
    // The connection is still being made, so m_connected stays false although the call succeeds.
    case ConnectStep::Started:
        return true;
    case ConnectStep::TimedOut:
    case ConnectStep::NoModeSwitch:
        // The throwing revision keeps no text for these.
        if (!isReturning())
            return false;
        break;
    case ConnectStep::Failed:
        break;
    }
    recordError(error, revisionText("CommunicatingSocket", "Connect failed (connect()). %1").arg(errnoText(error)));
    return false;
}

// Must run directly after the transfer, while errno is still that of the call. The returning
// revision stays connected after would-block, ETIMEDOUT and EINTR; the throwing one after
// would-block and, for recv only, ETIMEDOUT. So a send that fails with ETIMEDOUT ends the
// connected state in the throwing revision but not in the returning one, and any other error ends
// it in both.
void SocketCore::noteTransfer(int result, bool received)
{
    if (result > 0)
        return;
    if (result == 0) {
        // An orderly close (or an empty send); the throwing revision leaves
        // the state to the next failing call.
        if (isReturning())
            m_connected = false;
        return;
    }
    const int code = errno;
    recordError(code);
    bool keeps = isWouldBlock(code);
    if (isReturning())
        keeps = keeps || code == ETIMEDOUT || code == EINTR;
    else if (received)
        keeps = keeps || code == ETIMEDOUT;
    if (!keeps)
        m_connected = false;
    errno = code;
}

int SocketCore::send(const void *buffer, int bufferLen)
{
    // A negative length becomes 0; cast to size_t as it is, it would turn into a huge count.
    const int result = int(::send(m_handle, buffer, size_t(qMax(0, bufferLen)), MSG_NOSIGNAL));
    noteTransfer(result, false);
    return result;
}

int SocketCore::recv(void *buffer, int bufferLen, int flags)
{
    const int result = int(::recv(m_handle, buffer, size_t(qMax(0, bufferLen)), flags));
    noteTransfer(result, true);
    return result;
}

QString SocketCore::getForeignAddress() const
{
    return getPeerAddress();
}

int SocketCore::getForeignPort() const
{
    sockaddr_in addr;
    return peerName(m_handle, addr) ? ntohs(addr.sin_port) : -1;
}

quint32 SocketCore::getForeignIPv4() const
{
    sockaddr_in addr;
    return peerName(m_handle, addr) ? ntohl(addr.sin_addr.s_addr) : 0;
}

// Splits the milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
// 500000. The value is remembered only once the system has accepted it, so the getters report the
// time-out in force. errno is put back after recording, for callers that read it.
bool SocketCore::setTimeOut(int option, unsigned int ms, unsigned int *remembered)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(m_handle, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
        const int code = errno;
        recordFailure(code);
        errno = code;
        return false;
    }
    *remembered = ms;
    return true;
}

bool SocketCore::setReadTimeOut(unsigned int ms)
{
    return setTimeOut(SO_RCVTIMEO, ms, &m_readTimeOut);
}

bool SocketCore::setWriteTimeOut(unsigned int ms)
{
    return setTimeOut(SO_SNDTIMEO, ms, &m_writeTimeOut);
}

bool SocketCore::setSendBufferSize(unsigned int bytes)
{
    return setBufferSize(SO_SNDBUF, bytes);
}

bool SocketCore::setBufferSize(int option, unsigned int bytes)
{
    const int value = int(bytes);
    if (::setsockopt(m_handle, SOL_SOCKET, option, &value, sizeof(value)) != 0) {
        recordError(errno);
        return false;
    }
    return true;
}

bool SocketCore::reopen()
{
    // The order matters: the old descriptor is closed before createDescriptor overwrites the
    // handle. The remembered mode and time-outs are reset because a new descriptor has none of
    // them; a stale m_nonBlocking of true would make setNonBlockingMode(true) skip its system
    // call. If creation fails, the object stays closed with the error flag set.
    close();
    m_nonBlocking = false;
    m_readTimeOut = 0;
    m_writeTimeOut = 0;
    if (!createDescriptor(SOCK_STREAM, IPPROTO_TCP))
        return false;
    clearErrorFlag();
    return true;
}

bool SocketCore::listen(int queueLen)
{
    if (::listen(m_handle, queueLen) != 0) {
        recordError(errno);
        return false;
    }
    return true;
}

int SocketCore::acceptDescriptor()
{
    // The code is dropped here, but takeConnection has already recorded it.
    int error = 0;
    return takeConnection(&error);
}

// Three outcomes: a descriptor that the caller owns, -1 with *error 0 when nothing came, and -1
// with an errno in *error. The error flag is not set here; that is left to the caller.
int SocketCore::takeConnection(int *error, int waitMs)
{
    *error = 0;
    if (m_handle == -1) {
        *error = EBADF;
        recordError(*error);
        return -1;
    }
    if (waitMs > 0) {
        short revents = 0;
        const int ready = pollDescriptor(m_handle, POLLIN, waitMs, &revents);
        if (ready == 0)
            return -1;
        // For a number that is not open, poll returns a positive count with POLLNVAL and leaves
        // errno alone, so EBADF is supplied by hand.
        if (ready < 0 || (revents & POLLNVAL)) {
            *error = ready > 0 ? EBADF : errno;
            recordError(*error);
            return -1;
        }
    }
    int fd;
    // An interrupted accept is simply made again, without a new wait.
    do {
        fd = ::accept4(m_handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // Another thread may have taken the connection first.
    if (fd < 0 && !isWouldBlock(errno)) {
        *error = errno;
        recordError(*error);
    }
    return fd < 0 ? -1 : fd;
}

// Writes only the two atomics, which is what lets shutdown record its failure from another thread.
// m_lastErrorText may keep an older text; the switch hides it.
void SocketCore::recordError(int code)
{
    if (!isReturning())
        return;
    m_lastErrorCode.store(code, std::memory_order_relaxed);
    m_textFromCode.store(true, std::memory_order_relaxed);
}

// Writes the QString, which is not atomic, and so is for the owning thread. In the throwing
// revision the text is stored but the code is not.
void SocketCore::recordError(int code, const QString &text)
{
    m_lastErrorText = text;
    m_textFromCode.store(false, std::memory_order_relaxed);
    if (isReturning())
        m_lastErrorCode.store(code, std::memory_order_relaxed);
}

void SocketCore::recordFailure(int code)
{
    // The throwing revision records no code here, yet the flag is set in both.
    recordError(code);
    setErrorFlag();
}

void SocketCore::clearErrorText()
{
    m_lastErrorText.clear();
    // Without this the text would still be made from the old code and not come out empty.
    m_textFromCode.store(false, std::memory_order_relaxed);
}

// Callers fill in %1 and %2 on the result, since the lookup needs the constant text with its
// placeholders.
QString SocketCore::revisionText(const char *context, const char *text) const
{
    return isReturning() ? QCoreApplication::translate(context, text) : QString::fromLatin1(text);
}

bool SocketCore::resolve(const QString &host, unsigned short port, sockaddr_in &addr)
{
    // The code is one of the resolver's, not an errno, so it is recorded with a text of its own:
    // errnoText would give an unrelated message for it.
    const int code = resolveIPv4(host, port, addr);
    if (code == 0)
        return true;
    recordError(code, revisionText("Socket", "Couldn't resolve %1: %2.").arg(host, resolverText(code)));
    return false;
}

} // namespace net
