#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <memory>

#include "network/aioservice.h"
#include "network/httptypes.h"
#include "network/selfremovable.h"

namespace jv_http {

// Performs one HTTP GET at a time without blocking a thread: connects a
// non-blocking socket, lets the I/O service report readiness and parses the
// response in the I/O thread's callbacks. Each request uses its own
// connection. Credentials go out as Basic up front; a 401 with a Digest
// challenge is answered by one retry on a new connection.
//
// Lifetime: created with one reference (the creator's); the owner calls
// release() instead of deleting. Signals are emitted from an I/O thread with
// the client itself as argument; a directly connected receiver may call
// beginMessageBodyRead(), fetchMessageBodyBuffer(), cancel() and release().
// doGet(), cancel() and the setters are called from the user's thread.
class AsyncHttpClient: public QObject, public aio::AIOEventHandler, public SelfRemovable
{
    Q_OBJECT

public:
    enum State
    {
        sInit = 0,
        sWaitingConnectToHost = 1,
        sSendingRequest = 2,
        sReceivingResponse = 3,
        sResponseReceived = 4,
        sReadingMessageBody = 5,
        sFailed = 6,
        sDone = 7
    };

    // Read and connect time-out of a request, in milliseconds.
    static constexpr int socketTimeoutMs = 3000;

    AsyncHttpClient();
    ~AsyncHttpClient() override;

    // Starts a GET of url; false (and no signal) when it cannot even start.
    bool doGet(const QUrl &url);
    // Stops the current exchange; no signal follows.
    virtual void cancel();
    // Asks for the body after responseReceived.
    bool beginMessageBodyRead();

    State state() const;
    static QString stateName(State state);
    // The parsed response, or null; valid until the next doGet().
    const Response *response() const;
    // The body bytes received since the last call.
    QByteArray fetchMessageBodyBuffer();
    QByteArray contentType() const;
    QUrl url() const;
    quint64 totalBytesRead() const;

    void setUserAgent(const QString &userAgent);
    void setUserName(const QString &userName);
    void setUserPassword(const QString &userPassword);

    void eventTriggered(Socket *socket, aio::EventType eventType) override;

signals:
    void tcpConnectionEstablished(jv_http::AsyncHttpClient *client);
    void responseReceived(jv_http::AsyncHttpClient *client);
    void someMessageBodyAvailable(jv_http::AsyncHttpClient *client);
    void done(jv_http::AsyncHttpClient *client);
    void reconnected(jv_http::AsyncHttpClient *client);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace jv_http
