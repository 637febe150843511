/*
 * Compares layout items field by field, with a tolerance for floating-point values and a looser
 * rule for the resource shown.
 */
#include "devices/ovlayoutitemdata.h"

#include "devices/ovfuzzycompare.h"

namespace {

// An item may know its resource by id, by path or by both, so a missing half matches anything. Id
// 5 with path "a" matches a null id with path "a", but not id 5 with path "b".
bool sameResource(const OvLayoutItemData &a, const OvLayoutItemData &b)
{
    const bool samePath = a.resourcePath == b.resourcePath;
    const bool sameId = a.resourceId == b.resourceId;
    if (samePath && (sameId || a.resourceId.isNull() || b.resourceId.isNull()))
        return true;
    return sameId && (samePath || a.resourcePath.isEmpty() || b.resourcePath.isEmpty());
}

} // namespace

bool operator==(const OvLayoutItemData &a, const OvLayoutItemData &b)
{
    return a.uuid == b.uuid && a.flags == b.flags && a.zoomTargetUuid == b.zoomTargetUuid
        && ovFuzzyEquals(a.geometry, b.geometry) && ovFuzzyEquals(a.zoomRect, b.zoomRect)
        && ovFuzzyEquals(a.rotation, b.rotation)
        && layoutItemImageParamsEqual(a.contrastParams, b.contrastParams)
        && a.dewarpingParams == b.dewarpingParams && sameResource(a, b);
}
