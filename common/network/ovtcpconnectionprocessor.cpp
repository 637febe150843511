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
#include "network/ovtcplistener.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/socket.h"
#include "network/socketsystem_p.h"

namespace {

// Where the head of a message ends: after its first empty line. A line ends
// at a line feed, with or without a carriage return before it, so that
// "\r\n\r\n", "\n\n" and their mixtures all end a head. Looks only at bytes
// not yet scanned.
class HeadScanner
{
public:
    // Returns the offset just past the head terminator, or -1.
    qint64 scan(const QByteArray &data)
    {
        if (m_headEnd >= 0)
            return m_headEnd;
        const char *bytes = data.constData();
        const int size = data.size();
        while (m_scanned < size) {
            const void *found = std::memchr(bytes + m_scanned, '\n', size_t(size - m_scanned));
            if (!found) {
                m_scanned = size;
                return -1;
            }
            const int lineFeed = int(static_cast<const char *>(found) - bytes);
            int next = lineFeed + 1;
            if (next < size && bytes[next] == '\r')
                ++next;
            if (next >= size) {
                // The line after it has not come yet: looked at again.
                m_scanned = lineFeed;
                return -1;
            }
            if (bytes[next] == '\n') {
                m_headEnd = next + 1;
                return m_headEnd;
            }
            m_scanned = lineFeed + 1;
        }
        return -1;
    }

private:
    int m_scanned = 0;
    qint64 m_headEnd = -1;
};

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

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The value of the first "Content-Length" field of the head (a header name
// at the start of a line, in any case); 0 when absent or not a number.
qint64 headContentLength(const char *data, qint64 size)
{
    static const char name[] = "content-length";
    const qint64 nameLength = sizeof(name) - 1;
    qint64 lineStart = 0;
    while (lineStart < size) {
        qint64 lineEnd = lineStart;
        while (lineEnd < size && data[lineEnd] != '\n')
            ++lineEnd;
        if (lineStart > 0 && lineEnd - lineStart > nameLength
            && qstrnicmp(data + lineStart, name, uint(nameLength)) == 0) {
            qint64 pos = lineStart + nameLength;
            while (pos < lineEnd && isBlank(data[pos]))
                ++pos;
            if (pos < lineEnd && data[pos] == ':') {
                const QByteArray value = QByteArray(data + pos + 1, int(lineEnd - pos - 1)).trimmed();
                bool ok = false;
                const qint64 length = value.toLongLong(&ok);
                return ok && length > 0 ? length : 0;
            }
        }
        lineStart = lineEnd + 1;
    }
    return 0;
}

qint64 completeLength(const QByteArray &data, qint64 headEnd)
{
    const qint64 contentLength = headContentLength(data.constData(), headEnd);
    if (contentLength > std::numeric_limits<qint64>::max() - headEnd)
        return 0;
    const qint64 total = headEnd + contentLength;
    return total <= data.size() ? total : 0;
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
    line.pieces = (line.lineFeed >= 0 ? bytes.left(line.lineFeed) : bytes).split(' ');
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
        d->owner->noteBusyConnection(this);
}

bool OvTCPConnectionProcessor::dropHandedOutRequest()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    d->requestHandedOut = false;
    d->headStartMs = 0;
    d->bodyStartMs = 0;
    const qint64 previous = isFullMessage(d->clientRequest);
    if (previous > 0)
        d->clientRequest.remove(0, int(previous));
    // A large body leaves its buffer behind: what followed it moves to one
    // of its own size, so that a kept-alive connection does not hold it.
    if (d->clientRequest.capacity() > 2 * readBufferSize)
        d->clientRequest = QByteArray(d->clientRequest.constData(), d->clientRequest.size());
    releaseBody();
    return d->clientRequest.isEmpty();
}

void OvTCPConnectionProcessor::releaseBody()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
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
    if (d->bodyStartMs == 0 && headFieldLines(d->clientRequest.constData(), headEnd) > maxHeadFields) {
        warnRefusedHead(QStringLiteral("Request head from %1 has more than %2 fields; closing")
                            .arg(d->socket ? d->socket->getPeerAddress() : QString()).arg(maxHeadFields));
        d->readFailure = ReadFailure::TooManyFields;
        return HeadCheck::Refused;
    }
    if (headOnly)
        return HeadCheck::Complete;
    const qint64 contentLength = headContentLength(d->clientRequest.constData(), headEnd);
    if (contentLength > maxRequestSize - headEnd) {
        warnRefusedHead(QStringLiteral("Too large HTTP client request. Ignoring"));
        d->readFailure = ReadFailure::TooLarge;
        return HeadCheck::Refused;
    }
    if (d->clientRequest.size() >= headEnd + contentLength) {
        d->requestHandedOut = true;
        return HeadCheck::Complete;
    }
    if (d->bodyStartMs == 0) {
        d->bodyStartMs = aio::monotonicMs();
        if (!reserveBody(contentLength)) {
            static OvLogLimiter limiter(QStringLiteral("body refused for memory"));
            limiter.log(QStringLiteral("A body of %1 bytes from %2 would take the bodies held at once above %3 "
                                       "bytes; refused")
                            .arg(contentLength).arg(d->socket ? d->socket->getPeerAddress() : QString())
                            .arg(maxBodiesHeld));
            d->readFailure = ReadFailure::NoRoomForBody;
            return HeadCheck::Refused;
        }
        d->bodyReserved = contentLength;
        // One buffer of the request's size, rather than one that doubles as
        // the body comes: the allocator keeps the blocks of such growth in
        // its arenas, where a burst of large bodies would stay resident long
        // after it has gone.
        d->clientRequest.reserve(int(headEnd + contentLength));
    }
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
        d->owner->noteIdleConnection(this, d->answerOrder.load(std::memory_order_relaxed));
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
        // The handshake counts as part of the first head.
        d->headStartMs = aio::monotonicMs();
        d->tls.reset(SSL_new(d->owner->getSslContext()));
        if (!d->tls)
            return fail(ReadFailure::Closed);
        if (SSL_set_fd(d->tls.get(), d->socket->handle()) != 1 || SSL_accept(d->tls.get()) != 1)
            return fail(ReadFailure::Closed);
    }

    // Every read lands here and is appended at once: one buffer for each
    // thread rather than one for each processor, most of which (a relayed
    // connection's) never read.
    thread_local std::unique_ptr<char[]> readBuffer(new char[readBufferSize]);
    HeadScanner scanner;
    for (;;) {
        if (needToStop())
            return fail(ReadFailure::Closed);
        if (d->headStartMs == 0 && !d->clientRequest.isEmpty()) {
            d->headStartMs = aio::monotonicMs();
            noteBusy();
        }
        // Only before the request line: its deadline runs from the first of
        // them.
        if (d->bodyStartMs == 0 && dropLeadingEmptyLines(d->clientRequest))
            scanner = HeadScanner();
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
        }
        if (!d->socket->isConnected())
            return fail(ReadFailure::Closed);

        // While a head or a body is under way, every wait ends at its
        // deadline.
        const qint64 phaseStart = headEnd < 0 ? d->headStartMs : d->bodyStartMs;
        const int phaseDeadline = headEnd < 0 ? deadlineMs : bodyDeadline;
        if (phaseStart != 0 && !(d->tls && SSL_pending(d->tls.get()) > 0)) {
            const qint64 left = phaseStart + phaseDeadline - aio::monotonicMs();
            const unsigned int readTimeOut = d->socket->getReadTimeOut();
            const bool deadlineFirst = readTimeOut == 0 || left <= qint64(readTimeOut);
            const int ready = left > 0
                ? net::pollDescriptor(d->socket->handle(), POLLIN, int(deadlineFirst ? left : readTimeOut))
                : 0;
            if (ready < 0)
                return fail(ReadFailure::Closed);
            if (ready == 0 && !deadlineFirst)
                return fail(ReadFailure::TimedOut);
            if (ready == 0) {
                if (OvLog::instance()->isActive(OV_LOG_DEBUG)) {
                    OV_LOG(QStringLiteral("Request %1 from %2 not complete within %3 ms; closing")
                               .arg(headEnd < 0 ? QStringLiteral("head") : QStringLiteral("body"))
                               .arg(d->socket->getPeerAddress()).arg(phaseDeadline),
                        OV_LOG_DEBUG);
                }
                return fail(ReadFailure::DeadlinePassed);
            }
        }
        int received;
        if (d->tls) {
            received = SSL_read(d->tls.get(), readBuffer.get(), readBufferSize);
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
            received = d->socket->recv(readBuffer.get(), readBufferSize);
            if (received < 0) {
                const int error = errno;
                if (error == EINTR)
                    continue;
                return fail(net::isWouldBlock(error) ? ReadFailure::TimedOut : ReadFailure::Closed);
            }
            if (received == 0)
                return fail(ReadFailure::Closed);
        }
        d->clientRequest.append(readBuffer.get(), received);
    }
}

qint64 OvTCPConnectionProcessor::isFullMessage(const QByteArray &message)
{
    HeadScanner scanner;
    const qint64 headEnd = scanner.scan(message);
    if (headEnd < 0)
        return 0;
    return completeLength(message, headEnd);
}

void OvTCPConnectionProcessor::parseRequest()
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    HeadScanner scanner;
    const qint64 headEnd = scanner.scan(d->clientRequest);
    const QByteArray head = headEnd >= 0 ? d->clientRequest.left(int(headEnd)) : d->clientRequest;

    // Only the log at its most detailed level sees a request, never the
    // standard error stream; secrets are hidden and bodies left out.
    if (OvLog::instance()->isActive(OV_LOG_DEBUG2)) {
        const qint64 length = isFullMessage(d->clientRequest);
        const qint64 bodySize = qMax<qint64>(0, length - head.size());
        OV_LOG(QStringLiteral("Client request from %1: ").arg(d->socket ? d->socket->getPeerAddress() : QString())
                + QString::fromUtf8(maskedHead(head))
                + (bodySize > 0 ? QStringLiteral("(%1 bytes of body)").arg(bodySize) : QString()),
            OV_LOG_DEBUG2);
    }

    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return;
    const QList<QByteArray> parts = lines.first().trimmed().split(' ');
    if (parts.size() != 3) {
        static OvLogLimiter limiter(QStringLiteral("invalid request line"));
        limiter.log(QStringLiteral("Invalid request format."));
        return;
    }
    const QByteArray &version = parts[2];
    const int slash = version.indexOf('/');
    d->protocol = slash >= 0 ? version.left(slash) : version;
    int major = 1;
    int minor = 0;
    if (slash >= 0) {
        const QByteArray numbers = version.mid(slash + 1);
        const int dot = numbers.indexOf('.');
        major = (dot >= 0 ? numbers.left(dot) : numbers).toInt();
        minor = dot >= 0 ? numbers.mid(dot + 1).toInt() : 0;
    }
    d->requestHeader.setRequest(QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]), major, minor);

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

    if (headEnd >= 0) {
        const qint64 contentLength = d->requestHeader.value(QStringLiteral("content-length")).toLongLong();
        if (contentLength > 0) {
            const qint64 available = d->clientRequest.size() - headEnd;
            d->requestBody = d->clientRequest.mid(int(headEnd), int(qMin(contentLength, available)));
        }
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
        d->answerOrder.store(d->owner->activityOrder(), std::memory_order_relaxed);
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
