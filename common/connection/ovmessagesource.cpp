#include "connection/ovmessagesource.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include "api/proto/message.pb.h"
#include "connection/ovcentralservertlspolicy.h"
#include "connection/ovpbstreamparser.h"
#include "connection/ovsendoncebody.h"
#include "connection/ovsessionmanager.h"
#include "foundation/ovlog.h"
#include "foundation/ovretrylog.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// What QNetworkAccessManager holds for us between two reads; the server
// waits while it is full.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

quint32 nextSequenceNumber(quint32 number)
{
    return number == 0xFFFFFFFFu ? 1u : number + 1u;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const QString scheme = a.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return scheme == b.scheme().toLower() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort) == b.port(defaultPort);
}

QString urlForLog(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

// 0 without an HTTP answer.
int httpStatusOf(const QNetworkReply *reply)
{
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return code.isValid() ? code.toInt() : 0;
}

bool isEventBodyStatus(int httpStatus)
{
    return httpStatus == 0 || (httpStatus >= 200 && httpStatus <= 299);
}

// From this size on, a block's passage is followed by handing freed memory
// back to the system.
constexpr qint64 kLargeBlockBytes = 16 * 1024 * 1024;

// How long the blocks that came at once are handed out before the event loop
// has its turn.
constexpr qint64 kDispatchSliceMs = 50;

// A large block leaves the memory it passed through (the HTTP client's
// buffers, each read) free in the allocator's arenas of the threads
// involved, which keep it from the system for good; the allocator is asked
// to give back what is free.
void returnFreedMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace

struct OvMessageSource::Private
{
    QUrl url;
    int reconnectTimeoutMs = 0;
    QString authKey;
    QString userName;
    QString password;
    // Children of the source.
    QNetworkAccessManager *manager = nullptr;
    QTimer *pingTimer = nullptr;
    QTimer *reconnectTimer = nullptr;
    // Fires once a stream that delivered a block has stayed open kSettleMs.
    QTimer *settleTimer = nullptr;
    // Hands out the blocks a slice left, from the event loop.
    QTimer *dispatchTimer = nullptr;
    QNetworkReply *reply = nullptr;
    // A stream ended: the next one starts on a connection of its own.
    bool freshConnectionNeeded = false;
    OvPbStreamParser parser;
    // The parser has held a large block since the memory was last given
    // back.
    bool largeBlockHeld = false;
    bool timedOut = false;
    // From doStop until the next startRequest: nothing more is handed out
    // or started.
    bool stopped = false;
    // Set when the source itself ends the reply as an error; the reason that
    // connectionClosed carries.
    QString abortReason;
    // Of the last numbered message of this stream; 0 before the first.
    quint32 lastSequenceNumber = 0;
    qint64 lastDataMs = 0;
    int redirects = 0;
    int tlsGeneration = 0;
    int checkPeriodMs = OvMessageSource::kCheckPeriodMs;
    int silenceLimitMs = OvMessageSource::kSilenceLimitMs;
    QElapsedTimer monotonic;
    std::function<qint64()> clockForTest;

    // Pacing, on the monotonic clock.
    OvMessageSource::Pacing pacing;
    // When the last stream was asked for; -1 before the first.
    qint64 lastAttemptMs = -1;
    int backoffSteps = 0;
    // Of the open (or the last) stream.
    bool gotBlock = false;
    bool gotOtherBlock = false;
    qint64 droppedBytes = 0;

    // What the log has been told: the attempts as a retry loop's.
    bool everOpened = false;
    OvRetryLog attemptsLog;

    qint64 realMs() const { return monotonic.elapsed(); }
};

OvMessageSource::OvMessageSource(const QUrl &url, int reconnectTimeout):
    d(new Private())
{
    d->url = url;
    d->reconnectTimeoutMs = reconnectTimeout;
    d->monotonic.start();
    d->manager = new QNetworkAccessManager(this);
    d->tlsGeneration = OvCentralServerTlsPolicy::generation();
    d->pingTimer = new QTimer(this);
    d->reconnectTimer = new QTimer(this);
    d->reconnectTimer->setSingleShot(true);
    d->settleTimer = new QTimer(this);
    d->settleTimer->setSingleShot(true);
    d->dispatchTimer = new QTimer(this);
    d->dispatchTimer->setSingleShot(true);

    connect(this, &OvMessageSource::stopped, this, &OvMessageSource::doStop);
    connect(d->manager, &QNetworkAccessManager::authenticationRequired, this,
            &OvMessageSource::slotAuthenticationRequired);
    connect(d->pingTimer, &QTimer::timeout, this, &OvMessageSource::onPingTimer);
    connect(d->manager, &QNetworkAccessManager::sslErrors, this, &OvMessageSource::sslErrors);
    connect(d->reconnectTimer, &QTimer::timeout, this, &OvMessageSource::startRequest);
    connect(d->settleTimer, &QTimer::timeout, this, &OvMessageSource::noteSettled);
    connect(d->dispatchTimer, &QTimer::timeout, this, [this] {
        if (d->reply && d->reply->isFinished())
            httpFinished();
        else
            httpReadyRead();
    });
    // New trust settings (a certificate, a deleted pin) are tried at once,
    // not after a back-off that a run of refusals drew out to its limit.
    connect(OvCentralServerTlsPolicy::Notifier::instance(), &OvCentralServerTlsPolicy::Notifier::configured, this,
            [this] {
                if (!d->reply && d->reconnectTimer->isActive())
                    d->reconnectTimer->start(0);
            });
}

OvMessageSource::~OvMessageSource()
{
    blockSignals(true);
    d->pingTimer->stop();
    d->reconnectTimer->stop();
    d->settleTimer->stop();
    if (QNetworkReply *reply = d->reply) {
        d->reply = nullptr;
        reply->disconnect(this);
        delete reply;
    }
}

void OvMessageSource::setAuthKey(const QString &authKey)
{
    d->authKey = authKey;
}

void OvMessageSource::setCredentials(const QString &userName, const QString &password)
{
    d->userName = userName;
    d->password = password;
}

QUrl OvMessageSource::url() const
{
    return d->url;
}

void OvMessageSource::setTimingForTest(int checkPeriodMs, int silenceLimitMs)
{
    d->checkPeriodMs = checkPeriodMs;
    d->silenceLimitMs = silenceLimitMs;
    if (d->pingTimer->isActive())
        d->pingTimer->start(checkPeriodMs);
}

void OvMessageSource::setClockForTest(std::function<qint64()> nowMs)
{
    d->clockForTest = std::move(nowMs);
}

void OvMessageSource::setPacingForTest(const Pacing &pacing)
{
    d->pacing = pacing;
}

qint64 OvMessageSource::nowMs() const
{
    return d->clockForTest ? d->clockForTest() : d->monotonic.elapsed();
}

void OvMessageSource::startRequest()
{
    d->stopped = false;
    if (d->reply)
        return;
    const qint64 now = d->realMs();
    if (d->lastAttemptMs >= 0 && now - d->lastAttemptMs < d->pacing.minAttemptGapMs) {
        d->reconnectTimer->start(int(d->lastAttemptMs + d->pacing.minAttemptGapMs - now));
        return;
    }
    d->lastAttemptMs = now;
    d->gotBlock = false;
    d->gotOtherBlock = false;
    // The numbers of the stream before show nothing of this one.
    d->lastSequenceNumber = 0;
    d->droppedBytes = 0;
    d->settleTimer->stop();
    d->reconnectTimer->stop();
    d->parser.clear();
    d->timedOut = false;
    d->abortReason.clear();

    QUrl requestUrl = d->url;
    // The credentials travel in the header only: in the URL Qt would quote
    // them in its error texts.
    requestUrl.setUserInfo(QString());
    QNetworkRequest request(requestUrl);
    request.setRawHeader("Authorization", OvSessionManager::basicAuthorization(d->url));
    if (!d->authKey.isEmpty())
        request.setRawHeader("X-Halvern-AuthKey", d->authKey.toLatin1());
    // The type Qt would put in on its own, with a warning each time.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    OvCentralServerTlsPolicy::prepareRequest(&request);
    const int tlsGeneration = OvCentralServerTlsPolicy::generation();
    if (tlsGeneration != d->tlsGeneration || d->freshConnectionNeeded) {
        d->manager->clearConnectionCache();
        d->tlsGeneration = tlsGeneration;
        d->freshConnectionNeeded = false;
    }
    // The connection that brought it, and the client's thread, are gone now.
    if (d->largeBlockHeld) {
        d->largeBlockHeld = false;
        returnFreedMemory();
    }

    // Each attempt one request on the wire, so that the pacing holds for
    // what reaches the server.
    auto *body = new OvSendOnceBody();
    QNetworkReply *reply = d->manager->post(request, body);
    body->setParent(reply);
    OvCentralServerTlsPolicy::watchReply(reply);
    reply->setReadBufferSize(kReadBufferBytes);
    d->reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply == d->reply)
            httpFinished();
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply == d->reply)
            httpReadyRead();
    });
    d->lastDataMs = nowMs();
    d->pingTimer->start(d->checkPeriodMs);
}

void OvMessageSource::httpReadyRead()
{
    QNetworkReply *reply = d->reply;
    if (!reply || d->stopped || dropsBody(reply))
        return;
    readBlocks(reply);
}

// A body of an answer outside 2xx (an error page, a redirect's page) is no
// event stream: it is read and dropped, up to a limit.
bool OvMessageSource::dropsBody(QNetworkReply *reply)
{
    if (isEventBodyStatus(httpStatusOf(reply)))
        return false;
    d->droppedBytes += reply->skip(reply->bytesAvailable());
    if (d->droppedBytes > kMaxDroppedBodyBytes && d->abortReason.isEmpty()) {
        d->abortReason = OvSessionManager::httpStatusText(reply) + QStringLiteral(" with a body of more than %1 bytes").arg(kMaxDroppedBodyBytes);
        reply->abort();
    }
    return true;
}

bool OvMessageSource::readBlocks(QNetworkReply *reply)
{
    // While blocks of an earlier read wait, the reply keeps what came after
    // them, and its bounded buffer holds the server back.
    const OvPbStreamParser::AddResult added =
        d->parser.hasPendingBlocks() ? OvPbStreamParser::Accepted : d->parser.addData(reply->readAll());
    if (d->parser.bufferedBytes() >= kLargeBlockBytes)
        d->largeBlockHeld = true;
    const QPointer<OvMessageSource> guard(this);
    QElapsedTimer slice;
    slice.start();
    while (d->parser.hasPendingBlocks()) {
        if (slice.elapsed() >= kDispatchSliceMs) {
            d->dispatchTimer->start(0);
            break;
        }
        pb::Message pbMessage;
        if (!d->parser.nextMessage(pbMessage))
            continue;
        d->lastDataMs = nowMs();
        d->redirects = 0;
        OvMessage message;
        message.load(pbMessage);
        if (message.messageType != OvMessageType::Initial)
            d->gotOtherBlock = true;
        if (!d->gotBlock) {
            d->gotBlock = true;
            const bool reopened = d->everOpened;
            if (!d->everOpened) {
                d->everOpened = true;
                d->attemptsLog.succeeded(QStringLiteral("The event stream of the central server is open."),
                                         OvRetryLog::Tell::Always);
            }
            d->settleTimer->start(int(qMax<qint64>(0, d->pacing.settleMs - livedMs())));
            if (reopened) {
                emit streamReopened();
                if (!guard || d->reply != reply)
                    return false;
            }
        }
        dispatch(message);
        if (!guard || d->reply != reply)
            return false;
    }
    // What came while the slice was handed out is read from the event loop.
    if (!d->parser.hasPendingBlocks() && reply->bytesAvailable() > 0)
        d->dispatchTimer->start(0);
    if (d->largeBlockHeld && d->parser.bufferedBytes() < kLargeBlockBytes) {
        d->largeBlockHeld = false;
        returnFreedMemory();
    }
    if (added == OvPbStreamParser::BlockTooLarge && d->abortReason.isEmpty()) {
        d->abortReason = QStringLiteral("Event block of %1 bytes exceeds the limit.").arg(d->parser.oversizedLength());
        reply->abort();
        return false;
    }
    return true;
}

void OvMessageSource::dispatch(const OvMessage &message)
{
    switch (message.messageType) {
    case OvMessageType::Initial:
        checkSequence(message);
        emit connectionOpened(message);
        break;
    case OvMessageType::Ping:
        break;
    default:
        checkSequence(message);
        emit messageReceived(message);
        break;
    }
}

// The central server numbers its messages in one sequence, pushes included.
// Only an Initial that follows other messages on the same stream is checked:
// a new stream's numbers show nothing of what changed while none was open
// (the central server may have restarted), so a reopened stream is
// announced by streamReopened() instead.
void OvMessageSource::checkSequence(const OvMessage &message)
{
    const quint32 last = d->lastSequenceNumber;
    d->lastSequenceNumber = message.seqNumber;
    if (message.messageType != OvMessageType::Initial || last == 0)
        return;
    const quint32 expected = nextSequenceNumber(last);
    if (message.seqNumber == expected)
        return;
    qWarning().nospace() << "OvMessageSource::httpReadyRead(): One or more event are lost. Emitting connectionReset(). "
                            "Expected: "
                         << expected << ". Got: " << message.seqNumber;
    emit connectionReset();
}

void OvMessageSource::httpFinished()
{
    QNetworkReply *reply = d->reply;
    if (!reply)
        return;
    const QPointer<OvMessageSource> guard(this);
    const bool eventBody = isEventBodyStatus(httpStatusOf(reply));
    // Every block that came goes out before the end, in its order and in
    // slices: the end is taken once the last slice is out.
    d->dispatchTimer->stop();
    const bool moreToRead =
        !d->stopped && eventBody && reply->error() == QNetworkReply::NoError && reply->bytesAvailable() > 0;
    if (moreToRead || d->parser.hasPendingBlocks()) {
        const bool read = readBlocks(reply);
        if (!guard || d->reply != reply)
            return;
        if (read && d->dispatchTimer->isActive())
            return;
    }
    d->reply = nullptr;
    d->settleTimer->stop();
    reply->disconnect(this);
    reply->deleteLater();
    // The next stream starts on a connection of its own. A kept connection
    // keeps its TLS context, and with it every session ticket the server
    // sent on each of its reconnections (two per handshake, each with the
    // server's certificate): tens of megabytes after a storm of short
    // streams, never given back. The cache is cleared when the next stream
    // starts, not here: clearing ends the manager's network thread and waits
    // for it, and inside a reply's finished signal (an abort at stop among
    // them) that thread may be waiting for this one.
    d->freshConnectionNeeded = true;

    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    const QNetworkReply::NetworkError error = reply->error();

    QString reason = QStringLiteral("OK");
    if (error != QNetworkReply::NoError) {
        reason = OvSendOnceBody::isClosedBeforeTheAnswer(reply) ? OvSendOnceBody::closedText()
            : eventBody ? OvSessionManager::cleanErrorText(reply->errorString())
                        : OvSessionManager::httpStatusText(reply);
    }
    if (d->stopped) {
        // The end as it came, and nothing tried again.
        emit connectionClosed(d->abortReason.isEmpty() ? reason : d->abortReason);
        return;
    }
    if (!d->abortReason.isEmpty()) {
        failAndReconnect(d->abortReason);
        return;
    }
    if (error != QNetworkReply::NoError) {
        const bool timedOut = d->timedOut;
        emit connectionClosed(reason);
        if (!guard)
            return;
        if (timedOut) {
            reportFailure(QStringLiteral("No data for more than %1 s.").arg(d->silenceLimitMs / 1000));
            // From the event loop, outside the reply's signal (see above).
            d->reconnectTimer->start(0);
        } else if (error != QNetworkReply::OperationCanceledError) {
            // A certificate the policy refused is told by the policy; the
            // attempt still counts for the line of the return.
            const bool refused = OvCentralServerTlsPolicy::isCertificateRefusal(error, d->url);
            reportFailure(reason, refused ? OV_LOG_DEBUG : OV_LOG_WARNING);
            scheduleAttempt(d->reconnectTimeoutMs, livedMs());
        }
        return;
    }
    if (target.isValid()) {
        followRedirect(target.toUrl());
        return;
    }
    if (!eventBody) {
        // A redirect without a target, or a status Qt knows no error for.
        failAndReconnect(OvSessionManager::httpStatusText(reply));
        return;
    }
    const qint64 lived = livedMs();
    const bool shortLived = isShortLived(lived);
    const bool gotBlock = d->gotBlock;
    scheduleAttempt(0, lived);
    emit connectionClosed(QStringLiteral("OK"));
    if (guard && shortLived) {
        reportFailure(gotBlock ? QStringLiteral("The server ended the stream soon after it opened.")
                               : QStringLiteral("The server ended the stream without sending an event."));
    }
}

qint64 OvMessageSource::livedMs() const
{
    return d->realMs() - d->lastAttemptMs;
}

bool OvMessageSource::isShortLived(qint64 lived) const
{
    return lived < d->pacing.healthyMs && !(d->gotOtherBlock && lived >= d->pacing.settleMs);
}

void OvMessageSource::scheduleAttempt(int delayMs, qint64 lived)
{
    if (lived >= d->pacing.healthyMs)
        d->backoffSteps = 0;
    qint64 delay = delayMs;
    if (isShortLived(lived)) {
        const qint64 backoff = d->pacing.backoffMs(d->backoffSteps);
        delay = qMax(delay, backoff);
        if (backoff < d->pacing.maxBackoffMs)
            ++d->backoffSteps;
    }
    // startRequest keeps the gap to the attempt before.
    d->reconnectTimer->start(int(delay));
}

void OvMessageSource::reportFailure(const QString &reason, OvLogLevel level)
{
    QString text = reason;
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    d->attemptsLog.failed(QStringLiteral("The event stream of the central server failed: ") + text
                              + QStringLiteral(" Trying again."),
                          reason, level);
}

void OvMessageSource::noteSettled()
{
    if (!d->reply || !d->gotBlock)
        return;
    d->attemptsLog.succeeded(QStringLiteral("The event stream of the central server is open again."));
}

void OvMessageSource::followRedirect(const QUrl &target)
{
    QUrl next = d->url.resolved(target);
    if (!sameOrigin(next, d->url)) {
        failAndReconnect(QStringLiteral("Redirect of the event stream to another origin refused: %1")
                             .arg(urlForLog(next)));
        return;
    }
    if (d->redirects >= kMaxRedirects) {
        failAndReconnect(QStringLiteral("Too many redirects of the event stream."));
        return;
    }
    ++d->redirects;
    // The query names the protocol the stream is to speak; a target without
    // one keeps it.
    if (!next.hasQuery())
        next.setQuery(d->url.query(QUrl::FullyEncoded), QUrl::StrictMode);
    next.setUserInfo(d->url.userInfo(QUrl::FullyEncoded), QUrl::StrictMode);
    next.setFragment(QString());
    d->url = next;
    d->reconnectTimer->start(0);
}

void OvMessageSource::failAndReconnect(QString reason)
{
    d->abortReason.clear();
    const QPointer<OvMessageSource> guard(this);
    emit connectionClosed(reason);
    if (!guard)
        return;
    reportFailure(reason);
    scheduleAttempt(d->reconnectTimeoutMs, livedMs());
}

void OvMessageSource::onPingTimer()
{
    // Waiting to reconnect is no silence of the server.
    if (!d->reply)
        return;
    if (nowMs() - d->lastDataMs <= d->silenceLimitMs)
        return;
    d->timedOut = true;
    d->pingTimer->stop();
    const QPointer<OvMessageSource> guard(this);
    d->reply->abort();
    if (guard)
        emit connectionClosed(QStringLiteral("Timeout"));
}

void OvMessageSource::doStop()
{
    d->stopped = true;
    d->pingTimer->stop();
    d->reconnectTimer->stop();
    d->settleTimer->stop();
    d->dispatchTimer->stop();
    d->parser.dropBlocks();
    QNetworkReply *reply = d->reply;
    if (!reply)
        return;
    // A stream that ended while its last blocks were handed out waits for
    // them to end; the stop takes that end now.
    if (reply->isFinished())
        httpFinished();
    else
        reply->abort();
}

void OvMessageSource::slotAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Q_UNUSED(reply);
    // Left alone, the authenticator makes the request fail; empty
    // credentials would only be refused again.
    if (d->userName.isEmpty() && d->password.isEmpty())
        return;
    authenticator->setUser(d->userName);
    authenticator->setPassword(d->password);
}

// The TLS policy decides on the errors; they are only noted here.
void OvMessageSource::sslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    Q_UNUSED(reply);
    QStringList texts;
    for (const QSslError &error: errors)
        texts.append(error.errorString());
    OV_LOG(QStringLiteral("SSL errors: %1.").arg(texts.join(QStringLiteral(", "))), OV_LOG_DEBUG);
}
