/*
 * Keeps an account's fields behind the resource mutex: getters return copies made under the lock
 * and setters store under it. Merging another user goes through the same accessors, so a changed
 * e-mail address is announced then too.
 */
#include "devices/ovuserresource.h"

#include <QtCore/QMutexLocker>

// Plain members without their own protection; access goes through the accessors, which lock.
struct OvUserResource::Private
{
    QString password;
    quint64 rights = 0;
    bool isAdmin = false;
    QString email;
};

OvUserResource::OvUserResource(): d(new Private)
{
    setStatus(Online, true);
    addFlags(OvResource::user | OvResource::remote);
}

OvUserResource::~OvUserResource() = default;

QString OvUserResource::getUniqueId() const
{
    return getGuid();
}

QString OvUserResource::getPassword() const
{
    QMutexLocker lock(resourceMutex());
    return d->password;
}

void OvUserResource::setPassword(const QString &password)
{
    QMutexLocker lock(resourceMutex());
    d->password = password;
}

quint64 OvUserResource::getPermissions() const
{
    QMutexLocker lock(resourceMutex());
    return d->rights;
}

void OvUserResource::setPermissions(quint64 rights)
{
    QMutexLocker lock(resourceMutex());
    d->rights = rights;
}

bool OvUserResource::isAdmin() const
{
    QMutexLocker lock(resourceMutex());
    return d->isAdmin;
}

void OvUserResource::setAdmin(bool isAdmin)
{
    QMutexLocker lock(resourceMutex());
    d->isAdmin = isAdmin;
}

QString OvUserResource::getEmail() const
{
    QMutexLocker lock(resourceMutex());
    return d->email;
}

void OvUserResource::setEmail(const QString &email)
{
    {
        QMutexLocker lock(resourceMutex());
        const QString trimmed = email.trimmed();
        // Compared after trimming, so setting " a@b " over "a@b" changes nothing and emits
        // nothing.
        if (trimmed == d->email)
            return;
        d->email = trimmed;
    }
    emit emailChanged(toSharedPointer().dynamicCast<OvUserResource>());
}

void OvUserResource::updateInner(const OvResourcePtr &other)
{
    OvResource::updateInner(other);
    // When the other resource is no user, the base part has been merged and the account fields
    // stay as they are.
    auto *user = dynamic_cast<OvUserResource *>(other.data());
    if (!user)
        return;
    // Each getter returns a copy and drops its lock before the setter locks, so these lines hold
    // no two locks at once.
    setPassword(user->getPassword());
    setPermissions(user->getPermissions());
    setAdmin(user->isAdmin());
    setEmail(user->getEmail());
}
