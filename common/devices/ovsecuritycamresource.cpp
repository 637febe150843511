#include "ovsecuritycamresource.h"

OvSecurityCamResource::OvSecurityCamResource() = default;
OvSecurityCamResource::~OvSecurityCamResource() = default;

bool OvSecurityCamResource::isAnalog()
{
    const OvParamList params = getResourceParamList();
    if (!params.contains(QStringLiteral("analog")))
        return false;
    return params.value(QStringLiteral("analog")).value().toInt() != 0;
}
