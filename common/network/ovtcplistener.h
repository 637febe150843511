#pragma once

#include <QtCore/QByteArray>
#include <QtNetwork/QHostAddress>

#include <memory>

#include "foundation/ovlongrunnable.h"

class TCPSocket;
class OvHttpRequestHeader;
class OvHttpResponseHeader;
class OvTCPConnectionProcessor;
class OvTcpListenerPrivate;
typedef struct ssl_ctx_st SSL_CTX;

// The accepting thread of a listening TCP port. Starts one connection
// processor thread per accepted connection, deletes it once it has finished,
// and closes new connections without a byte sent while more than
// maxConnections processors are live. Can move to another port while
// running (every live connection is then dropped).
//
// updatePort, getPort and pleaseStop may be called from any thread; the rest
// of the state is changed only by the listener's own thread.
class OvTcpListener: public OvLongRunnable
{
    Q_OBJECT

public:
    OvTcpListener(const QHostAddress &address, int port, int maxConnections);
    ~OvTcpListener() override;

    void pleaseStop() override;

    // The loop moves to the port on its next turn, dropping every live
    // connection; the port in use changes nothing. The new port is bound
    // before the old one is given up: while it is busy the listener keeps
    // serving on the old one and tries again once a second.
    void updatePort(int port);
    // The port the server socket is bound to (0 when there is none). Takes
    // no lock: processors may call it while the loop moves the port.
    int getPort() const;

    // Basic credentials that requests are checked against; an empty user
    // and password switch the check off.
    void setAuth(const QByteArray &user, const QByteArray &password);
    // True when the request may pass; otherwise adds the WWW-Authenticate
    // field to response. The token is compared in constant time.
    bool authenticate(const OvHttpRequestHeader &request, OvHttpResponseHeader &response) const;

    // Loads certificate and key from the resource ":/cert.pem".
    bool enableSsl();
    // Loads certificate and private key from one PEM text. False, and no
    // TLS, when either fails to load or they do not match. Admits TLS 1.2
    // and later only.
    bool enableSsl(const QByteArray &pemCertificateAndKey);
    SSL_CTX *getSslContext() const;

    void removeDisconnectedConnections();
    void removeAllConnections();

    // A burst of connections must not overflow the accept queue: the
    // kernel drops the SYNs of a full queue and clients retry only after a
    // second.
    static constexpr int listenBacklog = 4096;
    // Stack size of each connection thread; a thousand connections hold a
    // thousand threads.
    static constexpr uint connectionStackSize = 512 * 1024;

protected:
    void run() override;
    // Returns a new, not yet started processor that owns the socket.
    virtual std::unique_ptr<OvTCPConnectionProcessor> createRequestProcessor(
        std::unique_ptr<TCPSocket> &&socket, OvTcpListener *owner) = 0;

private:
    void acceptConnection(std::unique_ptr<TCPSocket> &&socket);

    std::unique_ptr<OvTcpListenerPrivate> d;
};
