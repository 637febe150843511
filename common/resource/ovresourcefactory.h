#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

#include "resource/ovid.h"
#include "resource/resource_fwd.h"

// Makes the resource object for a resource type id and the resource's fields
// as texts (the keys that OvResource::deserialize and its overrides read).
class OvResourceFactory
{
public:
    OvResourceFactory() = default;
    virtual ~OvResourceFactory() = default;

    // Null when the factory makes no resource of that type.
    virtual OvResourcePtr createResource(OvId resourceTypeId, const QMap<QString, QString> &parameters) = 0;
};
