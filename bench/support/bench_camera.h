#pragma once

#include "devices/ovvirtualcameraresource.h"

// A camera with no device behind it, for benchmarks that only look at its
// fields.
class BenchCamera: public OvVirtualCameraResource
{
public:
    bool setOutputPortState(const QString &, bool) override { return false; }
    void applyStreamSettings() override {}

protected:
    OvAbstractStreamDataProvider *createLiveDataProvider() override { return nullptr; }
    void setCropRectPhysical(const QRect &, OvDomain) override {}
};
