#include "business/ovbusinessaggregationinfo.h"

void OvBusinessAggregationInfo::append(const OvBusinessEventParameters &runtimeParams)
{
    OvBusinessAggregationDetail &detail = m_details[runtimeParams.getAggregationKey()];
    if (detail.count == 0)
        detail.runtimeParams = runtimeParams;
    ++detail.count;
}

int OvBusinessAggregationInfo::totalCount() const
{
    int total = 0;
    for (const OvBusinessAggregationDetail &detail: m_details)
        total += detail.count;
    return total;
}
