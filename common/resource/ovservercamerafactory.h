#pragma once

#include "resource/ovnetworkresource.h"
#include "resource/ovresourcefactory.h"

// The relay's camera: a network resource that carries a camera's identity,
// address, parent media server and parameters, and makes no data providers.
// Its unique id is the physical id followed by the parent id, so one camera
// seen through two media servers is two resources.
class OvServerCamera: public OvNetworkResource
{
public:
    OvServerCamera();
    ~OvServerCamera() override;

    QString getUniqueId() const override;
    // Nothing to update on the relay; answers true.
    bool updateMACAddress() override;
};

typedef OvSharedResourcePointer<OvServerCamera> OvServerCameraPtr;

// The relay's resource factory: a storage for the type named "Storage", a
// server camera for every camera type, null for anything else. It neither
// pools nor initialises what it makes. Any thread.
class OvServerCameraFactory: public OvResourceFactory
{
public:
    static OvServerCameraFactory &instance();

    OvResourcePtr createResource(OvId resourceTypeId, const QMap<QString, QString> &parameters) override;

private:
    // A new storage resource; defined with the device resources, in
    // devices/ovservercamerafactorydevices.cpp.
    static OvResourcePtr createStorage();
};
