#pragma once

#include <QtCore/QString>

#include <atomic>

#include <netinet/in.h>
#include <sys/socket.h>

namespace net {

// The descriptor, its state and the system calls of the socket classes,
// shared by both of their revisions: the returning one of socket.h and the
// throwing one of throwingsocket.h. Each revision derives its Socket from
// this class, names itself at construction and makes public what it offers;
// the protected operations below belong to connected and listening sockets.
//
// Where the revisions differ in what a failure leaves behind, the core
// follows the revision: the returning one records every failure (code and
// text, see recordError) and translates its texts; the throwing one keeps
// only the texts of failed name lookups and connects, untranslated. Neither
// writes warnings here: the returning revision adds its own.
//
// A socket object is used by one thread at a time, except that shutdown may
// come from any thread to wake a blocked call (what it records is held in
// atomics).
class SocketCore
{
public:
    virtual ~SocketCore();

    SocketCore(const SocketCore &) = delete;
    SocketCore &operator=(const SocketCore &) = delete;

    // Closes the descriptor when there is one and forgets it, so that a later
    // close never hits a number the process has reused; the socket is then
    // no longer connected. May be called more than once.
    virtual void close();
    bool isClosed() const { return m_handle == -1; }
    int handle() const { return m_handle; }
    // Gives the descriptor up to the caller, who closes it from then on; the
    // socket is then as if closed. -1 when there is none.
    int releaseHandle();

    // Empty text or 0 on failure, which is not recorded.
    QString getLocalAddress() const;
    unsigned short getLocalPort() const;
    QString getPeerAddress() const;

    // Binds to the port on any local address.
    bool setLocalPort(unsigned short localPort);
    // Clears lastErrorText, resolves the address and binds.
    bool setLocalAddressAndPort(const QString &localAddress, unsigned short localPort = 0);
    bool setReuseAddrFlag(bool reuseAddr);
    // Does nothing when the mode is already the requested one.
    bool setNonBlockingMode(bool value);
    bool isNonBlockingMode() const { return m_nonBlocking; }
    // The system call's result: 0 on success, -1 on failure.
    int setNoDelay(bool value);
    // Shuts both directions down, which wakes a thread that is blocked
    // reading or writing this socket; the system call's result. May be
    // called from any thread.
    int shutdown();

    // The text of the last recorded failure; empty when there is none.
    QString lastErrorText() const;

    // Nothing to shut down on POSIX; kept for callers of the common form.
    static void cleanUp();
    // Port (host byte order) of a named service for the protocol, or the
    // service text read as a decimal number.
    static unsigned short resolveService(const QString &service, const QString &protocol = QStringLiteral("tcp"));

    // How long accept and acceptDescriptor wait for a connection.
    static constexpr int acceptWaitMs = 250;

protected:
    enum class Revision { Returning, Throwing };

    // Takes the descriptor (-1: none yet).
    SocketCore(Revision revision, int descriptor);

    // Makes an IPv4 descriptor of the type and protocol. On failure the
    // returning revision records it (with the error flag); errno stays as
    // the system call left it.
    bool createDescriptor(int type, int protocol);

    // Operations of a connected socket, which each revision's
    // CommunicatingSocket makes public.

    // Connects within timeoutMs (negative: no limit). A socket already in
    // non-blocking mode returns true at once while the connection is in
    // progress (isConnected stays false). A connection counts as made only
    // when the socket reports no pending error.
    bool connect(const QString &foreignAddress, unsigned short foreignPort, int timeoutMs);
    // One system call each; the result is the call's (bytes or -1, 0 from
    // recv at orderly close), and errno is left as the call set it. The
    // connected state follows the revision's rule for results of 0 and -1.
    int send(const void *buffer, int bufferLen);
    int recv(void *buffer, int bufferLen, int flags = 0);
    bool isConnected() const { return m_connected; }
    // As getPeerAddress; -1 or 0 on failure.
    QString getForeignAddress() const;
    int getForeignPort() const;
    quint32 getForeignIPv4() const;

    // Receive and send time-outs in milliseconds (0 = none). The returning
    // revision records a failure with the error flag.
    bool setReadTimeOut(unsigned int ms);
    unsigned int getReadTimeOut() const { return m_readTimeOut; }
    bool setWriteTimeOut(unsigned int ms);
    unsigned int getWriteTimeOut() const { return m_writeTimeOut; }
    // Asks the system for a send buffer of the size (SO_SNDBUF; the system
    // may round or double it). The returning revision records a failure;
    // errno stays as the system call left it.
    bool setSendBufferSize(unsigned int bytes);
    // SO_SNDBUF or SO_RCVBUF (option) to bytes; false, with the error
    // recorded, when the system refuses.
    bool setBufferSize(int option, unsigned int bytes);

    // Closes and makes a fresh TCP socket in the same object, in blocking
    // mode and without time-outs; clears the error flag on success.
    bool reopen();

    // Operations of a listening socket.
    bool listen(int queueLen);
    // Waits at most acceptWaitMs for a connection; the accepted descriptor,
    // or -1 when nothing came or the wait or accept failed.
    int acceptDescriptor();
    // The same, waiting at most waitMs; *error is the errno of a failure, 0
    // when nothing came. With waitMs 0 the accept is made without a wait
    // before it: on a socket in blocking mode only when a connection is
    // known to be there.
    int takeConnection(int *error, int waitMs = acceptWaitMs);
    // Marks a socket made from an accepted descriptor as connected.
    static void markAccepted(SocketCore &socket) { socket.m_connected = true; }

    // Records a failure of the returning revision: lastErrorCode = code and
    // lastErrorText = the system's text for it (made when asked for). Does
    // nothing in the throwing revision. Changes neither errno nor the error
    // flag; safe beside the owning thread.
    void recordError(int code);
    // The same with a text of its own; this text is kept in the throwing
    // revision too. Owning thread only.
    void recordError(int code, const QString &text);
    // recordError and the error flag.
    void recordFailure(int code);
    void clearErrorText();

    bool failed() const { return m_flags & ErrorFlag; }
    void setErrorFlag() { m_flags |= ErrorFlag; }
    // For callers that have handled a failure and go on using the socket.
    void clearErrorFlag() { m_flags &= ~ErrorFlag; }
    int lastErrorCode() const { return m_lastErrorCode.load(std::memory_order_relaxed); }

    bool isReturning() const { return m_revision == Revision::Returning; }
    // The text as the "context" translations of the application have it in
    // the returning revision; as it stands in the throwing one.
    QString revisionText(const char *context, const char *text) const;
    // Resolves host and port into addr; a failure is recorded with the
    // resolver's code and "Couldn't resolve %1: %2.".
    bool resolve(const QString &host, unsigned short port, sockaddr_in &addr);

    int m_handle = -1;
    bool m_nonBlocking = false;
    bool m_connected = false;
    unsigned int m_readTimeOut = 0;
    unsigned int m_writeTimeOut = 0;

private:
    enum { ErrorFlag = 0x1 };

    bool setTimeOut(int option, unsigned int ms, unsigned int *remembered);
    // The connected state after a send or recv with this result.
    void noteTransfer(int result, bool received);

    const Revision m_revision;
    int m_flags = 0;
    std::atomic<int> m_lastErrorCode{0};
    // lastErrorText is the system's text of lastErrorCode, not m_lastErrorText.
    std::atomic<bool> m_textFromCode{false};
    QString m_lastErrorText;
};

// A TCP stream socket over either revision's CommunicatingSocket.
template <class Communicating>
class BasicTCPSocket: public Communicating
{
public:
    BasicTCPSocket():
        Communicating(SOCK_STREAM, IPPROTO_TCP)
    {
    }
    // Connects with a time-out of 3000 ms.
    BasicTCPSocket(const QString &foreignAddress, unsigned short foreignPort):
        BasicTCPSocket()
    {
        this->connect(foreignAddress, foreignPort, 3000);
    }
    // Wraps an accepted descriptor.
    explicit BasicTCPSocket(int descriptor):
        Communicating(descriptor)
    {
    }

    using Communicating::reopen;
};

} // namespace net
