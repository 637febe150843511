/*
 * Answers loopback HTTP requests from a table of bodies and sends probe requests whose results
 * come back through a named slot. Both classes work on Qt signals, so nothing moves until the
 * event loop of their thread runs. Bodies are looked up when a request's head is complete, so one
 * set after listening still counts.
 */
#include "devices_loopbackhttp.h"

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpSocket>

DevicesLoopbackHttpServer::DevicesLoopbackHttpServer(QObject *parent): QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &DevicesLoopbackHttpServer::at_newConnection);
}

bool DevicesLoopbackHttpServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server.listen(address, port);
}

void DevicesLoopbackHttpServer::at_newConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() {
            // A head may arrive in several pieces; the socket's own property keeps what came so
            // far, so connections do not mix.
            QByteArray head = socket->property("head").toByteArray() + socket->readAll();
            socket->setProperty("head", head);
            if (!head.contains("\r\n\r\n")) {
                if (head.size() > 65536)
                    socket->abort();
                return;
            }
            const QByteArray line = head.left(head.indexOf("\r\n"));
            const QList<QByteArray> requestLine = line.split(' ');
            const QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
            m_requests.append(path);
            m_requestLines.append(QString::fromLatin1(line));
            const QString bare = path.startsWith(QLatin1Char('/')) ? path.section(QLatin1Char('?'), 0, 0)
                                                                   : QUrl(path).path();
            const QByteArray body = m_bodies.value(path, m_bodies.value(bare));
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                          "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // Closes only after the pending bytes are written; the disconnected signal then
            // deletes the socket.
            socket->disconnectFromHost();
        });
    }
}

DevicesTestProbeClient::DevicesTestProbeClient()
{
    // The queued call below copies the response by its type name, which needs this registration.
    qRegisterMetaType<OvHTTPRawResponse>("OvHTTPRawResponse");
    m_manager.setProxy(QNetworkProxy::NoProxy);
}

DevicesTestProbeClient::~DevicesTestProbeClient() = default;

int DevicesTestProbeClient::sendProbeRequest(const QUrl &url, const QString &objectName, QObject *target,
                                             const char *slot)
{
    QUrl requestUrl(url);
    requestUrl.setPath(QLatin1String("/api/") + objectName + QLatin1Char('/'));
    m_sent.append(requestUrl.toString());

    // SLOT() texts carry a leading code digit and the argument list.
    QByteArray method(slot + 1);
    // "1onReply(OvHTTPRawResponse,int)" becomes "onReply", the bare name invokeMethod expects.
    method.truncate(method.indexOf('('));

    const int handle = m_nextHandle++;
    ++m_outstanding;
    QNetworkReply *reply = m_manager.get(QNetworkRequest(requestUrl));
    QPointer<QObject> receiver(target);
    connect(reply, &QNetworkReply::finished, this, [this, reply, receiver, method, handle]() {
        OvHTTPRawResponse response;
        // This is Qt's network error code, 0 on success, not the HTTP status.
        response.status = reply->error();
        response.headers = reply->rawHeaderPairs();
        response.msgBody = reply->readAll();
        response.errorString = reply->errorString().toLatin1();
        reply->deleteLater();
        --m_outstanding;
        // A target destroyed in the meantime gets no call, but its request has still left the
        // outstanding count.
        if (receiver) {
            QMetaObject::invokeMethod(receiver, method.constData(), Qt::QueuedConnection,
                                      Q_ARG(OvHTTPRawResponse, response), Q_ARG(int, handle));
        }
    });
    return handle;
}
