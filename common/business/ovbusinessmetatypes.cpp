#include "business/ovbusinessmetatypes.h"

#include <QtCore/QMetaType>

#include "business/ovabstractbusinessaction.h"
#include "business/ovbusinesseventrule.h"

void ovRegisterBusinessMetaTypes()
{
    qRegisterMetaType<OvAbstractBusinessActionPtr>("OvAbstractBusinessActionPtr");
    qRegisterMetaType<OvAbstractBusinessActionList>("OvAbstractBusinessActionList");
    qRegisterMetaType<OvBusinessEventRulePtr>("OvBusinessEventRulePtr");
    qRegisterMetaType<OvBusinessEventRuleList>("OvBusinessEventRuleList");
}
