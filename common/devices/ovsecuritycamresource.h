#pragma once

#include "resource/ovnetworkresource.h"

// The camera resource. This is the part the resource model relies on; the
// device resources build the rest on it.
class OvSecurityCamResource: public OvNetworkResource
{
    Q_OBJECT

public:
    OvSecurityCamResource();
    ~OvSecurityCamResource() override;

    // True when the parameter "analog" exists and converts to a non-zero int.
    bool isAnalog();
};

typedef OvSharedResourcePointer<OvSecurityCamResource> OvSecurityCamResourcePtr;
typedef OvSharedResourcePointerList<OvSecurityCamResource> OvSecurityCamResourceList;
