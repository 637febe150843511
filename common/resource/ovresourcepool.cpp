/*
 * Keeps shared resources in two tables keyed by unique id, one for own resources and one for those
 * flagged foreigner, and answers lookups over them. Adding gives each resource an id and this
 * pool, files it or updates the one already filed, then connects, initialises and announces the
 * new ones; removing runs the other way. A recursive mutex guards the tables, and the add and
 * remove signals go out after the call has released it. The own table also drives the layout item
 * index. Apart from the lookup by id with includeForeign set, the getters see own resources alone.
 */
#include "ovresourcepool.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

#include <algorithm>

#include "foundation/ovlog.h"
#include "resource/ovlayoutitemindex.h"
#include "resource/ovresourcetype.h"

namespace {

// Set through setInstance and handed out as it stands; the pointer does not own the pool, and it
// is null until someone sets it.
OvResourcePool *g_instance = nullptr;

QString className(const OvResource *resource)
{
    return QLatin1String(resource->metaObject()->className());
}

// One table of the pool: resources by the unique id they were filed under,
// plus an index by id so that the lookup by id needs no scan. The index is
// kept current by the resources, which report id changes to their pool. The
// own table also has the layouts it files followed by the pool's index of
// layout items, from their first key to their last.
class Table
{
public:
    using Follow = std::function<void(const OvResourcePtr &)>;

    bool contains(const QString &key) const { return m_entries.contains(key); }
    OvResourcePtr value(const QString &key) const { return m_entries.value(key); }
    const QHash<QString, OvResourcePtr> &entries() const { return m_entries; }
    bool holds(OvResource *resource) const { return m_keysOfObject.contains(resource); }

    // follow has the index follow a layout's items.
    void setLayoutItems(OvLayoutItemIndex *items, Follow follow)
    {
        m_layoutItems = items;
        m_follow = std::move(follow);
    }

    // Files the resource under key and replaces what was there. The id is read once and stored in
    // both id maps, so they agree even if the resource changes its id later.
    void insert(const QString &key, const OvResourcePtr &resource, bool layout)
    {
        // Dropping the old entry through erase also clears its id, object and layout records;
        // overwriting m_entries alone would leave them pointing at the replaced object.
        if (m_entries.contains(key))
            erase(key);
        // Must be read before m_keysOfObject gets the new key, after which it would be true for
        // every resource. A layout filed under a second key is thus not followed twice.
        const bool held = holds(resource.data());
        const OvId id = resource->getId();
        m_entries.insert(key, resource);
        if (layout)
            m_layouts.insert(key);
        m_idOfKey.insert(key, id);
        m_keysById[id].insert(key);
        m_keysOfObject.insert(resource.data(), key);
        if (layout && !held && m_layoutItems)
            m_follow(resource);
    }

    // Takes the entry out of every map and hands the object back, so the caller can still work
    // with it after the table has let go of its reference. An unknown key gives null and changes
    // nothing.
    OvResourcePtr erase(const QString &key)
    {
        const OvResourcePtr resource = m_entries.take(key);
        if (!resource)
            return resource;
        // Uses the id recorded at filing, not the current one: if the resource has changed its id
        // since, its key still sits in the bucket of the old id.
        unindex(key, m_idOfKey.take(key));
        m_keysOfObject.remove(resource.data(), key);
        // The key just removed no longer counts in holds, so the item index forgets the layout
        // when its last key goes, not while another key still files it.
        if (m_layouts.remove(key) && m_layoutItems && !holds(resource.data()))
            m_layoutItems->forget(resource.data());
        return resource;
    }

    void clear()
    {
        m_entries.clear();
        m_idOfKey.clear();
        m_keysById.clear();
        m_keysOfObject.clear();
        m_layouts.clear();
        if (m_layoutItems)
            m_layoutItems->clear();
    }

    // The key of a resource whose current id is id, or an empty text.
    QString findKeyById(OvId id) const
    {
        // A miss is a null QString, which callers test with isNull, so that a key that is empty
        // but not null would still count as found.
        const auto bucket = m_keysById.constFind(id);
        if (bucket == m_keysById.cend())
            return QString();
        for (const QString &key: bucket.value()) {
            const OvResourcePtr resource = m_entries.value(key);
            // The bucket reflects the last filing or reindex. Comparing with the current id skips
            // a resource whose id has changed but whose report has not reached the table yet.
            if (resource && resource->getId() == id)
                return key;
        }
        return QString();
    }

    // Moves each key of the resource from the bucket of its recorded id to that of its current id.
    // If a key was filed under id A and the resource now answers B, the key leaves bucket A, its
    // record becomes B and it joins bucket B. A resource this table does not hold has no keys, so
    // nothing happens.
    void reindex(OvResource *resource)
    {
        const OvId id = resource->getId();
        for (const QString &key: m_keysOfObject.values(resource)) {
            const OvId old = m_idOfKey.value(key);
            if (old == id)
                continue;
            unindex(key, old);
            m_idOfKey.insert(key, id);
            m_keysById[id].insert(key);
        }
    }

private:
    void unindex(const QString &key, OvId id)
    {
        auto bucket = m_keysById.find(id);
        if (bucket == m_keysById.end())
            return;
        bucket.value().remove(key);
        // An emptied bucket is dropped, or every id once used would leave an empty set behind.
        if (bucket.value().isEmpty())
            m_keysById.erase(bucket);
    }

    QHash<QString, OvResourcePtr> m_entries;
    // The id each key is currently indexed under, which can lag behind the resource's own id until
    // reindex runs; it is what makes the old bucket findable.
    QHash<QString, OvId> m_idOfKey;
    QHash<OvId, QSet<QString>> m_keysById;
    // One object can be filed under several keys, hence the multi-hash. The raw pointer serves as
    // identity; the reference that keeps the object alive is in m_entries.
    QMultiHash<OvResource *, QString> m_keysOfObject;
    // The keys of layouts.
    QSet<QString> m_layouts;
    OvLayoutItemIndex *m_layoutItems = nullptr;
    Follow m_follow;
};

} // namespace

class OvResourcePoolPrivate
{
public:
    // Recursive because locked code calls locking methods again: addResources, for one, calls
    // getResourceByUniqId while it holds the mutex.
    mutable QRecursiveMutex mutex;
    // While true, removeResources also takes each removed resource out of the layouts.
    bool removeLayoutItems = true;
    // Shared with the layouts it follows, which may outlive the pool.
    const std::shared_ptr<OvLayoutItemIndex> layoutItems = std::make_shared<OvLayoutItemIndex>();
    // The two tables are separate key spaces, so an own and a foreign resource may share a unique
    // id without replacing each other.
    Table own;
    Table foreign;

    // Called with the mutex held.
    bool insertOrUpdateResource(const OvResourcePtr &resource, Table &table, bool layout)
    {
        const QString key = resource->getUniqueId();
        if (table.contains(key)) {
            // The object already filed stays and takes over the data of the new one, so pointers
            // held elsewhere remain valid. The incoming object is not filed, and false tells the
            // caller not to connect or announce it.
            table.value(key)->update(resource);
            return false;
        }
        table.insert(key, resource, layout);
        return true;
    }

    // Walks the hash in its unspecified order, so when several resources match, which one is
    // returned is not defined. The caller must hold the mutex.
    template <class Predicate>
    OvResourcePtr findOwn(Predicate predicate) const
    {
        for (const OvResourcePtr &resource: own.entries()) {
            if (predicate(resource))
                return resource;
        }
        return OvResourcePtr();
    }

    template <class Predicate>
    OvResourceList filterOwn(Predicate predicate) const
    {
        OvResourceList result;
        for (const OvResourcePtr &resource: own.entries()) {
            if (predicate(resource))
                result.append(resource);
        }
        return result;
    }
};

OvResourcePool::OvResourcePool():
    d(new OvResourcePoolPrivate())
{
    // The table calls back into the pool when a layout is first filed, always from insert and
    // therefore with the mutex held by the pool method that files it.
    d->own.setLayoutItems(d->layoutItems.get(), [this](const OvResourcePtr &layout) { followLayoutItems(layout); });
    // Queued connections store their arguments as meta-types, so these types have to be registered
    // before the first queued signal carries them.
    qRegisterMetaType<OvResourcePtr>();
    qRegisterMetaType<OvResourceList>();
    qRegisterMetaType<OvId>("OvId");
}

OvResourcePool::~OvResourcePool()
{
    QMutexLocker lock(&d->mutex);
    // Clearing the own table also clears the layout item index, which matters because layouts may
    // share that index for longer than the pool lives.
    d->own.clear();
}

void OvResourcePool::setInstance(OvResourcePool *pool)
{
    g_instance = pool;
}

OvResourcePool *OvResourcePool::instance()
{
    return g_instance;
}

// Works in three passes: under the mutex every resource first gets its id and pool, then all are
// filed; after unlocking, the newly filed ones are connected, initialised and announced. Null
// entries are skipped.
void OvResourcePool::addResources(const OvResourceList &resources)
{
    QList<OvResourcePtr> added;
    {
        QMutexLocker lock(&d->mutex);
        for (const OvResourcePtr &resource: resources) {
            if (!resource)
                continue;
            // The resource does not know its own shared pointer yet. It is bound here, since code
            // that asks the resource for that pointer would otherwise get null.
            if (!resource->toSharedPointer()) {
                ovWarning(QStringLiteral("Resource '%1' does not have an associated shared pointer. Did you forget to use OvSharedResourcePointer?")
                              .arg(className(resource.data())));
                resource->bindSharedPointer(resource);
            }
            if (resource->getResourcePool())
                ovWarning(QStringLiteral("Given resource '%1' is already in the pool.").arg(className(resource.data())));

            // A resource without an id takes the id of the own resource with the same unique id,
            // so the update that follows does not bring in a different one; if there is none, it
            // gets a fresh local id.
            if (resource->getId().isNull()) {
                const OvResourcePtr known = getResourceByUniqId(resource->getUniqueId());
                resource->setId(known ? known->getId() : OvId::nextLocalId());
            }
            resource->setResourcePool(this);
        }

        for (const OvResourcePtr &resource: resources) {
            if (!resource)
                continue;
            // The flag is read at filing time and decides the table; the resource is not moved
            // between tables if the flag changes afterwards.
            Table &table = resource->hasFlags(OvResource::foreigner) ? d->foreign : d->own;
            if (d->insertOrUpdateResource(resource, table, isLayout(resource)))
                added.append(resource);
        }
    }

    // Every new resource is announced, also two of one call that share an id.
    std::stable_sort(added.begin(), added.end(),
        [](const OvResourcePtr &a, const OvResourcePtr &b) { return a->getId() < b->getId(); });

    OvResourceList layouts;
    OvResourceList others;
    for (const OvResourcePtr &resource: added) {
        OvResource *source = resource.data();
        // Queued, so the pool's signals are emitted from its own thread's event loop and not
        // inside the call that changed the resource. One status change leads to both statusChanged
        // and resourceChanged.
        connect(source, &OvResource::statusChanged, this, &OvResourcePool::statusChanged, Qt::QueuedConnection);
        connect(source, &OvResource::statusChanged, this, &OvResourcePool::resourceChanged, Qt::QueuedConnection);
        connect(source, &OvResource::disabledChanged, this, &OvResourcePool::resourceChanged, Qt::QueuedConnection);
        connect(source, &OvResource::resourceChanged, this, &OvResourcePool::resourceChanged, Qt::QueuedConnection);

        // Foreign, offline and disabled resources are filed and announced but not initialised
        // here.
        if (!resource->hasFlags(OvResource::foreigner) && resource->getStatus() != OvResource::Offline
            && !resource->isDisabled()) {
            resource->init();
        }
        if (isLayout(resource))
            layouts.append(resource);
        else
            others.append(resource);
    }
    // Layouts are announced before all other resources of the call, each group in ascending id
    // order because the list was sorted above.
    for (const OvResourcePtr &resource: layouts)
        emit resourceAdded(resource);
    for (const OvResourcePtr &resource: others)
        emit resourceAdded(resource);
}

void OvResourcePool::addResource(const OvResourcePtr &resource)
{
    addResources(OvResourceList{resource});
}

// Finds the filed object by id, first among own and then among foreign resources, so the object
// passed in may be a different one with the same id. What is announced is the object that was
// filed; an id found in neither table announces nothing.
void OvResourcePool::removeResources(const OvResourceList &resources)
{
    OvResourceList removed;
    {
        QMutexLocker lock(&d->mutex);
        for (const OvResourcePtr &resource: resources) {
            if (!resource)
                continue;
            // A mismatch is just logged: the lookup by id below may still find a filed object to
            // remove.
            if (resource->getResourcePool() != this)
                ovWarning(QStringLiteral("Given resource '%1' is not in the pool").arg(className(resource.data())));

            const OvId id = resource->getId();
            OvResourcePtr erased;
            QString key = d->own.findKeyById(id);
            if (!key.isNull()) {
                erased = d->own.erase(key);
            } else {
                key = d->foreign.findKeyById(id);
                if (!key.isNull())
                    erased = d->foreign.erase(key);
            }
            resource->setResourcePool(nullptr);
            // The object that left the table is the one that is disconnected,
            // cleaned out of the layouts and announced.
            if (erased) {
                // The filed object may differ from the one passed in, so its pool is reset as
                // well, unless another key still files it in either table.
                if (!d->own.holds(erased.data()) && !d->foreign.holds(erased.data()))
                    erased->setResourcePool(nullptr);
                removed.append(erased);
            }
        }

        // Runs after all erasing, so the layouts are cleaned when the whole batch has already left
        // the tables.
        for (const OvResourcePtr &resource: removed) {
            disconnect(resource.data(), nullptr, this, nullptr);
            if (d->removeLayoutItems)
                removeFromLayouts(resource);
        }
    }
    for (const OvResourcePtr &resource: removed)
        emit resourceRemoved(resource);
}

void OvResourcePool::removeResource(const OvResourcePtr &resource)
{
    removeResources(OvResourceList{resource});
}

// Empties both tables, and with the own one the layout item index, without emitting
// resourceRemoved.
void OvResourcePool::clear()
{
    QMutexLocker lock(&d->mutex);
    d->own.clear();
    d->foreign.clear();
}

void OvResourcePool::updateUniqId(const OvResourcePtr &resource, const QString &newUniqueId)
{
    if (!resource) {
        ovWarning(QStringLiteral("Unexpected null parameter 'resource'."));
        return;
    }
    QMutexLocker lock(&d->mutex);
    // The order matters: erase needs the old unique id, which setUniqId overwrites. Any own
    // resource already filed under the new id is replaced by the insert.
    d->own.erase(resource->getUniqueId());
    resource->setUniqId(newUniqueId);
    d->own.insert(newUniqueId, resource, isLayout(resource));
}

// Asks both tables, as the caller passes no hint where the resource is filed; a table that does
// not hold it does nothing.
void OvResourcePool::reindexResource(OvResource *resource)
{
    QMutexLocker lock(&d->mutex);
    d->own.reindex(resource);
    d->foreign.reindex(resource);
}

// An own resource wins over a foreign one with the same id.
OvResourcePtr OvResourcePool::getResourceById(OvId id, bool includeForeign) const
{
    QMutexLocker lock(&d->mutex);
    QString key = d->own.findKeyById(id);
    if (!key.isNull())
        return d->own.value(key);
    if (!includeForeign)
        return OvResourcePtr();
    key = d->foreign.findKeyById(id);
    return key.isNull() ? OvResourcePtr() : d->foreign.value(key);
}

OvResourcePtr OvResourcePool::getResourceByUniqId(const QString &uniqueId) const
{
    QMutexLocker lock(&d->mutex);
    return d->own.value(uniqueId);
}

bool OvResourcePool::hasResourceWithUniqId(const QString &uniqueId) const
{
    return !getResourceByUniqId(uniqueId).isNull();
}

OvResourcePtr OvResourcePool::getResourceByGuid(const QString &guid) const
{
    QMutexLocker lock(&d->mutex);
    return d->findOwn([&](const OvResourcePtr &r) { return r->getGuid() == guid; });
}

OvResourcePtr OvResourcePool::getResourceByUrl(const QString &url) const
{
    QMutexLocker lock(&d->mutex);
    return d->findOwn([&](const OvResourcePtr &r) { return r->getUrl() == url; });
}

OvNetworkResourcePtr OvResourcePool::getNetResourceByPhysicalId(const QString &physicalId) const
{
    QMutexLocker lock(&d->mutex);
    for (const OvResourcePtr &resource: d->own.entries()) {
        // The cast gives null for resources that are not network resources, which are thereby
        // passed over.
        OvNetworkResourcePtr net = resource.dynamicCast<OvNetworkResource>();
        if (net && net->getPhysicalId() == physicalId)
            return net;
    }
    return OvNetworkResourcePtr();
}

OvNetworkResourcePtr OvResourcePool::getNetResourceByMac(const QString &mac) const
{
    // Converted once, ahead of the lock, so the loop compares address values and not texts.
    const OvMacAddress address(mac);
    QMutexLocker lock(&d->mutex);
    for (const OvResourcePtr &resource: d->own.entries()) {
        OvNetworkResourcePtr net = resource.dynamicCast<OvNetworkResource>();
        if (net && net->getMAC() == address)
            return net;
    }
    return OvNetworkResourcePtr();
}

OvNetworkResourceList OvResourcePool::getAllNetResourceByPhysicalId(const QString &physicalId) const
{
    QMutexLocker lock(&d->mutex);
    OvNetworkResourceList result;
    for (const OvResourcePtr &resource: d->own.entries()) {
        OvNetworkResourcePtr net = resource.dynamicCast<OvNetworkResource>();
        if (net && net->getPhysicalId() == physicalId)
            result.append(net);
    }
    return result;
}

OvNetworkResourceList OvResourcePool::getAllNetResourceByHostAddress(const QString &host) const
{
    QMutexLocker lock(&d->mutex);
    OvNetworkResourceList result;
    for (const OvResourcePtr &resource: d->own.entries()) {
        OvNetworkResourcePtr net = resource.dynamicCast<OvNetworkResource>();
        if (net && net->getHostAddress() == host)
            result.append(net);
    }
    return result;
}

OvNetworkResourceList OvResourcePool::getAllNetResourceByHostAddress(const QHostAddress &host) const
{
    // The filter compares texts, so a resource matches if its host address is spelled exactly as
    // QHostAddress prints it.
    return getAllNetResourceByHostAddress(host.toString());
}

OvNetworkResourcePtr OvResourcePool::getEnabledNetResourceByPhysicalId(const QString &physicalId) const
{
    // The mutex is held just while the list is collected; the loop then works on its own shared
    // pointers.
    for (const OvNetworkResourcePtr &net: getAllNetResourceByPhysicalId(physicalId)) {
        if (!net->isDisabled())
            return net;
    }
    return OvNetworkResourcePtr();
}

// Returns the resource itself when it is enabled. For a disabled network resource it looks for an
// enabled one with the same physical id; any other disabled resource gives null.
OvResourcePtr OvResourcePool::getEnabledResourceByUniqId(const QString &uniqueId) const
{
    const OvResourcePtr resource = getResourceByUniqId(uniqueId);
    if (!resource || !resource->isDisabled())
        return resource;
    if (const OvNetworkResourcePtr net = resource.dynamicCast<OvNetworkResource>())
        return getEnabledNetResourceByPhysicalId(net->getPhysicalId());
    return OvResourcePtr();
}

OvResourceList OvResourcePool::getResources() const
{
    QMutexLocker lock(&d->mutex);
    // A copy of the list, so the caller can walk it without the mutex while the pool changes.
    return d->own.entries().values();
}

OvResourceList OvResourcePool::getResourcesWithFlag(OvResource::Flags flag) const
{
    QMutexLocker lock(&d->mutex);
    return d->filterOwn([&](const OvResourcePtr &r) { return r->hasFlags(flag); });
}

OvResourceList OvResourcePool::getResourcesWithParentId(OvId parentId) const
{
    QMutexLocker lock(&d->mutex);
    return d->filterOwn([&](const OvResourcePtr &r) { return r->getParentId() == parentId; });
}

OvResourceList OvResourcePool::getResourcesWithTypeId(OvId typeId) const
{
    QMutexLocker lock(&d->mutex);
    return d->filterOwn([&](const OvResourcePtr &r) { return r->getTypeId() == typeId; });
}

OvResourceList OvResourcePool::getResourcesByTypeName(const QString &typeName) const
{
    OvResourceTypePool *types = OvResourceTypePool::instance();
    // A missing type pool and an unknown type name both end in an empty list.
    const OvResourceTypePtr type = types ? types->getResourceTypeByName(typeName) : OvResourceTypePtr();
    if (!type)
        return OvResourceList();
    return getResourcesWithTypeId(type->getId());
}

QStringList OvResourcePool::getAllTags() const
{
    QMutexLocker lock(&d->mutex);
    QStringList result;
    // Tags are appended as they come, without removing duplicates: a tag carried by two resources
    // appears twice.
    for (const OvResourcePtr &resource: d->own.entries())
        result.append(resource->getTags());
    return result;
}

// Calls visit for own resources until it returns false. The mutex stays held throughout, so a slow
// visitor blocks other threads that use the pool.
void OvResourcePool::forEachOwn(const std::function<bool(const OvResourcePtr &)> &visit) const
{
    QMutexLocker lock(&d->mutex);
    // The implicitly shared copy lets visit add or remove resources on the same thread without
    // disturbing the loop; one removed on the way is still visited.
    const QHash<QString, OvResourcePtr> entries = d->own.entries();
    for (const OvResourcePtr &resource: entries) {
        if (!visit(resource))
            return;
    }
}

const std::shared_ptr<OvLayoutItemIndex> &OvResourcePool::layoutItems() const
{
    // Needs no lock, because the pointer is const and set once with the private data. A caller
    // that copies it keeps the index alive beyond the pool.
    return d->layoutItems;
}
