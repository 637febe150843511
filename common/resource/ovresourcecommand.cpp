/*
 * Turns one parameter read or write into an object that can wait in a queue. Constructing a
 * command registers it as a consumer of its resource, execute() calls getParam() or setParam()
 * only while that registration stands, and destruction removes it.
 */
#include "ovresourcecommand.h"

#include "resource/ovresource.h"

OvResourceCommand::OvResourceCommand(const OvResourcePtr &resource):
    OvResourceConsumer(resource)
{
}

OvResourceCommand::~OvResourceCommand()
{
    disconnectFromResource();
}

void OvResourceCommand::beforeDisconnectFromResource()
{
    disconnectFromResource();
}

OvResourceGetParamCommand::OvResourceGetParamCommand(const OvResourcePtr &resource, const QString &name,
                                                     OvDomain domain):
    OvResourceCommand(resource),
    m_name(name),
    m_domain(domain)
{
}

bool OvResourceGetParamCommand::execute()
{
    if (!isConnectedToResource())
        return false;
    QVariant value;
    return getResource()->getParam(m_name, value, m_domain);
}

// Replaces the base's detaching with nothing, so a queued read stays registered and execute() does
// not give up at its connection test.
void OvResourceGetParamCommand::beforeDisconnectFromResource()
{
}

OvResourceSetParamCommand::OvResourceSetParamCommand(const OvResourcePtr &resource, const QString &name,
                                                     const QVariant &value, OvDomain domain):
    OvResourceCommand(resource),
    m_name(name),
    m_value(value),
    m_domain(domain)
{
}

bool OvResourceSetParamCommand::execute()
{
    if (!isConnectedToResource())
        return false;
    return getResource()->setParam(m_name, m_value, m_domain);
}

void OvResourceSetParamCommand::beforeDisconnectFromResource()
{
}
