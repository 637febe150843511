#include "ovservercamerafactory.h"

#include "resource/ovresourcetype.h"

namespace {

// The storage resource that the factory makes for the type "Storage": the
// part of the device resources' storage class the relay relies on (starts
// Offline, reads "spaceLimit" and "usedForWriting"), kept here until that
// class is available to the resource model.
class StorageResource: public OvResource
{
public:
    StorageResource() { setStatus(Offline); }

    void deserialize(const QMap<QString, QString> &parameters) override
    {
        OvResource::deserialize(parameters);
        QMutexLocker lock(resourceMutex());
        if (parameters.contains(QStringLiteral("spaceLimit")))
            m_spaceLimit = parameters.value(QStringLiteral("spaceLimit")).toLongLong();
        if (parameters.contains(QStringLiteral("usedForWriting")))
            m_usedForWriting = parameters.value(QStringLiteral("usedForWriting")).toInt() != 0;
    }

    QString getUniqueId() const override { return QStringLiteral("storage://") + getUrl(); }

private:
    qint64 m_spaceLimit = 0;
    bool m_usedForWriting = false;
};

} // namespace

OvServerCamera::OvServerCamera()
{
    addFlags(OvResource::server_live_cam);
}

OvServerCamera::~OvServerCamera() = default;

QString OvServerCamera::getUniqueId() const
{
    return getPhysicalId() + getParentId().toString();
}

bool OvServerCamera::updateMACAddress()
{
    return true;
}

OvServerCameraFactory &OvServerCameraFactory::instance()
{
    static OvServerCameraFactory factory;
    return factory;
}

OvResourcePtr OvServerCameraFactory::createResource(OvId resourceTypeId, const QMap<QString, QString> &parameters)
{
    OvResourceTypePool *types = OvResourceTypePool::instance();
    const OvResourceTypePtr type = types ? types->getResourceType(resourceTypeId) : OvResourceTypePtr();
    if (!type)
        return OvResourcePtr();

    OvResourcePtr resource;
    if (type->getName() == QLatin1String("Storage")) {
        resource = OvResourcePtr(new StorageResource());
    } else if (type->isCamera()) {
        resource = OvResourcePtr(new OvServerCamera());
        resource->setTypeId(resourceTypeId);
    } else {
        return OvResourcePtr();
    }
    resource->deserialize(parameters);
    return resource;
}
