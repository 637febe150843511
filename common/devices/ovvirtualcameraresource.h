#pragma once

#include <memory>

#include <QtCore/QList>
#include <QtCore/QSize>

#include "devices/ovsecuritycamresource.h"

class OvVirtualCameraResourcePrivate;
class OvVirtualCameraResource;
typedef OvSharedResourcePointer<OvVirtualCameraResource> OvVirtualCameraResourcePtr;
typedef OvSharedResourcePointerList<OvVirtualCameraResource> OvVirtualCameraResourceList;

// The camera as the central server's database holds it: the security camera
// plus schedule switch, audio, manual addition, model and firmware, and an
// issue tracker that marks the camera with HasIssuesFlag at the third queued
// issue and clears the mark once no issue younger than a minute is left,
// saving the camera each time.
class OvVirtualCameraResource: public OvSecurityCamResource
{
    Q_OBJECT
    Q_PROPERTY(Ov::CameraCapabilities cameraCapabilities READ getCameraCapabilities WRITE setCameraCapabilities)

public:
    OvVirtualCameraResource();
    ~OvVirtualCameraResource() override;

    // Adds the flag motion unless the camera is dts-based or supports no
    // motion at all.
    void deserialize(const QMap<QString, QString> &parameters) override;
    // The physical id, followed by the parent id for a foreign camera.
    QString getUniqueId() const override;
    // The network search string, model, firmware and the type's manufacturer.
    QString toSearchString() const override;

    // Read without the resource mutex.
    bool isScheduleDisabled() const;
    // Emits scheduleDisabledChanged only for a changed value.
    void setScheduleDisabled(bool value);

    void setAudioEnabled(bool enabled);
    bool isAudioEnabled() const;
    void setManuallyAdded(bool value);
    bool isManuallyAdded() const;
    void setAuxiliaryFlag(bool value);
    bool auxiliaryFlag() const;

    QString getModel() const;
    void setModel(const QString &model);
    QString getFirmware() const;
    void setFirmware(const QString &firmware);

    // Opaque to the camera; the discovery manager brackets the setter with
    // lockMutex()/unlockMutex().
    void setExternalHandle(quint64 handle);
    quint64 getExternalHandle() const;
    void lockMutex();
    void unlockMutex();

    // Saves the camera on the central server; the reply goes to the receiver's
    // slot. Returns the request handle, -1 when no connection is available.
    int saveAsync(QObject *receiver, const char *slot);
    // Saves synchronously; a failure is logged at critical level.
    void saveParams();

    // Replaces the monotonic microsecond clock of the issue window; null
    // restores the real one.
    static void setIssueClockForTest(quint64 (*usecClock)());

signals:
    void scheduleDisabledChanged(const OvVirtualCameraResourcePtr &resource);

public slots:
    void issueOccured();
    void noCameraIssues();
    // A failed save is logged; the flag stays as set locally.
    void at_saveAsyncFinished(int status, const OvResourceList &resources, int handle);

protected:
    void updateInner(const OvResourcePtr &other) override;

private:
    void saveIssueState();

    std::unique_ptr<OvVirtualCameraResourcePrivate> d;
};

class OvPhysicalCameraResourcePrivate;

// A virtual camera that talks to a device: its channel follows the URL's
// query item "channel" (1-based there, 0-based here).
class OvPhysicalCameraResource: public OvVirtualCameraResource
{
    Q_OBJECT

public:
    OvPhysicalCameraResource();
    ~OvPhysicalCameraResource() override;

    void setUrl(const QString &url) override;
    int getChannel() const override;

    // Kbit/s for a stream quality (0 lowest .. 5 preset) at a resolution and
    // frame rate; never below 192.
    virtual int suggestBitrate(int quality, const QSize &resolution, int fps) const;

    // 4:3 for the two PAL/NTSC sizes whose pixels are not square.
    static float getResolutionAspectRatio(const QSize &resolution);
    // The entry whose pixel count is nearest by ratio to the request, among
    // those of the aspect ratio (0: any); 0 x 0 when none qualifies.
    static QSize getNearestResolution(const QSize &resolution, float aspectRatio,
                                      double maxResolutionSquare, const QList<QSize> &resolutionList);

private:
    std::unique_ptr<OvPhysicalCameraResourcePrivate> d;
};

typedef OvSharedResourcePointer<OvPhysicalCameraResource> OvPhysicalCameraResourcePtr;

Q_DECLARE_METATYPE(OvVirtualCameraResourcePtr)
