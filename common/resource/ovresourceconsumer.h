#pragma once

#include "resource/resource_fwd.h"

// An object that depends on one resource and is told before and after the
// resource takes over another's state. It holds the resource alive; it is in
// the resource's consumer set from construction until disconnectFromResource
// or destruction.
class OvResourceConsumer
{
public:
    explicit OvResourceConsumer(const OvResourcePtr &resource);
    // The copy refers to the same resource but is not registered with it.
    OvResourceConsumer(const OvResourceConsumer &other);
    // Replaces the held pointer; changes no registration.
    OvResourceConsumer &operator=(const OvResourceConsumer &other);
    virtual ~OvResourceConsumer();

    const OvResourcePtr &getResource() const { return m_resource; }
    bool isConnectedToResource() const;

    virtual void beforeDisconnectFromResource() {}
    // Removes this consumer from the resource's set; keeps the pointer.
    virtual void disconnectFromResource();
    virtual void beforeUpdate() {}
    virtual void afterUpdate() {}

private:
    OvResourcePtr m_resource;
};
