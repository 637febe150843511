#include "network/ovuniversaltcplistener.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QUrl>

#include "network/ovtcpconnectionprocessor_p.h"
#include "network/socket.h"

class OvUniversalRequestProcessorPrivate: public OvTCPConnectionProcessorPrivate
{
public:
    QMutex handoverMutex;
    std::unique_ptr<OvTCPConnectionProcessor> chosenProcessor;
};

OvUniversalTcpListener::OvUniversalTcpListener(const QHostAddress &address, int port, int maxConnections):
    OvTcpListener(address, port, maxConnections)
{
}

OvUniversalTcpListener::~OvUniversalTcpListener()
{
    stop();
}

std::unique_ptr<OvTCPConnectionProcessor> OvUniversalTcpListener::createRequestProcessor(
    std::unique_ptr<TCPSocket> &&socket, OvTcpListener *owner)
{
    return std::unique_ptr<OvTCPConnectionProcessor>(new OvUniversalRequestProcessor(std::move(socket), owner));
}

std::unique_ptr<OvTCPConnectionProcessor> OvUniversalTcpListener::createHandlerProcessor(
    std::unique_ptr<TCPSocket> &&socket, const QByteArray &protocol, const QString &path)
{
    const QString normalizedPath = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    const HandlerRecord *winner = nullptr;
    for (const HandlerRecord &h: m_handlers) {
        if (h.protocol == protocol && normalizedPath.startsWith(h.path)) {
            winner = &h;
            break;
        }
    }
    for (int i = 0; !winner && i < m_handlers.size(); ++i) {
        if (m_handlers[i].protocol == protocol && m_handlers[i].path == QLatin1String("*"))
            winner = &m_handlers[i];
    }
    for (int i = 0; !winner && i < m_handlers.size(); ++i) {
        if (m_handlers[i].protocol == "*" && m_handlers[i].path == QLatin1String("*"))
            winner = &m_handlers[i];
    }
    if (!winner)
        return nullptr;
    return winner->factory(std::move(socket), this);
}

OvUniversalRequestProcessor::OvUniversalRequestProcessor(std::unique_ptr<TCPSocket> &&socket, OvTcpListener *owner):
    OvTCPConnectionProcessor(std::make_unique<OvUniversalRequestProcessorPrivate>(), std::move(socket), owner)
{
    setObjectName(QStringLiteral("OvUniversalRequestProcessor"));
}

OvUniversalRequestProcessor::~OvUniversalRequestProcessor()
{
    stop();
}

OvUniversalRequestProcessorPrivate *OvUniversalRequestProcessor::dd() const
{
    return static_cast<OvUniversalRequestProcessorPrivate *>(d_ptr.get());
}

void OvUniversalRequestProcessor::pleaseStop()
{
    QMutexLocker lock(&dd()->handoverMutex);
    OvTCPConnectionProcessor::pleaseStop();
    if (dd()->chosenProcessor)
        dd()->chosenProcessor->pleaseStop();
}

void OvUniversalRequestProcessor::run()
{
    initSystemThreadId();
    OvUniversalRequestProcessorPrivate *d = dd();
    if (!readRequest())
        return;

    const int newline = d->clientRequest.indexOf('\n');
    const QByteArray firstLine = newline >= 0 ? d->clientRequest.left(newline) : d->clientRequest;
    const QList<QByteArray> parts = firstLine.split(' ');
    if (parts.size() < 3)
        return;

    const QByteArray &version = parts[2];
    const int slash = version.indexOf('/');
    const QByteArray protocol = (slash >= 0 ? version.left(slash) : version).trimmed().toUpper();
    const QString path = QUrl(QString::fromUtf8(parts[1])).path();

    auto *owner = static_cast<OvUniversalTcpListener *>(d->owner);
    QMutexLocker lock(&d->handoverMutex);
    // From here the chosen processor alone owns the socket.
    d->chosenProcessor = owner->createHandlerProcessor(std::move(d->socket), protocol, path);
    d->socket.reset();
    if (!d->chosenProcessor)
        return;

    if (!needToStop()) {
        copyClientRequestTo(d->chosenProcessor.get());
        d->chosenProcessor->execute(d->handoverMutex);
    }
    d->chosenProcessor.reset();
}
