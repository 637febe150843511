/*
 * Takes a connection from the factory on construction, holds it for the object's lifetime and
 * drops every resource list unread.
 */
#include "ovproxyresourceprocessor.h"

#include <QtCore/QDebug>

#include "connection/ovappserverconnectionfactory.h"

OvProxyResourceProcessor::OvProxyResourceProcessor():
    m_connection(OvAppServerConnectionFactory::createConnection())
{
}

OvProxyResourceProcessor::~OvProxyResourceProcessor()
{
    qDebug("DESTOYING");
}

void OvProxyResourceProcessor::processResources(const OvResourceList &)
{
}
