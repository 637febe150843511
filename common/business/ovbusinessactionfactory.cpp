#include "business/ovbusinessactionfactory.h"

#include "business/ovbusinessactions.h"

OvAbstractBusinessActionPtr OvBusinessActionFactory::createAction(OvBusiness::ActionType actionType,
                                                                  const OvBusinessEventParameters &runtimeParams)
{
    switch (actionType) {
    case OvBusiness::AT_CameraRecording:
        return OvAbstractBusinessActionPtr(new OvRecordingBusinessAction(runtimeParams));
    case OvBusiness::AT_PanicRecording:
        return OvAbstractBusinessActionPtr(new OvPanicBusinessAction(runtimeParams));
    case OvBusiness::AT_SendMail:
        return OvAbstractBusinessActionPtr(new OvSendMailBusinessAction(runtimeParams));
    case OvBusiness::AT_CameraOutput:
        return OvAbstractBusinessActionPtr(new OvCameraOutputBusinessAction(false, runtimeParams));
    case OvBusiness::AT_CameraOutputInstant:
        return OvAbstractBusinessActionPtr(new OvCameraOutputBusinessAction(true, runtimeParams));
    default:
        return OvAbstractBusinessActionPtr(new OvCommonBusinessAction(actionType, runtimeParams));
    }
}

OvAbstractBusinessActionPtr OvBusinessActionFactory::instantiateAction(const OvBusinessEventRulePtr &rule,
                                                                       const OvAbstractBusinessEventPtr &event,
                                                                       OvBusiness::ToggleState toggleState)
{
    if (!rule || !event)
        return OvAbstractBusinessActionPtr();
    const OvBusiness::ActionType actionType = rule->getActionType();
    const OvResourceList resources = rule->getActionResources();
    if (OvBusiness::requiresCameraResource(actionType) && resources.isEmpty())
        return OvAbstractBusinessActionPtr();

    OvAbstractBusinessActionPtr action = createAction(actionType, event->getRuntimeParams());
    action->setParams(rule->getActionParams());
    action->setResources(resources);
    if (OvBusiness::hasToggleState(event->getEventType()) && OvBusiness::hasToggleState(actionType)) {
        if (toggleState == OvBusiness::TS_NotDefined)
            toggleState = event->getToggleState();
        action->setToggleState(toggleState);
    }
    action->setBusinessRuleId(rule->getId());
    return action;
}

OvAbstractBusinessActionPtr OvBusinessActionFactory::instantiateAction(const OvBusinessEventRulePtr &rule,
                                                                       const OvAbstractBusinessEventPtr &event,
                                                                       const OvBusinessAggregationInfo &aggregationInfo)
{
    OvAbstractBusinessActionPtr action = instantiateAction(rule, event, OvBusiness::TS_NotDefined);
    if (!action)
        return action;
    action->setAggregationCount(aggregationInfo.totalCount());
    if (OvSendMailBusinessAction *mail = dynamic_cast<OvSendMailBusinessAction *>(action.data()))
        mail->setAggregationInfo(aggregationInfo);
    return action;
}
