/*
 * Builds the business actions: each constructor fixes its action type and passes the event's
 * parameters to the common base, which starts the rest from neutral values. The base also gives
 * the key under which an action's state is told apart, and the camera output action extends it.
 * The recording and output actions additionally test whether cameras suit them, through one shared
 * counting helper, so the list test and the count cannot disagree on what a valid camera is.
 */
#include "business/ovabstractbusinessaction.h"

#include "business/ovbusinessactions.h"
#include "foundation/ovsynctime.h"

// The aggregation count starts at 1, not 0, because a new action already stands for one event.
OvAbstractBusinessAction::OvAbstractBusinessAction(OvBusiness::ActionType actionType,
                                                   const OvBusinessEventParameters &runtimeParams):
    m_actionType(actionType),
    m_toggleState(OvBusiness::TS_NotDefined),
    m_receivedFromRemoteHost(false),
    m_runtimeParams(runtimeParams),
    m_businessRuleId(0),
    m_aggregationCount(1)
{
}

OvAbstractBusinessAction::~OvAbstractBusinessAction() = default;

QString OvAbstractBusinessAction::getStateKey() const
{
    // Depends on the type alone, so two actions of one type share a key unless a derived class
    // adds to it.
    return OvBusiness::actionName(m_actionType);
}

OvCommonBusinessAction::OvCommonBusinessAction(OvBusiness::ActionType actionType,
                                               const OvBusinessEventParameters &runtimeParams):
    OvAbstractBusinessAction(actionType, runtimeParams)
{
}

namespace {

// Counts the cameras of the list that fail the test; -1 when the list holds
// no camera.
template <class Test>
int invalidCameras(const OvResourceList &resources, Test isValid)
{
    // Anything that is not a camera is filtered out first and never counts as invalid: a server
    // and two cameras, one of them failing, give 1.
    const OvVirtualCameraResourceList cameras = resources.filtered<OvVirtualCameraResource>();
    // The -1 keeps "no cameras" apart from "no invalid cameras". The list tests compare with 0 and
    // so reject a list without cameras, while the counts raise it to 0.
    if (cameras.isEmpty())
        return -1;
    int invalid = 0;
    for (const OvVirtualCameraResourcePtr &camera: cameras) {
        if (!isValid(camera))
            ++invalid;
    }
    return invalid;
}

OvBusinessEventParameters systemHealthParams(int messageNumber, OvId eventResourceId)
{
    OvBusinessEventParameters params;
    // The message number is an offset from the first system health type: number 3 gives
    // ET_SystemHealth + 3.
    params.setEventType(OvBusiness::EventType(OvBusiness::ET_SystemHealth + messageNumber));
    OvSyncTime *clock = OvSyncTime::instance();
    // The timestamp is in microseconds. Without a synchronized clock the local time is used, and
    // its milliseconds are multiplied by 1000.
    params.setEventTimestamp(clock ? clock->currentUSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch() * 1000);
    params.setEventResourceId(eventResourceId);
    return params;
}

} // namespace

// The event parameters come from a free function because they are needed before the base class is
// constructed.
OvSystemHealthBusinessAction::OvSystemHealthBusinessAction(int messageNumber, OvId eventResourceId):
    OvCommonBusinessAction(OvBusiness::AT_ShowPopup, systemHealthParams(messageNumber, eventResourceId))
{
    OvBusinessActionParameters params;
    params.setUserGroup(1);
    setParams(params);
}

OvSendMailBusinessAction::OvSendMailBusinessAction(const OvBusinessEventParameters &runtimeParams):
    OvAbstractBusinessAction(OvBusiness::AT_SendMail, runtimeParams)
{
}

OvPanicBusinessAction::OvPanicBusinessAction(const OvBusinessEventParameters &runtimeParams):
    OvAbstractBusinessAction(OvBusiness::AT_PanicRecording, runtimeParams)
{
}

OvRecordingBusinessAction::OvRecordingBusinessAction(const OvBusinessEventParameters &runtimeParams):
    OvAbstractBusinessAction(OvBusiness::AT_CameraRecording, runtimeParams)
{
}

bool OvRecordingBusinessAction::isResourceValid(const OvVirtualCameraResourcePtr &camera)
{
    // The null test has to come first, as the schedule is asked through the pointer.
    return camera && !camera->isScheduleDisabled();
}

bool OvRecordingBusinessAction::isResourcesListValid(const OvResourceList &resources)
{
    return invalidCameras(resources, &OvRecordingBusinessAction::isResourceValid) == 0;
}

int OvRecordingBusinessAction::invalidResourcesCount(const OvResourceList &resources)
{
    // For a list without cameras this gives 0 although isResourcesListValid is false, so a count
    // of 0 alone does not mean the list is valid.
    return qMax(0, invalidCameras(resources, &OvRecordingBusinessAction::isResourceValid));
}

OvCameraOutputBusinessAction::OvCameraOutputBusinessAction(bool instant,
                                                           const OvBusinessEventParameters &runtimeParams):
    OvAbstractBusinessAction(instant ? OvBusiness::AT_CameraOutputInstant : OvBusiness::AT_CameraOutput,
                             runtimeParams)
{
}

QString OvCameraOutputBusinessAction::getStateKey() const
{
    // Adds the relay output to the key, so actions on two different outputs do not share one
    // state.
    return OvAbstractBusinessAction::getStateKey() + QLatin1Char('_') + getRelayOutputId();
}

bool OvCameraOutputBusinessAction::isResourceValid(const OvVirtualCameraResourcePtr &camera)
{
    return camera && camera->getCameraCapabilities().testFlag(Ov::RelayOutputCapability);
}

bool OvCameraOutputBusinessAction::isResourcesListValid(const OvResourceList &resources)
{
    // True only if there is at least one camera and each has the relay output capability.
    return invalidCameras(resources, &OvCameraOutputBusinessAction::isResourceValid) == 0;
}

int OvCameraOutputBusinessAction::invalidResourcesCount(const OvResourceList &resources)
{
    return qMax(0, invalidCameras(resources, &OvCameraOutputBusinessAction::isResourceValid));
}
