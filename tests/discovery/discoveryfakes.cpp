#include "discoveryfakes.h"

OvResourcePool *discoveryTestPool()
{
    // Left to the process: the manager and resources of other tests may still
    // point at it at exit.
    static OvResourcePool *pool = [] {
        auto *created = new OvResourcePool();
        OvResourcePool::setInstance(created);
        return created;
    }();
    return pool;
}

OvNetworkResourcePtr makeNetworkResource(const QString &physicalId, const QString &url)
{
    OvNetworkResourcePtr resource(new OvNetworkResource());
    resource->setPhysicalId(physicalId);
    resource->setUrl(url);
    return resource;
}
