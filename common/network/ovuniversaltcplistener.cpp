#include "network/ovuniversaltcplistener.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QUrl>

#include "foundation/ovloglimiter.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/socket.h"

class OvUniversalRequestProcessorPrivate: public OvTCPConnectionProcessorPrivate
{
public:
    OvUniversalTcpListener *listener = nullptr;
    // Guards chosenProcessor while it is created and deleted, so that
    // pleaseStop reaches it while it runs.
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
    Q_UNUSED(owner);
    return std::unique_ptr<OvTCPConnectionProcessor>(new OvUniversalRequestProcessor(std::move(socket), this));
}

std::unique_ptr<OvTCPConnectionProcessor> OvUniversalTcpListener::createHandlerProcessor(
    OvAcceptedConnection &&connection, const QByteArray &protocol, const QString &path)
{
    const HandlerRecord *winner = choose(protocol, path);
    if (!winner)
        return nullptr;
    return winner->factory(std::move(connection), this);
}

const OvUniversalTcpListener::HandlerRecord *OvUniversalTcpListener::choose(
    const QByteArray &protocol, const QString &path) const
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
    return winner;
}

OvUniversalRequestProcessor::OvUniversalRequestProcessor(std::unique_ptr<TCPSocket> &&socket, OvUniversalTcpListener *owner):
    OvTCPConnectionProcessor(std::make_unique<OvUniversalRequestProcessorPrivate>(), std::move(socket), owner)
{
    dd()->listener = owner;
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
    // The head decides where the connection goes; its body, if any, is the
    // chosen processor's to read or to relay as it comes.
    if (!readRequestHead()) {
        // Refused before it is known where the connection goes: the answer
        // is this processor's, and it waits for the peer.
        releaseAcceptingTurn();
        refuseOversizedHead();
        return;
    }

    OvRequestLine line = OvRequestLine::parse(d->clientRequest);
    if (line.pieces.size() < 3) {
        static OvLogLimiter limiter(QStringLiteral("unreadable request line"));
        limiter.log(QStringLiteral("Request line from %1 holds no method, target and version; closing")
                        .arg(d->socket ? d->socket->getPeerAddress() : QString()));
        return;
    }
    // A line with a space too many goes where it would go written well: the
    // verdict on it is the chosen processor's, whether the connection is new
    // or one that processor already serves.
    const OvRequestLine routed = line.collapsed();
    const QByteArray protocol = routed.protocol().trimmed().toUpper();
    const QString path = QUrl(QString::fromUtf8(routed.target())).path();

    OvTCPConnectionProcessor *chosen;
    {
        QMutexLocker lock(&d->handoverMutex);
        // From here the chosen processor alone owns the connection.
        d->chosenProcessor = d->listener->createHandlerProcessor(handOver(std::move(line)), protocol, path);
        if (d->chosenProcessor && needToStop())
            d->chosenProcessor.reset();
        if (!d->chosenProcessor)
            return;
        chosen = d->chosenProcessor.get();
    }
    // The socket's time-outs stay those of this processor, whatever the
    // chosen one's own.
    if (!chosen->servesOnAcceptingThread() && acceptingTurnHeldHere()) {
        chosen->setSocketTimeOuts(getSocketTimeout());
        releaseAcceptingTurn();
    }
    // Without the lock, so that pleaseStop reaches the chosen processor.
    chosen->run();
    QMutexLocker lock(&d->handoverMutex);
    d->chosenProcessor.reset();
}
