#include "ovproxymessageprocessor.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

#include <atomic>

#include "devices/ovmediaserverresource.h"
#include "resource/ovresource.h"

namespace {

std::atomic<OvProxyMessageProcessor *> g_instance{nullptr};
std::atomic<bool> g_destroyed{false};

// Destroys the instance at process exit, after which instance() answers null.
struct InstanceReaper
{
    ~InstanceReaper()
    {
        g_destroyed.store(true, std::memory_order_release);
        delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
    }
};
InstanceReaper g_reaper;

} // namespace

struct OvProxyMessageProcessor::Private
{
    mutable QMutex mutex;
    QMap<OvId, OvMediaServerResourcePtr> mediaServers;
    QSet<QHostAddress> allowedAddresses;
};

OvProxyMessageProcessor::OvProxyMessageProcessor():
    d(new Private)
{
}

OvProxyMessageProcessor::~OvProxyMessageProcessor() = default;

OvProxyMessageProcessor *OvProxyMessageProcessor::instance()
{
    OvProxyMessageProcessor *current = g_instance.load(std::memory_order_acquire);
    if (current || g_destroyed.load(std::memory_order_acquire))
        return current;
    auto *created = new OvProxyMessageProcessor();
    if (g_instance.compare_exchange_strong(current, created, std::memory_order_acq_rel))
        return created;
    delete created;
    return current;
}

void OvProxyMessageProcessor::updateMediaServer(const OvResourcePtr &resource)
{
    if (!resource)
        return;
    QMutexLocker lock(&d->mutex);
    d->mediaServers.insert(resource->getId(), resource.dynamicCast<OvMediaServerResource>());
    updateAllowedAddresses();
}

void OvProxyMessageProcessor::removeMediaServer(const OvResourcePtr &resource)
{
    if (!resource)
        return;
    QMutexLocker lock(&d->mutex);
    d->mediaServers.remove(resource->getId());
    updateAllowedAddresses();
}

bool OvProxyMessageProcessor::isAllowedAddress(const QHostAddress &address) const
{
    // A host name reads as a null address; it must never match anything.
    if (address.isNull())
        return false;
    QMutexLocker lock(&d->mutex);
    return d->allowedAddresses.contains(address);
}

void OvProxyMessageProcessor::updateAllowedAddresses()
{
    QSet<QHostAddress> allowed;
    for (const OvMediaServerResourcePtr &server: qAsConst(d->mediaServers)) {
        if (!server)
            continue;
        for (const QHostAddress &address: server->getNetAddrList()) {
            if (!address.isNull())
                allowed.insert(address);
        }
    }
    allowed.insert(QHostAddress(QStringLiteral("127.0.0.1")));
    d->allowedAddresses.swap(allowed);
}
