// The parts of the resource pool (resource/ovresourcepool.h) that need the
// device resource classes, which sit a layer above the pool.
#include "resource/ovresourcepool.h"

#include "devices/ovlayoutresource.h"
#include "devices/ovsecuritycamresource.h"
#include "devices/ovuserresource.h"
#include "devices/ovvirtualcameraresource.h"

OvSecurityCamResourceList OvResourcePool::getAllEnabledCameras(const OvResourcePtr &server) const
{
    const OvId serverId = server ? server->getId() : OvId();
    OvSecurityCamResourceList result;
    forEachOwn([&](const OvResourcePtr &resource) {
        OvSecurityCamResourcePtr camera = resource.dynamicCast<OvSecurityCamResource>();
        if (!camera || camera->isDisabled() || camera->hasFlags(OvResource::foreigner))
            return true;
        if (!serverId.isNull() && camera->getParentId() != serverId)
            return true;
        result.append(camera);
        return true;
    });
    return result;
}

OvUserResourcePtr OvResourcePool::getAdministrator() const
{
    OvUserResourcePtr administrator;
    forEachOwn([&](const OvResourcePtr &resource) {
        OvUserResourcePtr user = resource.dynamicCast<OvUserResource>();
        if (user && user->isAdmin())
            administrator = user;
        return !administrator;
    });
    return administrator;
}

int OvResourcePool::activeDigital() const
{
    return countActiveCameras(false);
}

int OvResourcePool::activeAnalog() const
{
    return countActiveCameras(true);
}

int OvResourcePool::countActiveCameras(bool analog) const
{
    int count = 0;
    forEachOwn([&](const OvResourcePtr &resource) {
        OvVirtualCameraResourcePtr camera = resource.dynamicCast<OvVirtualCameraResource>();
        if (camera && !camera->isDisabled() && !camera->isScheduleDisabled() && camera->isAnalog() == analog)
            ++count;
        return true;
    });
    return count;
}

bool OvResourcePool::isLayout(const OvResourcePtr &resource)
{
    return !resource.dynamicCast<OvLayoutResource>().isNull();
}

void OvResourcePool::removeFromLayouts(const OvResourcePtr &removed)
{
    const OvId id = removed->getId();
    const QString uniqueId = removed->getUniqueId();
    // A layout's item-removed receiver may change the pool; forEachOwnLayout
    // walks a copy.
    forEachOwnLayout([&](const OvResourcePtr &resource) {
        const OvLayoutResourcePtr layout = resource.dynamicCast<OvLayoutResource>();
        if (!layout)
            return;
        for (const OvLayoutItemData &item: layout->getItems()) {
            // An unset reference (id 0, empty path) refers to nothing.
            const bool byId = !id.isNull() && item.resourceId == id;
            const bool byPath = !uniqueId.isEmpty() && item.resourcePath == uniqueId;
            if (byId || byPath)
                layout->removeItem(item);
        }
    });
}
