#include "ovproxyconnectionprocessor.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "ovproxymessageprocessor.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/socket.h"
#include "ovproxysocket_p.h"

namespace {

constexpr int kRelayTimeOutMs = 1000000;
constexpr int kTargetTimeOutMs = 2000;
constexpr int kConnectTimeOutMs = 3000;
constexpr int kRelayBufferSize = 65536;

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

// Finds the target in the first request line and rewrites that line in place
// to the plain path (or, for an absolute URL, to the target's URL). False when
// the request names no usable target.
bool takeTarget(QByteArray *request, ProxyTarget *target)
{
    const int lineFeed = request->indexOf('\n');
    if (lineFeed <= 0)
        return false;
    const QList<QByteArray> pieces = request->left(lineFeed).split(' ');
    if (pieces.size() != 3)
        return false;

    const int slash = pieces[2].indexOf('/');
    const QString protocol = QString::fromLatin1(slash >= 0 ? pieces[2].left(slash) : pieces[2]).toLower();

    QUrl url(QString::fromLatin1(pieces[1]));
    const bool absolute = !url.host().isEmpty();
    const QString path = url.path(QUrl::FullyEncoded);
    const QString prefix = path.startsWith(QLatin1Char('/')) ? QStringLiteral("/proxy") : QStringLiteral("proxy");

    int port = url.port();
    if (path.startsWith(prefix)) {
        QStringList parts = path.split(QLatin1Char('/'));
        if (!parts.isEmpty() && parts.first().isEmpty())
            parts.removeFirst();
        if (parts.size() >= 3) {
            const QStringList hostPort = parts[1].toLower().split(QLatin1Char(':'));
            if (hostPort.size() > 2)
                return false;
            url.setHost(hostPort[0]);
            port = hostPort.size() == 2 ? parsePort(hostPort[1]) : ovDefaultPortForProtocol(protocol);
            if (port < 0)
                return false; // a port that is there but not a number refuses
            url.setPort(port);
            if (url.scheme().isEmpty())
                url.setScheme(QStringLiteral("http"));
            url.setPath(path.mid(path.indexOf(QLatin1Char('/'), prefix.length() + 1)), QUrl::TolerantMode);

            QByteArray newTarget = url.toEncoded();
            if (!absolute) {
                const int scheme = newTarget.indexOf("://");
                if (scheme >= 0)
                    newTarget = newTarget.mid(scheme + 3);
                const int pathStart = newTarget.indexOf('/');
                newTarget = pathStart >= 0 ? newTarget.mid(pathStart) : QByteArray("/");
            }
            const int l = request->indexOf(' ');
            const int p = request->indexOf(' ', l + 2);
            if (l < 0 || p < 0 || p > lineFeed)
                return false;
            request->replace(l + 1, p - (l + 1), newTarget);
        }
    }

    if (port < 0)
        port = ovDefaultPortForProtocol(protocol);
    if (port <= 0 || url.host().isEmpty())
        return false;
    target->host = url.host();
    target->port = port;
    return true;
}

// One direction of the relay: bytes read from 'from' wait here until 'to'
// has taken them. Reading resumes only once the buffer is empty, so a slow
// reader holds back its writer instead of growing memory.
struct Direction
{
    int from = -1;
    int to = -1;
    char *buffer = nullptr;
    int start = 0;
    int end = 0;
    bool readOpen = true;

    bool pending() const { return start < end; }
    bool wantsRead() const { return readOpen && !pending(); }
};

enum class Step { Continue, Done };

Step readInto(Direction &dir)
{
    const ssize_t n = ::recv(dir.from, dir.buffer, kRelayBufferSize, MSG_DONTWAIT);
    if (n > 0) {
        dir.start = 0;
        dir.end = int(n);
        return Step::Continue;
    }
    if (n == 0) {
        // Everything read before has been delivered; pass the end on and keep
        // the other direction open for the reply.
        dir.readOpen = false;
        ::shutdown(dir.to, SHUT_WR);
        return Step::Continue;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Step::Continue : Step::Done;
}

Step writeFrom(Direction &dir)
{
    const ssize_t n = ::send(dir.to, dir.buffer + dir.start, size_t(dir.end - dir.start), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        dir.start += int(n);
        if (dir.start == dir.end)
            dir.start = dir.end = 0;
        return Step::Continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Step::Continue;
    return Step::Done; // a side that cannot take data ends the session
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
    std::unique_ptr<char[]> upBuffer(new char[kRelayBufferSize]);
    std::unique_ptr<char[]> downBuffer(new char[kRelayBufferSize]);
    const int clientFd = socket->handle();
    const int targetFd = targetSocket->handle();
    Direction up{clientFd, targetFd, upBuffer.get()};
    Direction down{targetFd, clientFd, downBuffer.get()};

    while (!runner.needToStop()) {
        if (!up.readOpen && !down.readOpen && !up.pending() && !down.pending())
            return;
        pollfd fds[2] = {{clientFd, 0, 0}, {targetFd, 0, 0}};
        fds[0].events = eventsFor(clientFd, up, down);
        fds[1].events = eventsFor(targetFd, down, up);
        const int rc = ::poll(fds, 2, kRelayTimeOutMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return; // time-out without traffic, or a poll error
        const short ready = POLLIN | POLLHUP | POLLERR;
        if ((fds[0].revents & ready) && up.wantsRead() && readInto(up) == Step::Done)
            return;
        if ((fds[1].revents & ready) && down.wantsRead() && readInto(down) == Step::Done)
            return;
        if ((fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) && up.pending() && writeFrom(up) == Step::Done)
            return;
        if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) && down.pending() && writeFrom(down) == Step::Done)
            return;
        if ((fds[0].revents | fds[1].revents) & POLLNVAL)
            return;
    }
}

OvProxyConnectionProcessor::OvProxyConnectionProcessor(std::unique_ptr<TCPSocket> &&socket, OvTcpListener *owner):
    OvTCPConnectionProcessor(std::unique_ptr<OvTCPConnectionProcessorPrivate>(new OvProxyConnectionProcessorPrivate()),
        std::move(socket), owner)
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
    ProxyTarget target;
    if (!takeTarget(&d->clientRequest, &target)) {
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

    d->targetSocket->setReadTimeOut(kTargetTimeOutMs);
    d->targetSocket->setWriteTimeOut(kTargetTimeOutMs);
    if (needToStop() || !d->targetSocket->connect(address.toString(), (unsigned short) target.port, kConnectTimeOutMs)) {
        d->closeAll();
        return;
    }
    d->targetSocket->setNoDelay(true);

    // The head is sent whole, with whatever followed it in the same reads.
    if (!ovproxy::sendAll(d->targetSocket->handle(), d->clientRequest.constData(), d->clientRequest.size(), kRelayTimeOutMs)) {
        d->closeAll();
        return;
    }
    d->clientRequest = QByteArray();
    d->socket->setNonBlockingMode(true);
    d->targetSocket->setNonBlockingMode(true);
    d->relay(*this);
    d->closeAll();
}
