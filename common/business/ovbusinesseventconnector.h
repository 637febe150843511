#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

#include "business/ovbusiness.h"
#include "resource/ovabstractdatapacket.h"
#include "resource/ovresource.h"

// Where signals of the rest of the system become business events: each slot
// builds the event of its kind and hands it at once, directly, to the rule
// processor's processBusinessEvent, which returns when the event's actions
// have run. Stateless. One process-wide instance, published with
// initStaticInstance (not owned); a program moves it into the thread whose
// event loop should run the slots, so that signals of other threads arrive
// there queued and events are processed one at a time in arrival order.
//
// Time stamps are microseconds, except the camera input's, which arrive in
// milliseconds.
class OvBusinessEventConnector: public QObject
{
    Q_OBJECT

public:
    OvBusinessEventConnector();
    ~OvBusinessEventConnector() override;

    static void initStaticInstance(OvBusinessEventConnector *connector);
    // Null before initStaticInstance.
    static OvBusinessEventConnector *instance();

public slots:
    void at_motionDetected(const OvResourcePtr &resource, bool value, qint64 timeStamp,
                           const OvAbstractDataPacketPtr &metadata);
    void at_cameraDisconnected(const OvResourcePtr &resource, qint64 timeStamp);
    void at_storageFailure(const OvResourcePtr &mServerRes, qint64 timeStamp, OvBusiness::EventReason reasonCode,
                           const OvResourcePtr &storageRes);
    void at_networkIssue(const OvResourcePtr &resource, qint64 timeStamp, OvBusiness::EventReason reasonCode,
                         const QString &reasonText);
    // A null resource gives nothing.
    void at_cameraInput(const OvResourcePtr &resource, const QString &inputPortID, bool value, qint64 timeStamp);
    void at_mserverFailure(const OvResourcePtr &resource, qint64 timeStamp, OvBusiness::EventReason reasonCode);
    void at_cameraIPConflict(const OvResourcePtr &resource, const QHostAddress &hostAddress,
                             const QStringList &macAddrList, qint64 timeStamp);
    void at_mediaServerConflict(const OvResourcePtr &resource, qint64 timeStamp,
                                const QList<QByteArray> &otherServers);
    // Tells the clients that the server has no storage; no rule is involved.
    void at_NoStorages(const OvResourcePtr &resource);
};
