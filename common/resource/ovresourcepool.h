#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <memory>

#include "resource/ovnetworkresource.h"
#include "resource/ovresource.h"

class OvLayoutItemIndex;
class OvResourcePoolPrivate;

// Device resources the pool answers for; their classes live a layer above.
class OvSecurityCamResource;
class OvUserResource;
typedef OvSharedResourcePointerList<OvSecurityCamResource> OvSecurityCamResourceList;
typedef OvSharedResourcePointer<OvUserResource> OvUserResourcePtr;

// The process-wide set of resources, filed by unique id in an own table and,
// for resources flagged foreigner, a foreign table. Lookups read the own table
// only (the lookup by id may include the foreign one). resourceAdded and
// resourceRemoved are emitted in the caller's thread; resourceChanged and
// statusChanged reach receivers in the thread that owns the pool. Lock order:
// the pool's mutex before a resource's.
class OvResourcePool: public QObject
{
    Q_OBJECT

public:
    OvResourcePool();
    // Emits nothing and leaves the resources' pool pointers as they are.
    ~OvResourcePool() override;

    // Not owned; set once during start-up.
    static void setInstance(OvResourcePool *pool);
    static OvResourcePool *instance();

    // A resource whose unique id is filed already updates the filed one and is
    // not announced; new layouts are announced first, each group in ascending
    // id order.
    void addResources(const OvResourceList &resources);
    void addResource(const OvResourcePtr &resource);
    // Finds the entries by id; takes the removed resources out of every layout
    // before resourceRemoved.
    void removeResources(const OvResourceList &resources);
    void removeResource(const OvResourcePtr &resource);
    // Empties both tables; no signals.
    void clear();
    void updateUniqId(const OvResourcePtr &resource, const QString &newUniqueId);

    // A hash lookup.
    OvResourcePtr getResourceById(OvId id, bool includeForeign = false) const;
    OvResourcePtr getResourceByUniqId(const QString &uniqueId) const;
    bool hasResourceWithUniqId(const QString &uniqueId) const;
    OvResourcePtr getResourceByGuid(const QString &guid) const;
    OvResourcePtr getResourceByUrl(const QString &url) const;
    OvNetworkResourcePtr getNetResourceByPhysicalId(const QString &physicalId) const;
    OvNetworkResourcePtr getNetResourceByMac(const QString &mac) const;
    OvNetworkResourceList getAllNetResourceByPhysicalId(const QString &physicalId) const;
    OvNetworkResourceList getAllNetResourceByHostAddress(const QString &host) const;
    OvNetworkResourceList getAllNetResourceByHostAddress(const QHostAddress &host) const;
    OvNetworkResourcePtr getEnabledNetResourceByPhysicalId(const QString &physicalId) const;
    OvResourcePtr getEnabledResourceByUniqId(const QString &uniqueId) const;
    OvResourceList getResources() const;
    OvResourceList getResourcesWithFlag(OvResource::Flags flag) const;
    OvResourceList getResourcesWithParentId(OvId parentId) const;
    OvResourceList getResourcesWithTypeId(OvId typeId) const;
    OvResourceList getResourcesByTypeName(const QString &typeName) const;
    QStringList getAllTags() const;

    // The lookups that know device resources; defined with them, in
    // devices/ovresourcepooldevices.cpp.
    OvSecurityCamResourceList getAllEnabledCameras(const OvResourcePtr &server = OvResourcePtr()) const;
    OvUserResourcePtr getAdministrator() const;
    int activeDigital() const;
    int activeAnalog() const;

signals:
    void resourceAdded(const OvResourcePtr &resource);
    void resourceRemoved(const OvResourcePtr &resource);
    void resourceChanged(const OvResourcePtr &resource);
    void statusChanged(const OvResourcePtr &resource);
    void aboutToBeDestroyed();

private:
    friend class OvResource;
    // Refiles a pooled resource whose id changed in the id index.
    void reindexResource(OvResource *resource);
    // Hands every own resource to visit, holding the mutex throughout, until
    // visit answers false. Visits a copy of the table, so visit may change
    // the pool.
    void forEachOwn(const std::function<bool(const OvResourcePtr &)> &visit) const;
    // Which items of the own layouts name which resource.
    const std::shared_ptr<OvLayoutItemIndex> &layoutItems() const;

    // Defined in devices/ovresourcepooldevices.cpp.
    int countActiveCameras(bool analog) const;
    static bool isLayout(const OvResourcePtr &resource);
    // The layout items index follows the layout's items from now on. Called
    // with the mutex held, when the own table files the layout.
    void followLayoutItems(const OvResourcePtr &layout);
    // Removes every layout item that refers to the resource by id or unique
    // id; costs those items. Called with the mutex held.
    void removeFromLayouts(const OvResourcePtr &removed);

    std::unique_ptr<OvResourcePoolPrivate> d;
};
