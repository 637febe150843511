#pragma once

#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include "resource/ovabstractdatapacket.h"
#include "resource/ovparam.h"
#include "resource/ovresourceconsumer.h"

// A unit of work against one resource, queued in the command processor.
// While it waits it is one of its resource's consumers (and keeps the
// resource alive); asked to let go, it detaches at once.
class OvResourceCommand: public OvAbstractDataPacket, public OvResourceConsumer
{
public:
    explicit OvResourceCommand(const OvResourcePtr &resource);
    ~OvResourceCommand() override;

    // Runs the command in the processor's thread; true on success.
    virtual bool execute() = 0;

    void beforeDisconnectFromResource() override;
};

typedef QSharedPointer<OvResourceCommand> OvResourceCommandPtr;

// Reads a parameter (OvResource::getParam); the result arrives as the
// resource's asyncParamGetDone. It stays attached when its resource asks its
// consumers to let go, and fails once it has been detached.
class OvResourceGetParamCommand: public OvResourceCommand
{
public:
    OvResourceGetParamCommand(const OvResourcePtr &resource, const QString &name, OvDomain domain);

    bool execute() override;
    void beforeDisconnectFromResource() override;

private:
    QString m_name;
    OvDomain m_domain;
};

// Writes a parameter (OvResource::setParam); the result arrives as the
// resource's asyncParamSetDone. Attachment as for the get command.
class OvResourceSetParamCommand: public OvResourceCommand
{
public:
    OvResourceSetParamCommand(const OvResourcePtr &resource, const QString &name, const QVariant &value,
                              OvDomain domain);

    bool execute() override;
    void beforeDisconnectFromResource() override;

private:
    QString m_name;
    QVariant m_value;
    OvDomain m_domain;
};
