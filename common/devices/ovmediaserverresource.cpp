#include "devices/ovmediaserverresource.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QCoreApplication>
#include <QtCore/QMap>
#include <QtCore/QMutexLocker>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include "foundation/ovlog.h"
#include "resource/ovresourcetype.h"

namespace {

// Installed from the main thread, read by probes in any thread.
QAtomicPointer<OvProbeHttpClient> s_probeClient;

const int kProxyTestPlaceholder = -1;
const int kProxyTestDelayMs = 5;

QString proxyInterface()
{
    return QStringLiteral("proxy");
}

QString withHost(const QString &url, const QString &host)
{
    QUrl result(url);
    result.setHost(host);
    return result.toString();
}

// Every guard there is, for ovDropProbes. The lock is taken under a
// resource mutex, never the other way round.
struct Guards
{
    QMutex mutex;
    QSet<OvMediaServerResourceGuard *> all;
};

Guards &guards()
{
    static Guards instance;
    return instance;
}

} // namespace

void ovSetProbeHttpClient(OvProbeHttpClient *client)
{
    s_probeClient.storeRelease(client);
}

OvProbeHttpClient *ovProbeHttpClient()
{
    return s_probeClient.loadAcquire();
}

void ovDropProbes()
{
    // The guards released since this thread's event loop ended wait for a
    // deletion that no loop will run: it runs here, in one pass (deleting
    // them below instead would look through the posted events once each).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Strong pointers of our own: no server goes while its mutex is held,
    // nor under the guards' lock.
    QSet<OvMediaServerResourceGuard *> dropped;
    QList<OvMediaServerResourcePtr> servers;
    {
        QMutexLocker lock(&guards().mutex);
        for (OvMediaServerResourceGuard *guard: qAsConst(guards().all)) {
            // Only this thread deletes its guards: none goes meanwhile. One
            // released already may still wait for its deferred deletion,
            // which the deletion takes back.
            if (guard->thread() != QThread::currentThread())
                continue;
            dropped.insert(guard);
            if (guard->m_resource)
                servers.append(guard->m_resource);
        }
    }
    for (const OvMediaServerResourcePtr &server: qAsConst(servers))
        server->dropProbe(dropped);
    qDeleteAll(dropped);
}

struct OvMediaServerResource::Private
{
    std::shared_ptr<OvMediaServerConnection> apiConnection;
    QString apiUrl;
    QString primaryIf;
    QString streamingUrl;
    QList<QHostAddress> netAddrList;
    OvAbstractStorageResourceList storages;
    bool primaryIfSelected = false;
    bool reserve = false;
    int panicMode = 0;
    OvSoftwareVersion version;
    // Handle -> URL text the request went to, or "proxy"; the placeholder key
    // keeps the probe open until the proxy test has gone out.
    QMap<int, QString> pendingRequests;
    QPointer<OvMediaServerResourceGuard> guard;
};

OvMediaServerResource::OvMediaServerResource(): d(new Private)
{
    setTypeId(OvResourceTypePool::instance()->getResourceTypeId(QString(), QStringLiteral("Server"), true));
    addFlags(OvResource::remote_server);
    removeFlags(OvResource::media);
    setName(tr("Server"));
}

OvMediaServerResource::~OvMediaServerResource()
{
    // A reply handler in another thread may still be leaving the lock when the
    // guard's deferred deletion gets here; wait for it.
    resourceMutex()->lock();
    resourceMutex()->unlock();
}

QString OvMediaServerResource::getUniqueId() const
{
    QMutexLocker lock(resourceMutex());
    if (getId().isNull())
        const_cast<OvMediaServerResource *>(this)->setId(OvId::nextLocalId());
    return QLatin1String("Server ") + getId().toString();
}

QString OvMediaServerResource::getApiUrl() const
{
    QMutexLocker lock(resourceMutex());
    return d->apiUrl;
}

void OvMediaServerResource::setApiUrl(const QString &apiUrl)
{
    std::shared_ptr<OvMediaServerConnection> dropped;
    QMutexLocker lock(resourceMutex());
    if (d->apiUrl != apiUrl)
        dropped = std::move(d->apiConnection);
    d->apiUrl = apiUrl;
}

QString OvMediaServerResource::getStreamingUrl() const
{
    QMutexLocker lock(resourceMutex());
    return d->streamingUrl;
}

void OvMediaServerResource::setStreamingUrl(const QString &streamingUrl)
{
    QMutexLocker lock(resourceMutex());
    d->streamingUrl = streamingUrl;
}

QList<QHostAddress> OvMediaServerResource::getNetAddrList() const
{
    QMutexLocker lock(resourceMutex());
    return d->netAddrList;
}

void OvMediaServerResource::setNetAddrList(const QList<QHostAddress> &netAddrList)
{
    QMutexLocker lock(resourceMutex());
    d->netAddrList = netAddrList;
}

OvAbstractStorageResourceList OvMediaServerResource::getStorages() const
{
    QMutexLocker lock(resourceMutex());
    return d->storages;
}

void OvMediaServerResource::setStorages(const OvAbstractStorageResourceList &storages)
{
    QMutexLocker lock(resourceMutex());
    d->storages = storages;
}

bool OvMediaServerResource::getReserve() const
{
    QMutexLocker lock(resourceMutex());
    return d->reserve;
}

void OvMediaServerResource::setReserve(bool reserve)
{
    QMutexLocker lock(resourceMutex());
    d->reserve = reserve;
}

int OvMediaServerResource::getPanicMode() const
{
    QMutexLocker lock(resourceMutex());
    return d->panicMode;
}

void OvMediaServerResource::setPanicMode(int panicMode)
{
    {
        // Written by updates and read from any thread: locked like every
        // other field.
        QMutexLocker lock(resourceMutex());
        if (d->panicMode == panicMode)
            return;
        d->panicMode = panicMode;
    }
    emit panicModeChanged(toSharedPointer().dynamicCast<OvMediaServerResource>());
}

OvSoftwareVersion OvMediaServerResource::getVersion() const
{
    QMutexLocker lock(resourceMutex());
    return d->version;
}

void OvMediaServerResource::setVersion(const OvSoftwareVersion &version)
{
    QMutexLocker lock(resourceMutex());
    d->version = version;
}

QString OvMediaServerResource::getPrimaryIf() const
{
    QMutexLocker lock(resourceMutex());
    return d->primaryIf;
}

std::shared_ptr<OvMediaServerConnection> OvMediaServerResource::apiConnection()
{
    QMutexLocker lock(resourceMutex());
    if (!d->apiConnection && !d->apiUrl.isEmpty()) {
        d->apiConnection = newApiConnection(QUrl(d->apiUrl));
    }
    return d->apiConnection;
}

void OvMediaServerResource::updateInner(const OvResourcePtr &other)
{
    QMutexLocker lock(resourceMutex());
    OvResource::updateInner(other);

    auto *server = dynamic_cast<OvMediaServerResource *>(other.data());
    if (!server)
        return;

    setPanicMode(server->getPanicMode());
    d->reserve = server->getReserve();

    const QList<QHostAddress> otherAddresses = server->getNetAddrList();
    const bool addressesChanged = d->netAddrList != otherAddresses;
    d->netAddrList = otherAddresses;

    setApiUrl(server->getApiUrl());
    d->streamingUrl = server->getStreamingUrl();
    d->version = server->getVersion();

    const OvAbstractStorageResourceList newStorages = server->getStorages();
    for (const OvAbstractStorageResourcePtr &current: d->storages) {
        const OvId id = current->getId();
        for (const OvAbstractStorageResourcePtr &incoming: newStorages) {
            if (incoming->getId() == id) {
                incoming->setStorageIndex(current->getStorageIndex());
                break;
            }
        }
    }
    d->storages = newStorages;

    if (addressesChanged)
        determineOptimalNetIF();
}

void OvMediaServerResource::determineOptimalNetIF()
{
    QMutexLocker lock(resourceMutex());
    d->primaryIfSelected = false;

    OvProbeHttpClient *client = ovProbeHttpClient();
    if (!client)
        OV_LOG(QStringLiteral("No HTTP client installed; media server address probe skipped"), OV_LOG_WARNING);

    if (client) {
        for (const QHostAddress &address: d->netAddrList) {
            const QString url = withHost(d->apiUrl, address.toString());
            const int handle = client->sendProbeRequest(
                QUrl(url), QStringLiteral("ping"), this,
                SLOT(at_pingResponse(OvHTTPRawResponse,int)));
            d->pendingRequests.insert(handle, url);
        }
    }

    QPointer<OvMediaServerResource> self(this);
    QObject *mainThreadContext = QCoreApplication::instance();
    QTimer::singleShot(kProxyTestDelayMs, mainThreadContext ? mainThreadContext : this, [self]() {
        if (self)
            self->determineOptimalNetIF_testProxy();
    });

    d->pendingRequests.insert(kProxyTestPlaceholder, QString());

    if (!d->guard) {
        auto *guard = new OvMediaServerResourceGuard(
            toSharedPointer().dynamicCast<OvMediaServerResource>());
        if (mainThreadContext)
            guard->moveToThread(mainThreadContext->thread());
        d->guard = guard;
    }
}

void OvMediaServerResource::determineOptimalNetIF_testProxy()
{
    QMutexLocker lock(resourceMutex());
    d->pendingRequests.remove(kProxyTestPlaceholder);

    if (OvProbeHttpClient *client = ovProbeHttpClient()) {
        const int handle = client->sendProbeRequest(
            QUrl(d->apiUrl), QStringLiteral("gettime"), this,
            SLOT(at_pingResponse(OvHTTPRawResponse,int)));
        d->pendingRequests.insert(handle, proxyInterface());
    }
    releaseGuardIfIdle();
}

void OvMediaServerResource::processPingResponse(const QByteArray &body, int handle)
{
    QMutexLocker lock(resourceMutex());
    const auto pending = d->pendingRequests.constFind(handle);
    if (pending == d->pendingRequests.constEnd())
        return;
    const QString target = pending.value();

    if (isAnswerOfThisServer(body)) {
        if (target == proxyInterface())
            setPrimaryIF(proxyInterface());
        else
            setPrimaryIF(QUrl(target).host());
    }

    d->pendingRequests.remove(handle);
    releaseGuardIfIdle();
}

bool OvMediaServerResource::isAnswerOfThisServer(const QByteArray &body) const
{
    // The failures (a stop ends thousands of probes at once) go without a
    // copy of the guid.
    if (body.isEmpty())
        return false;
    if (body.contains("Requested method is absent") || body.contains("<time><clock>"))
        return true;
    // An empty guid is contained in every body, even that of a refused
    // request, so it proves nothing.
    const QByteArray guid = getGuid().toUtf8();
    return !guid.isEmpty() && body.contains(guid);
}

void OvMediaServerResource::releaseGuardIfIdle()
{
    if (!d->pendingRequests.isEmpty() || !d->guard)
        return;
    d->guard->deleteLater();
    d->guard = nullptr;
}

void OvMediaServerResource::dropProbe(const QSet<OvMediaServerResourceGuard *> &dropped)
{
    QMutexLocker lock(resourceMutex());
    // A probe begun since has a guard of its own and is kept.
    if (!d->guard || !dropped.contains(d->guard.data()))
        return;
    // An answer that still comes finds no request of its handle.
    d->pendingRequests.clear();
    d->guard = nullptr;
}

void OvMediaServerResource::setPrimaryIF(const QString &primaryIf)
{
    QMutexLocker lock(resourceMutex());
    if (d->primaryIfSelected)
        return;
    d->primaryIfSelected = true;
    const QString previousApiUrl = d->apiUrl;

    if (primaryIf != proxyInterface()) {
        setApiUrl(withHost(d->apiUrl, primaryIf));
        const QString url = getUrl();
        // An empty resource URL has no host to point anywhere; rewriting it
        // would invent a URL of a bare host.
        if (!url.isEmpty())
            setUrl(withHost(url, primaryIf));
    }

    d->primaryIf = primaryIf;
    emit serverIfFound(toSharedPointer().dynamicCast<OvMediaServerResource>(), primaryIf,
                       previousApiUrl);
}

OvMediaServerResourceGuard::OvMediaServerResourceGuard(const OvMediaServerResourcePtr &resource):
    m_resource(resource)
{
    QMutexLocker lock(&guards().mutex);
    guards().all.insert(this);
}

OvMediaServerResourceGuard::~OvMediaServerResourceGuard()
{
    // The server goes (if this held it last) after the lock.
    QMutexLocker lock(&guards().mutex);
    guards().all.remove(this);
}

OvResourcePtr OvMediaServerResourceFactory::createResource(OvId, const QMap<QString, QString> &parameters)
{
    OvResourcePtr result(new OvMediaServerResource());
    result->deserialize(parameters);
    return result;
}
