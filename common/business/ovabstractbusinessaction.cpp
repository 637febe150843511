#include "business/ovabstractbusinessaction.h"

#include "business/ovbusinessactions.h"
#include "foundation/ovsynctime.h"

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

OvCommonBusinessAction::OvCommonBusinessAction(OvBusiness::ActionType actionType,
                                               const OvBusinessEventParameters &runtimeParams):
    OvAbstractBusinessAction(actionType, runtimeParams)
{
}

namespace {

OvBusinessEventParameters systemHealthParams(int messageNumber, OvId eventResourceId)
{
    OvBusinessEventParameters params;
    params.setEventType(OvBusiness::EventType(OvBusiness::ET_SystemHealth + messageNumber));
    OvSyncTime *clock = OvSyncTime::instance();
    params.setEventTimestamp(clock ? clock->currentUSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch() * 1000);
    params.setEventResourceId(eventResourceId);
    return params;
}

} // namespace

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

OvCameraOutputBusinessAction::OvCameraOutputBusinessAction(bool instant,
                                                           const OvBusinessEventParameters &runtimeParams):
    OvAbstractBusinessAction(instant ? OvBusiness::AT_CameraOutputInstant : OvBusiness::AT_CameraOutput,
                             runtimeParams)
{
}
