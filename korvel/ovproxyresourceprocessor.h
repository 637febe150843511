#pragma once

#include <QtCore/QObject>

#include "connection/ovappserverconnection.h"
#include "discovery/ovresourceprocessor.h"

// The relay's answer to a discovery manager: it adds no devices to the
// installation, so every resource handed over is ignored. Made by the initial
// load in the main object's thread, owned and deleted by the main object.
class OvProxyResourceProcessor: public QObject, public OvResourceProcessor
{
    Q_OBJECT

public:
    // Takes a central-server connection with the factory's defaults as they
    // are now.
    OvProxyResourceProcessor();
    // Writes "DESTOYING" at DEBUG.
    ~OvProxyResourceProcessor() override;

    // Keeps, adds and changes nothing.
    void processResources(const OvResourceList &resources) override;

private:
    OvAppServerConnectionPtr m_connection;
};
