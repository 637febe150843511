/*
 * Makes cameras whose parameters have chosen default values. Each call builds a new resource type
 * from the map, registers it in the process-wide pool and gives its id to the camera.
 */
#include "camera_testcamera.h"

#include <QtCore/QAtomicInt>

#include "resource/ovresourcetype.h"

namespace {

// Ids far from those other tests use.
QAtomicInt g_nextTypeId(0x6A000);

} // namespace

OvId cameraTestTypeWithParams(const QMap<QString, QVariant> &params)
{
    OvResourceTypePtr type(new OvResourceType);
    // The atomic counter gives each call its own id, also when threads call at once: 0x6A000, then
    // 0x6A001.
    type->setId(OvId(g_nextTypeId.fetchAndAddOrdered(1)));
    type->setName(QStringLiteral("CameraTestType%1").arg(type->getId().toInt()));
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        OvParamTypePtr param(new OvParamType);
        param->name = it.key();
        param->type = OvParamType::Value;
        param->setDefaultValue(it.value());
        type->addParamType(param);
    }
    OvResourceTypePool::instance()->addResourceType(type);
    return type->getId();
}

CameraTestCameraPtr makeCameraTestCamera(const QMap<QString, QVariant> &params)
{
    CameraTestCameraPtr camera(new CameraTestCamera);
    camera->setTypeId(cameraTestTypeWithParams(params));
    return camera;
}
