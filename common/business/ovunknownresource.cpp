#include "business/ovunknownresource.h"

OvUnknownResource::OvUnknownResource(OvId id)
{
    setId(id);
}

QString OvUnknownResource::getUniqueId() const
{
    return QStringLiteral("unknown:") + getId().toString();
}
