#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>

#include "devices/ovmediaserverresource.h"
#include "foundation/ovtimeperiod.h"
#include "resource/ovnetworkresource.h"

// One camera-to-server assignment: from timestamp on, the server with the
// guid held the camera.
struct OvCameraHistoryItem
{
    OvCameraHistoryItem(const QString &physicalId, qint64 timestamp, const QString &mediaServerGuid):
        physicalId(physicalId), timestamp(timestamp), mediaServerGuid(mediaServerGuid) {}

    QString physicalId;
    qint64 timestamp;
    QString mediaServerGuid;
};

typedef QList<OvCameraTimePeriod> OvCameraTimePeriodList;

// All spans of one camera physical id in ascending order of start; only the
// last may be open. Thread-safe; times are ms since the epoch, INT64_MAX
// stands for now and INT64_MIN for "no time".
class OvCameraHistory
{
public:
    OvCameraHistory();

    // Unlocked: set before the history is shared.
    QString getPhysicalId() const;
    void setPhysicalId(const QString &physicalId);

    // Closes an open last period at the new start and appends. A period that
    // starts before the last one is inserted at its place in start order and
    // the spans around it are cut so that none overlaps it or is negative.
    void addTimePeriod(const OvCameraTimePeriod &period);

    // INT64_MIN for an empty history.
    qint64 getEarliestTime() const;

    // Periods whose server is in the pool, enabled, and Online or Recording.
    OvCameraTimePeriodList getOnlinePeriods() const;

    // The server that held the camera at timeMs (INT64_MAX: the last period);
    // searchForward steps past a period that ended before timeMs. Fills
    // currentPeriod whenever a period is found, even if its server is not;
    // null and currentPeriod untouched otherwise.
    OvMediaServerResourcePtr getMediaServerOnTime(qint64 timeMs, bool searchForward,
                                                  OvTimePeriod &currentPeriod,
                                                  bool allowOfflineServers) const;
    OvNetworkResourcePtr getCameraResourceOnTime(qint64 timeMs, bool searchForward,
                                                 bool allowOfflineServers) const;

    // Over the online periods: the server of the period after (searchForward)
    // or before the one at timeMs; period is written only on success.
    OvMediaServerResourcePtr getAdjacentServerOnTime(qint64 timeMs, bool searchForward,
                                                     OvTimePeriod &period) const;

    // Camera resources of every server whose period overlaps the span, each
    // once, in no particular order.
    OvNetworkResourceList getCamerasInPeriod(const OvTimePeriod &timePeriod) const;
    OvNetworkResourceList getOnlineCamerasInPeriod(const OvTimePeriod &timePeriod) const;
    OvNetworkResourceList getAllCameras() const;

private:
    typedef OvCameraTimePeriodList::const_iterator Position;

    static Position findPeriodAt(const OvCameraTimePeriodList &periods, qint64 timeMs,
                                 bool searchForward);
    static OvId resolveServerId(const OvCameraTimePeriod &period);
    static OvMediaServerResourcePtr resolveServer(const OvCameraTimePeriod &period);
    OvMediaServerResourcePtr getFollowingServer(const OvCameraTimePeriodList &periods, qint64 timeMs,
                                                OvTimePeriod &period) const;
    OvMediaServerResourcePtr getPreviousServer(const OvCameraTimePeriodList &periods, qint64 timeMs,
                                               OvTimePeriod &period) const;
    OvNetworkResourceList collectCamerasInPeriod(const OvTimePeriod &timePeriod,
                                                 const OvCameraTimePeriodList &periods) const;
    OvNetworkResourcePtr cameraOfServer(OvId serverId) const;

    OvCameraTimePeriodList m_timePeriods;
    QString m_physicalId;
    mutable QRecursiveMutex m_mutex;
};

typedef QSharedPointer<OvCameraHistory> OvCameraHistoryPtr;
typedef QList<OvCameraHistoryPtr> OvCameraHistoryList;

Q_DECLARE_METATYPE(OvCameraHistoryList)

// The process-wide map from camera physical id to history. Thread-safe; lock
// order: this pool, a history, then the resource pool.
class OvCameraHistoryPool: public QObject
{
    Q_OBJECT
public:
    OvCameraHistoryPool();
    ~OvCameraHistoryPool() override;

    // Created on first use; null after process-exit tear-down.
    static OvCameraHistoryPool *instance();

    OvCameraHistoryPtr getCameraHistory(const QString &physicalId) const;
    // Replaces the history of its physical id; announces each of its cameras
    // when that changed the current camera.
    void addCameraHistory(const OvCameraHistoryPtr &history);
    // Appends the item's period to its camera's history (created when absent);
    // announces each camera of the history when the current camera changed.
    void addHistoryItem(const OvCameraHistoryItem &item);

    // INT64_MIN for a null camera or one without history.
    qint64 getEarliestTime(const OvNetworkResourcePtr &camera) const;
    // Without a history each gives a list holding just the camera.
    OvNetworkResourceList getAllCameras(const OvNetworkResourcePtr &camera) const;
    OvNetworkResourceList getCamerasInPeriod(const OvNetworkResourcePtr &camera,
                                             const OvTimePeriod &timePeriod) const;
    OvNetworkResourceList getOnlineCamerasInPeriod(const OvNetworkResourcePtr &camera,
                                                   const OvTimePeriod &timePeriod) const;

signals:
    void currentCameraChanged(const OvNetworkResourcePtr &camera);

private:
    QMap<QString, OvCameraHistoryPtr> m_histories;
    mutable QRecursiveMutex m_mutex;
};
