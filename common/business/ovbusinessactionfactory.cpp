/*
 * Turns a rule and an event into an action in two stages: createAction picks the class from the
 * action type, then instantiateAction fills the object from the rule. The short overloads take the
 * event's runtime parameters and pass on to the long ones. The aggregation form runs through the
 * toggle state form and adds its count and collection, so the filling stands in one place. The
 * instantiateAction forms can return null, which callers have to check.
 */
#include "business/ovbusinessactionfactory.h"

#include "business/ovbusinessactions.h"

// Each action is made with its reference count in one allocation.
OvAbstractBusinessActionPtr OvBusinessActionFactory::createAction(OvBusiness::ActionType actionType,
                                                                  const OvBusinessEventParameters &runtimeParams)
{
    switch (actionType) {
    case OvBusiness::AT_CameraRecording:
        return QSharedPointer<OvRecordingBusinessAction>::create(runtimeParams);
    case OvBusiness::AT_PanicRecording:
        return QSharedPointer<OvPanicBusinessAction>::create(runtimeParams);
    case OvBusiness::AT_SendMail:
        return QSharedPointer<OvSendMailBusinessAction>::create(runtimeParams);
    case OvBusiness::AT_CameraOutput:
        // One class serves both output types; the flag tells it whether the output is instant.
        return QSharedPointer<OvCameraOutputBusinessAction>::create(false, runtimeParams);
    case OvBusiness::AT_CameraOutputInstant:
        return QSharedPointer<OvCameraOutputBusinessAction>::create(true, runtimeParams);
    default:
        // The common class does not fix its type, so the type is passed along: AT_Bookmark gives a
        // common action of type 9.
        return QSharedPointer<OvCommonBusinessAction>::create(actionType, runtimeParams);
    }
}

OvAbstractBusinessActionPtr OvBusinessActionFactory::instantiateAction(const OvBusinessEventRulePtr &rule,
                                                                       const OvAbstractBusinessEventPtr &event,
                                                                       OvBusiness::ToggleState toggleState)
{
    // The long overload makes the same test, but the event is already dereferenced in the call
    // below.
    if (!rule || !event)
        return OvAbstractBusinessActionPtr();
    return instantiateAction(rule, event, event->getRuntimeParams(), toggleState);
}

OvAbstractBusinessActionPtr OvBusinessActionFactory::instantiateAction(const OvBusinessEventRulePtr &rule,
                                                                       const OvAbstractBusinessEventPtr &event,
                                                                       const OvBusinessAggregationInfo &aggregationInfo)
{
    if (!rule || !event)
        return OvAbstractBusinessActionPtr();
    return instantiateAction(rule, event, event->getRuntimeParams(), aggregationInfo);
}

OvAbstractBusinessActionPtr OvBusinessActionFactory::instantiateAction(const OvBusinessEventRulePtr &rule,
                                                                       const OvAbstractBusinessEventPtr &event,
                                                                       const OvBusinessEventParameters &runtimeParams,
                                                                       OvBusiness::ToggleState toggleState)
{
    if (!rule || !event)
        return OvAbstractBusinessActionPtr();
    const OvBusiness::ActionType actionType = rule->getActionType();
    OvResourceList resources = rule->getActionResources();
    // Tests for an empty list, not for what the entries are. A bookmark rule without resources
    // ends here, while a send-mail rule without any goes on with an empty list.
    if (OvBusiness::requiresCameraResource(actionType) && resources.isEmpty())
        return OvAbstractBusinessActionPtr();

    OvAbstractBusinessActionPtr action = createAction(actionType, runtimeParams);
    action->setParams(rule->getActionParams());
    action->setResources(resources);
    // Motion with TS_On and camera recording gives TS_On when the caller leaves the state open,
    // and TS_Off when the caller asks for it. The same motion with send mail stays TS_NotDefined,
    // and so does a recording started by ET_CameraDisconnect, even if the caller names a state.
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
                                                                       const OvBusinessEventParameters &runtimeParams,
                                                                       const OvBusinessAggregationInfo &aggregationInfo)
{
    // The collection brings no toggle state, so TS_NotDefined lets the event's own state decide.
    OvAbstractBusinessActionPtr action = instantiateAction(rule, event, runtimeParams, OvBusiness::TS_NotDefined);
    if (!action)
        return action;
    // Replaces the count of 1 a new action starts with.
    action->setAggregationCount(aggregationInfo.totalCount());
    // The cast succeeds for the class createAction makes for AT_SendMail; other actions keep the
    // total but not the collected events. The raw pointer is borrowed, and action goes on owning
    // the object.
    if (OvSendMailBusinessAction *mail = dynamic_cast<OvSendMailBusinessAction *>(action.data()))
        mail->setAggregationInfo(aggregationInfo);
    return action;
}
