#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

#include "business/ovabstractbusinessevent.h"
#include "devices/ovvirtualcameraresource.h"
#include "resource/ovabstractdatapacket.h"

// The kinds of business event. Instant events have no state and match only
// rules that accept any state; prolonged events start (on) and end (off).

class OvInstantBusinessEvent: public OvAbstractBusinessEvent
{
public:
    OvInstantBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource, qint64 timestamp);

    // True exactly for a rule state of TS_NotDefined.
    bool checkCondition(OvBusiness::ToggleState state,
                        const OvBusinessEventParameters &ruleParams) const override;
};

class OvProlongedBusinessEvent: public OvAbstractBusinessEvent
{
public:
    OvProlongedBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource,
                             OvBusiness::ToggleState toggleState, qint64 timestamp);

    // True for a rule state of TS_NotDefined or of the event's own state.
    bool checkCondition(OvBusiness::ToggleState state,
                        const OvBusinessEventParameters &ruleParams) const override;
};

// An instant event with a reason code and its detail text.
class OvReasonedBusinessEvent: public OvInstantBusinessEvent
{
public:
    OvReasonedBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource, qint64 timestamp,
                            OvBusiness::EventReason reasonCode, const QString &reasonText);

    OvBusiness::EventReason getReasonCode() const { return m_reasonCode; }
    QString getReasonText() const { return m_reasonText; }

    OvBusinessEventParameters getRuntimeParams() const override;

private:
    const OvBusiness::EventReason m_reasonCode;
    const QString m_reasonText;
};

// An instant event naming a conflict source and the parties in conflict.
class OvConflictBusinessEvent: public OvInstantBusinessEvent
{
public:
    OvConflictBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource, qint64 timestamp,
                            const QString &source, const QStringList &conflicts);

    QString getSource() const { return m_source; }
    QStringList getConflicts() const { return m_conflicts; }

    OvBusinessEventParameters getRuntimeParams() const override;

private:
    const QString m_source;
    const QStringList m_conflicts;
};

// Motion on a camera. Keeps the motion metadata packet (may be null) for as
// long as the event lives; the packet is not part of the runtime parameters.
class OvMotionBusinessEvent: public OvProlongedBusinessEvent
{
public:
    OvMotionBusinessEvent(const OvResourcePtr &camera, OvBusiness::ToggleState toggleState, qint64 timestamp,
                          const OvAbstractDataPacketPtr &metadata);

    OvAbstractDataPacketPtr getMetadata() const { return m_metadata; }

    // The camera records on schedule and can detect motion.
    static bool isResourceValid(const OvVirtualCameraResourcePtr &camera);
    // Only the cameras of the list count: true when all of them (possibly
    // none) are valid.
    static bool isResourcesListValid(const OvResourceList &resources);
    static int invalidResourcesCount(const OvResourceList &resources);

private:
    const OvAbstractDataPacketPtr m_metadata;
};

class OvCameraInputEvent: public OvProlongedBusinessEvent
{
public:
    OvCameraInputEvent(const OvResourcePtr &camera, OvBusiness::ToggleState toggleState, qint64 timestamp,
                       const QString &inputPortId);

    QString getInputPortId() const { return m_inputPortId; }

    // The prolonged test, and the rule's input port is empty (any port) or
    // this event's port, compared exactly.
    bool checkCondition(OvBusiness::ToggleState state,
                        const OvBusinessEventParameters &ruleParams) const override;
    OvBusinessEventParameters getRuntimeParams() const override;

    // The camera has a relay input.
    static bool isResourceValid(const OvVirtualCameraResourcePtr &camera);
    // Only the cameras of the list count: true when all of them (possibly
    // none) have a relay input.
    static bool isResourcesListValid(const OvResourceList &resources);

private:
    const QString m_inputPortId;
};

class OvCameraDisconnectedBusinessEvent: public OvInstantBusinessEvent
{
public:
    OvCameraDisconnectedBusinessEvent(const OvResourcePtr &camera, qint64 timestamp);
};

// The reason text is the storage's URL, empty without storage.
class OvStorageFailureBusinessEvent: public OvReasonedBusinessEvent
{
public:
    OvStorageFailureBusinessEvent(const OvResourcePtr &mediaServer, qint64 timestamp,
                                  OvBusiness::EventReason reasonCode, const OvResourcePtr &storage);
};

class OvNetworkIssueBusinessEvent: public OvReasonedBusinessEvent
{
public:
    OvNetworkIssueBusinessEvent(const OvResourcePtr &camera, qint64 timestamp, OvBusiness::EventReason reasonCode,
                                const QString &reasonText);
};

class OvMServerFailureBusinessEvent: public OvReasonedBusinessEvent
{
public:
    OvMServerFailureBusinessEvent(const OvResourcePtr &mediaServer, qint64 timestamp,
                                  OvBusiness::EventReason reasonCode);
};

// Cameras sharing an address: the source is the address, the conflicts the
// cameras' MAC texts. The timestamp comes last.
class OvIPConflictBusinessEvent: public OvConflictBusinessEvent
{
public:
    OvIPConflictBusinessEvent(const OvResourcePtr &resource, const QHostAddress &address,
                              const QStringList &macAddresses, qint64 timestamp);
};

// The first entry (UTF-8) is the source, the others the conflicting central
// servers.
class OvMServerConflictBusinessEvent: public OvConflictBusinessEvent
{
public:
    OvMServerConflictBusinessEvent(const OvResourcePtr &mediaServer, qint64 timestamp,
                                   const QList<QByteArray> &conflicts);
};
