#include "ovproxymessageprocessor.h"

#include <QtCore/QDebug>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include "business/ovbusinessruleprocessor.h"
#include "connection/ovmessagesource.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovuserresource.h"
#include "devices/ovvirtualcameraresource.h"
#include "foundation/ovlog.h"
#include "foundation/ovprocessinstance.h"
#include "ovproxyconnectionprocessor.h"
#include "ovtestenvironment.h"
#include "resource/ovresource.h"
#include "resource/ovresourcepool.h"
#include "resource/ovservercamerafactory.h"

namespace {

OvProcessInstance<OvProxyMessageProcessor> s_instance;

enum class Kind
{
    MediaServer,
    Camera,
    User,
    Other
};

// The relay's factory makes OvServerCamera; the serializer's own cameras are
// virtual cameras. Both are cameras here.
Kind kindOf(const OvResourcePtr &resource)
{
    if (resource.dynamicCast<OvMediaServerResource>())
        return Kind::MediaServer;
    if (resource.dynamicCast<OvVirtualCameraResource>() || resource.dynamicCast<OvServerCamera>())
        return Kind::Camera;
    if (resource.dynamicCast<OvUserResource>())
        return Kind::User;
    return Kind::Other;
}

// The port a server's URL names, written or by its scheme; 0 for none.
int urlPort(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const QUrl url(text);
    const int port = url.port(ovDefaultPortForProtocol(url.scheme()));
    return port >= 1 && port <= 65535 ? port : 0;
}

// What one known server opens: the addresses it lists and the ports of its
// URLs, as they were when it was stored.
struct ServerTargets
{
    bool known = false;
    QList<QHostAddress> addresses;
    QList<int> ports;
};

// Read outside the mutex: parsing the URLs is the costly part.
ServerTargets targetsOf(const OvResourcePtr &resource)
{
    ServerTargets targets;
    const OvMediaServerResourcePtr server = resource.dynamicCast<OvMediaServerResource>();
    if (!server)
        return targets;
    targets.known = true;
    for (const QHostAddress &address: server->getNetAddrList()) {
        if (!address.isNull())
            targets.addresses.append(address);
    }
    for (const QString &url: {server->getUrl(), server->getApiUrl()}) {
        if (const int port = urlPort(url))
            targets.ports.append(port);
    }
    return targets;
}

template <class Key>
void countUses(QHash<Key, int> &uses, const Key &key, int delta)
{
    auto it = uses.find(key);
    if (it == uses.end()) {
        if (delta > 0)
            uses.insert(key, delta);
        return;
    }
    it.value() += delta;
    if (it.value() <= 0)
        uses.erase(it);
}

// The first load hands the pool this many resources at a time, with a look
// for a stop between them (a few milliseconds each).
constexpr int kPoolPart = 256;

// A stop of the processor's thread (its owner requests the interruption)
// ends a long application: what is left of it is of no use then.
bool stopRequested()
{
    return QThread::currentThread()->isInterruptionRequested();
}

} // namespace

struct OvProxyMessageProcessor::Private
{
    mutable QMutex mutex;
    QMap<OvId, ServerTargets> mediaServers;
    // How many stored servers open each address and each port of 127.0.0.1,
    // and how many servers are known: a change counts one server in or out
    // instead of rebuilding from every server.
    QHash<QHostAddress, int> addressUses;
    QHash<int, int> loopbackPortUses;
    int knownServers = 0;
    int centralServerPort = 0;

    void count(const ServerTargets &targets, int delta);
    void recount();

    // Ids of the cameras this processor put into the pool's foreign table,
    // where no list reaches them (only the main object's thread).
    QSet<OvId> foreignIds;

    // Lives in the owning thread, like its network access manager.
    std::unique_ptr<OvMessageSource> eventSource;

    // The notes of the newest load, whose request waits (only the main
    // object's thread); they end with the load.
    std::weak_ptr<OvPendingLoad::Notes> noting;
};

void OvProxyMessageProcessor::Private::count(const ServerTargets &targets, int delta)
{
    if (!targets.known)
        return;
    knownServers += delta;
    for (const QHostAddress &address: targets.addresses)
        countUses(addressUses, address, delta);
    for (const int port: targets.ports)
        countUses(loopbackPortUses, port, delta);
}

void OvProxyMessageProcessor::Private::recount()
{
    addressUses.clear();
    loopbackPortUses.clear();
    knownServers = 0;
    for (const ServerTargets &targets: qAsConst(mediaServers))
        count(targets, 1);
}

OvProxyMessageProcessor::OvProxyMessageProcessor():
    d(new Private)
{
}

OvProxyMessageProcessor::~OvProxyMessageProcessor() = default;


OvProxyMessageProcessor *OvProxyMessageProcessor::instance()
{
    return s_instance.get();
}

void OvProxyMessageProcessor::init(const QUrl &url, const QByteArray &authKey, int reconnectTimeoutMs)
{
    if (d->eventSource)
        return;
    d->eventSource.reset(new OvMessageSource(url, reconnectTimeoutMs));
    // The tests shorten the silence limit (checked four times within it).
    const int silenceMs = ovTestSettingFromEnvironment("KORVEL_STREAM_SILENCE_MS", 400,
                                                       OvMessageSource::kSilenceLimitMs - 1, 0);
    if (silenceMs > 0)
        d->eventSource->setTimingForTest(silenceMs / 4, silenceMs);
    d->eventSource->setAuthKey(QString::fromLatin1(authKey));
    OvMessageSource *source = d->eventSource.get();
    connect(source, &OvMessageSource::messageReceived, this, &OvProxyMessageProcessor::at_messageReceived);
    connect(source, &OvMessageSource::connectionClosed, this, &OvProxyMessageProcessor::at_connectionClosed);
    connect(source, &OvMessageSource::connectionReset, this, &OvProxyMessageProcessor::at_connectionReset);
    connect(source, &OvMessageSource::connectionOpened, this, &OvProxyMessageProcessor::streamOpened);
    connect(source, &OvMessageSource::streamReopened, this, &OvProxyMessageProcessor::streamReopened);
    if (OvBusinessRuleProcessor *rules = OvBusinessRuleProcessor::instance()) {
        connect(this, &OvProxyMessageProcessor::businessRuleChanged, rules,
                &OvBusinessRuleProcessor::at_businessRuleChanged);
        connect(this, &OvProxyMessageProcessor::businessRuleDeleted, rules,
                &OvBusinessRuleProcessor::at_businessRuleDeleted);
        connect(this, &OvProxyMessageProcessor::businessRuleReset, rules,
                &OvBusinessRuleProcessor::at_businessRuleReset);
    }
}

void OvProxyMessageProcessor::fini()
{
    if (!d->eventSource)
        return;
    // Quietly: the stream's end is no news to anybody now.
    d->eventSource->disconnect(this);
    d->eventSource->doStop();
    d->eventSource.reset();
}

void OvProxyMessageProcessor::run()
{
    if (d->eventSource)
        d->eventSource->startRequest();
}

void OvProxyMessageProcessor::at_messageReceived(const OvMessage &message)
{
    if (int(OvLog::instance()->logLevel()) >= int(OV_LOG_DEBUG)) {
        OV_LOG(QStringLiteral("Received event message %1, resourceId %2, resource %3")
                   .arg(OvMessage::typeName(message.messageType))
                   .arg(message.resourceId)
                   .arg(message.resource ? message.resource->getName() : QStringLiteral("NULL")),
               OV_LOG_DEBUG);
    }
    apply(message);
    if (const std::shared_ptr<OvPendingLoad::Notes> notes = d->noting.lock())
        note(*notes, message);
}

void OvProxyMessageProcessor::apply(const OvMessage &message)
{
    switch (message.messageType) {
    case OvMessageType::ResourceChange:
        applyResourceChange(message.resource);
        break;
    case OvMessageType::ResourceDelete:
        applyResourceDelete(OvId(message.resourceId));
        break;
    case OvMessageType::BusinessRuleInsertOrUpdate:
        if (message.businessRule)
            emit businessRuleChanged(message.businessRule);
        break;
    case OvMessageType::BusinessRuleDelete:
        emit businessRuleDeleted(message.resourceId);
        break;
    case OvMessageType::BroadcastBusinessAction:
        if (message.businessAction)
            emit businessActionReceived(message.businessAction);
        break;
    case OvMessageType::BusinessRuleReset:
        emit businessRuleReset(message.businessRules);
        break;
    default:
        break;
    }
}

void OvProxyMessageProcessor::note(OvPendingLoad::Notes &notes, const OvMessage &message)
{
    // Kinds the relay does not follow change nothing, pushed or loaded.
    if (message.messageType == OvMessageType::ResourceChange
        && (!message.resource || kindOf(message.resource) == Kind::Other))
        return;
    notes.note(message);
}

std::unique_ptr<OvPendingLoad> OvProxyMessageProcessor::startLoad(OvPendingLoad::Kind kind,
                                                                  OvPendingLoad::Purpose purpose)
{
    std::unique_ptr<OvPendingLoad> load(new OvPendingLoad(kind, purpose));
    // An older load notes nothing more.
    d->noting = load->notes();
    return load;
}

void OvProxyMessageProcessor::applyLoadedResources(std::unique_ptr<OvPendingLoad> &&load,
                                                   const OvResourceList &resources, bool first)
{
    QSet<OvId> pushed;
    if (load && load->kind() == OvPendingLoad::Kind::Resources)
        pushed = load->pushedResources();
    load.reset();
    if (!first) {
        replaceResources(resources, pushed);
        return;
    }
    OvResourceList loaded;
    for (const OvResourcePtr &resource: resources) {
        if (resource && !pushed.contains(resource->getId()))
            loaded.append(resource);
    }
    if (OvResourcePool *pool = OvResourcePool::instance()) {
        // In parts, so that a stop need not wait for the whole of a large
        // load; the pool announces each part as it files it.
        for (int from = 0; from < loaded.size(); from += kPoolPart) {
            if (stopRequested())
                return;
            pool->addResources(loaded.mid(from, kPoolPart));
        }
    }
    for (const OvResourcePtr &resource: qAsConst(loaded)) {
        if (stopRequested())
            return;
        if (kindOf(resource) == Kind::MediaServer)
            updateMediaServer(resource);
    }
}

void OvProxyMessageProcessor::applyLoadedRules(std::unique_ptr<OvPendingLoad> &&load,
                                               const OvBusinessEventRuleList &rules)
{
    QList<OvMessage> pushed;
    if (load && load->kind() == OvPendingLoad::Kind::Rules)
        pushed = load->pushedRules();
    // Ended first: the pushes applied again are not noted again.
    load.reset();
    // The reset looks for a stop at each rule too.
    if (OvBusinessRuleProcessor *processor = OvBusinessRuleProcessor::instance())
        processor->at_businessRuleReset(rules);
    for (const OvMessage &message: qAsConst(pushed)) {
        if (stopRequested())
            return;
        apply(message);
    }
}

void OvProxyMessageProcessor::at_connectionClosed(const QString &reason)
{
    // The source drops the URL's user information from its texts; whatever
    // a URL in the text still carries goes here too.
    static const QRegularExpression userInfo(QStringLiteral("://[^/@\\s]*@"));
    QString text = reason;
    text.replace(userInfo, QStringLiteral("://"));
    qDebug().noquote() << "OvEventManager::connectionClosed(): Connection aborted:" << text;
    emit streamClosed();
}

void OvProxyMessageProcessor::at_connectionReset()
{
    emit connectionReset();
}

void OvProxyMessageProcessor::updateMediaServer(const OvResourcePtr &resource)
{
    if (!resource)
        return;
    ServerTargets targets = targetsOf(resource);
    QMutexLocker lock(&d->mutex);
    ServerTargets &stored = d->mediaServers[resource->getId()];
    d->count(stored, -1);
    stored = std::move(targets);
    d->count(stored, 1);
}

void OvProxyMessageProcessor::removeMediaServer(const OvResourcePtr &resource)
{
    if (!resource)
        return;
    QMutexLocker lock(&d->mutex);
    const auto stored = d->mediaServers.find(resource->getId());
    if (stored == d->mediaServers.end())
        return;
    d->count(stored.value(), -1);
    d->mediaServers.erase(stored);
}

bool OvProxyMessageProcessor::isAllowedAddress(const QHostAddress &address) const
{
    // A host name reads as a null address; it must never match anything.
    if (address.isNull())
        return false;
    QMutexLocker lock(&d->mutex);
    return d->addressUses.contains(address);
}

bool OvProxyMessageProcessor::isAllowedTarget(const QHostAddress &address, int port) const
{
    if (address.isNull())
        return false;
    QMutexLocker lock(&d->mutex);
    if (d->addressUses.contains(address))
        return true;
    // Only the services of the installation: whoever reaches the relay must
    // not reach every service of this host that listens on loopback alone.
    if (address != QHostAddress(QHostAddress::LocalHost) || d->knownServers <= 0)
        return false;
    return d->loopbackPortUses.contains(port) || (d->centralServerPort > 0 && port == d->centralServerPort);
}

void OvProxyMessageProcessor::setCentralServerPort(int port)
{
    QMutexLocker lock(&d->mutex);
    d->centralServerPort = port >= 1 && port <= 65535 ? port : 0;
}

bool OvProxyMessageProcessor::poolResource(const OvResourcePtr &resource, bool anyKind)
{
    const Kind kind = kindOf(resource);
    if (kind == Kind::Other && !anyKind)
        return false;
    if (kind == Kind::Camera) {
        resource->addFlags(OvResource::foreigner);
        d->foreignIds.insert(resource->getId());
    }
    OvResourcePool *pool = OvResourcePool::instance();
    if (!pool)
        return true;
    if (const OvResourcePtr pooled = pool->getResourceById(resource->getId(), true))
        pooled->update(resource);
    else
        pool->addResource(resource);
    return true;
}

void OvProxyMessageProcessor::applyResourceChange(const OvResourcePtr &resource)
{
    if (!resource || !poolResource(resource, false))
        return;
    if (kindOf(resource) == Kind::MediaServer)
        updateMediaServer(resource);
}

void OvProxyMessageProcessor::applyResourceDelete(const OvId &id)
{
    OvResourcePool *pool = OvResourcePool::instance();
    const OvResourcePtr pooled = pool ? pool->getResourceById(id, true) : OvResourcePtr();
    d->foreignIds.remove(id);
    if (!pooled)
        return;
    pool->removeResource(pooled);
    if (kindOf(pooled) == Kind::MediaServer)
        removeMediaServer(pooled);
}

void OvProxyMessageProcessor::applyReload(const OvResourceList &resources)
{
    replaceResources(resources, QSet<OvId>());
}

void OvProxyMessageProcessor::replaceResources(const OvResourceList &resources, const QSet<OvId> &untouched)
{
    QSet<OvId> loaded = untouched;
    QMap<OvId, ServerTargets> servers;
    for (const OvResourcePtr &resource: resources) {
        // Nothing is removed after a part of the load.
        if (stopRequested())
            return;
        if (!resource || untouched.contains(resource->getId()))
            continue;
        // A full load, like the initial one: every kind is kept.
        if (!poolResource(resource, true))
            continue;
        loaded.insert(resource->getId());
        if (kindOf(resource) == Kind::MediaServer)
            servers.insert(resource->getId(), targetsOf(resource));
    }

    if (OvResourcePool *pool = OvResourcePool::instance()) {
        QSet<OvId> held = d->foreignIds;
        for (const OvResourcePtr &resource: pool->getResources())
            held.insert(resource->getId());
        for (const OvId &id: qAsConst(held)) {
            // What is left of the removals keeps its resources: the load ends
            // here.
            if (stopRequested())
                return;
            if (loaded.contains(id))
                continue;
            d->foreignIds.remove(id);
            if (const OvResourcePtr gone = pool->getResourceById(id, true))
                pool->removeResource(gone);
        }
    }

    QMutexLocker lock(&d->mutex);
    for (const OvId &id: untouched) {
        const auto current = d->mediaServers.constFind(id);
        if (current != d->mediaServers.constEnd())
            servers.insert(id, current.value());
    }
    d->mediaServers.swap(servers);
    d->recount();
}
