#pragma once


#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QTcpServer>

#include "connection/ovsessionmanager.h"
#include "devices/ovprobehttpclient.h"
#include "support/waituntil.h"

// A minimal HTTP/1.1 server on one loopback address: answers every GET with
// 200 and the body configured for its request target, else for the target's
// path without query (of an absolute-form target too; empty by default), then
// closes.
class DevicesLoopbackHttpServer: public QObject
{
    Q_OBJECT
public:
    explicit DevicesLoopbackHttpServer(QObject *parent = nullptr);

    // Port 0 picks a free port.
    bool listen(const QHostAddress &address, quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }
    void close() { m_server.close(); }

    void setBody(const QString &path, const QByteArray &body) { m_bodies.insert(path, body); }
    // Request paths in the order they arrived.
    QStringList requests() const { return m_requests; }
    // The request lines ("GET /x HTTP/1.1") in the order they arrived.
    QStringList requestLines() const { return m_requestLines; }

private:
    void at_newConnection();

    QTcpServer m_server;
    QHash<QString, QByteArray> m_bodies;
    QStringList m_requests;
    QStringList m_requestLines;
};

// The probe client seam implemented with QNetworkAccessManager, without any
// network proxy. Lives in the thread that creates it.
class DevicesTestProbeClient: public QObject, public OvProbeHttpClient
{
    Q_OBJECT
public:
    DevicesTestProbeClient();
    ~DevicesTestProbeClient() override;

    int sendProbeRequest(const QUrl &url, const QString &objectName, QObject *target,
                         const char *slot) override;

    // Request URLs in the order they were sent.
    QStringList sentUrls() const { return m_sent; }
    int outstanding() const { return m_outstanding; }

private:
    QNetworkAccessManager m_manager;
    QStringList m_sent;
    int m_nextHandle = 1;
    int m_outstanding = 0;
};
