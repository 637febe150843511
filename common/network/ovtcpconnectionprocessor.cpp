#include "network/ovtcpconnectionprocessor.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include "foundation/ovlog.h"
#include "foundation/ovloglimiter.h"
#include "network/aioservice.h"
#include "network/ovrequestframing.h"
#include "network/ovroompolicy.h"
#include "network/ovtcplistener.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/socket.h"
#include "network/socketsystem_p.h"

namespace {

// Lines of a complete head between its request line and its empty line.
int headFieldLines(const char *data, qint64 headEnd)
{
    int lineFeeds = 0;
    for (const char *at = data, *end = data + headEnd;
         (at = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)))) != nullptr; ++at) {
        ++lineFeeds;
    }
    return qMax(0, lineFeeds - 2);
}

// Removes the empty lines that may stand before a request line (a client
// may send one after a body); true when any were removed.
bool dropLeadingEmptyLines(QByteArray &data)
{
    int skip = 0;
    for (;;) {
        if (skip < data.size() && data[skip] == '\n')
            skip += 1;
        else if (skip + 1 < data.size() && data[skip] == '\r' && data[skip + 1] == '\n')
            skip += 2;
        else
            break;
    }
    if (skip > 0)
        data.remove(0, skip);
    return skip > 0;
}

std::atomic<int> g_headDeadlineMs{OvTCPConnectionProcessor::defaultHeadDeadlineMs};
std::atomic<int> g_bodyDeadlineMs{OvTCPConnectionProcessor::defaultBodyDeadlineMs};
std::atomic<qint64> g_bodiesHeld{0};

// Takes bytes of the process-wide body reserve; false, taking nothing, when
// they would pass its bound.
bool reserveBody(qint64 bytes)
{
    qint64 held = g_bodiesHeld.load(std::memory_order_relaxed);
    do {
        if (bytes > OvTCPConnectionProcessor::maxBodiesHeld - held)
            return false;
    } while (!g_bodiesHeld.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel));
    return true;
}

// A head refused for its size or its number of fields: the peer chooses how
// often, so the warnings are limited.
void warnRefusedHead(const QString &text)
{
    static OvLogLimiter limiter(QStringLiteral("refused request head"));
    limiter.log(text);
}

// Fields whose values are secrets, compared without regard to case.
bool isSecretField(const QByteArray &name)
{
    const QByteArray lower = name.trimmed().toLower();
    return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
}

// The request target with the user information of an absolute URL and the
// values of "password" query items hidden.
QByteArray maskedTarget(const QByteArray &target)
{
    QByteArray result = target;
    const int scheme = result.indexOf("://");
    if (scheme >= 0) {
        const int authorityStart = scheme + 3;
        int authorityEnd = result.indexOf('/', authorityStart);
        for (char stop: {'?', '#'}) {
            const int at = result.indexOf(stop, authorityStart);
            if (at >= 0 && (authorityEnd < 0 || at < authorityEnd))
                authorityEnd = at;
        }
        if (authorityEnd < 0)
            authorityEnd = result.size();
        const int userEnd = result.lastIndexOf('@', authorityEnd - 1);
        if (userEnd >= authorityStart)
            result.replace(authorityStart, userEnd - authorityStart, "<hidden>");
    }
    const int query = result.indexOf('?');
    if (query < 0)
        return result;
    const int fragment = result.indexOf('#', query);
    const QByteArray tail = fragment >= 0 ? result.mid(fragment) : QByteArray();
    QList<QByteArray> items = result.mid(query + 1, fragment >= 0 ? fragment - query - 1 : -1).split('&');
    for (QByteArray &item: items) {
        const int equals = item.indexOf('=');
        if (equals >= 0 && item.left(equals).toLower() == "password")
            item = item.left(equals + 1) + "<hidden>";
    }
    return result.left(query + 1) + items.join('&') + tail;
}

// The head as the debug log shows it: secrets hidden, line ends as they came.
QByteArray maskedHead(const QByteArray &head)
{
    QList<QByteArray> lines = head.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray &line = lines[i];
        if (i == 0) {
            QList<QByteArray> parts = line.split(' ');
            if (parts.size() >= 2)
                parts[1] = maskedTarget(parts[1]);
            line = parts.join(' ');
            continue;
        }
        const int colon = line.indexOf(':');
        if (colon > 0 && isSecretField(line.left(colon)))
            line = line.left(colon) + ": <hidden>" + (line.endsWith('\r') ? "\r" : "");
    }
    return lines.join('\n');
}

// TLS reads bypass the socket's own bookkeeping, so a closed or broken TLS
// connection would still look connected and a keep-alive loop would spin on
// it. Anything but a read time-out ends the connection.
void noteTlsFailure(OvTCPConnectionProcessorPrivate *d, int result)
{
    const int error = SSL_get_error(d->tls.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return;
    if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    d->socket->shutdown();
    char byte;
    d->socket->recv(&byte, 1, MSG_PEEK | MSG_DONTWAIT);
}

QString peerText(const OvTCPConnectionProcessorPrivate *d)
{
    return d->socket ? d->socket->getPeerAddress() : QString();
}

// Every read of a head lands here and is appended at once: one buffer for
// each thread rather than one for each processor, most of which (a relayed
// connection's) never read.
char *threadReadBuffer()
{
    thread_local std::unique_ptr<char[]> buffer(new char[OvTCPConnectionProcessor::readBufferSize]);
    return buffer.get();
}

} // namespace

void OvTlsSessionFree::operator()(SSL *tls) const
{
    SSL_free(tls);
}

QByteArray OvRequestLine::protocol() const
{
    const QByteArray v = version();
    const int slash = v.indexOf('/');
    return slash >= 0 ? v.left(slash) : v;
}

OvRequestLine OvRequestLine::parse(const QByteArray &bytes)
{
    OvRequestLine line;
    line.lineFeed = bytes.indexOf('\n');
    QByteArray text = line.lineFeed >= 0 ? bytes.left(line.lineFeed) : bytes;
    if (text.endsWith('\r'))
        text.chop(1);
    line.pieces = text.split(' ');
    return line;
}

OvRequestLine OvRequestLine::collapsed() const
{
    OvRequestLine line;
    line.lineFeed = lineFeed;
    for (const QByteArray &piece: pieces) {
        if (!piece.isEmpty())
            line.pieces.append(piece);
    }
    return line;
}

OvAcceptedConnection::OvAcceptedConnection() = default;

OvAcceptedConnection::OvAcceptedConnection(std::unique_ptr<TCPSocket> &&socket):
    socket(std::move(socket))
{
}

OvAcceptedConnection::OvAcceptedConnection(OvAcceptedConnection &&other) noexcept = default;
OvAcceptedConnection &OvAcceptedConnection::operator=(OvAcceptedConnection &&other) noexcept = default;
OvAcceptedConnection::~OvAcceptedConnection() = default;

OvTCPConnectionProcessorPrivate::OvTCPConnectionProcessorPrivate() = default;

OvTCPConnectionProcessorPrivate::~OvTCPConnectionProcessorPrivate() = default;

OvTCPConnectionProcessor::OvTCPConnectionProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner):
    OvTCPConnectionProcessor(std::make_unique<OvTCPConnectionProcessorPrivate>(), std::move(connection), owner)
{
}

OvTCPConnectionProcessor::OvTCPConnectionProcessor(std::unique_ptr<OvTCPConnectionProcessorPrivate> &&d,
    OvAcceptedConnection &&connection, OvTcpListener *owner):
    d_ptr(std::move(d))
{
    d_ptr->socket = std::move(connection.socket);
    d_ptr->clientRequest = std::move(connection.received);
    d_ptr->tls = std::move(connection.tls);
    d_ptr->requestLine = std::move(connection.requestLine);
    d_ptr->owner = owner;
}

OvTCPConnectionProcessor::~OvTCPConnectionProcessor()
{
    stop();
    releaseBody();
}

void OvTCPConnectionProcessor::pleaseStop()
{
    // Closing the descriptor here would let the process reuse its number
    // while this processor's thread still reads it; a shutdown wakes the
    // blocked call just as well.
    if (d_ptr->socket && !d_ptr->socket->isClosed())
        d_ptr->socket->shutdown();
    OvLongRunnable::pleaseStop();
}

void OvTCPConnectionProcessor::releaseAcceptingTurn()
{
    if (!acceptingTurnHeldHere())
        return;
    setSocketTimeOuts(getSocketTimeout());
    d_ptr->owner->releaseAcceptingTurn();
}

void OvTCPConnectionProcessor::setSocketTimeOuts(int ms)
{
    TCPSocket *socket = d_ptr->socket.get();
    if (!socket || ms < 0)
        return;
    if (socket->getReadTimeOut() != uint(ms))
        socket->setReadTimeOut(uint(ms));
    if (socket->getWriteTimeOut() != uint(ms))
        socket->setWriteTimeOut(uint(ms));
}

bool OvTCPConnectionProcessor::acceptingTurnHeldHere() const
{
    return d_ptr->owner && d_ptr->owner->acceptingTurnHeldHere();
}

bool OvTCPConnectionProcessor::readRequest()
{
    return readRequestPart(false);
}

bool OvTCPConnectionProcessor::readRequestHead()
{
    return readRequestPart(true);
}

OvTCPConnectionProcessor::ReadFailure OvTCPConnectionProcessor::lastReadFailure() const
{
    return d_ptr->readFailure;
}

int OvTCPConnectionProcessor::headDeadlineMs()
{
    return g_headDeadlineMs.load(std::memory_order_relaxed);
}

void OvTCPConnectionProcessor::setHeadDeadlineMsForTest(int ms)
{
    g_headDeadlineMs.store(ms > 0 ? ms : defaultHeadDeadlineMs, std::memory_order_relaxed);
}

int OvTCPConnectionProcessor::bodyDeadlineMs()
{
    return g_bodyDeadlineMs.load(std::memory_order_relaxed);
}

void OvTCPConnectionProcessor::setBodyDeadlineMsForTest(int ms)
{
    g_bodyDeadlineMs.store(ms > 0 ? ms : defaultBodyDeadlineMs, std::memory_order_relaxed);
}

qint64 OvTCPConnectionProcessor::bodiesHeldForTest()
{
    return g_bodiesHeld.load(std::memory_order_acquire);
}

void OvTCPConnectionProcessor::allowIdleWaits()
{
    d_ptr->idleWaitsAllowed = true;
}

void OvTCPConnectionProcessor::endIdleWaits()
{
    d_ptr->idleWaitsAllowed = false;
    noteBusy();
}

void OvTCPConnectionProcessor::noteBusy()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    if (!d->idleNoted)
        return;
    d->idleNoted = false;
    if (d->owner)
        d->owner->room().noteBusyConnection(this);
}

bool OvTCPConnectionProcessor::dropHandedOutRequest()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    d->requestHandedOut = false;
    d->headStartMs = 0;
    d->bodyStartMs = 0;
    d->headLength = -1;
    d->clientRequest.remove(0, int(qMin<qint64>(d->handedOutLength, d->clientRequest.size())));
    d->handedOutLength = 0;
    // A large head leaves its buffer behind: what followed it moves to one
    // of its own size, so that a kept-alive connection does not hold it.
    if (d->clientRequest.capacity() > 2 * readBufferSize)
        d->clientRequest = QByteArray(d->clientRequest.constData(), d->clientRequest.size());
    releaseBody();
    return d->clientRequest.isEmpty();
}

void OvTCPConnectionProcessor::releaseBody()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    // The memory goes before its share of the reserve does, so that the
    // reserve never counts less than what the bodies hold.
    d->receivedBody = QByteArray();
    d->requestBody = QByteArray();
    // A handler's answer may share the body.
    d->responseBody = QByteArray();
    d->bodyFilled = 0;
    d->bodyInBuffer = false;
    if (d->bodyReserved == 0)
        return;
    g_bodiesHeld.fetch_sub(d->bodyReserved, std::memory_order_acq_rel);
    d->bodyReserved = 0;
}

OvTCPConnectionProcessor::HeadCheck OvTCPConnectionProcessor::checkCompleteHead(qint64 headEnd, bool headOnly)
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    if (headEnd > maxHeadSize) {
        warnRefusedHead(QStringLiteral("Too large HTTP client request. Ignoring"));
        d->readFailure = ReadFailure::TooLarge;
        return HeadCheck::Refused;
    }
    if (headFieldLines(d->clientRequest.constData(), headEnd) > maxHeadFields) {
        warnRefusedHead(QStringLiteral("Request head from %1 has more than %2 fields; closing")
                            .arg(peerText(d), QString::number(maxHeadFields)));
        d->readFailure = ReadFailure::TooManyFields;
        return HeadCheck::Refused;
    }
    d->headLength = headEnd;
    if (headOnly)
        return HeadCheck::Complete;
    // The line comes before the fields that frame the body: one that is not
    // read is refused whatever they say, and its body is not waited for.
    if (!OvRequestLine::parse(d->clientRequest).wellFormed()) {
        d->readFailure = ReadFailure::UnreadableRequestLine;
        return HeadCheck::Refused;
    }
    const OvRequestFraming framing = OvRequestFraming::read(d->clientRequest.constData(), headEnd);
    if (framing.kind != OvRequestFraming::Kind::Length) {
        const bool chunked = framing.kind == OvRequestFraming::Kind::Chunked;
        d->refusalCode = chunked ? 501 : 400;
        static OvLogLimiter limiter(QStringLiteral("refused request framing"));
        limiter.log(QStringLiteral("Request from %1 refused: %2; closing")
                        .arg(peerText(d),
                            QString::fromLatin1(chunked ? "a chunked body, which is not decoded here" : framing.problem)));
        d->readFailure = ReadFailure::UnreadableFraming;
        return HeadCheck::Refused;
    }
    const qint64 contentLength = framing.contentLength;
    if (contentLength > maxRequestSize - headEnd) {
        warnRefusedHead(QStringLiteral("Too large HTTP client request. Ignoring"));
        d->readFailure = ReadFailure::BodyTooLarge;
        return HeadCheck::Refused;
    }
    const qint64 received = d->clientRequest.size() - headEnd;
    if (received >= contentLength) {
        d->handedOutLength = headEnd + contentLength;
        d->requestHandedOut = true;
        return HeadCheck::Complete;
    }
    d->bodyStartMs = aio::monotonicMs();
    if (!reserveBody(contentLength)) {
        static OvLogLimiter limiter(QStringLiteral("body refused for memory"));
        limiter.log(QStringLiteral("A body of %1 bytes from %2 would take the bodies held at once above %3 "
                                   "bytes; refused")
                        .arg(QString::number(contentLength), peerText(d), QString::number(maxBodiesHeld)));
        d->readFailure = ReadFailure::NoRoomForBody;
        return HeadCheck::Refused;
    }
    d->bodyReserved = contentLength;
    // One buffer at the stated length, which the rest of the body is read
    // into straight from the socket and which the handler gets as it is: no
    // copy, and no buffer that doubles as the body comes.
    d->receivedBody.resize(int(contentLength));
    std::memcpy(d->receivedBody.data(), d->clientRequest.constData() + headEnd, size_t(received));
    d->bodyFilled = received;
    d->bodyInBuffer = true;
    d->clientRequest.truncate(int(headEnd));
    // The client waits for a word before it sends the body; without one it
    // would send only once its own timer has run out (RFC 9110, section
    // 10.1.1). The refusals above are the early final answers.
    if (framing.expectsContinue)
        sendData(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    return HeadCheck::ReadOn;
}

bool OvTCPConnectionProcessor::readRequestPart(bool headOnly)
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    d->readFailure = ReadFailure::None;
    d->requestHeader = OvHttpRequestHeader();
    d->responseHeader = OvHttpResponseHeader();
    d->requestBody.clear();
    d->responseBody.clear();

    // The request handled last is consumed; what followed it (a pipelined
    // request) begins the next one.
    if (d->requestHandedOut && dropHandedOutRequest() && d->idleWaitsAllowed && d->owner && !d->idleNoted) {
        d->idleNoted = true;
        d->owner->room().noteIdleConnection(this, d->answerOrder.load(std::memory_order_relaxed));
    }

    auto fail = [d](ReadFailure reason) {
        d->readFailure = reason;
        return false;
    };
    if (!d->socket)
        return fail(ReadFailure::Closed);

    const int deadlineMs = headDeadlineMs();
    const int bodyDeadline = bodyDeadlineMs();
    if (d->owner && d->owner->getSslContext() && !d->tls) {
        releaseAcceptingTurn();
        // The handshake counts as part of the first head.
        d->headStartMs = aio::monotonicMs();
        d->tls.reset(SSL_new(d->owner->getSslContext()));
        if (!d->tls)
            return fail(ReadFailure::Closed);
        if (SSL_set_fd(d->tls.get(), d->socket->handle()) != 1 || SSL_accept(d->tls.get()) != 1)
            return fail(ReadFailure::Closed);
    }

    char *const readBuffer = threadReadBuffer();
    OvHeadScanner scanner;
    for (;;) {
        if (needToStop())
            return fail(ReadFailure::Closed);
        // Heads are read through the thread's buffer; a body that did not
        // come with its head goes straight into its own.
        char *into = readBuffer;
        int room = readBufferSize;
        if (d->bodyInBuffer) {
            const qint64 missing = d->receivedBody.size() - d->bodyFilled;
            if (missing == 0) {
                d->handedOutLength = d->headLength;
                d->requestHandedOut = true;
                return true;
            }
            into = d->receivedBody.data() + d->bodyFilled;
            room = int(missing);
        } else {
            if (d->headStartMs == 0 && !d->clientRequest.isEmpty()) {
                d->headStartMs = aio::monotonicMs();
                d->firstByteDueMs = 0;
                noteBusy();
            }
            // Only before the request line: its deadline runs from the first
            // of them.
            if (dropLeadingEmptyLines(d->clientRequest))
                scanner = OvHeadScanner();
            const qint64 headEnd = scanner.scan(d->clientRequest);
            if (headEnd < 0 && d->clientRequest.size() > maxHeadSize) {
                warnRefusedHead(QStringLiteral("Too large HTTP client request. Ignoring"));
                return fail(ReadFailure::TooLarge);
            }
            if (headEnd >= 0) {
                const HeadCheck check = checkCompleteHead(headEnd, headOnly);
                if (check == HeadCheck::Complete)
                    return true;
                if (check == HeadCheck::Refused)
                    return false;
                continue;
            }
        }
        if (!d->socket->isConnected())
            return fail(ReadFailure::Closed);

        // While a head or a body is under way, its deadline alone ends a
        // wait: the socket's read time-out is for the wait before a request
        // begins, and a client that pauses within the deadline is as slow as
        // one that trickles.
        const qint64 phaseStart = d->bodyInBuffer ? d->bodyStartMs : d->headStartMs;
        const int phaseDeadline = d->bodyInBuffer ? bodyDeadline : deadlineMs;
        if (phaseStart != 0 && !(d->tls && SSL_pending(d->tls.get()) > 0)) {
            releaseAcceptingTurn();
            const qint64 left = phaseStart + phaseDeadline - aio::monotonicMs();
            const int ready = left > 0 ? net::pollDescriptor(d->socket->handle(), POLLIN, int(left)) : 0;
            if (ready < 0)
                return fail(ReadFailure::Closed);
            if (ready == 0) {
                if (OvLog::instance()->isActive(OV_LOG_DEBUG)) {
                    OV_LOG(QStringLiteral("Request %1 from %2 not complete within %3 ms; closing")
                               .arg(d->bodyInBuffer ? QStringLiteral("body") : QStringLiteral("head"), peerText(d),
                                   QString::number(phaseDeadline)),
                        OV_LOG_DEBUG);
                }
                return fail(ReadFailure::DeadlinePassed);
            }
        }
        // The wait before the first request of a connection accepted
        // elsewhere counts from its accept, not from here.
        if (phaseStart == 0 && d->firstByteDueMs != 0 && !d->tls && !acceptingTurnHeldHere()) {
            const qint64 left = d->firstByteDueMs - OvConnectionLease::clockMs();
            const int ready = left > 0 ? net::pollDescriptor(d->socket->handle(), POLLIN, int(left)) : 0;
            if (ready < 0)
                return fail(ReadFailure::Closed);
            if (ready == 0)
                return fail(ReadFailure::TimedOut);
        }
        int received;
        if (d->tls) {
            received = SSL_read(d->tls.get(), into, room);
            if (received < 1) {
                const int error = SSL_get_error(d->tls.get(), received);
                if (error == SSL_ERROR_SYSCALL && errno == EINTR)
                    continue;
                const bool timedOut = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE
                    || (error == SSL_ERROR_SYSCALL && net::isWouldBlock(errno));
                noteTlsFailure(d, received);
                return fail(timedOut ? ReadFailure::TimedOut : ReadFailure::Closed);
            }
        } else {
            // What has come already is taken while the turn to accept is
            // held; a read that would wait passes the turn on first.
            const bool mustNotWait = acceptingTurnHeldHere();
            received = d->socket->recv(into, room, mustNotWait ? MSG_DONTWAIT : 0);
            if (received < 0) {
                const int error = errno;
                if (error == EINTR)
                    continue;
                if (mustNotWait && net::isWouldBlock(error)) {
                    releaseAcceptingTurn();
                    continue;
                }
                return fail(net::isWouldBlock(error) ? ReadFailure::TimedOut : ReadFailure::Closed);
            }
            if (received == 0)
                return fail(ReadFailure::Closed);
        }
        if (d->bodyInBuffer)
            d->bodyFilled += received;
        else
            d->clientRequest.append(readBuffer, received);
    }
}

void OvTCPConnectionProcessor::takeReceived(QByteArray &&bytes, qint64 acceptedMs)
{
    d_ptr->clientRequest = std::move(bytes);
    if (d_ptr->clientRequest.isEmpty())
        d_ptr->firstByteDueMs = acceptedMs + d_ptr->socketTimeout;
}

bool OvTCPConnectionProcessor::headWithinLimits(const char *data, qint64 headEnd)
{
    return headEnd <= maxHeadSize && headFieldLines(data, headEnd) <= maxHeadFields;
}

qint64 OvTCPConnectionProcessor::isFullMessage(const QByteArray &message)
{
    OvHeadScanner scanner;
    const qint64 headEnd = scanner.scan(message);
    if (headEnd < 0)
        return 0;
    const OvRequestFraming framing = OvRequestFraming::read(message.constData(), headEnd);
    if (framing.kind != OvRequestFraming::Kind::Length || framing.contentLength > message.size() - headEnd)
        return 0;
    return headEnd + framing.contentLength;
}

void OvTCPConnectionProcessor::parseRequest()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    OvHeadScanner scanner;
    const qint64 headEnd = scanner.scan(d->clientRequest);
    const QByteArray head = headEnd >= 0 ? d->clientRequest.left(int(headEnd)) : d->clientRequest;
    const qint64 bodySize = !d->requestHandedOut ? 0
        : d->bodyInBuffer                         ? d->receivedBody.size() + d->requestBody.size()
                                                  : qMax<qint64>(0, d->handedOutLength - head.size());

    // Only the log at its most detailed level sees a request, never the
    // standard error stream; secrets are hidden and bodies left out.
    if (OvLog::instance()->isActive(OV_LOG_DEBUG2)) {
        OV_LOG(QStringLiteral("Client request from %1: ").arg(peerText(d)) + QString::fromUtf8(maskedHead(head))
                + (bodySize > 0 ? QStringLiteral("(%1 bytes of body)").arg(bodySize) : QString()),
            OV_LOG_DEBUG2);
    }

    d->versionValid = true;
    d->requestLineValid = true;
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return;
    // Read as the relay reads it, so that a line one of them refuses the
    // other does not read some other way.
    const OvRequestLine requestLine = OvRequestLine::parse(head);
    if (!requestLine.wellFormed()) {
        d->requestLineValid = false;
        static OvLogLimiter limiter(QStringLiteral("invalid request line"));
        limiter.log(QStringLiteral("Invalid request format."));
        return;
    }
    const QByteArray versionText = requestLine.version();
    const OvRequestVersion version =
        OvRequestVersion::read(versionText.constData(), versionText.constData() + versionText.size());
    d->protocol = version.name;
    d->versionValid = version.valid;
    // The answer to a version that reads as no number speaks HTTP/1.1.
    const int major = version.valid ? version.major : 1;
    const int minor = version.valid ? version.minor : 1;
    d->requestHeader.setRequest(QString::fromUtf8(requestLine.method()), QString::fromUtf8(requestLine.target()), major,
                                minor);

    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            break;
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        d->requestHeader.addValue(QString::fromUtf8(line.left(colon).trimmed()),
            QString::fromUtf8(line.mid(colon + 1).trimmed()));
    }

    // The body as readRequest found it: one that came into a buffer of its
    // own moves on; one that came with its head is cut from what followed.
    if (!d->requestHandedOut)
        return;
    if (d->bodyInBuffer) {
        if (!d->receivedBody.isNull()) {
            d->requestBody = std::move(d->receivedBody);
            d->receivedBody = QByteArray();
        }
    } else if (headEnd >= 0 && d->handedOutLength > headEnd) {
        d->requestBody = d->clientRequest.mid(int(headEnd), int(d->handedOutLength - headEnd));
    }
}

bool OvTCPConnectionProcessor::requestVersionValid() const
{
    return d_ptr->versionValid;
}

bool OvTCPConnectionProcessor::requestLineValid() const
{
    return d_ptr->requestLineValid;
}

int OvTCPConnectionProcessor::refusalCode() const
{
    return d_ptr->refusalCode;
}

void OvTCPConnectionProcessor::closeAfterRefusal()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    if (!d->socket || d->socket->isClosed())
        return;
    ::shutdown(d->socket->handle(), SHUT_WR);
    char *const buffer = threadReadBuffer();
    const qint64 until = aio::monotonicMs() + refusalLingerMs;
    qint64 dropped = 0;
    while (!needToStop() && dropped < maxRequestSize) {
        const qint64 left = until - aio::monotonicMs();
        if (left <= 0)
            break;
        if (!(d->tls && SSL_pending(d->tls.get()) > 0)
            && net::pollDescriptor(d->socket->handle(), POLLIN, int(left)) <= 0) {
            break;
        }
        const int received = d->tls ? SSL_read(d->tls.get(), buffer, readBufferSize)
                                    : int(::recv(d->socket->handle(), buffer, readBufferSize, MSG_DONTWAIT));
        if (received > 0) {
            dropped += received;
            continue;
        }
        if (!d->tls && received < 0 && (errno == EINTR || net::isWouldBlock(errno)))
            continue;
        break;
    }
    d->socket->shutdown();
}

void OvTCPConnectionProcessor::refuse(int code, const QByteArray &text)
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    if (!requestVersionValid() || d->requestHeader.majorVersion() != 1)
        d->requestHeader.setRequest(d->requestHeader.method(), d->requestHeader.path(), 1, 1);
    d->responseBody = text;
    d->responseHeader.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    sendResponse("HTTP", code, "text/plain");
    closeAfterRefusal();
}

bool OvTCPConnectionProcessor::refuseOversizedHead()
{
    // The head was not parsed (it may not even be complete): the answer
    // speaks HTTP/1.1.
    switch (lastReadFailure()) {
    case ReadFailure::TooLarge:
        refuse(431, "A request head may be at most " + QByteArray::number(maxHeadSize) + " bytes");
        return true;
    case ReadFailure::TooManyFields:
        refuse(431, "A request head may have at most " + QByteArray::number(maxHeadFields) + " fields");
        return true;
    default:
        return false;
    }
}

void OvTCPConnectionProcessor::sendResponse(const QByteArray &protocol, int code, const QByteArray &contentType,
    const QByteArray &contentEncoding, bool displayDebug)
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    d->responseHeader.setStatusLine(code, codeToMessage(code),
        d->requestHeader.majorVersion(), d->requestHeader.minorVersion());
    if (d->chunked) {
        d->responseHeader.setValue(QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked"));
        d->responseHeader.setContentType(QString::fromLatin1(contentType));
    }
    if (!contentEncoding.isEmpty())
        d->responseHeader.addValue(QStringLiteral("Content-Encoding"), QString::fromLatin1(contentEncoding));
    if (!contentType.isEmpty())
        d->responseHeader.setValue(QStringLiteral("Content-Type"), QString::fromLatin1(contentType));
    if (!d->chunked)
        d->responseHeader.setValue(QStringLiteral("Content-Length"), QString::number(d->responseBody.size()));

    QByteArray response = d->responseHeader.toString().toUtf8();
    response.replace(0, qMin(4, protocol.size()), protocol.left(4));
    if (!d->responseBody.isEmpty())
        response += d->responseBody;

    if (displayDebug) {
        qDebug().noquote() << "Server response to" << (d->socket ? d->socket->getPeerAddress() : QString())
                           << "\n" << QString::fromUtf8(response);
    }

    QMutexLocker lock(&d->sendMutex);
    if (d->tls) {
        noteAnswer();
        SSL_write(d->tls.get(), response.constData(), response.size());
    } else {
        sendData(response.constData(), response.size());
    }
}

void OvTCPConnectionProcessor::noteAnswer()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    if (d->owner)
        d->answerOrder.store(d->owner->room().activityOrder(), std::memory_order_relaxed);
}

bool OvTCPConnectionProcessor::sendData(const char *data, int size)
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    noteAnswer();
    return d->socket && sendAll(*d->socket, d->tls.get(), data, size);
}

bool OvTCPConnectionProcessor::sendAll(TCPSocket &socket, SSL *tls, const char *data, qint64 size)
{
    while (size > 0) {
        if (needToStop() || !socket.isConnected())
            return false;
        const int chunk = int(qMin<qint64>(size, std::numeric_limits<int>::max()));
        const int sent = tls ? SSL_write(tls, data, chunk) : socket.send(data, chunk);
        if (sent > 0) {
            data += sent;
            size -= sent;
            continue;
        }
        // A blocking send returns nothing only after its write time-out has
        // passed without a byte taken: a peer that does not read is let go,
        // and the connection ends for every later read and write too.
        const int error = errno;
        if (tls) {
            if (SSL_get_error(tls, sent) == SSL_ERROR_SYSCALL && error == EINTR)
                continue;
        } else if (sent < 0 && error == EINTR) {
            continue;
        }
        socket.shutdown();
        return false;
    }
    return socket.isConnected();
}

bool OvTCPConnectionProcessor::sendData(const QByteArray &data)
{
    QMutexLocker lock(&d_ptr->sendMutex);
    return sendData(data.constData(), data.size());
}

bool OvTCPConnectionProcessor::sendChunk(const QByteArray &chunk)
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    if (!d->socket)
        return false;
    QByteArray buffer = QByteArray::number(chunk.size(), 16);
    buffer += "\r\n";
    buffer += chunk;
    buffer += "\r\n";
    return sendAll(*d->socket, d->tls.get(), buffer.constData(), buffer.size());
}

QString OvTCPConnectionProcessor::codeToMessage(int code)
{
    switch (code) {
    case 200:
        return QCoreApplication::translate("OvTCPConnectionProcessor", "OK");
    case 404:
        return QCoreApplication::translate("OvTCPConnectionProcessor", "Not Found");
    case 451:
        return QCoreApplication::translate("OvTCPConnectionProcessor", "Invalid Parameter");
    case 461:
        return QCoreApplication::translate("OvTCPConnectionProcessor", "Unsupported Transport");
    case 500:
        return QCoreApplication::translate("OvTCPConnectionProcessor", "Internal Server Error");
    case 501:
        return QCoreApplication::translate("OvTCPConnectionProcessor", "Not Implemented");
    case 503:
        return QCoreApplication::translate("OvTCPConnectionProcessor", "Service Unavailable");
    default:
        return QString();
    }
}

QUrl OvTCPConnectionProcessor::getDecodedUrl() const
{
    QByteArray path = d_ptr->requestHeader.path().toUtf8();
    path.replace('+', "%20");
    return QUrl::fromEncoded(path);
}

QString OvTCPConnectionProcessor::extractPath() const
{
    const QString path = d_ptr->requestHeader.path();
    const int scheme = path.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return path;
    const int slash = path.indexOf(QLatin1Char('/'), scheme + 3);
    return slash < 0 ? QString() : path.mid(slash + 1);
}

TCPSocket *OvTCPConnectionProcessor::getSocket() const
{
    return d_ptr->socket.get();
}

SSL *OvTCPConnectionProcessor::getSsl() const
{
    return d_ptr->tls.get();
}

int OvTCPConnectionProcessor::getSocketTimeout() const
{
    return d_ptr->socketTimeout;
}

OvAcceptedConnection OvTCPConnectionProcessor::handOver(OvRequestLine &&requestLine)
{
    OvAcceptedConnection connection(std::move(d_ptr->socket));
    connection.received = std::move(d_ptr->clientRequest);
    d_ptr->clientRequest = QByteArray();
    connection.tls = std::move(d_ptr->tls);
    connection.requestLine = std::move(requestLine);
    return connection;
}
