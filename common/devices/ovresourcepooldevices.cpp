// The parts of the resource pool (resource/ovresourcepool.h) that need the
// device resource classes, which sit a layer above the pool.
#include "resource/ovresourcepool.h"

#include "devices/ovlayoutresource.h"
#include "devices/ovsecuritycamresource.h"
#include "devices/ovuserresource.h"
#include "devices/ovvirtualcameraresource.h"
#include "resource/ovlayoutitemindex.h"

// Collects the cameras that are neither disabled nor flagged foreigner, narrowed to the children
// of one server when one is given.
OvSecurityCamResourceList OvResourcePool::getAllEnabledCameras(const OvResourcePtr &server) const
{
    // A null server, or a server whose id is still null, leaves serverId null, which turns the
    // parent filter below off.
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

// Keeps the first user found with isAdmin(); the callback's result turns false once one is held.
// The result is null when there is no such user.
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

// Shared by activeDigital() and activeAnalog(), so both apply the same test. A camera counts only
// if it is enabled both as a resource and in its schedule.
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

// Does nothing for a resource that is not a layout, so callers need not check the type first.
void OvResourcePool::followLayoutItems(const OvResourcePtr &resource)
{
    if (const OvLayoutResourcePtr layout = resource.dynamicCast<OvLayoutResource>())
        layout->followItemsIn(layoutItems());
}

// Works in two passes: first it gathers the layout items that refer to the resource by id or by
// path, then it reads each one again and removes it if it still does.
void OvResourcePool::removeFromLayouts(const OvResourcePtr &removed)
{
    // Both keys are copied up front, so the two passes compare against the same values even if a
    // receiver alters the resource in between.
    const OvId id = removed->getId();
    const QString uniqueId = removed->getUniqueId();
    // Held strongly before the first removal: a layout's item-removed
    // receiver may change the pool.
    QList<QPair<OvLayoutResourcePtr, QUuid>> naming;
    for (const OvLayoutItemIndex::Item &item: layoutItems()->itemsNaming(id, uniqueId)) {
        // A layout that yields no strong pointer is skipped. The pairs hold the item's id instead
        // of its data, which is why the second pass can fetch the current state.
        if (const OvLayoutResourcePtr layout = item.layout->toSharedPointer().dynamicCast<OvLayoutResource>())
            naming.append(qMakePair(layout, item.item));
    }
    for (const auto &entry: qAsConst(naming)) {
        // Such a receiver may have changed the item meanwhile too.
        const OvLayoutItemData item = entry.first->getItem(entry.second);
        // An unset reference (id 0, empty path) refers to nothing.
        const bool byId = !id.isNull() && item.resourceId == id;
        // Either match is enough: an item that has no id yet but stores the path is still removed.
        const bool byPath = !uniqueId.isEmpty() && item.resourcePath == uniqueId;
        if (byId || byPath)
            entry.first->removeItem(entry.second);
    }
}
