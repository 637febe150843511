/*
 * Registers the business types with Qt's meta-type system under the names that signal signatures
 * use, because a queued connection looks up its argument types by name. A single free function
 * does this and keeps no state of its own.
 */
#include "business/ovbusinessmetatypes.h"

#include <QtCore/QMetaType>

#include "business/ovabstractbusinessaction.h"
#include "business/ovabstractbusinessevent.h"
#include "business/ovbusiness.h"
#include "business/ovbusinesseventrule.h"

void ovRegisterBusinessMetaTypes()
{
    qRegisterMetaType<OvBusiness::EventReason>("OvBusiness::EventReason");
    qRegisterMetaType<OvAbstractBusinessActionPtr>("OvAbstractBusinessActionPtr");
    qRegisterMetaType<OvAbstractBusinessActionList>("OvAbstractBusinessActionList");
    qRegisterMetaType<OvAbstractBusinessEventPtr>("OvAbstractBusinessEventPtr");
    qRegisterMetaType<OvBusinessEventRulePtr>("OvBusinessEventRulePtr");
    qRegisterMetaType<OvBusinessEventRuleList>("OvBusinessEventRuleList");
}
