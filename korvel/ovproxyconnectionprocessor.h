#pragma once

#include <QtCore/QString>

#include <memory>

#include "network/ovtcpconnectionprocessor.h"

class OvProxyConnectionProcessorPrivate;
class OvUniversalTcpListener;

// The relay of one connection under /proxy/: takes the target host and port
// from the first request line ("/proxy/<host>[:port]/rest", "proxy/...", or an
// absolute URL naming the target), rewrites that line to the plain path, and
// when the target is allowed (OvProxyMessageProcessor) connects to
// it, sends the rewritten head with whatever came after it, and passes both
// sockets on to the relay's workers (OvRelayWorkers), which copy bytes both
// ways until both sides are done. Until then the listener counts the
// connection, and its stop ends it, as does its need of the slot once the
// session has been quiet long enough (OvConnectionLease, OvRelayWorkers).
// Nothing is ever answered to the client: a refusal or failure closes the
// connection; a refused target, and a target socket that finds no
// descriptor, are limited warnings naming the client and the target. A
// connection that carries a TLS session is refused: its bytes cannot be
// relayed as they are.
//
// Runs inside the universal request processor's thread, which hands over the
// connection with its first head read and its request line parsed; run()
// returns once the sockets are passed on.
class OvProxyConnectionProcessor: public OvTCPConnectionProcessor
{
    Q_OBJECT

public:
    OvProxyConnectionProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner);
    ~OvProxyConnectionProcessor() override;

    // Thread-safe; wakes a connect or head send under way, which then
    // closes both sides.
    void pleaseStop() override;

    // Waits only for room for the target's socket and for the target's
    // connect: a near target is connected and passed on from the accepting
    // thread.
    bool servesOnAcceptingThread() const override { return true; }

    // The relay's workers accept the listener's connections too
    // (OvRelayWorkers::acceptFrom): one that this class would serve without
    // a wait and without a word in the log (its whole head in the first
    // read, its target allowed) is relayed from the worker that accepted
    // it; every other goes to the listener's threads as before. Before the
    // listener starts.
    static void relayInEventLoops(OvUniversalTcpListener *listener);
    // The connections that a relay worker relayed itself since the process
    // started, for tests: they tell the workers' path from the threads'.
    static int relayedInEventLoopsForTest();

protected:
    void run() override;

private:
    OvProxyConnectionProcessorPrivate *dd() const;
};

// "http" 80, "https" 443, "rtsp" 554 (exact, on the lower-cased name), else -1.
int ovDefaultPortForProtocol(const QString &protocol);
