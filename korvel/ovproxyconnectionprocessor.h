#pragma once

#include <QtCore/QString>

#include <memory>

#include "network/ovtcpconnectionprocessor.h"

class OvProxyConnectionProcessorPrivate;

// The relay of one connection under /proxy/: takes the target host and port
// from the first request line ("/proxy/<host>[:port]/rest", "proxy/...", or an
// absolute URL naming the target), rewrites that line to the plain path, and
// when the target is an allowed address (OvProxyMessageProcessor) connects to
// it and copies bytes both ways until both sides are done. Nothing is ever
// answered to the client: a refusal or failure closes the connection. A
// connection that carries a TLS session is refused: its bytes cannot be
// relayed as they are.
//
// Runs inside the universal request processor's thread, which hands over the
// connection with its first head read and its request line parsed.
class OvProxyConnectionProcessor: public OvTCPConnectionProcessor
{
    Q_OBJECT

public:
    OvProxyConnectionProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner);
    ~OvProxyConnectionProcessor() override;

    // Thread-safe; wakes the relay, which then closes both sides.
    void pleaseStop() override;

protected:
    void run() override;

private:
    OvProxyConnectionProcessorPrivate *dd() const;
};

// "http" 80, "https" 443, "rtsp" 554 (exact, on the lower-cased name), else -1.
int ovDefaultPortForProtocol(const QString &protocol);
