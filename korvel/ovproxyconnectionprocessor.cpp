#include "ovproxyconnectionprocessor.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkInterface>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ovproxymessageprocessor.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/ovtcplistener.h"
#include "network/socket.h"

namespace {

constexpr int kRelayTimeOutMs = 1000000;
constexpr int kTargetTimeOutMs = 2000;
constexpr int kConnectTimeOutMs = 3000;
constexpr int kRelayBufferSize = 65536;
// A pipe holds pages, not a copy, and takes them only while data is in
// flight; a larger one lets each splice move more per wake-up.
constexpr int kPipeSize = 1024 * 1024;
constexpr int kRoundsPerWakeUp = 4;

struct ProxyTarget
{
    QString host;
    int port = -1;
};

// Reads a port as the relay accepts it: decimal digits only, 1..65535.
int parsePort(const QString &text)
{
    if (text.isEmpty() || text.size() > 5)
        return -1;
    for (QChar c: text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    }
    const int port = text.toInt();
    return port >= 1 && port <= 65535 ? port : -1;
}

// The request target as sent, cut into its parts without decoding or
// re-encoding anything, so that what the relay passes on is byte for byte
// what came.
struct RawTarget
{
    // "http://", "rtsp://" or "//" before the authority: an absolute URL.
    bool absolute = false;
    QByteArray scheme;
    // With its trailing '@', or empty.
    QByteArray userInfo;
    QByteArray host;
    // Empty when the authority names none.
    QByteArray port;
    bool hasPort = false;
    QByteArray path;
    // '?' or '#' and everything after it.
    QByteArray rest;
};

bool isSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
        || c == '.';
}

RawTarget splitTarget(const QByteArray &target)
{
    RawTarget raw;
    int pos = 0;
    const int scheme = target.indexOf("://");
    bool validScheme = scheme > 0;
    for (int i = 0; validScheme && i < scheme; ++i)
        validScheme = isSchemeChar(target[i]) && (i > 0 || !(target[i] >= '0' && target[i] <= '9'));
    if (validScheme) {
        raw.absolute = true;
        raw.scheme = target.left(scheme);
        pos = scheme + 3;
    } else if (target.startsWith("//")) {
        raw.absolute = true;
        pos = 2;
    }
    if (raw.absolute) {
        int authorityEnd = pos;
        while (authorityEnd < target.size() && target[authorityEnd] != '/' && target[authorityEnd] != '?'
            && target[authorityEnd] != '#') {
            ++authorityEnd;
        }
        QByteArray authority = target.mid(pos, authorityEnd - pos);
        const int at = authority.lastIndexOf('@');
        if (at >= 0) {
            raw.userInfo = authority.left(at + 1);
            authority = authority.mid(at + 1);
        }
        const int colon = authority.lastIndexOf(':');
        raw.hasPort = colon >= 0 && !authority.contains(']');
        raw.host = (raw.hasPort ? authority.left(colon) : authority).toLower();
        raw.port = raw.hasPort ? authority.mid(colon + 1) : QByteArray();
        pos = authorityEnd;
    }
    int pathEnd = pos;
    while (pathEnd < target.size() && target[pathEnd] != '?' && target[pathEnd] != '#')
        ++pathEnd;
    raw.path = target.mid(pos, pathEnd - pos);
    raw.rest = target.mid(pathEnd);
    return raw;
}

// Finds the target in the first request line (parsed from the start of
// request) and rewrites that line in place to the plain path (or, for an
// absolute URL, to the target's URL); the path and query keep their bytes.
// False when the request names no usable target.
bool takeTarget(QByteArray *request, const OvRequestLine &line, ProxyTarget *target)
{
    if (line.lineFeed <= 0 || line.pieces.size() != 3)
        return false;
    const QString protocol = QString::fromLatin1(line.protocol()).toLower();

    const RawTarget raw = splitTarget(line.target());
    const QByteArray prefix = raw.path.startsWith('/') ? QByteArray("/proxy") : QByteArray("proxy");

    QByteArray host = raw.host;
    int port = -1;
    if (raw.absolute && raw.hasPort) {
        port = parsePort(QString::fromLatin1(raw.port));
        if (port < 0)
            return false;
    }
    if (raw.path.startsWith(prefix)) {
        QList<QByteArray> parts = raw.path.split('/');
        if (!parts.isEmpty() && parts.first().isEmpty())
            parts.removeFirst();
        if (parts.size() >= 3) {
            const QList<QByteArray> hostPort = parts[1].toLower().split(':');
            if (hostPort.size() > 2)
                return false;
            host = hostPort[0];
            port = hostPort.size() == 2 ? parsePort(QString::fromLatin1(hostPort[1])) : ovDefaultPortForProtocol(protocol);
            if (port < 0)
                return false; // a port that is there but not a number refuses
            const QByteArray newPath = raw.path.mid(raw.path.indexOf('/', prefix.size() + 1));
            QByteArray newTarget = newPath + raw.rest;
            if (raw.absolute) {
                newTarget = (raw.scheme.isEmpty() ? QByteArray("http") : raw.scheme) + "://" + raw.userInfo + host
                    + ':' + QByteArray::number(port) + newTarget;
            }
            request->replace(line.targetOffset(), line.target().size(), newTarget);
        }
    }

    if (port < 0)
        port = ovDefaultPortForProtocol(protocol);
    if (port <= 0 || host.isEmpty())
        return false;
    target->host = QString::fromLatin1(host);
    target->port = port;
    return true;
}

// True for an address on which this host itself would take the connection:
// loopback, "any" and the addresses of its own interfaces.
bool isOwnAddress(const QHostAddress &address)
{
    if (address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv4))
        return true;
    return QNetworkInterface::allAddresses().contains(address);
}

// While the relay runs, SIGPIPE is held back in its thread: splice() into a
// socket that the peer has reset raises it, and unlike send() it takes no
// MSG_NOSIGNAL. The kernel sends it to the writing thread, so the signal is
// taken here (never delivered) before the thread's old mask comes back.
class SigpipeGuard
{
public:
    SigpipeGuard()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        m_blocked = ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous) == 0;
    }

    ~SigpipeGuard()
    {
        if (!m_blocked)
            return;
        if (!m_wasPending) {
            const timespec none = {0, 0};
            while (::sigtimedwait(&m_pipe, nullptr, &none) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
    bool m_blocked = false;
};

// One direction of the relay. Bytes move from 'from' to 'to' through a pipe
// with splice() (no copy through user space), or, when no pipe can be had,
// through a buffer. Reading pauses while the pipe or buffer is full, so a
// slow reader holds back its writer instead of growing memory.
struct Direction
{
    int from = -1;
    int to = -1;
    int pipeRead = -1;
    int pipeWrite = -1;
    std::unique_ptr<char[]> buffer;
    qint64 start = 0;
    qint64 end = 0; // buffer: fill mark; pipe: bytes in the pipe
    qint64 capacity = kRelayBufferSize;
    bool readOpen = true;
    bool endSent = false;

    Direction(int from, int to): from(from), to(to)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            pipeRead = fds[0];
            pipeWrite = fds[1];
            const int size = ::fcntl(pipeWrite, F_SETPIPE_SZ, kPipeSize);
            capacity = size > 0 ? size : kRelayBufferSize;
        } else {
            buffer.reset(new char[kRelayBufferSize]);
        }
    }

    ~Direction()
    {
        if (pipeRead >= 0)
            ::close(pipeRead);
        if (pipeWrite >= 0)
            ::close(pipeWrite);
    }

    bool spliced() const { return pipeRead >= 0; }
    bool pending() const { return start < end; }
    bool wantsRead() const { return readOpen && (spliced() ? end < capacity : !pending()); }
    bool finished() const { return !readOpen && !pending(); }
};

enum class Step { Continue, Done };

bool isTransient(ssize_t n)
{
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

Step readInto(Direction &dir)
{
    ssize_t n;
    if (dir.spliced()) {
        n = ::splice(dir.from, nullptr, dir.pipeWrite, nullptr, size_t(dir.capacity - dir.end),
            SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0)
            dir.end += n;
    } else {
        n = ::recv(dir.from, dir.buffer.get(), kRelayBufferSize, MSG_DONTWAIT);
        if (n > 0) {
            dir.start = 0;
            dir.end = n;
        }
    }
    if (n == 0)
        dir.readOpen = false;
    return (n >= 0 || isTransient(n)) ? Step::Continue : Step::Done;
}

Step writeFrom(Direction &dir)
{
    ssize_t n;
    if (dir.spliced()) {
        n = ::splice(dir.pipeRead, nullptr, dir.to, nullptr, size_t(dir.end), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0)
            dir.end -= n;
    } else {
        n = ::send(dir.to, dir.buffer.get() + dir.start, size_t(dir.end - dir.start), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            dir.start += n;
            if (dir.start == dir.end)
                dir.start = dir.end = 0;
        }
    }
    if (n > 0 || isTransient(n))
        return Step::Continue;
    return Step::Done; // a side that cannot take data ends the session
}

// Moves what is ready in one direction: read, then write at once (most writes
// succeed without waiting), a few rounds per wake-up while both ends keep up;
// then passes a finished direction's end on while the other direction stays
// open for the reply.
Step advance(Direction &dir, short fromEvents)
{
    bool readable = fromEvents & (POLLIN | POLLHUP | POLLERR);
    for (int round = 0; round < kRoundsPerWakeUp; ++round) {
        const qint64 before = dir.end - dir.start;
        if (readable && dir.wantsRead() && readInto(dir) == Step::Done)
            return Step::Done;
        const qint64 read = dir.end - dir.start - before;
        if (dir.pending() && writeFrom(dir) == Step::Done)
            return Step::Done;
        // Another round only when something was read and all of it went
        // out: both ends are still ready.
        if (read <= 0 || dir.pending())
            break;
        readable = true;
    }
    if (dir.finished() && !dir.endSent) {
        dir.endSent = true;
        ::shutdown(dir.to, SHUT_WR);
    }
    return Step::Continue;
}

short eventsFor(int fd, const Direction &in, const Direction &out)
{
    short events = 0;
    if (in.from == fd && in.wantsRead())
        events |= POLLIN;
    if (out.to == fd && out.pending())
        events |= POLLOUT;
    return events;
}

} // namespace

int ovDefaultPortForProtocol(const QString &protocol)
{
    const QString name = protocol.toLower();
    if (name == QLatin1String("http"))
        return 80;
    if (name == QLatin1String("https"))
        return 443;
    if (name == QLatin1String("rtsp"))
        return 554;
    return -1;
}

class OvProxyConnectionProcessorPrivate: public OvTCPConnectionProcessorPrivate
{
public:
    // Guards the descriptors against pleaseStop() from other threads: a
    // shutdown must never reach a number that close() has released.
    QMutex descriptorMutex;
    std::unique_ptr<TCPSocket> targetSocket{new TCPSocket()};

    void closeAll()
    {
        QMutexLocker lock(&descriptorMutex);
        targetSocket->close();
        if (socket)
            socket->close();
    }

    void relay(const OvLongRunnable &runner);
};

void OvProxyConnectionProcessorPrivate::relay(const OvLongRunnable &runner)
{
    const int clientFd = socket->handle();
    const int targetFd = targetSocket->handle();
    Direction up(clientFd, targetFd);
    Direction down(targetFd, clientFd);

    while (!runner.needToStop()) {
        if (up.finished() && down.finished())
            return;
        pollfd fds[2] = {{clientFd, 0, 0}, {targetFd, 0, 0}};
        fds[0].events = eventsFor(clientFd, up, down);
        fds[1].events = eventsFor(targetFd, down, up);
        // A side we neither read nor write now is left out: its hang-up or
        // error would otherwise wake poll() at once, again and again, while
        // the other side drains at its own pace. It is seen when next asked.
        // At least one side always has something to wait for here.
        for (pollfd &p: fds) {
            if (!p.events)
                p.fd = -1;
        }
        const int rc = ::poll(fds, 2, kRelayTimeOutMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return; // time-out without traffic, or a poll error
        if ((fds[0].revents | fds[1].revents) & POLLNVAL)
            return;
        if (advance(up, fds[0].revents) == Step::Done
            || advance(down, fds[1].revents) == Step::Done) {
            return;
        }
    }
}

OvProxyConnectionProcessor::OvProxyConnectionProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner):
    OvTCPConnectionProcessor(std::unique_ptr<OvTCPConnectionProcessorPrivate>(new OvProxyConnectionProcessorPrivate()),
        std::move(connection), owner)
{
    setObjectName(QStringLiteral("OvProxyConnectionProcessor"));
}

OvProxyConnectionProcessor::~OvProxyConnectionProcessor()
{
    stop();
}

OvProxyConnectionProcessorPrivate *OvProxyConnectionProcessor::dd() const
{
    return static_cast<OvProxyConnectionProcessorPrivate *>(d_ptr.get());
}

void OvProxyConnectionProcessor::pleaseStop()
{
    OvProxyConnectionProcessorPrivate *d = dd();
    QMutexLocker lock(&d->descriptorMutex);
    if (!d->targetSocket->isClosed())
        d->targetSocket->shutdown();
    OvTCPConnectionProcessor::pleaseStop(); // shuts the client socket down
}

void OvProxyConnectionProcessor::run()
{
    OvProxyConnectionProcessorPrivate *d = dd();
    if (!d->socket)
        return;
    // The relay copies the socket's bytes as they are, which under TLS would
    // hand the target ciphertext after a plain head.
    if (d->tls) {
        d->closeAll();
        return;
    }
    ProxyTarget target;
    const bool found = takeTarget(&d->clientRequest, d->requestLine, &target);
    d->requestLine = OvRequestLine(); // a relayed connection lives long: keep nothing it no longer needs
    if (!found) {
        d->closeAll();
        return;
    }

    // The connect goes to this very address: the host text is never looked up
    // again, so a name cannot slip past the check.
    const QHostAddress address(target.host);
    OvProxyMessageProcessor *messageProcessor = OvProxyMessageProcessor::instance();
    if (address.protocol() != QAbstractSocket::IPv4Protocol || !messageProcessor
        || !messageProcessor->isAllowedAddress(address)) {
        d->closeAll();
        return;
    }
    // The relay's own port on this host would come back to the relay, once
    // per nested "/proxy/" piece of the path.
    if (d->owner && target.port == d->owner->getPort() && isOwnAddress(address)) {
        d->closeAll();
        return;
    }

    d->targetSocket->setReadTimeOut(kTargetTimeOutMs);
    d->targetSocket->setWriteTimeOut(kTargetTimeOutMs);
    if (needToStop() || !d->targetSocket->connect(address.toString(), (unsigned short) target.port, kConnectTimeOutMs)) {
        d->closeAll();
        return;
    }
    d->targetSocket->setNoDelay(true);
    d->targetSocket->setReadTimeOut(kRelayTimeOutMs);
    d->targetSocket->setWriteTimeOut(kRelayTimeOutMs);

    SigpipeGuard sigpipeGuard;
    // The head is sent whole, with whatever followed it in the same reads,
    // through the send loop of every processor.
    if (!sendAll(*d->targetSocket, nullptr, d->clientRequest.constData(), d->clientRequest.size())) {
        d->closeAll();
        return;
    }
    d->clientRequest = QByteArray();
    d->socket->setNonBlockingMode(true);
    d->targetSocket->setNonBlockingMode(true);
    d->relay(*this);
    d->closeAll();
}
