#pragma once

#include <QtCore/QMap>
#include <QtCore/QVariant>

#include <atomic>
#include <functional>

#include "devices/ovvirtualcameraresource.h"
#include "resource/ovabstractstreamdataprovider.h"

// A provider that reads nothing; tests only look at its role.
class CameraTestProvider: public OvAbstractStreamDataProvider
{
public:
    explicit CameraTestProvider(const OvResourcePtr &resource): OvAbstractStreamDataProvider(resource) {}
    ~CameraTestProvider() override { stop(); }
    int roleForTest() const { return role(); }

protected:
    void run() override {}
};

// A physical camera whose device calls are counted.
class CameraTestCamera: public OvPhysicalCameraResource
{
    Q_OBJECT

public:
    bool setOutputPortState(const QString &, bool) override { return true; }
    void applyStreamSettings() override {}

    std::atomic<int> monitoringStarts{0};
    std::atomic<int> monitoringStops{0};
    std::atomic<int> liveProvidersMade{0};
    QList<int> maskChannels;
    // Set before sharing: whether the live provider comes out null.
    bool nullLiveProvider = false;

protected:
    OvAbstractStreamDataProvider *createLiveDataProvider() override
    {
        ++liveProvidersMade;
        return nullLiveProvider ? nullptr : new CameraTestProvider(toSharedPointer());
    }
    void setCropRectPhysical(const QRect &, OvDomain) override {}
    void setMotionMaskPhysical(int channel) override { maskChannels << channel; }
    bool startInputPortMonitoring() override
    {
        ++monitoringStarts;
        return true;
    }
    void stopInputPortMonitoring() override { ++monitoringStops; }
};

typedef OvSharedResourcePointer<CameraTestCamera> CameraTestCameraPtr;

// A resource type, registered in the process-wide pool, whose parameters
// have the given names and default values (strings become Value parameters).
OvId cameraTestTypeWithParams(const QMap<QString, QVariant> &params);

// A new camera of a type with these parameters.
CameraTestCameraPtr makeCameraTestCamera(const QMap<QString, QVariant> &params = {});
