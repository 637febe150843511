#pragma once

#include "business/ovabstractbusinessaction.h"

namespace OvBusinessActionFactory {

// A new action of the class the type calls for; never null: types without a
// class of their own (also unknown and negative ones) give a common action
// of that type.
OvAbstractBusinessActionPtr createAction(OvBusiness::ActionType actionType,
                                         const OvBusinessEventParameters &runtimeParams);

} // namespace OvBusinessActionFactory
