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
#include "connection/ovsessionmanager.h"
#include "foundation/ovlog.h"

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
    QNetworkReply *reply = nullptr;
    OvPbStreamParser parser;
    bool timedOut = false;
    // Set when the source itself ends the reply as an error; the reason that
    // connectionClosed carries.
    QString abortReason;
    quint32 lastSequenceNumber = 0;
    qint64 lastDataMs = 0;
    int redirects = 0;
    int tlsGeneration = 0;
    int checkPeriodMs = OvMessageSource::kCheckPeriodMs;
    int silenceLimitMs = OvMessageSource::kSilenceLimitMs;
    QElapsedTimer monotonic;
    std::function<qint64()> clockForTest;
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

    connect(this, &OvMessageSource::stopped, this, &OvMessageSource::doStop);
    connect(d->manager, &QNetworkAccessManager::authenticationRequired, this,
            &OvMessageSource::slotAuthenticationRequired);
    connect(d->pingTimer, &QTimer::timeout, this, &OvMessageSource::onPingTimer);
    connect(d->manager, &QNetworkAccessManager::sslErrors, this, &OvMessageSource::sslErrors);
    connect(d->reconnectTimer, &QTimer::timeout, this, &OvMessageSource::startRequest);
}

OvMessageSource::~OvMessageSource()
{
    blockSignals(true);
    d->pingTimer->stop();
    d->reconnectTimer->stop();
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

qint64 OvMessageSource::nowMs() const
{
    return d->clockForTest ? d->clockForTest() : d->monotonic.elapsed();
}

void OvMessageSource::startRequest()
{
    if (d->reply)
        return;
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
    if (tlsGeneration != d->tlsGeneration) {
        d->manager->clearConnectionCache();
        d->tlsGeneration = tlsGeneration;
    }

    QNetworkReply *reply = d->manager->post(request, QByteArray());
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
    if (QNetworkReply *reply = d->reply)
        readBlocks(reply);
}

bool OvMessageSource::readBlocks(QNetworkReply *reply)
{
    const OvPbStreamParser::AddResult added = d->parser.addData(reply->readAll());
    const QPointer<OvMessageSource> guard(this);
    while (d->parser.hasPendingBlocks()) {
        pb::Message pbMessage;
        if (!d->parser.nextMessage(pbMessage))
            continue;
        d->lastDataMs = nowMs();
        d->redirects = 0;
        OvMessage message;
        message.load(pbMessage);
        dispatch(message);
        if (!guard || d->reply != reply)
            return false;
    }
    if (added == OvPbStreamParser::BlockTooLarge && d->abortReason.isEmpty()) {
        d->abortReason = QStringLiteral("Event block of %1 bytes exceeds the limit.").arg(d->parser.oversizedLength());
        qWarning().noquote() << d->abortReason;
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
        emit messageReceived(message);
        break;
    }
}

// Every Initial's number is kept, so that a connection continuing the
// sequence of the one before it is never taken for a loss.
void OvMessageSource::checkSequence(const OvMessage &message)
{
    const quint32 last = d->lastSequenceNumber;
    d->lastSequenceNumber = message.seqNumber;
    if (last == 0)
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
    if (reply->error() == QNetworkReply::NoError && reply->bytesAvailable() > 0 && !readBlocks(reply)) {
        if (!guard || d->reply != reply)
            return;
    }
    d->reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();

    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    const QNetworkReply::NetworkError error = reply->error();

    if (!d->abortReason.isEmpty()) {
        failAndReconnect(d->abortReason);
        return;
    }
    if (error != QNetworkReply::NoError) {
        const bool timedOut = d->timedOut;
        emit connectionClosed(OvSessionManager::cleanErrorText(reply->errorString()));
        if (!guard)
            return;
        if (timedOut) {
            d->lastSequenceNumber = 0xFFFFFFFFu;
            startRequest();
        } else if (error != QNetworkReply::OperationCanceledError) {
            d->reconnectTimer->start(d->reconnectTimeoutMs);
        }
        return;
    }
    if (target.isValid()) {
        followRedirect(target.toUrl());
        return;
    }
    d->reconnectTimer->start(0);
    emit connectionClosed(QStringLiteral("OK"));
}

void OvMessageSource::followRedirect(const QUrl &target)
{
    QUrl next = d->url.resolved(target);
    if (!sameOrigin(next, d->url)) {
        const QString reason = QStringLiteral("Redirect of the event stream to another origin refused: %1")
                                   .arg(urlForLog(next));
        qWarning().noquote() << ovLogEscaped(reason);
        failAndReconnect(reason);
        return;
    }
    if (d->redirects >= kMaxRedirects) {
        const QString reason = QStringLiteral("Too many redirects of the event stream.");
        qWarning().noquote() << reason;
        failAndReconnect(reason);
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
    startRequest();
}

void OvMessageSource::failAndReconnect(QString reason)
{
    d->abortReason.clear();
    const QPointer<OvMessageSource> guard(this);
    emit connectionClosed(reason);
    if (guard)
        d->reconnectTimer->start(d->reconnectTimeoutMs);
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
    d->pingTimer->stop();
    d->reconnectTimer->stop();
    if (d->reply)
        d->reply->abort();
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
