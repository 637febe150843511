/*
 * Answers lookups by resource id from a map, from one stored pair or from two other readers in
 * turn. The two containers assign value only on a hit.
 */
#include "resources.h"

namespace stree {

bool ResourceContainer::get(int resourceId, QVariant &value) const
{
    const auto it = m_values.find(resourceId);
    if (it == m_values.end())
        return false;
    value = it->second;
    return true;
}

void ResourceContainer::put(int resourceId, const QVariant &value)
{
    m_values[resourceId] = value;
}

SingleResourceContainer::SingleResourceContainer(int resourceId, QVariant value):
    m_resourceId(resourceId),
    m_value(std::move(value))
{
}

bool SingleResourceContainer::get(int resourceId, QVariant &value) const
{
    if (resourceId != m_resourceId)
        return false;
    value = m_value;
    return true;
}

void SingleResourceContainer::put(int resourceId, const QVariant &value)
{
    m_resourceId = resourceId;
    m_value = value;
}

MultiSourceResourceReader::MultiSourceResourceReader(
    const AbstractResourceReader *first, const AbstractResourceReader *second):
    m_first(first),
    m_second(second)
{
}

bool MultiSourceResourceReader::get(int resourceId, QVariant &value) const
{
    // The first reader wins when both have the resource. Either pointer may be null and is then
    // passed over; with both null each lookup is a miss.
    if (m_first && m_first->get(resourceId, value))
        return true;
    return m_second && m_second->get(resourceId, value);
}

} // namespace stree
