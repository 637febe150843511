// The part of the relay's resource factory (resource/ovservercamerafactory.h)
// that needs the device resource classes, which sit a layer above it.
#include "resource/ovservercamerafactory.h"

#include "devices/ovabstractstorageresource.h"

OvResourcePtr OvServerCameraFactory::createStorage()
{
    return OvResourcePtr(new OvAbstractStorageResource());
}
