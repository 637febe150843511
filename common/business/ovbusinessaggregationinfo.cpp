/*
 * Counts events per aggregation key in a vector that stays sorted by key. A count of zero marks an
 * entry left from an earlier period: toList skips it, append brings it back into use, and the next
 * clear drops it. The two totals are updated along with the counts, so they can be read without a
 * walk over the entries.
 */
#include "business/ovbusinessaggregationinfo.h"

#include <algorithm>

void OvBusinessAggregationInfo::append(const OvBusinessEventParameters &runtimeParams)
{
    QString key = runtimeParams.getAggregationKey();
    auto it = std::lower_bound(m_details.begin(), m_details.end(), key,
                               [](const std::pair<QString, OvBusinessAggregationDetail> &entry,
                                  const QString &wanted) { return entry.first < wanted; });
    if (it == m_details.end() || it->first != key)
        it = m_details.emplace(it, std::move(key), OvBusinessAggregationDetail());
    // Zero means a new entry or one kept by clear; both take over this event's parameters and join
    // m_keyCount.
    if (it->second.count == 0) {
        it->second.runtimeParams = runtimeParams;
        ++m_keyCount;
    }
    ++it->second.count;
    ++m_totalCount;
}

QList<OvBusinessAggregationDetail> OvBusinessAggregationInfo::toList() const
{
    QList<OvBusinessAggregationDetail> list;
    list.reserve(m_keyCount);
    for (const auto &entry: m_details) {
        if (entry.second.count > 0)
            list.append(entry.second);
    }
    return list;
}

void OvBusinessAggregationInfo::clear()
{
    // Has to run before the counts are reset, or every key would go: with A at 3 and B at 0, B is
    // erased and A stays with a count of 0.
    if (m_keyCount < int(m_details.size())) {
        m_details.erase(std::remove_if(m_details.begin(), m_details.end(),
                                       [](const std::pair<QString, OvBusinessAggregationDetail> &entry) {
                                           return entry.second.count == 0;
                                       }),
                        m_details.end());
    }
    for (auto &entry: m_details)
        entry.second.count = 0;
    m_totalCount = 0;
    m_keyCount = 0;
}
