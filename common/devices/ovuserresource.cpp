#include "ovuserresource.h"

#include <QtCore/QMutexLocker>

OvUserResource::OvUserResource()
{
    addFlags(user);
}

OvUserResource::~OvUserResource() = default;

QString OvUserResource::getUniqueId() const
{
    return getGuid();
}

bool OvUserResource::isAdmin() const
{
    QMutexLocker lock(resourceMutex());
    return m_isAdmin;
}

void OvUserResource::setAdmin(bool isAdmin)
{
    QMutexLocker lock(resourceMutex());
    m_isAdmin = isAdmin;
}
