#include "ovlayoutresource.h"

#include <QtCore/QMutexLocker>

OvLayoutResource::OvLayoutResource()
{
    addFlags(layout);
}

OvLayoutResource::~OvLayoutResource() = default;

QString OvLayoutResource::getUniqueId() const
{
    return getGuid();
}

QHash<QUuid, OvLayoutItemData> OvLayoutResource::getItems() const
{
    QMutexLocker lock(resourceMutex());
    return m_items;
}

void OvLayoutResource::addItem(const OvLayoutItemData &item)
{
    {
        QMutexLocker lock(resourceMutex());
        m_items.insert(item.uuid, item);
    }
    emit itemAdded(toSharedPointer().staticCast<OvLayoutResource>(), item);
}

void OvLayoutResource::removeItem(const OvLayoutItemData &item)
{
    OvLayoutItemData removed;
    {
        QMutexLocker lock(resourceMutex());
        auto it = m_items.find(item.uuid);
        if (it == m_items.end())
            return;
        removed = it.value();
        m_items.erase(it);
    }
    emit itemRemoved(toSharedPointer().staticCast<OvLayoutResource>(), removed);
}
