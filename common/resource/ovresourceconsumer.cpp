/*
 * Enters an object into its resource's consumer set on construction and takes it out on disconnect
 * or destruction; the resource pointer itself survives a disconnect.
 */
#include "ovresourceconsumer.h"

#include "resource/ovresource.h"

OvResourceConsumer::OvResourceConsumer(const OvResourcePtr &resource):
    m_resource(resource)
{
    if (m_resource)
        m_resource->addConsumer(this);
}

OvResourceConsumer::OvResourceConsumer(const OvResourceConsumer &other):
    m_resource(other.m_resource)
{
}

OvResourceConsumer &OvResourceConsumer::operator=(const OvResourceConsumer &other)
{
    m_resource = other.m_resource;
    return *this;
}

OvResourceConsumer::~OvResourceConsumer()
{
    if (m_resource)
        m_resource->removeConsumer(this);
}

// Asks the resource's own set, so a detached consumer answers false although its pointer is still
// set.
bool OvResourceConsumer::isConnectedToResource() const
{
    return m_resource && m_resource->hasConsumer(const_cast<OvResourceConsumer *>(this));
}

void OvResourceConsumer::disconnectFromResource()
{
    if (m_resource)
        m_resource->removeConsumer(this);
}
