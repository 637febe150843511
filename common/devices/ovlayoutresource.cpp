/*
 * Keeps a layout's items and display settings under the resource mutex and reports changes through
 * signals. The public item methods take the lock and pass on to the UnderLock versions, which
 * change the map, tell the item index and then give up one lock level for the emission. The
 * setters of plain settings compare and store in an inner locked block and emit after it. The
 * mutex is recursive, so these paths can nest, as when setItems runs inside an update that already
 * holds it.
 */
#include "devices/ovlayoutresource.h"

#include <QtCore/QMutexLocker>

#include "devices/ovfuzzycompare.h"
#include "foundation/ovlog.h"
#include "resource/ovlayoutitemindex.h"

namespace {

const QLatin1String kLayoutScheme("layout://");

QString urlTail(const QString &url)
{
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    return schemeEnd == -1 ? url : url.mid(schemeEnd + 3);
}

} // namespace

struct OvLayoutResource::Private
{
    OvLayoutItemDataMap items;
    double cellAspectRatio = -1.0;
    QSizeF cellSpacing = QSizeF(-1.0, -1.0);
    QHash<int, QVariant> roleData;
    bool userCanEdit = false;
    QSize backgroundSize = QSize(1, 1);
    QString backgroundImageFilename;
    double backgroundOpacity = 0.7;
    bool locked = false;
    // The index of the pool that files the layout (or filed it last).
    std::weak_ptr<OvLayoutItemIndex> itemIndex;
};

// Releases one level of the held resource mutex for an emission and takes it
// back afterwards.
class MutexUnlocker
{
public:
    // The calling thread must hold the mutex. Declared after a QMutexLocker in the same scope,
    // this object is destroyed first, so the level is taken back before the locker releases its
    // own.
    explicit MutexUnlocker(QRecursiveMutex *mutex): m_mutex(mutex) { m_mutex->unlock(); }
    ~MutexUnlocker() { m_mutex->lock(); }

private:
    QRecursiveMutex *m_mutex;
};

OvLayoutResource::OvLayoutResource(): d(new Private)
{
    setStatus(Online, true);
    addFlags(OvResource::layout);
}

// Defined here because destroying the unique_ptr needs the complete Private, which the header only
// declares.
OvLayoutResource::~OvLayoutResource() = default;

OvLayoutResourcePtr OvLayoutResource::self() const
{
    return toSharedPointer().dynamicCast<OvLayoutResource>();
}

QString OvLayoutResource::getUniqueId() const
{
    return getGuid();
}

void OvLayoutResource::setUrl(const QString &url)
{
    // Held across the store and the rewrite so that no item is added or
    // changed between them.
    QMutexLocker lock(resourceMutex());
    // Read before the base class stores the new URL, since the old tail is gone afterwards.
    const QString oldTail = urlTail(getUrl());
    OvResource::setUrl(url);
    const QString newTail = urlTail(getUrl());
    if (oldTail.isEmpty() || oldTail == newTail)
        return;

    const QString base = url.startsWith(kLayoutScheme) ? url : kLayoutScheme + url;
    for (auto it = d->items.begin(); it != d->items.end(); ++it) {
        const QString &path = it->resourcePath;
        const int query = path.lastIndexOf(QLatin1Char('?'));
        const QString tail = query == -1 ? path : path.mid(query + 1);
        it->resourcePath = base + QLatin1Char('?') + tail;
        // The index holds the resource path too, so it has to hear of each rewritten item.
        noteItem(*it);
    }
}

void OvLayoutResource::followItemsIn(const std::shared_ptr<OvLayoutItemIndex> &index)
{
    // Held from storing the index until it has the full list, so a change in another thread comes
    // either before the list is made or after it, through noteItem or noteItemRemoved.
    QMutexLocker lock(resourceMutex());
    d->itemIndex = index;
    QList<OvLayoutItemIndex::Named> items;
    items.reserve(d->items.size());
    for (const OvLayoutItemData &item: qAsConst(d->items))
        items.append(OvLayoutItemIndex::Named{item.uuid, item.resourceId, item.resourcePath});
    index->follow(this, items);
}

void OvLayoutResource::noteItem(const OvLayoutItemData &item)
{
    // The strong pointer keeps the index alive during the call. It is null when the layout was
    // never filed or the index is gone, and then there is nothing to tell.
    if (const std::shared_ptr<OvLayoutItemIndex> index = d->itemIndex.lock())
        index->setItem(this, OvLayoutItemIndex::Named{item.uuid, item.resourceId, item.resourcePath});
}

void OvLayoutResource::noteItemRemoved(const QUuid &uuid)
{
    if (const std::shared_ptr<OvLayoutItemIndex> index = d->itemIndex.lock())
        index->removeItem(this, uuid);
}

OvLayoutItemDataMap OvLayoutResource::getItems() const
{
    QMutexLocker lock(resourceMutex());
    return d->items;
}

OvLayoutItemData OvLayoutResource::getItem(const QUuid &uuid) const
{
    QMutexLocker lock(resourceMutex());
    return d->items.value(uuid);
}

void OvLayoutResource::setItems(const OvLayoutItemDataList &items)
{
    OvLayoutItemDataMap map;
    for (const OvLayoutItemData &item: items)
        map.insert(item.uuid, item);
    setItems(map);
}

void OvLayoutResource::setItems(const OvLayoutItemDataMap &items)
{
    // Receivers of the item signals may change the layout (or the argument's
    // owner) while the lock is released, so work on snapshots.
    const OvLayoutItemDataMap incoming = items;
    QMutexLocker lock(resourceMutex());
    // A copy of the keys, because each removal erases from the map and lets receivers change it,
    // which a running iteration over it would not survive.
    const QList<QUuid> storedKeys = d->items.keys();
    for (const QUuid &uuid: storedKeys) {
        if (!incoming.contains(uuid))
            removeItemUnderLock(uuid);
    }
    for (const OvLayoutItemData &item: incoming) {
        // Looked up anew for each item, since a receiver of an earlier signal may have added or
        // removed this uuid in the meantime.
        if (!d->items.contains(item.uuid))
            addItemUnderLock(item);
        else
            updateItemUnderLock(item.uuid, item);
    }
}

void OvLayoutResource::addItem(const OvLayoutItemData &item)
{
    QMutexLocker lock(resourceMutex());
    addItemUnderLock(item);
}

void OvLayoutResource::addItemUnderLock(const OvLayoutItemData &item)
{
    if (d->items.contains(item.uuid)) {
        ovWarning(QStringLiteral("Item with UUID %1 is already in this layout resource.")
                      .arg(item.uuid.toString()));
        return;
    }
    d->items.insert(item.uuid, item);
    // The index is told before the lock level is given up, so its notices follow the order of the
    // changes to the map.
    noteItem(item);
    MutexUnlocker unlocker(resourceMutex());
    emit itemAdded(self(), item);
}

void OvLayoutResource::updateItem(const QUuid &uuid, const OvLayoutItemData &item)
{
    QMutexLocker lock(resourceMutex());
    updateItemUnderLock(uuid, item);
}

// The uuid and item.uuid should be the same: the map keeps the item under the first, while the
// index is told the second.
void OvLayoutResource::updateItemUnderLock(const QUuid &uuid, const OvLayoutItemData &item)
{
    auto stored = d->items.find(uuid);
    if (stored == d->items.end()) {
        ovWarning(QStringLiteral("There is no item with UUID %1 in this layout.").arg(uuid.toString()));
        return;
    }
    if (*stored == item) {
        // A merge: stored roles that the given item lacks stay as they are. An item that differs
        // replaces the stored one whole, role data included.
        for (auto role = item.roleData.constBegin(); role != item.roleData.constEnd(); ++role)
            stored->roleData.insert(role.key(), role.value());
        return;
    }
    *stored = item;
    noteItem(item);
    MutexUnlocker unlocker(resourceMutex());
    emit itemChanged(self(), item);
}

void OvLayoutResource::removeItem(const QUuid &uuid)
{
    QMutexLocker lock(resourceMutex());
    removeItemUnderLock(uuid);
}

void OvLayoutResource::removeItem(const OvLayoutItemData &item)
{
    removeItem(item.uuid);
}

void OvLayoutResource::removeItemUnderLock(const QUuid &uuid)
{
    auto stored = d->items.find(uuid);
    if (stored == d->items.end())
        return;
    // Copied first, because erasing destroys the stored item and the signal still needs it.
    const OvLayoutItemData removed = *stored;
    d->items.erase(stored);
    noteItemRemoved(uuid);
    MutexUnlocker unlocker(resourceMutex());
    emit itemRemoved(self(), removed);
}

double OvLayoutResource::cellAspectRatio() const
{
    QMutexLocker lock(resourceMutex());
    return d->cellAspectRatio;
}

void OvLayoutResource::setCellAspectRatio(double ratio)
{
    {
        QMutexLocker lock(resourceMutex());
        // A ratio that is nearly equal counts as unchanged: the old value stays and no signal goes
        // out.
        if (ovFuzzyEquals(d->cellAspectRatio, ratio))
            return;
        d->cellAspectRatio = ratio;
    }
    emit cellAspectRatioChanged(self());
}

QSizeF OvLayoutResource::cellSpacing() const
{
    QMutexLocker lock(resourceMutex());
    return d->cellSpacing;
}

void OvLayoutResource::setCellSpacing(const QSizeF &spacing)
{
    {
        QMutexLocker lock(resourceMutex());
        if (ovFuzzyEquals(d->cellSpacing, spacing))
            return;
        d->cellSpacing = spacing;
    }
    emit cellSpacingChanged(self());
}

void OvLayoutResource::setCellSpacing(double width, double height)
{
    setCellSpacing(QSizeF(width, height));
}

bool OvLayoutResource::userCanEdit() const
{
    QMutexLocker lock(resourceMutex());
    return d->userCanEdit;
}

void OvLayoutResource::setUserCanEdit(bool value)
{
    {
        QMutexLocker lock(resourceMutex());
        if (d->userCanEdit == value)
            return;
        d->userCanEdit = value;
    }
    emit userCanEditChanged(self());
}

QSize OvLayoutResource::backgroundSize() const
{
    QMutexLocker lock(resourceMutex());
    return d->backgroundSize;
}

void OvLayoutResource::setBackgroundSize(const QSize &size)
{
    {
        QMutexLocker lock(resourceMutex());
        if (d->backgroundSize == size)
            return;
        d->backgroundSize = size;
    }
    emit backgroundSizeChanged(self());
}

QString OvLayoutResource::backgroundImageFilename() const
{
    QMutexLocker lock(resourceMutex());
    return d->backgroundImageFilename;
}

void OvLayoutResource::setBackgroundImageFilename(const QString &filename)
{
    {
        QMutexLocker lock(resourceMutex());
        if (d->backgroundImageFilename == filename)
            return;
        d->backgroundImageFilename = filename;
    }
    emit backgroundImageChanged(self());
}

double OvLayoutResource::backgroundOpacity() const
{
    QMutexLocker lock(resourceMutex());
    return d->backgroundOpacity;
}

void OvLayoutResource::setBackgroundOpacity(double value)
{
    // The negated test catches NaN, for which every comparison is false; "value < 0.0" would let
    // it through. So 1.3 becomes 1, and -0.2 and NaN become 0. Bounding comes before the
    // comparison, so setting 1.3 on a layout already at 1 emits nothing.
    if (value > 1.0)
        value = 1.0;
    else if (!(value > 0.0))
        value = 0.0;
    {
        QMutexLocker lock(resourceMutex());
        if (ovFuzzyEquals(d->backgroundOpacity, value))
            return;
        d->backgroundOpacity = value;
    }
    emit backgroundOpacityChanged(self());
}

bool OvLayoutResource::locked() const
{
    QMutexLocker lock(resourceMutex());
    return d->locked;
}

void OvLayoutResource::setLocked(bool value)
{
    {
        QMutexLocker lock(resourceMutex());
        if (d->locked == value)
            return;
        d->locked = value;
        // Set under the same lock as the flag, so that no other thread holding the mutex sees one
        // without the other.
        setStatus(value ? Locked : Online, true);
    }
    emit lockedChanged(self());
}

QHash<int, QVariant> OvLayoutResource::getRoleData() const
{
    QMutexLocker lock(resourceMutex());
    return d->roleData;
}

// Replaces the whole hash, while the overload below sets a single role and keeps the others.
// Neither emits a signal.
void OvLayoutResource::setRoleData(const QHash<int, QVariant> &roleData)
{
    QMutexLocker lock(resourceMutex());
    d->roleData = roleData;
}

void OvLayoutResource::setRoleData(int role, const QVariant &value)
{
    QMutexLocker lock(resourceMutex());
    d->roleData.insert(role, value);
}

void OvLayoutResource::updateInner(const OvResourcePtr &other)
{
    OvResource::updateInner(other);
    // A resource of another kind gives only its base part; the cast yields null and the layout's
    // own fields stay untouched.
    auto *layout = dynamic_cast<OvLayoutResource *>(other.data());
    if (!layout)
        return;
    // Going through the setters means that only values that differ are stored and signalled. The
    // getters return copies taken under the other layout's mutex. The layout's own role data is
    // not taken over.
    setItems(layout->getItems());
    setCellAspectRatio(layout->cellAspectRatio());
    setCellSpacing(layout->cellSpacing());
    setUserCanEdit(layout->userCanEdit());
    setBackgroundImageFilename(layout->backgroundImageFilename());
    setBackgroundSize(layout->backgroundSize());
    setBackgroundOpacity(layout->backgroundOpacity());
    setLocked(layout->locked());
}
