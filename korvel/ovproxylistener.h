#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <memory>

#include "foundation/ovlongrunnable.h"

// What serves one accepted connection once its first request head has been
// read. run() is called once in the connection's own thread; pleaseStop() may
// be called from any thread and must make run() return soon.
class OvConnectionRunner
{
public:
    virtual ~OvConnectionRunner() = default;
    virtual void run() = 0;
    virtual void pleaseStop() = 0;
};

// Builds the runner for an accepted socket (ownership of the descriptor passes
// to the runner) and the bytes read from it so far. May return null to refuse:
// the listener then closes the socket.
using OvConnectionFactory = std::function<std::unique_ptr<OvConnectionRunner>(int socket, const QByteArray &request)>;

// The listening thread of korvel's port: accepts, drops connections beyond the
// maximum at once, reads each connection's first request head in a thread of
// its own and hands it to the factory of the first matching entry: protocol
// equal and path a prefix of the request path, then protocol equal and path
// "*", then "*"/"*".
class OvProxyListener: public OvLongRunnable
{
    Q_OBJECT

public:
    // Binds at once; isListening() tells whether that worked. Port 0 picks a
    // free port (see port()).
    OvProxyListener(const QHostAddress &address, int port, int maxConnections);
    // Stops accepting, asks every live connection to stop and joins them.
    ~OvProxyListener() override;

    // Not thread-safe against running connections; add entries before start.
    void addHandler(const QString &protocol, const QString &path, OvConnectionFactory factory);

    // Stores the port; the listener thread rebinds to it on its next pass.
    void updatePort(int port);

    bool isListening() const;
    // The port currently bound, 0 when none.
    int port() const;
    int connectionCountForTest() const;

    void pleaseStop() override;

protected:
    void run() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
