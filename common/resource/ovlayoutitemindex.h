#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <memory>

#include "resource/ovid.h"

class OvResource;

// Which items of the layouts it follows name which resource, by id and by
// unique id (the item's resource path), so that removing a resource costs
// the items that name it rather than every item of every layout. The pool
// follows its own layouts while it files them; a layout tells its item
// changes under its own mutex, so the index changes in the order its items
// do. The index's lock is the innermost of all: nothing is called under it.
// Any thread.
class OvLayoutItemIndex
{
public:
    // What one item names; a null id or an empty path names nothing.
    struct Named
    {
        QUuid item;
        OvId resourceId;
        QString resourcePath;
    };
    // An item of a followed layout.
    struct Item
    {
        OvResource *layout;
        QUuid item;
    };

    OvLayoutItemIndex();
    ~OvLayoutItemIndex();
    OvLayoutItemIndex(const OvLayoutItemIndex &) = delete;
    OvLayoutItemIndex &operator=(const OvLayoutItemIndex &) = delete;

    // From now on the layout's items are followed, starting with these (what
    // was noted of it before is dropped). Costs the items given.
    void follow(OvResource *layout, const QList<Named> &items);
    // Drops the layout and its items; costs its items.
    void forget(OvResource *layout);
    bool follows(OvResource *layout) const;
    // Nothing happens for a layout that is not followed.
    void setItem(OvResource *layout, const Named &named);
    void removeItem(OvResource *layout, const QUuid &item);
    void clear();

    // The items that name the resource of that id or unique id, each once;
    // the layouts are those followed when the call was made.
    QList<Item> itemsNaming(OvId id, const QString &uniqueId) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
