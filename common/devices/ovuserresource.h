#pragma once

#include <memory>

#include "resource/ovresource.h"

class OvUserResource;
typedef OvSharedResourcePointer<OvUserResource> OvUserResourcePtr;
typedef OvSharedResourcePointerList<OvUserResource> OvUserResourceList;

// One user account: password, rights mask, administrator flag and e-mail
// address, each guarded by the resource mutex. The password stays out of
// every text form of the resource. A new user is Online and flagged
// user | remote.
class OvUserResource: public OvResource
{
    Q_OBJECT
public:
    OvUserResource();
    ~OvUserResource() override;

    // The guid.
    QString getUniqueId() const override;

    QString getPassword() const;
    void setPassword(const QString &password);
    quint64 getPermissions() const;
    void setPermissions(quint64 rights);
    bool isAdmin() const;
    void setAdmin(bool isAdmin);

    QString getEmail() const;
    // Stores the address without surrounding white space; emits emailChanged,
    // after releasing its own lock level, only when the stored text changed.
    void setEmail(const QString &email);

signals:
    void emailChanged(const OvUserResourcePtr &user);

protected:
    void updateInner(const OvResourcePtr &other) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

Q_DECLARE_METATYPE(OvUserResourcePtr)
