// The part of the media servers' events-log reader that needs the business
// parameter records.
#include "business/ovbusinessactionparameters.h"
#include "business/ovbusinesseventparameters.h"
#include "connection/ovmediaserverreplyprocessor.h"

void ovUnpackEventsLogParams(OvBusinessActionData *record, const QByteArray &packedEventParams,
                             const QByteArray &packedActionParams)
{
    record->setRuntimeParams(OvBusinessEventParameters::unpack(packedEventParams));
    record->setActionParams(OvBusinessActionParameters::unpack(packedActionParams));
}
