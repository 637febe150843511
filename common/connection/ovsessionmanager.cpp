#include "connection/ovsessionmanager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QMetaEnum>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QTimerEvent>
#include <QtCore/QUrlQuery>
#include <QtCore/QWaitCondition>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "connection/ovcentralservertlspolicy.h"
#include "connection/ovconnectionmetatypes.h"
#include "connection/ovmediaserverconnection.h"
#include "connection/ovobjectthreadpuller.h"
#include "connection/ovsendoncebody.h"
#include "foundation/ovcommonmodule.h"
#include "foundation/ovdescriptorreserve.h"
#include "foundation/ovlog.h"
#include "network/ovnetworkmetatypes.h"

namespace {

// Process-wide request handles; constant-initialised, so the first request
// of the process gets 1 whenever it is made.
QBasicAtomicInt s_nextRequestHandle = Q_BASIC_ATOMIC_INITIALIZER(1);

constexpr int kDefaultTransferTimeoutMs = 60000;
// A reply body is kept whole in memory; a peer cannot make it grow beyond this.
constexpr qint64 kDefaultMaxReplyBytes = qint64(256) * 1024 * 1024;
std::atomic<qint64> s_maxReplyBytes{kDefaultMaxReplyBytes};
std::function<void()> s_syncCallRegisteredHook;

const char kNotReadyText[] = "Network client is not ready yet.";
const char kStoppedText[] = "Network client was stopped.";

// QUrlQuery keeps "%XX" as an escape and "+" as it is (which servers read as
// a blank); both must arrive as the characters the caller gave.
QString literalQueryText(const QString &text)
{
    // A null value would lose its "=" ("guid" instead of "guid=").
    QString result = text.isNull() ? QStringLiteral("") : text;
    result.replace(QLatin1Char('%'), QLatin1String("%25"));
    result.replace(QLatin1Char('+'), QLatin1String("%2B"));
    return result;
}

OvHTTPRawResponse errorResponse(int status, const QByteArray &errorString)
{
    OvHTTPRawResponse response;
    response.status = status;
    response.errorString = errorString;
    return response;
}

} // namespace

namespace detail {

struct OvSyncReplyState
{
    QMutex mutex;
    QWaitCondition condition;
    bool done = false;
    OvHTTPRawResponse response;

    // The first answer counts; later ones are dropped.
    void deliver(const OvHTTPRawResponse &answer)
    {
        QMutexLocker lock(&mutex);
        if (done)
            return;
        response = answer;
        done = true;
        condition.wakeOne();
    }
};

} // namespace detail

// Every QObject created here lives in the session manager's thread except the
// session manager's QThread itself.
struct OvSessionManager::Private
{
    mutable QMutex mutex;
    QNetworkAccessManager *accessManager = nullptr;
    std::unique_ptr<QThread> thread;
    std::atomic<int> transferTimeoutMs{kDefaultTransferTimeoutMs};
    // Requests on the wire; the session manager's thread only.
    QSet<OvSessionManagerAsyncReplyProcessor *> outstanding;
    // The TLS policy's setting the manager's kept connections were made under.
    int tlsGeneration = 0;
    // Set from aboutToBeStopped to aboutToBeStarted in the emitting thread:
    // synchronous callers are released at once and new ones refused, however
    // the queued requests and the stop meet in the manager's thread.
    bool stopping = false;
    // Waiting callers' states; a caller does not touch the manager once
    // released (it may be gone), so ended entries are pruned here.
    std::vector<std::weak_ptr<detail::OvSyncReplyState>> waiting;

    // Probes (the session manager's thread only): those that wait for a
    // lane, first come first served, and the lanes, each an access manager
    // that carries one probe at a time. A lane's connection cache is emptied
    // once its probe's reply is gone; lanes are made as needed, up to
    // kMaxProbesInFlight, and kept.
    struct WaitingProbe
    {
        OvSessionManagerAsyncReplyProcessor *processor;
        QUrl url;
        QString objectName;
    };
    std::deque<WaitingProbe> waitingProbes;
    std::vector<QNetworkAccessManager *> idleLanes;
    // Lanes whose probe (or its reply) is still there, by a number of their
    // own: a lane that a stop took away is never mistaken for a new one.
    QHash<int, QNetworkAccessManager *> busyLanes;
    int nextLane = 1;
    // Since when probes wait for descriptors (0: they do not), and whether a
    // look again is armed.
    qint64 shortSinceMs = 0;
    bool descriptorRetryArmed = false;
};

OvSessionManager::OvSessionManager():
    d(new Private())
{
    ovRegisterNetworkMetaTypes();
    ovRegisterConnectionMetaTypes();
    qRegisterMetaType<OvSessionManagerAsyncReplyProcessor *>("OvSessionManagerAsyncReplyProcessor*");

    d->thread.reset(new QThread());
    connect(this, &OvSessionManager::asyncRequestQueued, this, &OvSessionManager::at_asyncRequestQueued);
    connect(this, &OvSessionManager::probeQueued, this, &OvSessionManager::at_probeQueued);
    connect(this, &OvSessionManager::aboutToBeStopped, this, &OvSessionManager::at_aboutToBeStopped);
    connect(this, &OvSessionManager::aboutToBeStarted, this, &OvSessionManager::at_aboutToBeStarted);
    connect(this, &OvSessionManager::aboutToBeStopped, this, [this] { releaseSyncCallers(); }, Qt::DirectConnection);
    connect(this, &OvSessionManager::aboutToBeStarted, this, [this] {
        QMutexLocker lock(&d->mutex);
        d->stopping = false;
    }, Qt::DirectConnection);
    d->thread->setObjectName(QStringLiteral("OvSessionManagerThread"));
    moveToThread(d->thread.get());
    d->thread->start();
    ovSetProbeHttpClient(this);
}

OvSessionManager::~OvSessionManager()
{
    const bool probeClient = ovProbeHttpClient() == this;
    if (probeClient)
        ovSetProbeHttpClient(nullptr);
    disconnect(this, nullptr, this, nullptr);

    // Outstanding requests end and the access manager goes in the thread
    // they live in, before that thread ends.
    if (thread() == QThread::currentThread()) {
        shutDownInOwnThread();
    } else if (d->thread->isRunning()) {
        // Once the application object has started to go, Qt delivers no event
        // to this thread: neither this call nor the deletion of what the
        // requests held would ever run.
        if (!QCoreApplication::instance()) {
            ovWarning(QStringLiteral("The HTTP client is destroyed after the application object: what its requests "
                                     "hold is left behind."));
        }
        QMetaObject::invokeMethod(this, [this] { shutDownInOwnThread(); }, Qt::BlockingQueuedConnection);
    }

    if (d->thread.get() == QThread::currentThread()) {
        ovCritical(QStringLiteral("The session manager is destroyed in its own thread; the thread is left running."));
        d->thread.release();
        return;
    }
    // Without an application object (the module goes with it at exit) there
    // is nothing to pull into; the thread ends below either way.
    if (QCoreApplication::instance()) {
        OvObjectThreadPuller puller;
        if (puller.pull(this))
            puller.wait(this);
    }
    d->thread->quit();
    d->thread->wait();
    // The probes' answers, the failures of the end included, are queued to
    // the servers' threads, which may run no more (korvel's main object has
    // ended by now): no server waits for them.
    if (probeClient)
        ovDropProbes();
}

OvSessionManager *OvSessionManager::instance()
{
    OvCommonModule *module = OvCommonModule::instance();
    return module ? qobject_cast<OvSessionManager *>(module->sessionManager()) : nullptr;
}

bool OvSessionManager::isReady() const
{
    QMutexLocker lock(&d->mutex);
    return d->accessManager != nullptr;
}

void OvSessionManager::setTransferTimeoutForTest(int ms)
{
    d->transferTimeoutMs.store(ms);
}

void OvSessionManager::setSyncCallRegisteredHookForTest(std::function<void()> hook)
{
    s_syncCallRegisteredHook = std::move(hook);
}

void OvSessionManager::setMaxReplySizeForTest(qint64 bytes)
{
    s_maxReplyBytes.store(bytes > 0 ? bytes : kDefaultMaxReplyBytes);
}

int OvSessionManager::sendAsyncRequest(int operation, const QUrl &url, const QString &objectName,
                                       const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                       const QByteArray &data, QObject *target, const char *slot,
                                       Qt::ConnectionType connectionType)
{
    return queueRequest(newReplyProcessor(target, slot, connectionType), operation, url, objectName, headers,
                        params, data);
}

OvSessionManagerAsyncReplyProcessor *OvSessionManager::newReplyProcessor(QObject *target, const char *slot,
                                                                         Qt::ConnectionType connectionType)
{
    auto *processor = new OvSessionManagerAsyncReplyProcessor(s_nextRequestHandle.fetchAndAddOrdered(1));
    if (connectionType == Qt::AutoConnection)
        connectionType = Qt::QueuedConnection;
    // Signatures in Qt's normalised form are found without normalising.
    if (target && slot)
        connect(processor, SIGNAL(finished(OvHTTPRawResponse,int)), target, slot, connectionType);
    // Both live in this manager's thread once the request is queued.
    connect(processor, &OvSessionManagerAsyncReplyProcessor::finished, this,
            &OvSessionManager::at_replyProcessor_finished, Qt::DirectConnection);
    return processor;
}

int OvSessionManager::queueRequest(OvSessionManagerAsyncReplyProcessor *processor, int operation, const QUrl &url,
                                   const QString &objectName, const OvRequestHeaderList &headers,
                                   const OvRequestParamList &params, const QByteArray &data)
{
    const int handle = processor->handle();
    processor->moveToThread(d->thread.get());
    emit asyncRequestQueued(operation, processor, url, objectName, headers, params, data);
    return handle;
}

int OvSessionManager::sendAsyncGetRequest(const QUrl &url, const QString &objectName,
                                          const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                          QObject *target, const char *slot, Qt::ConnectionType connectionType)
{
    return sendAsyncRequest(QNetworkAccessManager::GetOperation, url, objectName, headers, params, QByteArray(),
                            target, slot, connectionType);
}

int OvSessionManager::sendAsyncGetRequest(const QUrl &url, const QString &objectName, QObject *target,
                                          const char *slot, Qt::ConnectionType connectionType)
{
    return sendAsyncGetRequest(url, objectName, OvRequestHeaderList(), OvRequestParamList(), target, slot,
                               connectionType);
}

int OvSessionManager::sendAsyncGetRequest(const QUrl &url, const QString &objectName, QObject *target,
                                          const char *slot)
{
    return sendAsyncGetRequest(url, objectName, target, slot, Qt::AutoConnection);
}

int OvSessionManager::sendProbeRequest(const QUrl &url, const QString &objectName, QObject *target,
                                       const char *slot)
{
    OvSessionManagerAsyncReplyProcessor *processor = newReplyProcessor(target, slot, Qt::QueuedConnection);
    const int handle = processor->handle();
    processor->moveToThread(d->thread.get());
    emit probeQueued(processor, url, objectName);
    return handle;
}

int OvSessionManager::sendAsyncPostRequest(const QUrl &url, const QString &objectName,
                                           const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                           const QByteArray &data, QObject *target, const char *slot,
                                           Qt::ConnectionType connectionType)
{
    return sendAsyncRequest(QNetworkAccessManager::PostOperation, url, objectName, headers, params, data, target,
                            slot, connectionType);
}

int OvSessionManager::sendAsyncPostRequest(const QUrl &url, const QString &objectName, const QByteArray &data,
                                           QObject *target, const char *slot, Qt::ConnectionType connectionType)
{
    return sendAsyncPostRequest(url, objectName, OvRequestHeaderList(), OvRequestParamList(), data, target, slot,
                                connectionType);
}

int OvSessionManager::sendAsyncDeleteRequest(const QUrl &url, const QString &objectName,
                                             const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                             QObject *target, const char *slot, Qt::ConnectionType connectionType)
{
    return sendAsyncRequest(QNetworkAccessManager::DeleteOperation, url, objectName, headers, params,
                            QByteArray(), target, slot, connectionType);
}

int OvSessionManager::sendAsyncDeleteRequest(const QUrl &url, const QString &objectName, int id,
                                             QObject *target, const char *slot, Qt::ConnectionType connectionType)
{
    OvRequestParamList params;
    params.append(qMakePair(QStringLiteral("id"), QString::number(id)));
    return sendAsyncDeleteRequest(url, objectName, OvRequestHeaderList(), params, target, slot, connectionType);
}

int OvSessionManager::sendSyncRequest(int operation, const QUrl &url, const QString &objectName,
                                      const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                      const QByteArray &data, OvHTTPRawResponse &response)
{
    if (QThread::currentThread() == d->thread.get()) {
        ovWarning(QStringLiteral("A synchronous request from the HTTP client's own thread would wait for itself; "
                                 "it is refused."));
        response = errorResponse(-1, QByteArrayLiteral("Synchronous request from the HTTP client's own thread."));
        return -1;
    }

    // Both processors are made and connected here, before the client's
    // thread can reach either: once the waiter is registered, a stop may
    // end it and delete it there at any moment.
    auto *processor = new OvSessionManagerSyncReplyProcessor();
    const std::shared_ptr<detail::OvSyncReplyState> state = processor->state();
    // Directly: both processors live in the client's thread, and a queued
    // answer that meets the thread's end would leave this one behind.
    OvSessionManagerAsyncReplyProcessor *reply =
        newReplyProcessor(processor, SLOT(at_finished(OvHTTPRawResponse,int)), Qt::DirectConnection);
    {
        QMutexLocker lock(&d->mutex);
        if (!d->accessManager || d->stopping) {
            lock.unlock();
            delete reply;
            delete processor;
            response = errorResponse(-1, QByteArray(kNotReadyText));
            return -1;
        }
        processor->moveToThread(d->thread.get());
        connect(d->accessManager, &QObject::destroyed, processor, &OvSessionManagerSyncReplyProcessor::at_destroy);
        d->waiting.erase(std::remove_if(d->waiting.begin(), d->waiting.end(),
                                        [](const std::weak_ptr<detail::OvSyncReplyState> &w) { return w.expired(); }),
                         d->waiting.end());
        d->waiting.push_back(state);
    }
    // From here on only the state is this thread's.
    if (s_syncCallRegisteredHook)
        s_syncCallRegisteredHook();
    queueRequest(reply, operation, url, objectName, headers, params, data);
    response = OvSessionManagerSyncReplyProcessor::waitForResponse(state);
    return response.status;
}

void OvSessionManager::releaseSyncCallers()
{
    std::vector<std::shared_ptr<detail::OvSyncReplyState>> waiting;
    {
        QMutexLocker lock(&d->mutex);
        d->stopping = true;
        for (const std::weak_ptr<detail::OvSyncReplyState> &entry: d->waiting) {
            if (std::shared_ptr<detail::OvSyncReplyState> state = entry.lock())
                waiting.push_back(std::move(state));
        }
        d->waiting.clear();
    }
    for (const auto &state: waiting)
        state->deliver(errorResponse(-1, QByteArray(kStoppedText)));
}

int OvSessionManager::sendSyncGetRequest(const QUrl &url, const QString &objectName,
                                         const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                         OvHTTPRawResponse &response)
{
    return sendSyncRequest(QNetworkAccessManager::GetOperation, url, objectName, headers, params, QByteArray(),
                           response);
}

int OvSessionManager::sendSyncGetRequest(const QUrl &url, const QString &objectName, OvHTTPRawResponse &response)
{
    return sendSyncGetRequest(url, objectName, OvRequestHeaderList(), OvRequestParamList(), response);
}

int OvSessionManager::sendSyncPostRequest(const QUrl &url, const QString &objectName,
                                          const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                          const QByteArray &data, OvHTTPRawResponse &response)
{
    return sendSyncRequest(QNetworkAccessManager::PostOperation, url, objectName, headers, params, data,
                           response);
}

int OvSessionManager::sendSyncPostRequest(const QUrl &url, const QString &objectName, const QByteArray &data,
                                          OvHTTPRawResponse &response)
{
    return sendSyncPostRequest(url, objectName, OvRequestHeaderList(), OvRequestParamList(), data, response);
}

QUrl OvSessionManager::createApiUrl(const QUrl &url, const QString &objectName, const OvRequestParamList &params)
{
    QUrl result(url);
    result.setPath(QLatin1String("/api/") + objectName + QLatin1Char('/'), QUrl::TolerantMode);
    result.setQuery(QString());
    result.setFragment(QString());
    if (!params.isEmpty()) {
        QUrlQuery query;
        for (const auto &param: params)
            query.addQueryItem(literalQueryText(param.first), literalQueryText(param.second));
        result.setQuery(query);
    }
    return result;
}

QString OvSessionManager::errorName(int networkError)
{
    const char *key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(networkError);
    return key ? QString::fromLatin1(key) : QString();
}

QString ovQuotedReplyBody(const QByteArray &reply)
{
    constexpr int kMaxQuotedChars = 200;
    const int zero = reply.indexOf('\0');
    const QByteArray body = zero < 0 ? reply : reply.left(zero);
    if (body.size() <= kMaxQuotedChars)
        return QString::fromLatin1(body);
    return QString::fromLatin1(body.constData(), kMaxQuotedChars)
        + QStringLiteral("... (%1 bytes in all)").arg(reply.size());
}

QString OvSessionManager::httpStatusText(const QNetworkReply *reply)
{
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return httpStatusText(code.isValid() ? code.toInt() : 0,
                          reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
}

QString OvSessionManager::httpStatusText(int code, const QByteArray &reasonPhrase)
{
    constexpr int kMaxReasonChars = 64;
    QString reason;
    for (const char c: reasonPhrase) {
        if (reason.size() >= kMaxReasonChars)
            break;
        if (c >= 0x20 && c < 0x7f)
            reason += QLatin1Char(c);
    }
    reason = reason.trimmed();
    const QString text = QStringLiteral("HTTP %1").arg(code);
    return reason.isEmpty() ? text : text + QLatin1Char(' ') + reason;
}

QByteArray OvSessionManager::basicAuthorization(const QUrl &url)
{
    const QString user = url.userName(QUrl::FullyDecoded);
    const QString password = url.password(QUrl::FullyDecoded);
    if (user.isEmpty() && password.isEmpty())
        return QByteArrayLiteral("Basic ");
    return QByteArrayLiteral("Basic ") + (user + QLatin1Char(':') + password).toLatin1().toBase64();
}

QString OvSessionManager::cleanErrorText(const QString &text)
{
    QString result = text;
    if (result.indexOf(QLatin1Char('@')) > 0 && result.indexOf(QLatin1Char(':')) > 0)
        result = result.mid(result.lastIndexOf(QLatin1Char(':')) + 1).trimmed();

    // Qt quotes whole request URLs, and camera passwords travel in queries;
    // the cut may leave a URL without its scheme. Qt quotes a query as it was
    // given, blanks and all: it runs on to Qt's own " - server replied:"
    // after it, or to the end of the text.
    static const QRegularExpression urlPattern(QStringLiteral("(?:[A-Za-z][A-Za-z0-9+.-]*:)?//[^\\s\"'<>?#]+"));
    static const QLatin1String serverReplied(" - server replied:");
    QString cleaned;
    int from = 0;
    QRegularExpressionMatch match = urlPattern.match(result);
    while (match.hasMatch()) {
        QUrl url(match.captured(), QUrl::TolerantMode);
        url.setUserInfo(QString());
        url.setQuery(QString());
        url.setFragment(QString());
        cleaned += result.midRef(from, match.capturedStart() - from);
        cleaned += url.isValid() ? url.toString() : QStringLiteral("<URL>");
        from = match.capturedEnd();
        if (from < result.size() && (result[from] == QLatin1Char('?') || result[from] == QLatin1Char('#'))) {
            const int replied = result.lastIndexOf(serverReplied);
            from = replied >= from ? replied : result.size();
        }
        match = urlPattern.match(result, from);
    }
    cleaned += result.midRef(from);
    return cleaned;
}

void OvSessionManager::at_aboutToBeStarted()
{
    QMutexLocker lock(&d->mutex);
    if (!d->accessManager) {
        d->accessManager = new QNetworkAccessManager(this);
        d->accessManager->setProxyFactory(OvNetworkProxyFactory::newClientFactory());
        d->tlsGeneration = OvCentralServerTlsPolicy::generation();
    }
}

void OvSessionManager::at_aboutToBeStopped()
{
    QNetworkAccessManager *manager;
    {
        QMutexLocker lock(&d->mutex);
        manager = d->accessManager;
        d->accessManager = nullptr;
    }
    if (!manager)
        return;
    // The manager takes its replies with it without a word; their requests
    // finish first.
    stopOutstandingRequests();
    stopProbes(false);
    manager->deleteLater();
}

void OvSessionManager::stopOutstandingRequests()
{
    const QSet<OvSessionManagerAsyncReplyProcessor *> outstanding = d->outstanding;
    for (OvSessionManagerAsyncReplyProcessor *processor: outstanding)
        processor->finishWithError(-1, QByteArray(kStoppedText));
}

void OvSessionManager::shutDownInOwnThread()
{
    QNetworkAccessManager *manager;
    {
        QMutexLocker lock(&d->mutex);
        manager = d->accessManager;
        d->accessManager = nullptr;
    }
    stopOutstandingRequests();
    stopProbes(true);
    // Released synchronous callers see -1 through the manager's destroyed().
    delete manager;
}

void OvSessionManager::stopProbes(bool deleteNow)
{
    // The waiting ones first: a lane that the stop frees takes none of them.
    std::deque<Private::WaitingProbe> waiting;
    waiting.swap(d->waitingProbes);
    const QByteArray stopped(kStoppedText);
    for (const Private::WaitingProbe &probe: waiting) {
        probe.processor->finishUnsent(-1, stopped);
        delete probe.processor;
    }
    std::vector<QNetworkAccessManager *> lanes;
    lanes.swap(d->idleLanes);
    for (QNetworkAccessManager *lane: qAsConst(d->busyLanes))
        lanes.push_back(lane);
    d->busyLanes.clear();
    // Their replies were let go by stopOutstandingRequests and go with them.
    for (QNetworkAccessManager *lane: lanes) {
        if (deleteNow)
            delete lane;
        else
            lane->deleteLater();
    }
}

bool OvSessionManager::acceptsRequest(OvSessionManagerAsyncReplyProcessor *processor)
{
    if (d->accessManager)
        return true;
    bool stopping;
    {
        QMutexLocker lock(&d->mutex);
        stopping = d->stopping;
    }
    // A request queued just before a stop meets it here: no fault.
    if (stopping) {
        processor->finishWithError(-1, QByteArray(kStoppedText));
        return false;
    }
    qWarning("doSendAsyncGetRequest is called, while accessManager = 0");
    processor->finishWithError(-1, QByteArray(kNotReadyText));
    return false;
}

QNetworkReply *OvSessionManager::send(QNetworkAccessManager *manager, OvSessionManagerAsyncReplyProcessor *processor,
                                      int operation, const QUrl &url, const QString &objectName,
                                      const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                      const QByteArray &data)
{
    QUrl requestUrl = createApiUrl(url, objectName, params);
    // Authorization travels in its header only: user information in the URL
    // would let Qt answer a 401 with a second request and quote the password
    // in its error texts.
    requestUrl.setUserInfo(QString());
    QNetworkRequest request(requestUrl);
    bool hasContentType = false;
    for (const auto &header: headers) {
        request.setRawHeader(header.first.toLatin1(), header.second.toUtf8());
        if (header.first == QLatin1String("Content-Type"))
            hasContentType = true;
    }
    request.setRawHeader("Authorization", basicAuthorization(url));
    if (!hasContentType)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml"));
    OvCentralServerTlsPolicy::prepareRequest(&request);

    QNetworkReply *reply = nullptr;
    switch (operation) {
    case QNetworkAccessManager::GetOperation:
        reply = manager->get(request);
        break;
    case QNetworkAccessManager::PostOperation: {
        // Every POST here changes something on the server (a mail, a
        // broadcast, a save): sent again behind the caller's back, a mail
        // would go out twice.
        auto *body = new OvSendOnceBody(data);
        reply = manager->post(request, body);
        body->setParent(reply);
        break;
    }
    case QNetworkAccessManager::DeleteOperation:
        reply = manager->deleteResource(request);
        break;
    default: {
        const QString text = QStringLiteral("Unknown HTTP operation '%1'.").arg(operation);
        ovWarning(text);
        processor->finishWithError(-1, text.toLatin1());
        return nullptr;
    }
    }
    OvCentralServerTlsPolicy::watchReply(reply);
    return reply;
}

void OvSessionManager::watchSent(OvSessionManagerAsyncReplyProcessor *processor, QNetworkReply *reply)
{
    d->outstanding.insert(processor);
    connect(processor, &OvSessionManagerAsyncReplyProcessor::finished, this,
            [this, processor] { d->outstanding.remove(processor); }, Qt::DirectConnection);
    processor->watch(reply, d->transferTimeoutMs.load());
}

void OvSessionManager::at_asyncRequestQueued(int operation, OvSessionManagerAsyncReplyProcessor *processor,
                                             const QUrl &url, const QString &objectName,
                                             const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                             const QByteArray &data)
{
    if (!acceptsRequest(processor))
        return;
    const int tlsGeneration = OvCentralServerTlsPolicy::generation();
    if (tlsGeneration != d->tlsGeneration) {
        d->accessManager->clearConnectionCache();
        d->tlsGeneration = tlsGeneration;
    }
    if (QNetworkReply *reply = send(d->accessManager, processor, operation, url, objectName, headers, params, data))
        watchSent(processor, reply);
}

void OvSessionManager::at_probeQueued(OvSessionManagerAsyncReplyProcessor *processor, const QUrl &url,
                                      const QString &objectName)
{
    if (!acceptsRequest(processor))
        return;
    d->waitingProbes.push_back(Private::WaitingProbe{processor, url, objectName});
    sendWaitingProbes();
}

bool OvSessionManager::stopIsComing() const
{
    QMutexLocker lock(&d->mutex);
    return d->stopping;
}

void OvSessionManager::sendWaitingProbes()
{
    // The stop, queued behind this, ends what waits: a probe sent now would
    // cost a lane's HTTP thread for nothing and hold the stop up.
    if (stopIsComing())
        return;
    while (!d->waitingProbes.empty()) {
        if (!haveDescriptorsForProbes())
            return;
        QNetworkAccessManager *lane = nullptr;
        if (!d->idleLanes.empty()) {
            lane = d->idleLanes.back();
            d->idleLanes.pop_back();
        } else if (d->busyLanes.size() < kMaxProbesInFlight) {
            lane = new QNetworkAccessManager(this);
            lane->setProxyFactory(OvNetworkProxyFactory::newClientFactory());
        } else {
            return;
        }
        const Private::WaitingProbe probe = d->waitingProbes.front();
        d->waitingProbes.pop_front();
        const int number = d->nextLane++;
        d->busyLanes.insert(number, lane);
        QNetworkReply *reply = send(lane, probe.processor, QNetworkAccessManager::GetOperation, probe.url,
                                    probe.objectName, OvRequestHeaderList(), OvRequestParamList(), QByteArray());
        if (!reply) {
            d->busyLanes.remove(number);
            d->idleLanes.push_back(lane);
            continue;
        }
        // Once the reply is gone, from the event loop: the cache is emptied
        // outside of the reply's destruction.
        connect(reply, &QObject::destroyed, this, [this, number] { releaseProbeLane(number); },
                Qt::QueuedConnection);
        watchSent(probe.processor, reply);
    }
}

bool OvSessionManager::haveDescriptorsForProbes()
{
    if (OvDescriptorReserve::isReached()) {
        if (d->shortSinceMs == 0) {
            d->shortSinceMs = qMax<qint64>(1, QDateTime::currentMSecsSinceEpoch());
            OV_LOG(QStringLiteral("Probes of media servers wait: every descriptor but those the process keeps "
                                  "for itself is taken"),
                   OV_LOG_WARNING);
        }
        if (!d->descriptorRetryArmed) {
            d->descriptorRetryArmed = true;
            QTimer::singleShot(kProbeDescriptorRetryMs, this, [this] {
                d->descriptorRetryArmed = false;
                sendWaitingProbes();
            });
        }
        return false;
    }
    if (d->shortSinceMs != 0) {
        OV_LOG(QStringLiteral("Probes of media servers go on: descriptors are free again after %1 ms, %2 probes "
                              "waiting")
                   .arg(QDateTime::currentMSecsSinceEpoch() - d->shortSinceMs)
                   .arg(d->waitingProbes.size()),
               OV_LOG_INFO);
        d->shortSinceMs = 0;
    }
    return true;
}

void OvSessionManager::releaseProbeLane(int number)
{
    QNetworkAccessManager *lane = d->busyLanes.take(number);
    if (!lane)
        return;
    d->idleLanes.push_back(lane);
    // The stop on its way takes the lane, its thread and connections with it;
    // ending that thread here first would only make the stop wait longer.
    if (stopIsComing())
        return;
    // Ends the lane's HTTP thread, and with it every connection it kept.
    lane->clearConnectionCache();
    sendWaitingProbes();
}

void OvSessionManager::at_replyProcessor_finished(const OvHTTPRawResponse &response, int handle)
{
    Q_UNUSED(handle);
    emit replyReceived(response.status);
}

OvSessionManagerAsyncReplyProcessor::OvSessionManagerAsyncReplyProcessor(int handle):
    m_handle(handle)
{
}

OvSessionManagerAsyncReplyProcessor::~OvSessionManagerAsyncReplyProcessor() = default;

void OvSessionManagerAsyncReplyProcessor::watch(QNetworkReply *reply, int transferTimeoutMs)
{
    m_reply = reply;
    m_transferTimeoutMs = transferTimeoutMs;
    connect(reply, &QNetworkReply::finished, this, &OvSessionManagerAsyncReplyProcessor::at_replyReceived);

    // Progress only notes the time; the timer, when it comes, waits again
    // for what is left of the time-out since the last progress.
    auto progressed = [this](qint64 done, qint64 total) {
        Q_UNUSED(total);
        if (done > s_maxReplyBytes.load() && m_reply && !m_done) {
            finishWithError(QNetworkReply::UnknownContentError,
                            QStringLiteral("The reply exceeds %1 bytes.").arg(s_maxReplyBytes.load()).toLatin1());
            return;
        }
        m_sinceProgress.start();
    };
    connect(reply, &QNetworkReply::downloadProgress, this, progressed);
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64, qint64) { m_sinceProgress.start(); });
    m_sinceProgress.start();
    m_timer.start(m_transferTimeoutMs, this);
}

void OvSessionManagerAsyncReplyProcessor::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    const qint64 idleMs = m_sinceProgress.elapsed();
    if (idleMs < m_transferTimeoutMs) {
        m_timer.start(int(m_transferTimeoutMs - idleMs), this);
        return;
    }
    m_timer.stop();
    at_transferTimedOut();
}

void OvSessionManagerAsyncReplyProcessor::at_transferTimedOut()
{
    if (!m_reply || m_done)
        return;
    m_timedOut = true;
    // Finished with what came so far; the reply is let go, not aborted (see
    // finishWithError).
    at_replyReceived();
}

void OvSessionManagerAsyncReplyProcessor::at_replyReceived()
{
    if (m_done || !m_reply)
        return;
    m_done = true;
    m_timer.stop();

    OvHTTPRawResponse response;
    if (m_timedOut) {
        response.status = QNetworkReply::TimeoutError;
        response.errorString = QStringLiteral("The request timed out after %1 ms without progress.")
                                   .arg(m_transferTimeoutMs)
                                   .toLatin1();
    } else if (OvSendOnceBody::isClosedBeforeTheAnswer(m_reply)) {
        response.status = QNetworkReply::RemoteHostClosedError;
        response.errorString = OvSendOnceBody::closedText().toLatin1();
    } else {
        response.status = m_reply->error();
        response.errorString = OvSessionManager::cleanErrorText(m_reply->errorString()).toLatin1();
        const QVariant code = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (code.isValid()) {
            response.httpStatus = code.toInt();
            if (response.httpStatus < 200 || response.httpStatus > 299) {
                // A redirect is not followed here, and its body is no answer
                // to the request: Qt's "no error" would read it as one.
                if (response.status == QNetworkReply::NoError)
                    response.status = QNetworkReply::UnknownContentError;
                response.errorString = OvSessionManager::httpStatusText(m_reply).toLatin1();
            }
        }
    }
    response.headers = m_reply->rawHeaderPairs();
    if (m_reply->isOpen()) {
        // The whole body waits in the reply's buffer: one read of its size
        // (readAll grows its result in steps of 16 KiB).
        response.msgBody = m_reply->read(m_reply->bytesAvailable());
        if (m_reply->bytesAvailable() > 0)
            response.msgBody += m_reply->readAll();
    }

    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    emit finished(response, m_handle);
    ovDeleteLater(reply);
    ovDeleteLater(this);
}

void OvSessionManagerAsyncReplyProcessor::finishUnsent(int status, const QByteArray &errorString)
{
    if (m_done)
        return;
    m_done = true;
    emit finished(errorResponse(status, errorString), m_handle);
}

void OvSessionManagerAsyncReplyProcessor::finishWithError(int status, const QByteArray &errorString)
{
    if (m_done)
        return;
    m_done = true;
    m_timer.stop();
    if (QNetworkReply *reply = m_reply) {
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        // Deleted, not aborted: the deletion ends the request all the same,
        // and Qt's abort() of a reply whose error is already on its way from
        // the HTTP thread (a refused connection, say) writes a warning of its
        // own when that error comes ("QNetworkReplyImplPrivate::error:
        // Internal problem, this method must only be called once."), one for
        // about every twentieth request a stop ends.
        ovDeleteLater(reply);
    }
    emit finished(errorResponse(status, errorString), m_handle);
    ovDeleteLater(this);
}

OvSessionManagerSyncReplyProcessor::OvSessionManagerSyncReplyProcessor():
    m_state(std::make_shared<detail::OvSyncReplyState>())
{
}

OvSessionManagerSyncReplyProcessor::~OvSessionManagerSyncReplyProcessor() = default;

OvHTTPRawResponse OvSessionManagerSyncReplyProcessor::waitForResponse(
    const std::shared_ptr<detail::OvSyncReplyState> &state)
{
    QMutexLocker lock(&state->mutex);
    while (!state->done)
        state->condition.wait(&state->mutex);
    return state->response;
}

void OvSessionManagerSyncReplyProcessor::at_finished(const OvHTTPRawResponse &response, int handle)
{
    Q_UNUSED(handle);
    deliver(response);
    // The request's one finished has come; nothing refers to this any more.
    deleteLater();
}

void OvSessionManagerSyncReplyProcessor::at_destroy()
{
    deliver(errorResponse(-1, QByteArray(kStoppedText)));
    // No answer comes once the access manager has gone.
    deleteLater();
}

void OvSessionManagerSyncReplyProcessor::deliver(const OvHTTPRawResponse &response)
{
    m_state->deliver(response);
}

QObject *ovCreateSessionManager()
{
    return new OvSessionManager();
}
