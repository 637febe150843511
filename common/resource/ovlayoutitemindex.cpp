/*
 * Keeps a forward map from followed layouts to what their items name, and two reverse maps from
 * resource id and path back to the items. Public methods take the mutex once and then use
 * Private's helpers, which do not lock. When an item changes, its old target is taken out of the
 * reverse maps before the new one is filed, so the three maps stay in step. itemsNaming answers
 * from the reverse maps alone.
 */
#include "resource/ovlayoutitemindex.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <mutex>

namespace {

struct Key
{
    // Serves only as an identity: the pointer is compared and hashed here, never dereferenced or
    // owned. A layout that goes away without forget() would stay listed.
    OvResource *layout;
    QUuid item;

    bool operator==(const Key &other) const { return layout == other.layout && item == other.item; }
};

uint qHash(const Key &key, uint seed = 0)
{
    return ::qHash(quintptr(key.layout), seed) ^ ::qHash(key.item, seed);
}

// What an item names.
struct Target
{
    OvId resourceId;
    QString resourcePath;
};

template <class Name>
void addTo(QHash<Name, QSet<Key>> &index, const Name &name, const Key &key)
{
    index[name].insert(key);
}

template <class Name>
void removeFrom(QHash<Name, QSet<Key>> &index, const Name &name, const Key &key)
{
    const auto bucket = index.find(name);
    if (bucket == index.end())
        return;
    bucket.value().remove(key);
    // Erasing an emptied bucket keeps names that no item uses any more from piling up.
    if (bucket.value().isEmpty())
        index.erase(bucket);
}

} // namespace

struct OvLayoutItemIndex::Private
{
    using Named = OvLayoutItemIndex::Named;

    // Not recursive, so the helpers below expect the caller to hold it.
    mutable std::mutex mutex;
    // The followed layouts, each with what its items name.
    QHash<OvResource *, QHash<QUuid, Target>> layouts;
    QHash<OvId, QSet<Key>> byId;
    QHash<QString, QSet<Key>> byPath;

    // An item with both an id and a path is filed under both. The two tests must match those in
    // unindex, or keys would be left behind.
    void index(const Key &key, const Target &target)
    {
        if (!target.resourceId.isNull())
            addTo(byId, target.resourceId, key);
        if (!target.resourcePath.isEmpty())
            addTo(byPath, target.resourcePath, key);
    }

    // Needs the target the item was indexed with; given the new one, it would leave the key in the
    // old buckets.
    void unindex(const Key &key, const Target &target)
    {
        if (!target.resourceId.isNull())
            removeFrom(byId, target.resourceId, key);
        if (!target.resourcePath.isEmpty())
            removeFrom(byPath, target.resourcePath, key);
    }

    void set(OvResource *layout, QHash<QUuid, Target> &targets, const Named &named)
    {
        const Key key{layout, named.item};
        const Target target{named.resourceId, named.resourcePath};
        const auto stored = targets.find(named.item);
        if (stored != targets.end()) {
            // The stored target is the only record of which buckets hold the key, so it is used
            // before being overwritten.
            unindex(key, stored.value());
            stored.value() = target;
        } else {
            targets.insert(named.item, target);
        }
        index(key, target);
    }

    void forget(OvResource *layout)
    {
        const auto followed = layouts.find(layout);
        if (followed == layouts.end())
            return;
        // unindex changes only the reverse maps, so the iterators over this layout's items stay
        // valid.
        for (auto it = followed.value().cbegin(); it != followed.value().cend(); ++it)
            unindex(Key{layout, it.key()}, it.value());
        layouts.erase(followed);
    }
};

OvLayoutItemIndex::OvLayoutItemIndex(): d(new Private)
{
}

OvLayoutItemIndex::~OvLayoutItemIndex() = default;

void OvLayoutItemIndex::follow(OvResource *layout, const QList<Named> &items)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->forget(layout);
    // Creates the entry even for an empty item list, so follows() is true for a layout without
    // items. If an item occurs twice in the list, the later entry wins.
    QHash<QUuid, Target> &targets = d->layouts[layout];
    targets.reserve(items.size());
    for (const Named &named: items)
        d->set(layout, targets, named);
}

void OvLayoutItemIndex::forget(OvResource *layout)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->forget(layout);
}

bool OvLayoutItemIndex::follows(OvResource *layout) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->layouts.contains(layout);
}

void OvLayoutItemIndex::setItem(OvResource *layout, const Named &named)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto followed = d->layouts.find(layout);
    if (followed != d->layouts.end())
        d->set(layout, followed.value(), named);
}

void OvLayoutItemIndex::removeItem(OvResource *layout, const QUuid &item)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto followed = d->layouts.find(layout);
    if (followed == d->layouts.end())
        return;
    const auto stored = followed.value().find(item);
    if (stored == followed.value().end())
        return;
    // Must come before the erase, which destroys the target that stored refers to.
    d->unindex(Key{layout, item}, stored.value());
    followed.value().erase(stored);
}

void OvLayoutItemIndex::clear()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->layouts.clear();
    d->byId.clear();
    d->byPath.clear();
}

QList<OvLayoutItemIndex::Item> OvLayoutItemIndex::itemsNaming(OvId id, const QString &uniqueId) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QSet<Key> keys;
    if (!id.isNull())
        keys = d->byId.value(id);
    // The set union lists an item once even when it matches by both id and path. If A names both
    // and B only the path, the result is A and B.
    if (!uniqueId.isEmpty())
        keys.unite(d->byPath.value(uniqueId));
    QList<Item> items;
    items.reserve(keys.size());
    for (const Key &key: qAsConst(keys))
        items.append(Item{key.layout, key.item});
    return items;
}
