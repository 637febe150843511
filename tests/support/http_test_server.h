#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

// One canned answer of HttpTestServer.
struct HttpTestReply
{
    HttpTestReply() = default;
    HttpTestReply(const QByteArray &bytes):
        data(bytes)
    {
    }

    // The bytes sent back, as they are.
    QByteArray data;
    // Close the connection after the reply; otherwise the next request on the
    // same connection gets the next reply.
    bool closeAfterReply = true;
    // Read the request and then neither answer nor close.
    bool neverAnswer = false;
    // Send only the first N bytes of data and close; -1 sends all.
    int closeAfterBytes = -1;
};

// A small HTTP server on 127.0.0.1 with a free port, running in its own
// thread, so that blocking clients can be tested from the test's thread.
// Each received request (head and a body of its Content-Length) gets the
// next canned reply; the last reply is repeated. Thread-safe.
class HttpTestServer
{
public:
    HttpTestServer();
    explicit HttpTestServer(const QList<HttpTestReply> &replies);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    quint16 port() const;
    QString address() const { return QStringLiteral("127.0.0.1"); }
    // "http://127.0.0.1:<port>" followed by path.
    QString url(const QString &path = QString()) const;

    void setReplies(const QList<HttpTestReply> &replies);

    // Every request head received so far (through its empty line), in order.
    QList<QByteArray> heads() const;
    // The bodies that came with those requests.
    QList<QByteArray> bodies() const;
    int connectionCount() const;
    // Waits until at least count requests have arrived.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
