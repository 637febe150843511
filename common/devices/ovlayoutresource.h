#pragma once

#include <memory>

#include <QtCore/QSize>
#include <QtCore/QSizeF>

#include "devices/ovlayoutitemdata.h"
#include "resource/ovresource.h"

class OvLayoutItemIndex;
class OvLayoutResource;
typedef OvSharedResourcePointer<OvLayoutResource> OvLayoutResourcePtr;
typedef OvSharedResourcePointerList<OvLayoutResource> OvLayoutResourceList;

// A layout: items keyed by their uuid, grid and background settings and a
// locked flag, all guarded by the resource mutex. Every change is announced
// after the operation's own lock level has been released, so receivers may
// call back into the layout; a caller that holds the lock itself (an update
// does) still holds it at the emission. Signals carry copies of items, never
// references into the layout. A new layout is Online and flagged layout.
class OvLayoutResource: public OvResource
{
    Q_OBJECT
public:
    OvLayoutResource();
    ~OvLayoutResource() override;

    // The guid.
    QString getUniqueId() const override;

    // Stores the URL; when the part after "://" changed from a non-empty one,
    // rebases every item's resource path onto the new URL
    // ("layout://<url>?<old path after its last '?'>").
    void setUrl(const QString &url) override;

    OvLayoutItemDataMap getItems() const;
    // A default item when none has the uuid.
    OvLayoutItemData getItem(const QUuid &uuid) const;

    // Replace the items: removes vanished ones, adds new ones, updates the
    // rest, one signal per real change. A later list entry with the same uuid
    // wins.
    void setItems(const OvLayoutItemDataList &items);
    void setItems(const OvLayoutItemDataMap &items);

    // Refused with a warning when the uuid is already present.
    void addItem(const OvLayoutItemData &item);
    // Refused with a warning when no item has the uuid; an equal item only
    // takes over the given role data, silently.
    void updateItem(const QUuid &uuid, const OvLayoutItemData &item);
    // Nothing happens for an unknown uuid.
    void removeItem(const QUuid &uuid);
    void removeItem(const OvLayoutItemData &item);

    // The caller holds the resource mutex.
    void addItemUnderLock(const OvLayoutItemData &item);
    void updateItemUnderLock(const QUuid &uuid, const OvLayoutItemData &item);
    void removeItemUnderLock(const QUuid &uuid);

    double cellAspectRatio() const;
    void setCellAspectRatio(double ratio);
    QSizeF cellSpacing() const;
    void setCellSpacing(const QSizeF &spacing);
    void setCellSpacing(double width, double height);
    bool userCanEdit() const;
    void setUserCanEdit(bool value);
    QSize backgroundSize() const;
    void setBackgroundSize(const QSize &size);
    QString backgroundImageFilename() const;
    void setBackgroundImageFilename(const QString &filename);
    double backgroundOpacity() const;
    // Bounded to [0, 1] first; a value that is not a number becomes 0.
    void setBackgroundOpacity(double value);
    bool locked() const;
    // Also sets the status, silently: Locked when locked, Online otherwise.
    void setLocked(bool value);

    QHash<int, QVariant> getRoleData() const;
    void setRoleData(const QHash<int, QVariant> &roleData);
    void setRoleData(int role, const QVariant &value);

signals:
    void itemAdded(const OvLayoutResourcePtr &resource, const OvLayoutItemData &item);
    void itemRemoved(const OvLayoutResourcePtr &resource, const OvLayoutItemData &item);
    void itemChanged(const OvLayoutResourcePtr &resource, const OvLayoutItemData &item);
    void cellAspectRatioChanged(const OvLayoutResourcePtr &resource);
    void cellSpacingChanged(const OvLayoutResourcePtr &resource);
    void userCanEditChanged(const OvLayoutResourcePtr &resource);
    void storeRequested(const OvLayoutResourcePtr &resource);
    void backgroundSizeChanged(const OvLayoutResourcePtr &resource);
    void backgroundImageChanged(const OvLayoutResourcePtr &resource);
    void backgroundOpacityChanged(const OvLayoutResourcePtr &resource);
    void lockedChanged(const OvLayoutResourcePtr &resource);

protected:
    void updateInner(const OvResourcePtr &other) override;

private:
    friend class OvResourcePool;
    OvLayoutResourcePtr self() const;
    // The pool that files the layout has the index follow its items: what
    // they name now, and under the resource mutex each change of them.
    void followItemsIn(const std::shared_ptr<OvLayoutItemIndex> &index);
    // Under the resource mutex: the item as it is stored now, or removed.
    void noteItem(const OvLayoutItemData &item);
    void noteItemRemoved(const QUuid &uuid);

    struct Private;
    std::unique_ptr<Private> d;
};

Q_DECLARE_METATYPE(OvLayoutResourcePtr)
