/*
 * Registers the events-log list pointer with Qt's meta-type system by name.
 */
#include "api/serializer/ovserializermetatypes.h"

#include "api/serializer/ovbusinessactiondata.h"

void ovRegisterSerializerMetaTypes()
{
    qRegisterMetaType<OvBusinessActionDataListPtr>("OvBusinessActionDataListPtr");
}
