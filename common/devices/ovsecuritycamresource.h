#pragma once

#include <memory>

#include <QtCore/QList>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtCore/QStringList>
#include <QtGui/QRegion>

#include "devices/ovcameraenums.h"
#include "devices/ovmediaresource.h"
#include "devices/ovmotionregion.h"
#include "resource/ovnetworkresource.h"

class OvAbstractStreamDataProvider;
class OvSecurityCamResourcePrivate;

// One entry of a camera's recording schedule.
struct OvScheduleTask
{
    int id = 0;
    int sourceId = 0;
    int dayOfWeek = 0;
    int startTime = 0;
    int endTime = 0;
    int recordType = 0;
    int beforeThreshold = 0;
    int afterThreshold = 0;
    int streamQuality = 0; // an Ov::StreamQuality
    int fps = 0;
    bool doRecordAudio = false;

    bool operator==(const OvScheduleTask &other) const;
    bool operator!=(const OvScheduleTask &other) const { return !(*this == other); }
};

typedef QList<OvScheduleTask> OvScheduleTaskList;

// Makes the providers of the roles a camera does not serve itself.
class OvDataProviderFactory
{
public:
    virtual ~OvDataProviderFactory() = default;
    // A new provider owned by the caller, or null.
    virtual OvAbstractStreamDataProvider *createDataProvider(const OvResourcePtr &resource,
                                                             OvResource::ConnectionRole role) = 0;
};

class OvSecurityCamResource;
typedef OvSharedResourcePointer<OvSecurityCamResource> OvSecurityCamResourcePtr;
typedef OvSharedResourcePointerList<OvSecurityCamResource> OvSecurityCamResourceList;

// The base of every camera: a network resource with a media part, the
// configuration the central server keeps for a camera (motion type and
// regions, schedule, group, secondary quality, control and status flags),
// traits read from resource parameters, and input-port monitoring that runs
// while listeners are attached.
//
// Regions, schedule and group are guarded by the resource mutex; motion type,
// secondary quality, control-disabled and status flags are plain fields that
// callers sharing a camera serialise themselves.
class OvSecurityCamResource: public OvNetworkResource, public OvMediaResource
{
    Q_OBJECT

public:
    enum SecondaryStreamQuality
    {
        SecondaryLow = 0,
        SecondaryMedium = 1,
        SecondaryHigh = 2,
        SecondaryDontChange = 3
    };

    enum StatusFlag
    {
        HasIssuesFlag = 0x1
    };
    Q_DECLARE_FLAGS(StatusFlags, StatusFlag)

    OvSecurityCamResource();
    ~OvSecurityCamResource() override;

    // OvMediaResource: the camera itself.
    const OvResource *toResource() const override { return this; }
    OvResource *toResource() override { return this; }
    OvResourcePtr toResourcePtr() const override { return toSharedPointer(); }
    OvResourcePtr toResourcePtr() override { return toSharedPointer(); }

    // Emits cameraCapabilitiesChanged after a successful write of
    // "cameraCapabilities".
    bool setParam(const QString &name, const QVariant &value, OvDomain domain) override;

    // Device output control; the driver defines the meaning.
    virtual bool setOutputPortState(const QString &portId, bool active) = 0;
    virtual bool toggleOutputPort(const QString &portId, bool active);

    virtual int getMaxFps();
    virtual int reservedSecondStreamFps();
    // 0 x 0 unless both "MaxSensorWidth" and "MaxSensorHeight" exist.
    virtual QSize getMaxSensorSize();

    // Pushes the stream settings to the device.
    virtual void applyStreamSettings() = 0;
    // The picture's crop rectangle in percent of the frame.
    virtual QRect getCropRect() const;
    virtual void setCropRect(const QRect &rect, OvDomain domain);

    virtual bool hasDualStreaming();
    virtual Ov::StreamFpsSharingMethod streamFpsSharingMethod();

    virtual QStringList getRelayOutputList() const;
    virtual QStringList getInputPortList() const;
    virtual bool hasCustomControls() const;
    // A device-side controller object owned by the caller; none here.
    virtual QObject *createCustomController();
    // None here; the caller owns a returned provider.
    virtual OvAbstractStreamDataProvider *createArchiveDataProvider();

    // The vendor whose devices this camera kind drives: getDriverName()
    // unless a camera kind says otherwise.
    virtual QString getVendorName() const;
    // The driver's name that each camera kind supplies; empty here.
    virtual QString getDriverName() const;

    virtual QString getGroupName() const;
    virtual void setGroupName(const QString &name);
    virtual QString getGroupId() const;
    virtual void setGroupId(const QString &id);

    // Configuration.
    void setMotionType(Ov::MotionType type);
    // The configured type; the first read of an unset type fixes the
    // default type of the camera.
    Ov::MotionType getMotionType();

    QList<OvMotionRegion> getMotionRegionList() const;
    // With domain OvDomainDevice the masks go to the device (not for
    // software motion).
    void setMotionRegionList(const QList<OvMotionRegion> &list, OvDomain domain);
    // A channel outside the region list is ignored.
    void setMotionRegion(const OvMotionRegion &region, OvDomain domain, int channel);
    // A default region for a channel outside the list.
    OvMotionRegion getMotionRegion(int channel) const;
    QRegion getMotionMask(int channel) const;

    OvScheduleTaskList getScheduleTasks() const;
    // Always emits scheduleTasksChanged, after releasing the mutex.
    void setScheduleTasks(const OvScheduleTaskList &tasks);

    void setSecondaryStreamQuality(int quality);
    int getSecondaryStreamQuality() const;
    int getSecondaryStreamRate() const;
    int getSecondaryStreamQualityLevel() const;
    void setCameraControlDisabled(bool disabled);
    bool isCameraControlDisabled() const;
    void setStatusFlags(StatusFlags flags);
    StatusFlags getStatusFlags() const;
    bool hasStatusFlags(StatusFlags flags) const;
    void addStatusFlags(StatusFlags flags);
    void removeStatusFlags(StatusFlags flags);

    // Traits.
    bool isDtsBased();
    bool isAnalog();
    bool hasGroupPlayParam();
    int motionWindowCount();
    int motionMaskWindowCount();
    int motionSensWindowCount();
    bool isAudioSupported();
    Ov::CameraCapabilities getCameraCapabilities();
    // Written as "cameraCapabilities" with domain OvDomainStored.
    void setCameraCapabilities(Ov::CameraCapabilities capabilities);
    bool hasCameraCapabilities(Ov::CameraCapabilities capabilities);
    void setCameraCapability(Ov::CameraCapability capability, bool on);
    bool isExclusiveIpOwner();

    Ov::MotionTypes getSupportedMotionType();
    Ov::MotionType getDefaultMotionType();
    Ov::MotionType getCameraBasedMotionType();

    // Not owned; must outlive its use by the camera.
    void setDataProviderFactory(OvDataProviderFactory *factory);
    bool isRecordingEventAttached() const;

signals:
    void scheduleTasksChanged(const OvSecurityCamResourcePtr &resource);
    void cameraCapabilitiesChanged(const OvSecurityCamResourcePtr &resource);
    void cameraInput(const OvResourcePtr &resource, const QString &inputPortId, bool value, qint64 timestamp);

public slots:
    virtual void inputPortListenerAttached();
    virtual void inputPortListenerDetached();
    virtual void recordingEventAttached();
    virtual void recordingEventDetached();
    virtual void at_disabledChanged();

protected:
    void updateInner(const OvResourcePtr &other) override;
    // A null live provider gives null.
    OvAbstractStreamDataProvider *createDataProviderInternal(ConnectionRole role) override;
    void afterInit() override;
    // Runs after a successful initialisation, under the initialisation
    // mutex: starts input monitoring when listeners are attached.
    virtual void initializationDone();

    virtual OvAbstractStreamDataProvider *createLiveDataProvider() = 0;
    virtual void setCropRectPhysical(const QRect &rect, OvDomain domain) = 0;
    virtual void setMotionMaskPhysical(int channel);
    virtual bool startInputPortMonitoring();
    virtual void stopInputPortMonitoring();
    virtual bool isInputPortMonitored() const;

private:
    // Reads an int parameter, or fallback when the resource has none.
    int intParamOr(const QString &name, int fallback, bool checkExists);

    std::unique_ptr<OvSecurityCamResourcePrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(OvSecurityCamResource::StatusFlags)
Q_DECLARE_METATYPE(OvSecurityCamResourcePtr)
Q_DECLARE_METATYPE(OvScheduleTask)
Q_DECLARE_METATYPE(OvScheduleTaskList)
