/*
 * Runs one HTTP GET at a time as a state machine driven by socket events from the I/O service.
 * doGet() starts a non-blocking connect; eventTriggered() then passes each event to the step for
 * the current state: connecting, sending, reading the head, reading the body. Once the head is in,
 * reading pauses until the user calls beginMessageBodyRead(), and the exchange ends in sDone or
 * sFailed with the done signal. One mutex guards the state but is released around every signal, so
 * a step that has emitted must check for a cancel before it goes on.
 */
#include "network/asynchttpclient.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSharedPointer>

#include <cerrno>

#include <sys/socket.h>

#include "foundation/ovlog.h"
#include "network/httpstreamreader.h"
#include "network/socket.h"
#include "network/socketsystem_p.h"

namespace jv_http {

namespace {

// The most that one event reads; a longer answer arrives over several events.
constexpr int kResponseBufferSize = 16384;

// Used for log texts, where -1 shows that the URL names no port; the connection itself then goes
// to port 80.
int urlPortOrMinusOne(const QUrl &url)
{
    return url.port(-1);
}

// The request target as sent: path and query, "/" for an empty path.
QByteArray requestTarget(const QUrl &url)
{
    // A path of "/a b" with the query "x=1" gives "/a%20b?x=1". A fragment is not part of the
    // target.
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

// QUrl gives an IPv6 host without its brackets, which the header needs to set the address apart
// from the port: "::1" with port 8080 becomes "[::1]:8080". Port 80 is left out, as it is the
// default.
QByteArray hostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = url.port(-1);
    if (port != -1 && port != 80)
        host += ':' + QByteArray::number(port);
    return host;
}

} // namespace

// State of the client, guarded by the mutex. The on... steps are entered with the mutex held and
// return with it held, though it may have been free in between for a signal.
struct AsyncHttpClient::Private
{
    AsyncHttpClient *q = nullptr;
    State state = sInit;
    Request request;
    QSharedPointer<TCPSocket> socket;
    QByteArray requestBuffer;
    // Offset in requestBuffer of the next byte to send.
    quint64 requestBytesSent = 0;
    QUrl url;
    HttpStreamReader httpStreamReader;
    QByteArray responseBuffer;
    QString userAgent;
    QString userName;
    QString userPassword;
    // Allows one Digest retry for each doGet(), so a server that keeps answering 401 cannot cause
    // an endless loop.
    bool authorizationTried = false;
    // Survives the reconnect of a Digest retry, which is how the new Authorization reaches
    // buildRequest(); doGet() clears it.
    ParamMap extraHeaders;
    // Set by cancel() and cleared by doGet(); events are ignored while it is set.
    bool terminated = false;
    mutable QMutex mutex;
    // Counts heads as well as bodies, summed over the requests of this client.
    quint64 totalBytesRead = 0;

    // The password is left out because this text goes into the log.
    QString urlText() const { return url.toString(QUrl::RemovePassword); }

    aio::AIOService *service() const { return aio::AIOService::instance(); }

    // Removing a watch that does not exist does nothing, so both types can be removed in any
    // state.
    void stopWatching(const QSharedPointer<TCPSocket> &s)
    {
        if (!s)
            return;
        if (aio::AIOService *aioService = service()) {
            aioService->removeFromWatch(s, aio::read);
            aioService->removeFromWatch(s, aio::write);
        }
    }

    // Emits with the mutex unlocked; returns false when the client was
    // cancelled meanwhile.
    bool emitUnlocked(void (AsyncHttpClient::*signal)(AsyncHttpClient *))
    {
        // Receivers may call back into the client, whose public methods lock this non-recursive
        // mutex. It is locked again before returning, as the caller's QMutexLocker expects.
        mutex.unlock();
        (q->*signal)(q);
        mutex.lock();
        return !terminated;
    }

    bool startConnection(const QUrl &newUrl);
    void buildRequest();
    bool sendPendingRequestBytes();
    int receiveAndParse();
    bool retryWithDigestAuthorization(const Response &response);
    // An exchange ended by an error or a time-out still counts as done if the reader already holds
    // the whole message.
    State finalState() const
    {
        return httpStreamReader.state() == HttpStreamReader::messageComplete ? sDone : sFailed;
    }

    void onWaitingConnect(aio::EventType eventType);
    void onSendingRequest(aio::EventType eventType);
    void onReceivingResponse(aio::EventType eventType);
    void onReadingBody(aio::EventType eventType);
    void onHeadReceived();
};

// Drops the old connection and opens a new one. A failure up to connect() leaves sInit, a refused
// watch leaves sWaitingConnectToHost; onHeadReceived() tells from these two states that a retry
// has already thrown away the first answer. No signal is emitted on failure, only false returned.
bool AsyncHttpClient::Private::startConnection(const QUrl &newUrl)
{
    stopWatching(socket);
    socket.reset();
    state = sInit;
    httpStreamReader.resetState();

    QSharedPointer<TCPSocket> newSocket(new TCPSocket());
    // The service reads the time-out when the watch is registered, so it must be set before that.
    // It limits the wait for the connection as well as for sending.
    if (!newSocket->setNonBlockingMode(true) || !newSocket->setWriteTimeOut(socketTimeoutMs)) {
        OV_LOG(QStringLiteral("Failed to put socket to non blocking mode. %1").arg(net::lastErrnoText()), OV_LOG_DEBUG);
        return false;
    }
    const int port = newUrl.port(80);
    if (!newSocket->connect(newUrl.host(), static_cast<unsigned short>(port), socketTimeoutMs)) {
        OV_LOG(QStringLiteral("Failed to perform async connect to %1:%2. %3")
                   .arg(newUrl.host(), QString::number(urlPortOrMinusOne(newUrl)), net::lastErrnoText()),
            OV_LOG_DEBUG);
        return false;
    }
    url = newUrl;
    state = sWaitingConnectToHost;
    aio::AIOService *aioService = service();
    if (!aioService || !aioService->watchSocket(newSocket, aio::write, q)) {
        OV_LOG(QStringLiteral("Failed to add socket (connecting to %1:%2) to aio service. %3")
                   .arg(newUrl.host(), QString::number(urlPortOrMinusOne(newUrl)), net::lastErrnoText()),
            OV_LOG_DEBUG);
        return false;
    }
    // An event that arrives at once has to wait for the mutex, so it finds the socket already
    // stored here and is not taken for one of an earlier connection.
    socket = newSocket;
    return true;
}

void AsyncHttpClient::Private::buildRequest()
{
    // Built afresh: nothing of an earlier request (an Authorization for
    // another host among it) is carried over.
    request = Request();
    request.requestLine.method = methodGet;
    request.requestLine.url = QUrl::fromEncoded(requestTarget(url));
    request.requestLine.version = httpVersion11;
    if (!userAgent.isEmpty())
        request.headers["User-Agent"] = userAgent.toLatin1();
    request.headers["Accept"] = "*/*";
    // Asks for a body without content coding such as gzip.
    request.headers["Accept-Encoding"] = "identity";
    request.headers["Host"] = hostHeader(url);
    // Basic credentials go out with the first request, without waiting for a 401.
    if (!userName.isEmpty() || !userPassword.isEmpty())
        request.headers["Authorization"] = BasicAuthorization(userName.toLatin1(), userPassword.toLatin1()).toString();
    // Applied last, so that an extra header replaces one of the same name set above, as the Digest
    // answer does with Basic.
    for (const auto &header: extraHeaders)
        request.headers[header.first] = header.second;
}

// Sends what the socket takes now. If it accepts 300 of 500 bytes, the next writable event sends
// the other 200. A full socket buffer counts as success without progress; false means a real
// error, with errno still set for the caller's log.
bool AsyncHttpClient::Private::sendPendingRequestBytes()
{
    const int left = requestBuffer.size() - static_cast<int>(requestBytesSent);
    const int sent = socket->send(requestBuffer.constData() + requestBytesSent, left);
    if (sent < 0)
        return net::isWouldBlock(errno);
    requestBytesSent += static_cast<quint64>(sent);
    return true;
}

// Reads once and feeds the parser. A result of 0 covers both no data yet and a connection closed
// by the peer; only the state tells them apart, as a close sets sDone. A result of -1 comes with
// sFailed.
int AsyncHttpClient::Private::receiveAndParse()
{
    const int received = socket->recv(responseBuffer.data(), responseBuffer.size());
    if (received < 0) {
        if (net::isWouldBlock(errno))
            return 0;
        OV_LOG(QStringLiteral("AsyncHttpClient. Error reading socket (%1). Url %2").arg(net::lastErrnoText(), urlText()),
            OV_LOG_ERROR);
        state = sFailed;
        return -1;
    }
    if (received == 0) {
        state = sDone;
        return 0;
    }
    totalBytesRead += static_cast<quint64>(received);
    if (!httpStreamReader.consume(responseBuffer, received)) {
        OV_LOG(QStringLiteral("Error parsing http response from %1. %2").arg(urlText(), httpStreamReader.errorText()),
            OV_LOG_DEBUG);
        state = sFailed;
        return -1;
    }
    // In the other reader states more input is needed, and the client's state stays as it was.
    if (httpStreamReader.state() == HttpStreamReader::messageComplete)
        state = sDone;
    else if (httpStreamReader.state() == HttpStreamReader::parseFailed)
        state = sFailed;
    return received;
}

// Answers a Digest challenge by connecting again with a matching Authorization header. When false
// is returned before the reconnect, the state and the reader are untouched, so the caller can
// still hand the 401 to the user.
bool AsyncHttpClient::Private::retryWithDigestAuthorization(const Response &response)
{
    const auto header = response.headers.find("WWW-Authenticate");
    if (header == response.headers.end())
        return false;
    WWWAuthenticate challenge;
    if (!challenge.parse(header->second) || challenge.authScheme != AuthScheme::digest)
        return false;
    DigestAuthorization authorization;
    if (!makeDigestAuthorization(userName, userPassword, challenge.params, QString::fromLatin1(requestTarget(url)),
            &authorization)) {
        return false;
    }
    extraHeaders[authorizationHeaderName] = authorization.toString();
    authorizationTried = true;
    // The request itself is rebuilt only after the new connection is up, in onWaitingConnect().
    return startConnection(url);
}

void AsyncHttpClient::Private::onWaitingConnect(aio::EventType eventType)
{
    int errorCode = 0;
    if (eventType == aio::write) {
        // A refused or failed connection also reports writability.
        socklen_t len = sizeof(errorCode);
        if (::getsockopt(socket->handle(), SOL_SOCKET, SO_ERROR, &errorCode, &len) != 0)
            errorCode = errno;
        if (errorCode == 0) {
            buildRequest();
            request.serialize(&requestBuffer);
            requestBytesSent = 0;
            state = sSendingRequest;
            // The receiver may have cancelled during the signal; nothing may be sent then.
            if (!emitUnlocked(&AsyncHttpClient::tcpConnectionEstablished))
                return;
            // The socket has just been reported writable, so sending starts within the same event.
            onSendingRequest(eventType);
            return;
        }
    } else if (eventType == aio::timedOut) {
        errorCode = ETIMEDOUT;
    } else if (eventType == aio::error) {
        errorCode = socket->lastErrorCode();
    } else {
        // Other event types say nothing about the connection, so the wait goes on.
        return;
    }
    OV_LOG(QStringLiteral("Failed to connect to %1:%2. %3")
               .arg(url.host(), QString::number(urlPortOrMinusOne(url)), net::errnoText(errorCode)),
        OV_LOG_DEBUG);
    state = sFailed;
    service()->removeFromWatch(socket, aio::write);
    emitUnlocked(&AsyncHttpClient::done);
}

void AsyncHttpClient::Private::onSendingRequest(aio::EventType eventType)
{
    if (eventType == aio::error || eventType == aio::timedOut) {
        if (eventType == aio::error) {
            OV_LOG(QStringLiteral("Error sending http request to %1. %2").arg(urlText(), net::errnoText(socket->lastErrorCode())),
                OV_LOG_DEBUG);
        } else {
            OV_LOG(QStringLiteral("Error sending http request from %1. Socket write operation has timed out").arg(urlText()),
                OV_LOG_DEBUG);
        }
        state = finalState();
        emitUnlocked(&AsyncHttpClient::done);
        return;
    }
    if (!sendPendingRequestBytes()) {
        OV_LOG(QStringLiteral("Failed to send request to %1. %2").arg(urlText(), net::lastErrnoText()), OV_LOG_DEBUG);
        state = sFailed;
        service()->removeFromWatch(socket, aio::write);
        emitUnlocked(&AsyncHttpClient::done);
        return;
    }
    // The write watch stays in place, and the next writable event sends the rest.
    if (requestBytesSent < static_cast<quint64>(requestBuffer.size()))
        return;
    OV_LOG(QStringLiteral("Http request has been successfully sent to %1").arg(urlText()), OV_LOG_DEBUG2);
    state = sReceivingResponse;
    // A connected socket with nothing to send is writable nearly all the time, so a watch left in
    // place would call the handler over and over.
    service()->removeFromWatch(socket, aio::write);
    // Has to come before the read watch, which takes over the time-out at registration.
    socket->setReadTimeOut(socketTimeoutMs);
    // Without a watch no answer would ever be seen: the request ends here.
    if (!service()->watchSocket(socket, aio::read, q)) {
        OV_LOG(QStringLiteral("HttpClient (%1). Failed to start socket polling. %2").arg(urlText(), net::lastErrnoText()),
            OV_LOG_DEBUG);
        state = sFailed;
        emitUnlocked(&AsyncHttpClient::done);
    }
}

void AsyncHttpClient::Private::onReceivingResponse(aio::EventType eventType)
{
    if (eventType == aio::error || eventType == aio::timedOut) {
        if (eventType == aio::error) {
            OV_LOG(QStringLiteral("Error reading http response from %1. %2").arg(urlText(), net::errnoText(socket->lastErrorCode())),
                OV_LOG_DEBUG);
        } else {
            OV_LOG(QStringLiteral("Error reading http response from %1. Socket read operation has timed out").arg(urlText()),
                OV_LOG_DEBUG);
        }
        state = finalState();
        emitUnlocked(&AsyncHttpClient::done);
        return;
    }
    receiveAndParse();
    const HttpStreamReader::State readerState = httpStreamReader.state();
    // The head is still incomplete. Normally the next event brings more, but if the read ended the
    // exchange, even by an orderly close that set sDone, there is no usable response and it has
    // failed.
    if (readerState == HttpStreamReader::awaitingStartLine || readerState == HttpStreamReader::readingHeaders) {
        if (state == sDone || state == sFailed) {
            state = sFailed;
            emitUnlocked(&AsyncHttpClient::done);
        }
        return;
    }
    onHeadReceived();
}

// Runs once the reader is past the headers. It either starts the Digest retry or announces the
// response and settles how the exchange goes on.
void AsyncHttpClient::Private::onHeadReceived()
{
    const Response *response = httpStreamReader.message().response();
    if (!response) {
        OV_LOG(QStringLiteral("Unexpectedly received request from %1:%2 while expecting response! Ignoring...")
                   .arg(url.host(), QString::number(urlPortOrMinusOne(url))),
            OV_LOG_DEBUG);
        state = sFailed;
        emitUnlocked(&AsyncHttpClient::done);
        return;
    }
    OV_LOG(QStringLiteral("Http response from %1 has been successfully read. Status line: %2(%3)")
               .arg(urlText(), QString::number(response->statusLine.statusCode),
                   QString::fromLatin1(response->statusLine.reasonPhrase)),
        OV_LOG_DEBUG);
    // Retried only when there are credentials to answer with. If the challenge is not Digest or
    // cannot be answered, the 401 goes to the user like any other response.
    if (response->statusLine.statusCode == 401 && !authorizationTried
        && (!userName.isEmpty() || !userPassword.isEmpty())) {
        // Copied: the retry resets the reader that holds the response.
        const Response challenge = *response;
        if (retryWithDigestAuthorization(challenge))
            return;
        if (state == sInit || state == sWaitingConnectToHost) {
            // The retry could not start; the first answer is gone with the
            // reset reader.
            state = sFailed;
            emitUnlocked(&AsyncHttpClient::done);
            return;
        }
    }

    // Pauses reading until beginMessageBodyRead(). With the watch left in place, unread data would
    // keep raising events that sResponseReceived ignores.
    service()->removeFromWatch(socket, aio::read);
    // Part or all of the body may have come in the same read as the head. This is worked out
    // before the signal, because a receiver can take the buffered bytes during it.
    const bool bodyExpected = httpStreamReader.state() == HttpStreamReader::readingBody
        || httpStreamReader.currentMessageBodySize() > 0;
    const State afterHead = httpStreamReader.state() == HttpStreamReader::parseFailed ? sFailed : sDone;
    // Replaces an sDone or sFailed set by the read, so that a receiver can call
    // beginMessageBodyRead() even when the whole message is already here; the final state is set
    // again below.
    state = sResponseReceived;
    if (!emitUnlocked(&AsyncHttpClient::responseReceived))
        return;
    if (bodyExpected) {
        // The receiver began to read the body during the signal. Bytes that came with the head are
        // announced now, since no socket event will report them again.
        if (httpStreamReader.currentMessageBodySize() > 0 && state == sReadingMessageBody) {
            if (!emitUnlocked(&AsyncHttpClient::someMessageBodyAvailable))
                return;
        }
        // Nothing is left to read from the socket, so the exchange ends here. Otherwise it stays
        // open, and onReadingBody() finishes it once the user has begun to read.
        if (httpStreamReader.state() != HttpStreamReader::readingBody) {
            state = httpStreamReader.state() == HttpStreamReader::parseFailed ? sFailed : sDone;
            emitUnlocked(&AsyncHttpClient::done);
        }
        return;
    }
    state = afterHead;
    emitUnlocked(&AsyncHttpClient::done);
}

void AsyncHttpClient::Private::onReadingBody(aio::EventType eventType)
{
    if (eventType == aio::error || eventType == aio::timedOut) {
        // A silent server fails the exchange after the read time-out rather
        // than keeping the client waiting for ever.
        if (eventType == aio::error) {
            OV_LOG(QStringLiteral("Error reading http response message body from %1. %2")
                       .arg(urlText(), net::errnoText(socket->lastErrorCode())),
                OV_LOG_DEBUG);
        } else {
            OV_LOG(QStringLiteral("Error reading http response from %1. Socket read operation has timed out").arg(urlText()),
                OV_LOG_DEBUG);
        }
        state = finalState();
        service()->removeFromWatch(socket, aio::read);
        emitUnlocked(&AsyncHttpClient::done);
        return;
    }
    const int received = receiveAndParse();
    // The read finished or failed the exchange, so the watch goes before any signal is emitted.
    if (state != sReadingMessageBody)
        service()->removeFromWatch(socket, aio::read);
    // The last piece of the body is announced before done, so a receiver can fetch it before the
    // exchange is reported finished.
    if (received > 0 && httpStreamReader.currentMessageBodySize() > 0) {
        if (!emitUnlocked(&AsyncHttpClient::someMessageBodyAvailable))
            return;
    }
    if (state == sFailed || state == sDone)
        emitUnlocked(&AsyncHttpClient::done);
}

// ---- AsyncHttpClient ----

AsyncHttpClient::AsyncHttpClient():
    d(new Private())
{
    d->q = this;
    d->responseBuffer.resize(kResponseBufferSize);
}

AsyncHttpClient::~AsyncHttpClient()
{
    cancel();
}

// Ends a running exchange first; cancel() locks the mutex itself, so it has to be called before
// the lock here. On false no done signal follows, so the caller must check the result.
bool AsyncHttpClient::doGet(const QUrl &url)
{
    cancel();
    QMutexLocker lock(&d->mutex);
    d->terminated = false;
    d->authorizationTried = false;
    // A Digest answer is computed for one challenge and target and must not go out with another
    // request.
    d->extraHeaders.clear();
    return d->startConnection(url);
}

void AsyncHttpClient::cancel()
{
    QSharedPointer<TCPSocket> socket;
    {
        QMutexLocker lock(&d->mutex);
        // An earlier cancel() has already taken on the removal of the watches.
        if (d->terminated)
            return;
        // Set under the mutex: a handler that gets the mutex later does nothing, and one in the
        // middle of a signal learns of it when emitUnlocked() returns.
        d->terminated = true;
        // A copy, because the member may change once the mutex is released.
        socket = d->socket;
    }
    // Without the mutex: from the user's thread this waits for a running
    // handler, which needs the mutex.
    d->stopWatching(socket);
}

bool AsyncHttpClient::beginMessageBodyRead()
{
    QMutexLocker lock(&d->mutex);
    // Relies on the order of the State values: the states before the head is complete must compare
    // lower than sResponseReceived.
    if (d->state < sResponseReceived) {
        OV_LOG(QStringLiteral("HttpClient (%1). Message body cannot be read while in state %2")
                   .arg(d->urlText(), stateName(d->state)),
            OV_LOG_DEBUG);
        return false;
    }
    // The body is already being read or the exchange is over, so there is no watch to start.
    if (d->state != sResponseReceived)
        return true;
    d->state = sReadingMessageBody;
    aio::AIOService *service = d->service();
    if (service && service->watchSocket(d->socket, aio::read, this))
        return true;
    OV_LOG(QStringLiteral("HttpClient (%1). Failed to start socket polling. %2").arg(d->urlText(), net::lastErrnoText()),
        OV_LOG_DEBUG);
    // Back to the paused state, so that the call can be repeated.
    d->state = sResponseReceived;
    return false;
}

AsyncHttpClient::State AsyncHttpClient::state() const
{
    QMutexLocker lock(&d->mutex);
    return d->state;
}

QString AsyncHttpClient::stateName(State state)
{
    switch (state) {
    case sInit: return QStringLiteral("init");
    case sWaitingConnectToHost: return QStringLiteral("waitingConnectToHost");
    case sSendingRequest: return QStringLiteral("sendingRequest");
    case sReceivingResponse: return QStringLiteral("receivingResponse");
    case sResponseReceived: return QStringLiteral("responseReceived");
    case sReadingMessageBody: return QStringLiteral("readingMessageBody");
    case sFailed: return QStringLiteral("failed");
    case sDone: return QStringLiteral("done");
    }
    return QStringLiteral("unknown");
}

// The pointer leads into the reader, which the next doGet() and a Digest retry reset, so callers
// must not keep it across either.
const Response *AsyncHttpClient::response() const
{
    QMutexLocker lock(&d->mutex);
    return d->httpStreamReader.message().response();
}

QByteArray AsyncHttpClient::fetchMessageBodyBuffer()
{
    QMutexLocker lock(&d->mutex);
    return d->httpStreamReader.takeMessageBody();
}

QByteArray AsyncHttpClient::contentType() const
{
    QMutexLocker lock(&d->mutex);
    const HttpMessage &message = d->httpStreamReader.message();
    // Without a parsed message there are no headers to look in; the result is then empty.
    if (message.type() == MessageType::none)
        return QByteArray();
    return headerValue(message.headers(), "Content-Type");
}

// Changes only once connect() has accepted the new address, so a doGet() that fails earlier leaves
// the previous URL.
QUrl AsyncHttpClient::url() const
{
    QMutexLocker lock(&d->mutex);
    return d->url;
}

quint64 AsyncHttpClient::totalBytesRead() const
{
    QMutexLocker lock(&d->mutex);
    return d->totalBytesRead;
}

// Like the user name and password, this is read when the connection is up, so a change made while
// connecting still goes into that request.
void AsyncHttpClient::setUserAgent(const QString &userAgent)
{
    QMutexLocker lock(&d->mutex);
    d->userAgent = userAgent;
}

void AsyncHttpClient::setUserName(const QString &userName)
{
    QMutexLocker lock(&d->mutex);
    d->userName = userName;
}

void AsyncHttpClient::setUserPassword(const QString &userPassword)
{
    QMutexLocker lock(&d->mutex);
    d->userPassword = userPassword;
}

void AsyncHttpClient::eventTriggered(Socket *socket, aio::EventType eventType)
{
    // A receiver of a signal may give up its reference during the event; this one keeps the client
    // alive until the step has returned.
    addRef();
    {
        QMutexLocker lock(&d->mutex);
        // A callback for the socket of an earlier connection of this client.
        if (!d->terminated && d->socket && d->socket.data() == socket) {
            switch (d->state) {
            case sWaitingConnectToHost: d->onWaitingConnect(eventType); break;
            case sSendingRequest: d->onSendingRequest(eventType); break;
            case sReceivingResponse: d->onReceivingResponse(eventType); break;
            case sReadingMessageBody: d->onReadingBody(eventType); break;
            // Events in the remaining states, such as sResponseReceived, have no step and are
            // ignored.
            default: break;
            }
            // Some failing steps emit done with a watch still in place; it is removed here. If the
            // receiver started a new request from the signal, the state is no longer final and the
            // new socket keeps its watch.
            if ((d->state == sFailed || d->state == sDone) && d->socket)
                d->stopWatching(d->socket);
        }
    }
    // Comes after the mutex is unlocked: if this was the last reference, the mutex goes with the
    // client. The destructor then runs in the I/O thread, where removing its own watches does not
    // wait.
    release();
}

} // namespace jv_http
