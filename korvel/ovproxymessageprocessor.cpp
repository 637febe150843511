#include "ovproxymessageprocessor.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

#include "devices/ovmediaserverresource.h"
#include "foundation/ovprocessinstance.h"
#include "resource/ovresource.h"

namespace {

OvProcessInstance<OvProxyMessageProcessor> s_instance;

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
    return s_instance.get();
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
