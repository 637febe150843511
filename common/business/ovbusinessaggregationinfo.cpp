#include "business/ovbusinessaggregationinfo.h"

#include <algorithm>

void OvBusinessAggregationInfo::append(const OvBusinessEventParameters &runtimeParams)
{
    QString key = runtimeParams.getAggregationKey();
    auto it = std::lower_bound(m_details.begin(), m_details.end(), key,
                               [](const std::pair<QString, OvBusinessAggregationDetail> &entry,
                                  const QString &wanted) { return entry.first < wanted; });
    if (it == m_details.end() || it->first != key) {
        it = m_details.emplace(it, std::move(key), OvBusinessAggregationDetail());
        it->second.runtimeParams = runtimeParams;
    }
    ++it->second.count;
    ++m_totalCount;
}

QList<OvBusinessAggregationDetail> OvBusinessAggregationInfo::toList() const
{
    QList<OvBusinessAggregationDetail> list;
    list.reserve(int(m_details.size()));
    for (const auto &entry: m_details)
        list.append(entry.second);
    return list;
}
