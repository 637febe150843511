#pragma once

#include <atomic>

#include "devices/ovsecuritycamresource.h"

// The camera as the central server's database holds it.
class OvVirtualCameraResource: public OvSecurityCamResource
{
    Q_OBJECT

public:
    OvVirtualCameraResource();
    ~OvVirtualCameraResource() override;

    // Read without the resource mutex.
    bool isScheduleDisabled() const { return m_scheduleDisabled.load(); }
    void setScheduleDisabled(bool value) { m_scheduleDisabled.store(value); }

private:
    std::atomic<bool> m_scheduleDisabled{false};
};

typedef OvSharedResourcePointer<OvVirtualCameraResource> OvVirtualCameraResourcePtr;
typedef OvSharedResourcePointerList<OvVirtualCameraResource> OvVirtualCameraResourceList;
