#include "devices/dewarpingparams.h"

#include "devices/ovfuzzycompare.h"

bool DewarpingParams::operator==(const DewarpingParams &other) const
{
    return enabled == other.enabled && viewMode == other.viewMode
        && ovFuzzyEquals(xAngle, other.xAngle) && ovFuzzyEquals(yAngle, other.yAngle)
        && ovFuzzyEquals(fovRad, other.fovRad) && ovFuzzyEquals(fovRot, other.fovRot)
        && ovFuzzyEquals(panoFactor, other.panoFactor);
}
