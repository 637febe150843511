#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHostAddress>

#include <memory>

// A small synchronous HTTP/1.1 client over one TCP connection: the caller's
// thread sends a GET or POST, waits for the response head and then reads the
// body in pieces. Basic authorisation is sent while no Digest challenge is
// known; after a challenge requests carry Digest. Every call blocks for at
// most the socket time-outs (3000 ms to connect, timeoutMs per send or
// receive). Used by one thread at a time.
//
// Results of doGET and doPOST: 200 success (any 2xx), 302 redirect, 400 bad
// request (POST only), 401 authentication required, 402 not found (GET only),
// -1 failure.
class OvSimpleHttpClient
{
public:
    OvSimpleHttpClient(const QHostAddress &hostAddress, quint16 port, unsigned int timeoutMs,
        const QAuthenticator &authenticator);
    OvSimpleHttpClient(const QString &host, quint16 port, unsigned int timeoutMs, const QAuthenticator &authenticator);
    ~OvSimpleHttpClient();
    OvSimpleHttpClient(const OvSimpleHttpClient &) = delete;
    OvSimpleHttpClient &operator=(const OvSimpleHttpClient &) = delete;

    // retry: after a 401, try once more on a new connection with the
    // challenge's parameters.
    int doGET(const QByteArray &path, bool retry = true);
    int doGET(const QString &path, bool retry = true);
    int doPOST(const QByteArray &path, const QString &body);
    int doPOST(const QString &path, const QString &body);

    // Body bytes of the last response, at most maxLength; never reads past
    // the body's Content-Length. Returns the count, 0 at the end, or -1 when
    // not connected.
    int read(char *data, int maxLength);
    // Appends the rest of the body; returns the last read() result.
    int readAll(QByteArray &data);

    // Sent with every request, in byte order of the names.
    void addHeader(const QByteArray &name, const QByteArray &value);
    bool isConnected() const;
    QHostAddress localAddress() const;
    // Recorded at the last GET.
    QString localAddressString() const;
    quint16 localPort() const;
    // Header lines of the last response, names as received.
    QHash<QByteArray, QByteArray> header() const;

    static QString statusText(int statusCode);
    // GET of path on host; status receives the doGET result. Returns the body.
    static QByteArray downloadFile(int &status, const QString &path, const QString &host, quint16 port,
        unsigned int timeoutMs, const QAuthenticator &authenticator, int capacity = 0);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
