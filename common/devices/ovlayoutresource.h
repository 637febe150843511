#pragma once

#include <QtCore/QHash>
#include <QtCore/QUuid>

#include "devices/ovlayoutitemdata.h"
#include "resource/ovresource.h"

class OvLayoutResource;
typedef OvSharedResourcePointer<OvLayoutResource> OvLayoutResourcePtr;
typedef OvSharedResourcePointerList<OvLayoutResource> OvLayoutResourceList;

// A layout: items keyed by their UUID. Filed in the pool under its guid.
class OvLayoutResource: public OvResource
{
    Q_OBJECT

public:
    OvLayoutResource();
    ~OvLayoutResource() override;

    QString getUniqueId() const override;

    // A copy, under the resource mutex.
    QHash<QUuid, OvLayoutItemData> getItems() const;
    void addItem(const OvLayoutItemData &item);
    // Removes the item of the same UUID; emits itemRemoved (mutex released)
    // when there was one.
    void removeItem(const OvLayoutItemData &item);

signals:
    void itemAdded(const OvLayoutResourcePtr &layout, const OvLayoutItemData &item);
    void itemRemoved(const OvLayoutResourcePtr &layout, const OvLayoutItemData &item);

private:
    QHash<QUuid, OvLayoutItemData> m_items;
};
