/*
 * Keeps the state of each resource behind its own mutex, and keeps locked tables of resources and
 * resource types for lookup. Setters that have a signal change the field under the lock and emit
 * after releasing it, so directly connected receivers do not run inside the lock. The signals
 * carry toSharedPointer(), which is null until the object has been bound to a shared pointer;
 * adding it to the pool binds it. Where both locks are needed, the pool's is taken before the
 * resource's.
 */
#include "devices/ovresourcestandin.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>

OvId OvId::nextLocalId()
{
    static QMutex mutex;
    static int counter = 0x3FFFFFFF;
    QMutexLocker lock(&mutex);
    // Stops at the top of the int range and answers the null id from then on, since another
    // increment would overflow. The first id issued is 0x40000000, because the counter is
    // incremented before use.
    if (counter == 0x7FFFFFFF)
        return OvId(0);
    return OvId(++counter);
}

// ---- OvResource ---------------------------------------------------------

OvResource::OvResource(): m_mutex(QMutex::Recursive), m_flags(0), m_disabled(0), m_status(Offline)
{
}

// The mutex is recursive because deserialize() calls the locking setters, and updateInner() the
// locking getters, while the same thread already holds it.
OvResource::~OvResource() = default;

OvId OvResource::getId() const
{
    QMutexLocker lock(&m_mutex);
    return m_id;
}

void OvResource::setId(OvId id)
{
    QMutexLocker lock(&m_mutex);
    m_id = id;
}

QString OvResource::getGuid() const
{
    QMutexLocker lock(&m_mutex);
    return m_guid;
}

void OvResource::setGuid(const QString &guid)
{
    QMutexLocker lock(&m_mutex);
    m_guid = guid;
}

OvId OvResource::getTypeId() const
{
    QMutexLocker lock(&m_mutex);
    return m_typeId;
}

void OvResource::setTypeId(OvId id)
{
    QMutexLocker lock(&m_mutex);
    m_typeId = id;
}

OvId OvResource::getParentId() const
{
    QMutexLocker lock(&m_mutex);
    return m_parentId;
}

// Emits even when the parent is unchanged, unlike setName() and setUrl(). The inner block ends the
// lock before the signal goes out.
void OvResource::setParentId(OvId id)
{
    {
        QMutexLocker lock(&m_mutex);
        m_parentId = id;
    }
    emit parentIdChanged(toSharedPointer());
}

void OvResource::setFlags(Flags f)
{
    {
        QMutexLocker lock(&m_mutex);
        // The comparison and the store share one lock, so two threads setting the same new flags
        // cause one signal, not two.
        if (int(m_flags.loadAcquire()) == int(f))
            return;
        m_flags.storeRelease(int(f));
    }
    emit flagsChanged(toSharedPointer());
}

void OvResource::addFlags(Flags f)
{
    setFlags(flags() | f);
}

void OvResource::removeFlags(Flags f)
{
    setFlags(flags() & ~f);
}

QString OvResource::getName() const
{
    QMutexLocker lock(&m_mutex);
    return m_name;
}

void OvResource::setName(const QString &name)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_name == name)
            return;
        m_name = name;
    }
    emit nameChanged(toSharedPointer());
}

QString OvResource::getUrl() const
{
    QMutexLocker lock(&m_mutex);
    return m_url;
}

void OvResource::setUrl(const QString &url)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_url == url)
            return;
        m_url = url;
    }
    emit urlChanged(toSharedPointer());
}

OvResource::Status OvResource::getStatus() const
{
    QMutexLocker lock(&m_mutex);
    return m_status;
}

// The status is stored even when the signal is silenced. Recording and Locked have the same value,
// so going from one to the other counts as no change.
void OvResource::setStatus(Status newStatus, bool silenceStatusChanged)
{
    Status old;
    {
        QMutexLocker lock(&m_mutex);
        old = m_status;
        m_status = newStatus;
    }
    if (silenceStatusChanged || old == newStatus)
        return;
    emit statusChanged(toSharedPointer());
}

void OvResource::setDisabled(bool disabled)
{
    if (isDisabled() == disabled)
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_disabled.storeRelease(disabled ? 1 : 0);
    }
    emit disabledChanged(toSharedPointer());
}

// Loads the fields whose keys are present and leaves the others as they are. Text that is not a
// number reads as 0.
void OvResource::deserialize(const QMap<QString, QString> &parameters)
{
    // The setters below would emit while this method still holds the mutex, so the object's
    // signals are blocked for the duration. The earlier blocking state is put back at the end,
    // which keeps a caller's own block in force.
    const bool wasBlocked = blockSignals(true);
    QMutexLocker lock(&m_mutex);
    if (parameters.contains(QStringLiteral("id")))
        setId(parameters.value(QStringLiteral("id")).toInt());
    if (parameters.contains(QStringLiteral("typeId")))
        setTypeId(parameters.value(QStringLiteral("typeId")).toInt());
    if (parameters.contains(QStringLiteral("parentId")))
        setParentId(parameters.value(QStringLiteral("parentId")).toInt());
    if (parameters.contains(QStringLiteral("name")))
        setName(parameters.value(QStringLiteral("name")));
    if (parameters.contains(QStringLiteral("url")))
        setUrl(parameters.value(QStringLiteral("url")));
    // Written straight to the field, so overrides of the virtual setStatus() do not run during
    // loading.
    if (parameters.contains(QStringLiteral("status")))
        m_status = Status(parameters.value(QStringLiteral("status")).toInt());
    if (parameters.contains(QStringLiteral("disabled")))
        m_disabled.storeRelease(parameters.value(QStringLiteral("disabled")).toInt() != 0);
    blockSignals(wasBlocked);
}

QString OvResource::toString() const
{
    return getName() + QLatin1String("  ") + getUniqueId();
}

QString OvResource::toSearchString() const
{
    return toString();
}

// Needs both mutexes held, as update() arranges. It assigns the fields directly, so no per-field
// signal is emitted. The guid is not copied, and status and disabled state are left to update().
void OvResource::updateInner(const OvResourcePtr &other)
{
    m_id = other->getId();
    m_typeId = other->getTypeId();
    m_url = other->getUrl();
    m_flags.storeRelease(int(other->flags()));
    m_name = other->getName();
    m_parentId = other->getParentId();
}

void OvResource::update(const OvResourcePtr &other, bool silenceStatusChanged)
{
    {
        // Both mutexes are taken in address order. If a.update(b) and b.update(a) run at once,
        // both threads lock the same one first and cannot deadlock. Updating a resource from
        // itself locks one recursive mutex twice.
        QMutex *first = &m_mutex;
        QMutex *second = &other->m_mutex;
        if (second < first)
            std::swap(first, second);
        QMutexLocker lock1(first);
        QMutexLocker lock2(second);
        updateInner(other);
    }
    // Done after the locks are released, because these setters emit. A source flagged foreigner
    // changes the status silently.
    setStatus(other->getStatus(),
              silenceStatusChanged || other->flags().testFlag(foreigner));
    setDisabled(other->isDisabled());
    // Emitted on each update, changed or not; it is the only notice of a new name, url, parent or
    // flags taken over by updateInner().
    emit resourceChanged(toSharedPointer());
}

// ---- OvNetworkResource --------------------------------------------------

OvNetworkResource::OvNetworkResource()
{
    addFlags(network);
}

QString OvNetworkResource::getPhysicalId() const
{
    QMutexLocker lock(&m_mutex);
    return m_physicalId;
}

void OvNetworkResource::setPhysicalId(const QString &physicalId)
{
    QMutexLocker lock(&m_mutex);
    m_physicalId = physicalId;
}

QString OvNetworkResource::getUniqueId() const
{
    return getPhysicalId();
}

QString OvNetworkResource::toSearchString() const
{
    return OvResource::toSearchString() + QLatin1Char(' ') + getPhysicalId();
}

// ---- OvResourcePool -----------------------------------------------------

static OvResourcePool *s_pool = nullptr;

OvResourcePool::OvResourcePool(): m_mutex(QMutex::Recursive) {}
OvResourcePool::~OvResourcePool() = default;

// Stores a bare pointer: the caller keeps ownership, and instance() answers null until this has
// been called.
void OvResourcePool::setInstance(OvResourcePool *pool) { s_pool = pool; }
OvResourcePool *OvResourcePool::instance() { return s_pool; }

// Adds the resource under its unique id, replacing an entry that has the same one.
void OvResourcePool::addResource(const OvResourcePtr &resource)
{
    if (!resource)
        return;
    QMutexLocker lock(&m_mutex);
    resource->bindSharedPointer(resource);
    // A resource without an id takes over the id of the entry it replaces, so references by id
    // still resolve. Otherwise it gets a fresh local id. This has to precede the insert, which
    // drops the old entry.
    if (resource->getId().isNull()) {
        OvResourcePtr existing = m_resources.value(resource->getUniqueId());
        resource->setId(existing ? existing->getId() : OvId::nextLocalId());
    }
    m_resources.insert(resource->getUniqueId(), resource);
}

void OvResourcePool::removeResource(const OvResourcePtr &resource)
{
    if (!resource)
        return;
    QMutexLocker lock(&m_mutex);
    // Compares pointers instead of looking up the key: the unique id may have changed since the
    // insert, and another resource may now sit under it.
    for (auto it = m_resources.begin(); it != m_resources.end();) {
        if (it.value() == resource)
            it = m_resources.erase(it);
        else
            ++it;
    }
}

// A linear search, since the table is keyed by unique id; the result is null when nothing matches.
OvResourcePtr OvResourcePool::getResourceById(OvId id, bool) const
{
    QMutexLocker lock(&m_mutex);
    for (const OvResourcePtr &r: m_resources) {
        if (r->getId() == id)
            return r;
    }
    return OvResourcePtr();
}

OvResourcePtr OvResourcePool::getResourceByUniqId(const QString &uniqueId) const
{
    QMutexLocker lock(&m_mutex);
    return m_resources.value(uniqueId);
}

OvResourcePtr OvResourcePool::getResourceByGuid(const QString &guid) const
{
    QMutexLocker lock(&m_mutex);
    for (const OvResourcePtr &r: m_resources) {
        if (r->getGuid() == guid)
            return r;
    }
    return OvResourcePtr();
}

// ---- OvResourceTypePool -------------------------------------------------

OvResourceTypePool *OvResourceTypePool::instance()
{
    // Constructed on first use; C++11 makes that initialization thread-safe.
    static OvResourceTypePool pool;
    return &pool;
}

OvResourceTypePtr OvResourceTypePool::getResourceType(OvId id) const
{
    QMutexLocker lock(&m_mutex);
    return m_types.value(id);
}

// Both names must match exactly, including case. The map is walked in ascending id order, so the
// lowest id wins among equal pairs. The null id means not found.
OvId OvResourceTypePool::getResourceTypeId(const QString &manufacturer, const QString &name,
                                           bool showWarning) const
{
    QMutexLocker lock(&m_mutex);
    for (const OvResourceTypePtr &t: m_types) {
        if (t->getName() == name && t->getManufacture() == manufacturer)
            return t->getId();
    }
    if (showWarning)
        qWarning() << "Cannot find such resource type!!!!: " << manufacturer << name;
    return OvId(0);
}

void OvResourceTypePool::replaceResourceTypeList(const OvResourceTypeList &types)
{
    // Clearing and refilling under one lock keeps readers from seeing a half-filled table. The
    // list must hold no null pointers; for a repeated id the later entry stays.
    QMutexLocker lock(&m_mutex);
    m_types.clear();
    for (const OvResourceTypePtr &t: types)
        m_types.insert(t->getId(), t);
}

// ---- OvSoftwareVersion --------------------------------------------------

OvSoftwareVersion::OvSoftwareVersion(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    for (int i = 0; i < 4 && i < parts.size(); ++i)
        m_data[i] = parts[i].toInt();
}

QString OvSoftwareVersion::toString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(m_data[0]).arg(m_data[1]).arg(m_data[2]).arg(m_data[3]);
}
