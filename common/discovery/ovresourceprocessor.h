#pragma once

#include "resource/ovresource.h"

// Receives the resources that the discovery manager found; called in the
// discovery thread.
class OvResourceProcessor
{
public:
    virtual ~OvResourceProcessor() = default;
    virtual void processResources(const OvResourceList &resources) = 0;
};
