/*
 * Defines the kinds of events, each of which fixes its event type and hands resource, state and
 * time to the common base. Two things vary between them: checkCondition decides whether a rule's
 * state and parameters fit the event, and getRuntimeParams reports its details for the actions and
 * for counting repeats. Intermediate classes supply these for instant, prolonged, reasoned and
 * conflict events, so most concrete kinds only arrange constructor arguments. The motion and input
 * events also have static checks that tell whether cameras are able to produce them.
 */
#include "business/ovbusinessevents.h"

namespace {

QString decodedFirst(const QList<QByteArray> &entries)
{
    return entries.isEmpty() ? QString() : QString::fromUtf8(entries.first());
}

// Starts at the second entry, as decodedFirst takes the first; a list with one entry or none gives
// an empty result.
QStringList decodedRest(const QList<QByteArray> &entries)
{
    QStringList result;
    for (int i = 1; i < entries.size(); ++i)
        result << QString::fromUtf8(entries[i]);
    return result;
}

// Resources of other types are left out, so the list checks below neither count nor reject them.
OvVirtualCameraResourceList camerasOf(const OvResourceList &resources)
{
    return resources.filtered<OvVirtualCameraResource>();
}

} // namespace

OvInstantBusinessEvent::OvInstantBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource,
                                               qint64 timestamp):
    OvAbstractBusinessEvent(eventType, resource, OvBusiness::TS_NotDefined, timestamp)
{
}

// An instant event has no on or off phase, so only a rule without a state fits. A new
// OvBusinessEventRule starts with TS_On, which does not pass here; such a rule needs TS_NotDefined
// set.
bool OvInstantBusinessEvent::checkCondition(OvBusiness::ToggleState state,
                                            const OvBusinessEventParameters &ruleParams) const
{
    Q_UNUSED(ruleParams);
    return state == OvBusiness::TS_NotDefined;
}

OvProlongedBusinessEvent::OvProlongedBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource,
                                                   OvBusiness::ToggleState toggleState, qint64 timestamp):
    OvAbstractBusinessEvent(eventType, resource, toggleState, timestamp)
{
}

// A rule without a state fits both the start and the end of the event; a rule with TS_On fits only
// the event that carries TS_On.
bool OvProlongedBusinessEvent::checkCondition(OvBusiness::ToggleState state,
                                              const OvBusinessEventParameters &ruleParams) const
{
    Q_UNUSED(ruleParams);
    return state == OvBusiness::TS_NotDefined || state == getToggleState();
}

OvReasonedBusinessEvent::OvReasonedBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource,
                                                 qint64 timestamp, OvBusiness::EventReason reasonCode,
                                                 const QString &reasonText):
    OvInstantBusinessEvent(eventType, resource, timestamp),
    m_reasonCode(reasonCode),
    m_reasonText(reasonText)
{
}

// Extends what the base class fills in rather than starting anew, so the common values stay. The
// reason set here is also what getAggregationKey uses to keep different failures apart.
OvBusinessEventParameters OvReasonedBusinessEvent::getRuntimeParams() const
{
    OvBusinessEventParameters params = OvInstantBusinessEvent::getRuntimeParams();
    params.setReasonCode(m_reasonCode);
    params.setReasonText(m_reasonText);
    return params;
}

OvConflictBusinessEvent::OvConflictBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource,
                                                 qint64 timestamp, const QString &source,
                                                 const QStringList &conflicts):
    OvInstantBusinessEvent(eventType, resource, timestamp),
    m_source(source),
    m_conflicts(conflicts)
{
}

OvBusinessEventParameters OvConflictBusinessEvent::getRuntimeParams() const
{
    // The qualified call runs the base version; an unqualified one would call this method again
    // without end.
    OvBusinessEventParameters params = OvInstantBusinessEvent::getRuntimeParams();
    params.setSource(m_source);
    params.setConflicts(m_conflicts);
    return params;
}

OvMotionBusinessEvent::OvMotionBusinessEvent(const OvResourcePtr &camera, OvBusiness::ToggleState toggleState,
                                             qint64 timestamp, const OvAbstractDataPacketPtr &metadata):
    OvProlongedBusinessEvent(OvBusiness::ET_CameraMotion, camera, toggleState, timestamp),
    m_metadata(metadata)
{
}

// A camera counts as valid only if its schedule is enabled, a motion type is chosen and it
// supports some type of motion detection. Null is invalid.
bool OvMotionBusinessEvent::isResourceValid(const OvVirtualCameraResourcePtr &camera)
{
    if (!camera)
        return false;
    return !camera->isScheduleDisabled() && camera->getMotionType() != Ov::MT_NoMotion
        && camera->getSupportedMotionType() != Ov::MotionTypes(Ov::MT_NoMotion);
}

bool OvMotionBusinessEvent::isResourcesListValid(const OvResourceList &resources)
{
    // An empty list, or one without cameras, has no invalid entry and so passes.
    return invalidResourcesCount(resources) == 0;
}

int OvMotionBusinessEvent::invalidResourcesCount(const OvResourceList &resources)
{
    int invalid = 0;
    // Of three cameras with one whose schedule is disabled, the result is 1, and
    // isResourcesListValid then gives false.
    for (const OvVirtualCameraResourcePtr &camera: camerasOf(resources)) {
        if (!isResourceValid(camera))
            ++invalid;
    }
    return invalid;
}

OvCameraInputEvent::OvCameraInputEvent(const OvResourcePtr &camera, OvBusiness::ToggleState toggleState,
                                       qint64 timestamp, const QString &inputPortId):
    OvProlongedBusinessEvent(OvBusiness::ET_CameraInput, camera, toggleState, timestamp),
    m_inputPortId(inputPortId)
{
}

// Adds the port to the state test of the base class; both have to fit. A rule without a port
// accepts input from any port, while a rule for port 1 refuses an event from port 2.
bool OvCameraInputEvent::checkCondition(OvBusiness::ToggleState state,
                                        const OvBusinessEventParameters &ruleParams) const
{
    if (!OvProlongedBusinessEvent::checkCondition(state, ruleParams))
        return false;
    const QString rulePort = ruleParams.getInputPortId();
    return rulePort.isEmpty() || rulePort == m_inputPortId;
}

// The port has to be passed on here, because getAggregationKey builds the key of camera inputs
// from it.
OvBusinessEventParameters OvCameraInputEvent::getRuntimeParams() const
{
    OvBusinessEventParameters params = OvProlongedBusinessEvent::getRuntimeParams();
    params.setInputPortId(m_inputPortId);
    return params;
}

bool OvCameraInputEvent::isResourceValid(const OvVirtualCameraResourcePtr &camera)
{
    // The null test comes first, since the capabilities are read through the pointer.
    return camera && camera->getCameraCapabilities().testFlag(Ov::RelayInputCapability);
}

// Stops at the first camera without relay input; with no cameras in the list the result is true.
bool OvCameraInputEvent::isResourcesListValid(const OvResourceList &resources)
{
    for (const OvVirtualCameraResourcePtr &camera: camerasOf(resources)) {
        if (!isResourceValid(camera))
            return false;
    }
    return true;
}

OvCameraDisconnectedBusinessEvent::OvCameraDisconnectedBusinessEvent(const OvResourcePtr &camera, qint64 timestamp):
    OvInstantBusinessEvent(OvBusiness::ET_CameraDisconnect, camera, timestamp)
{
}

// The storage's URL serves as the reason text, by which storages are told apart when repeats are
// counted. A null storage gives an empty text.
OvStorageFailureBusinessEvent::OvStorageFailureBusinessEvent(const OvResourcePtr &mediaServer, qint64 timestamp,
                                                             OvBusiness::EventReason reasonCode,
                                                             const OvResourcePtr &storage):
    OvReasonedBusinessEvent(OvBusiness::ET_StorageFailure, mediaServer, timestamp, reasonCode,
                            storage ? storage->getUrl() : QString())
{
}

OvNetworkIssueBusinessEvent::OvNetworkIssueBusinessEvent(const OvResourcePtr &camera, qint64 timestamp,
                                                         OvBusiness::EventReason reasonCode,
                                                         const QString &reasonText):
    OvReasonedBusinessEvent(OvBusiness::ET_NetworkIssue, camera, timestamp, reasonCode, reasonText)
{
}

// There is no text to this failure, so servers' failures are told apart by the reason code alone.
OvMServerFailureBusinessEvent::OvMServerFailureBusinessEvent(const OvResourcePtr &mediaServer, qint64 timestamp,
                                                             OvBusiness::EventReason reasonCode):
    OvReasonedBusinessEvent(OvBusiness::ET_MediaServerFailure, mediaServer, timestamp, reasonCode, QString())
{
}

// The disputed address becomes the source and the hardware addresses the conflicts, in the order
// received.
OvIPConflictBusinessEvent::OvIPConflictBusinessEvent(const OvResourcePtr &resource, const QHostAddress &address,
                                                     const QStringList &macAddresses, qint64 timestamp):
    OvConflictBusinessEvent(OvBusiness::ET_CameraIpConflict, resource, timestamp, address.toString(), macAddresses)
{
}

// One list carries both parts: from the entries A, B and C, A becomes the source and B and C the
// conflicts. An empty list leaves both empty.
OvMServerConflictBusinessEvent::OvMServerConflictBusinessEvent(const OvResourcePtr &mediaServer, qint64 timestamp,
                                                               const QList<QByteArray> &conflicts):
    OvConflictBusinessEvent(OvBusiness::ET_MediaServerConflict, mediaServer, timestamp, decodedFirst(conflicts),
                            decodedRest(conflicts))
{
}
