#include "ovproxyconnectionprocessor.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkInterface>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ovproxymessageprocessor.h"
#include "ovrelayworkers.h"
#include "foundation/ovdescriptorreserve.h"
#include "foundation/ovloglimiter.h"
#include "network/aioservice.h"
#include "network/ovrequestframing.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/ovtcplistener.h"
#include "network/ovuniversaltcplistener.h"
#include "network/socket.h"
#include "network/socketsystem_p.h"

namespace {

// The longest a head's send may stall on a target that takes no byte.
constexpr int kRelayTimeOutMs = 1000000;
// Out of descriptors, room for the target's socket is made for at most this
// long; a stop ends the wait at once. The time bounds it, not a count of
// tries: a try comes each time an ended connection is deleted, and one that
// gave no descriptor back (a session handed to the relay's threads) or whose
// number the accepting thread took first is no reason to give up.
constexpr int kDescriptorWaitMs = 1500;

std::atomic<int> relayedInEventLoops{0};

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
    if (line.lineFeed <= 0 || !line.wellFormed())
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

// The host as the client named it, cut short: the log is no place for a
// peer's 60 KiB of host name.
QString targetText(const ProxyTarget &target)
{
    constexpr int kMaxHostText = 64;
    return target.host.size() <= kMaxHostText ? target.host : target.host.left(kMaxHostText) + QStringLiteral("...");
}

// The peer of a connected socket as "a.b.c.d:port", or "?". Read quietly: a
// peer that has already gone must not add a line of its own past the limit
// of the warning this text is for.
QString peerText(int fd)
{
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return QStringLiteral("?");
    return net::dottedAddress(peer) + QLatin1Char(':') + QString::number(ntohs(peer.sin_port));
}

// What a relayed session's lease does at the listener's stop, and how it is
// named when it is closed for room.
std::function<void()> sessionStop(int clientFd, int targetFd)
{
    return [clientFd, targetFd] {
        ::shutdown(clientFd, SHUT_RDWR);
        ::shutdown(targetFd, SHUT_RDWR);
    };
}

std::function<QString()> sessionDescription(int clientFd, int targetFd)
{
    return [clientFd, targetFd] {
        return QStringLiteral("relayed session of %1 to %2").arg(peerText(clientFd), peerText(targetFd));
    };
}

// How a request stands for the relay, judged in this order.
enum class Verdict
{
    Relay,
    // Its request line names no target.
    NoTarget,
    // Its head is not complete, or its framing could be read two ways.
    Framing,
    NotAllowed,
    // The relay's own port on this host.
    OwnPort,
};

// Judges the request at the start of request (its head ends at headEnd, -1:
// not complete) with its line, for a relay listening on ownPort (0: none).
// On Relay the request is rewritten into what is sent to the target, which
// to names; target is filled once the line names one, and problem says why
// the framing was refused.
Verdict judgeRequest(QByteArray *request, qint64 headEnd, const OvRequestLine &line, int ownPort,
    ProxyTarget *target, sockaddr_in *to, const char **problem)
{
    // The request line is judged first, as the REST processor judges it: one
    // that is not a method, a target and a version parted by single spaces
    // names no target, whatever its fields say.
    if (!line.wellFormed())
        return Verdict::NoTarget;
    // The target reads the body's framing as it comes, byte for byte: a
    // chunked upload goes on, a head that it could read otherwise than a
    // front before the relay does is refused.
    const OvRequestFraming framing = headEnd >= 0 ? OvRequestFraming::read(request->constData(), headEnd)
                                                  : OvRequestFraming();
    if (headEnd < 0 || framing.kind == OvRequestFraming::Kind::Refused) {
        *problem = headEnd < 0 ? "its head is not complete" : framing.problem;
        return Verdict::Framing;
    }
    if (!takeTarget(request, line, target))
        return Verdict::NoTarget;
    // The connect goes to this very address: the host text is never looked up
    // again, so a name cannot slip past the check.
    const QHostAddress address(target->host);
    OvProxyMessageProcessor *messageProcessor = OvProxyMessageProcessor::instance();
    if (address.protocol() != QAbstractSocket::IPv4Protocol || !messageProcessor
        || !messageProcessor->isAllowedTarget(address, target->port))
        return Verdict::NotAllowed;
    // The relay's own port on this host would come back to the relay, once
    // per nested "/proxy/" piece of the path.
    if (ownPort != 0 && target->port == ownPort && isOwnAddress(address))
        return Verdict::OwnPort;
    *to = {};
    to->sin_family = AF_INET;
    to->sin_port = htons(quint16(target->port));
    to->sin_addr.s_addr = htonl(address.toIPv4Address());
    return Verdict::Relay;
}

// A non-blocking socket for a target, on a number below those korvel keeps
// for its own needs; -1 with errno set otherwise.
int openTargetSocket()
{
    return OvDescriptorReserve::keepBelow(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
}

// Starts the connect without waiting for it; false when it failed at once
// (refused, unreachable). connected tells whether it is done already.
bool startConnect(int fd, const sockaddr_in &address, bool *connected)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    *connected = result == 0;
    return result == 0 || errno == EINPROGRESS;
}

// For a connection accepted by a relay worker: whether its first bytes make
// a request that this class would relay without a wait and without a word
// in the log, and the listener would choose this class for them. Every
// check of the listener's threads comes on the way; a connection that fails
// one goes to those threads, which tell it as they do. On Relay bytes have
// become what is sent to the target, whose connect has begun on targetFd.
OvRelayWorkers::FirstBytes relaysAtOnce(OvTcpListener &listener, QByteArray &bytes, int *targetFd)
{
    using FirstBytes = OvRelayWorkers::FirstBytes;
    auto *universal = qobject_cast<OvUniversalTcpListener *>(&listener);
    if (!universal || listener.getSslContext())
        return FirstBytes::HandBack;
    // Empty lines before the request line are the listener's threads' to
    // drop.
    if (bytes.startsWith('\r') || bytes.startsWith('\n'))
        return FirstBytes::HandBack;
    OvHeadScanner scanner;
    const qint64 headEnd = scanner.scan(bytes);
    if (headEnd < 0 || !OvTCPConnectionProcessor::headWithinLimits(bytes.constData(), headEnd))
        return FirstBytes::HandBack;
    const OvRequestLine line = OvRequestLine::parse(bytes);
    if (line.pieces.size() < 3)
        return FirstBytes::HandBack;
    const OvRequestLine routed = line.collapsed();
    const QByteArray protocol = routed.protocol().trimmed().toUpper();
    const QString path = QUrl(QString::fromUtf8(routed.target())).path();
    if (!universal->chooses<OvProxyConnectionProcessor>(protocol, path))
        return FirstBytes::HandBack;
    ProxyTarget target;
    sockaddr_in to;
    const char *problem = nullptr;
    if (judgeRequest(&bytes, headEnd, line, listener.getPort(), &target, &to, &problem) != Verdict::Relay)
        return FirstBytes::HandBack;
    const int fd = openTargetSocket();
    if (fd < 0)
        return FirstBytes::HandBack; // the listener's threads make room for it
    bool connected;
    // A target that refuses at once ends the connection, as on the
    // listener's threads.
    if (!startConnect(fd, to, &connected)) {
        ::close(fd);
        return FirstBytes::Refused;
    }
    *targetFd = fd;
    relayedInEventLoops.fetch_add(1, std::memory_order_relaxed);
    return FirstBytes::Relay;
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
    ~OvProxyConnectionProcessorPrivate() override { closeAll(); }

    // Guards the descriptors against pleaseStop() from other threads: a
    // shutdown must never reach a number that close() has released.
    QMutex descriptorMutex;
    // The connection to the target: non-blocking from its start; -1 while
    // there is none.
    int targetFd = -1;

    void closeAll()
    {
        QMutexLocker lock(&descriptorMutex);
        if (targetFd >= 0)
            ::close(targetFd);
        targetFd = -1;
        if (socket)
            socket->close();
    }

    // Opens the target's socket unless a stop has come first; a failure
    // leaves its errno in openError.
    bool openTarget(const OvLongRunnable &runner);
    int openError = 0;
    // Connects to the target and sends it the head, as one exchange: the
    // first send shows whether the connect (started without waiting) is
    // done, so that on a near target neither needs a wait. The connect has
    // OvRelayWorkers::kConnectTimeOutMs; after it, each stall of the send
    // has kRelayTimeOutMs. A stop shuts the socket down, which ends any
    // wait.
    bool connectAndSend(const OvLongRunnable &runner, const sockaddr_in &address, const QByteArray &head);
    // Passes both sockets on to the relay's workers; false when a stop has
    // come first (the sockets are then still here).
    bool handOff(const OvLongRunnable &runner);

    // One warning per refusal, limited per kind: a peer may ask for refused
    // targets as fast as it can.
    void warnRefused(const ProxyTarget &target, const char *reason) const;
    void warnNoDescriptors(const ProxyTarget &target) const;
    // A request refused before its target is known, for a reason of the
    // kind.
    enum class Unrelayable
    {
        Framing,
        NoTarget,
    };
    void warnUnrelayable(Unrelayable kind, const char *reason) const;
    QString clientText() const;
};

QString OvProxyConnectionProcessorPrivate::clientText() const
{
    return socket ? peerText(socket->handle()) : QStringLiteral("?");
}

// Every text goes in one arg(): a "%3" in the client's host name would
// otherwise be filled by the next.
void OvProxyConnectionProcessorPrivate::warnRefused(const ProxyTarget &target, const char *reason) const
{
    static OvLogLimiter limiter(QStringLiteral("refused relay target"));
    limiter.log(QStringLiteral("Refused to relay %1 to %2:%3: %4")
                    .arg(clientText(), targetText(target), QString::number(target.port), QLatin1String(reason)));
}

void OvProxyConnectionProcessorPrivate::warnNoDescriptors(const ProxyTarget &target) const
{
    static OvLogLimiter limiter(QStringLiteral("relay without descriptors"));
    limiter.log(QStringLiteral("Could not relay %1 to %2:%3: no descriptor for the target's socket (%4)")
                    .arg(clientText(), targetText(target), QString::number(target.port),
                        QString::fromLocal8Bit(std::strerror(openError))));
}

void OvProxyConnectionProcessorPrivate::warnUnrelayable(Unrelayable kind, const char *reason) const
{
    static OvLogLimiter framingLimiter(QStringLiteral("refused relay framing"));
    static OvLogLimiter targetLimiter(QStringLiteral("relay request without a target"));
    const bool framing = kind == Unrelayable::Framing;
    (framing ? framingLimiter : targetLimiter)
        .log((framing ? QStringLiteral("Refused to relay a request from %1: %2")
                      : QStringLiteral("Could not relay a request from %1: %2"))
                 .arg(clientText(), QString::fromLatin1(reason)));
}

bool OvProxyConnectionProcessorPrivate::openTarget(const OvLongRunnable &runner)
{
    QMutexLocker lock(&descriptorMutex);
    openError = 0;
    if (runner.needToStop())
        return false;
    targetFd = openTargetSocket();
    if (targetFd < 0)
        openError = errno;
    return targetFd >= 0;
}

bool OvProxyConnectionProcessorPrivate::connectAndSend(
    const OvLongRunnable &runner, const sockaddr_in &address, const QByteArray &head)
{
    bool connected;
    if (!startConnect(targetFd, address, &connected))
        return false;
    // The tests stretch it, so that a connect that misses a stop shows.
    qint64 waitUntil = aio::monotonicMs() + OvRoomPolicy::acceptingWaitMs(OvRelayWorkers::kConnectTimeOutMs);
    const char *data = head.constData();
    qint64 left = head.size();
    while (left > 0) {
        if (runner.needToStop())
            return false;
        const ssize_t sent = ::send(targetFd, data, size_t(left), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            left -= sent;
            connected = true;
            waitUntil = aio::monotonicMs() + kRelayTimeOutMs;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent == 0 || !net::isWouldBlock(errno))
            return false; // refused, unreachable, reset, or shut down by a stop
        // The connect or the target is slow: accepting goes on elsewhere.
        if (owner)
            owner->releaseAcceptingTurn();
        short revents = 0;
        const qint64 wait = waitUntil - aio::monotonicMs();
        if (wait <= 0 || net::pollDescriptor(targetFd, POLLOUT, int(wait), &revents) <= 0)
            return false;
        if (revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
        if (!connected) {
            int error = 0;
            socklen_t length = sizeof(error);
            if (::getsockopt(targetFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                return false;
            connected = true;
            waitUntil = aio::monotonicMs() + kRelayTimeOutMs;
        }
    }
    return true;
}

bool OvProxyConnectionProcessorPrivate::handOff(const OvLongRunnable &runner)
{
    OvRelayWorkers *workers = OvRelayWorkers::instance();
    if (!workers)
        return false; // the process is ending
    int clientFd;
    int relayedTargetFd;
    {
        // pleaseStop looks at the sockets under this lock: once they are
        // given up here it leaves them alone, and a stop that came first is
        // seen.
        QMutexLocker lock(&descriptorMutex);
        if (runner.needToStop())
            return false;
        clientFd = socket->releaseHandle();
        relayedTargetFd = targetFd;
        targetFd = -1;
    }
    // Counted by the listener as long as the session lives; its stop wakes
    // the session, which then ends.
    std::unique_ptr<OvConnectionLease> lease;
    if (owner)
        lease = owner->room().leaseConnection(sessionStop(clientFd, relayedTargetFd),
            sessionDescription(clientFd, relayedTargetFd));
    workers->relay(clientFd, relayedTargetFd, std::move(lease));
    return true;
}

void OvProxyConnectionProcessor::relayInEventLoops(OvUniversalTcpListener *listener)
{
    OvRelayWorkers *workers = OvRelayWorkers::instance();
    if (!workers || !listener)
        return;
    workers->acceptFrom(listener->eventAccepts(), &relaysAtOnce,
        [](OvConnectionLease &lease, int clientFd, int targetFd) {
            return lease.arm(sessionStop(clientFd, targetFd), sessionDescription(clientFd, targetFd));
        });
}

int OvProxyConnectionProcessor::relayedInEventLoopsForTest()
{
    return relayedInEventLoops.load(std::memory_order_relaxed);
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
    if (d->targetFd >= 0)
        ::shutdown(d->targetFd, SHUT_RDWR);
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
    if (d->owner)
        d->owner->releaseAcceptingTurnUnderLoad();
    OvHeadScanner scanner;
    const qint64 headEnd = scanner.scan(d->clientRequest);
    ProxyTarget target;
    sockaddr_in to;
    const char *problem = nullptr;
    const Verdict verdict = judgeRequest(
        &d->clientRequest, headEnd, d->requestLine, d->owner ? d->owner->getPort() : 0, &target, &to, &problem);
    d->requestLine = OvRequestLine(); // a relayed connection lives long: keep nothing it no longer needs
    switch (verdict) {
    case Verdict::Relay:
        break;
    case Verdict::NoTarget:
        d->warnUnrelayable(OvProxyConnectionProcessorPrivate::Unrelayable::NoTarget,
            "its request line names no target to relay to");
        break;
    case Verdict::Framing:
        d->warnUnrelayable(OvProxyConnectionProcessorPrivate::Unrelayable::Framing, problem);
        break;
    case Verdict::NotAllowed:
        d->warnRefused(target, "not an allowed target");
        break;
    case Verdict::OwnPort:
        d->warnRefused(target, "the relay's own port");
        break;
    }
    if (verdict != Verdict::Relay) {
        d->closeAll();
        return;
    }
    // The connect and the head's send are the longest steps on the
    // accepting thread: a connection that came meanwhile is accepted first.
    if (d->owner)
        d->owner->releaseAcceptingTurnIfConnectionsWait();
    // The head is sent whole, with whatever followed it in the same reads.
    // The client's connection took the last descriptor (the listener made
    // room for it alone): the target's socket needs room made once more.
    bool opened = d->openTarget(*this);
    if (!opened)
        releaseAcceptingTurn();
    const QDeadlineTimer descriptorDeadline(kDescriptorWaitMs);
    while (!opened && d->owner && (d->openError == EMFILE || d->openError == ENFILE)
           && !descriptorDeadline.hasExpired()
           && d->owner->room().freeDescriptor(*this, int(descriptorDeadline.remainingTime()))) {
        opened = d->openTarget(*this);
    }
    if (!opened) {
        // A relay that the stop ended has not failed.
        if ((d->openError == EMFILE || d->openError == ENFILE) && !needToStop())
            d->warnNoDescriptors(target);
        d->closeAll();
        return;
    }
    if (!d->connectAndSend(*this, to, d->clientRequest)) {
        d->closeAll();
        return;
    }
    d->clientRequest = QByteArray();
    d->socket->setNonBlockingMode(true);
    if (!d->handOff(*this))
        d->closeAll();
}
