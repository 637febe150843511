/*
 * Turns a resource type id and a parameter map into a storage or camera resource. The type is
 * looked up in the catalogue, its name or ancestry picks the class, and the new object then reads
 * its own fields from the parameters.
 */
#include "ovservercamerafactory.h"

#include "foundation/ovprocessinstance.h"
#include "resource/ovresourcetype.h"

namespace {

OvProcessInstance<OvServerCameraFactory> s_factory;

} // namespace

OvServerCamera::OvServerCamera()
{
    addFlags(OvResource::server_live_cam);
}

OvServerCamera::~OvServerCamera() = default;

QString OvServerCamera::getUniqueId() const
{
    // Computed on each call, so the unique id changes as soon as the physical id or the parent
    // does.
    return getPhysicalId() + getParentId().toString();
}

bool OvServerCamera::updateMACAddress()
{
    return true;
}

OvServerCameraFactory &OvServerCameraFactory::instance()
{
    return *s_factory.get();
}

OvResourcePtr OvServerCameraFactory::createResource(OvId resourceTypeId, const QMap<QString, QString> &parameters)
{
    OvResourceTypePool *types = OvResourceTypePool::instance();
    const OvResourceTypePtr type = types ? types->getResourceType(resourceTypeId) : OvResourceTypePtr();
    if (!type)
        return OvResourcePtr();

    OvResourcePtr resource;
    // Tested before the camera check, so the name decides even for a type with a camera ancestor.
    if (type->getName() == QLatin1String("Storage")) {
        resource = createStorage();
    } else if (type->isCamera()) {
        resource = OvResourcePtr(new OvServerCamera());
        resource->setTypeId(resourceTypeId);
    } else {
        return OvResourcePtr();
    }
    resource->deserialize(parameters);
    return resource;
}
