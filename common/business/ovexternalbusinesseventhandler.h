#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "business/ovbusiness.h"
#include "network/ovrestconnectionprocessor.h"
#include "resource/ovresource.h"

// The REST handler through which an outside system raises a business event
// ("onEvent" under the "events" path). Parameters: "res_id" or "guid" (the
// unique id or guid of a media server or camera; the last of them wins) and
// "event_type", of which only "MServerFailure" is accepted. The reply is
// "<root>\n", "OK\n" or one error text, "</root>\n", with 200 or 451. No
// authentication: whoever reaches the port may raise the event.
//
// Runs in the thread of each connection; keeps no state. The accepted event
// leaves as the signal mserverFailure, connected at construction to the
// event connector, so "OK" only says that the event was taken.
class OvExternalBusinessEventHandler: public OvRestRequestHandler
{
    Q_OBJECT

public:
    OvExternalBusinessEventHandler();
    ~OvExternalBusinessEventHandler() override;

    int executeGet(const QString &path, const OvRequestParamList &params, QByteArray &result,
                   QByteArray &contentType) override;
    // The body is ignored: the same as the GET.
    int executePost(const QString &path, const OvRequestParamList &params, const QByteArray &body,
                    QByteArray &result, QByteArray &contentType) override;
    QString description() const override;

signals:
    void mserverFailure(const OvResourcePtr &resource, qint64 time, OvBusiness::EventReason reason);
};
