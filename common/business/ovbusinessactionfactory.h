#pragma once

#include "business/ovabstractbusinessaction.h"
#include "business/ovabstractbusinessevent.h"
#include "business/ovbusinessaggregationinfo.h"
#include "business/ovbusinesseventrule.h"

namespace OvBusinessActionFactory {

// A new action of the class the type calls for; never null: types without a
// class of their own (also unknown and negative ones) give a common action
// of that type.
OvAbstractBusinessActionPtr createAction(OvBusiness::ActionType actionType,
                                         const OvBusinessEventParameters &runtimeParams);

// The rule's action for the event: the rule's type, parameters, resources
// and id with the event's runtime parameters. When both the event and the
// action have a toggle state the action takes toggleState, or the event's
// state when that is TS_NotDefined; otherwise it stays TS_NotDefined. Null
// when the action needs cameras and the rule names none.
OvAbstractBusinessActionPtr instantiateAction(const OvBusinessEventRulePtr &rule,
                                              const OvAbstractBusinessEventPtr &event,
                                              OvBusiness::ToggleState toggleState = OvBusiness::TS_NotDefined);

// The same for the events the rule collected during its aggregation period:
// the action stands for all of them (its count is the total), and a send-mail
// action also carries a copy of the collection.
OvAbstractBusinessActionPtr instantiateAction(const OvBusinessEventRulePtr &rule,
                                              const OvAbstractBusinessEventPtr &event,
                                              const OvBusinessAggregationInfo &aggregationInfo);

// The two above with the event's runtime parameters taken beforehand, for a
// caller that makes the actions of several rules from one event.
OvAbstractBusinessActionPtr instantiateAction(const OvBusinessEventRulePtr &rule,
                                              const OvAbstractBusinessEventPtr &event,
                                              const OvBusinessEventParameters &runtimeParams,
                                              OvBusiness::ToggleState toggleState);
OvAbstractBusinessActionPtr instantiateAction(const OvBusinessEventRulePtr &rule,
                                              const OvAbstractBusinessEventPtr &event,
                                              const OvBusinessEventParameters &runtimeParams,
                                              const OvBusinessAggregationInfo &aggregationInfo);

} // namespace OvBusinessActionFactory
