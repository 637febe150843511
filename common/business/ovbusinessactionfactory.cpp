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
