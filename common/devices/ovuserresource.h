#pragma once

#include "resource/ovresource.h"

// A user of the installation. Filed in the pool under its guid.
class OvUserResource: public OvResource
{
    Q_OBJECT

public:
    OvUserResource();
    ~OvUserResource() override;

    QString getUniqueId() const override;

    // Under the resource mutex.
    bool isAdmin() const;
    void setAdmin(bool isAdmin);

private:
    bool m_isAdmin = false;
};

typedef OvSharedResourcePointer<OvUserResource> OvUserResourcePtr;
typedef OvSharedResourcePointerList<OvUserResource> OvUserResourceList;
