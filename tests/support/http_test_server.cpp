/*
 * Answers HTTP requests from a list of canned replies in a separate thread with its own event
 * loop. The sockets are created, used and deleted in that thread; starting and stopping hand their
 * work over to it and block until it is done. Incoming bytes gather per connection until a head
 * and its body are whole; then the request is recorded, waiters are woken and a reply is picked by
 * the request's number. The record, the replies and the port are shared with the test's thread
 * under one mutex.
 */
#include "http_test_server.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>

namespace {

// Returns the head length (terminator included), or -1 while incomplete.
int headLength(const QByteArray &buffer)
{
    // The earlier terminator wins, so an empty line inside a body is not taken for the end of the
    // head. For "GET / HTTP/1.1" and its empty line the match is at 14 and the result 18.
    const int crlf = buffer.indexOf("\r\n\r\n");
    const int lf = buffer.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        return crlf + 4;
    return lf >= 0 ? lf + 2 : -1;
}

int contentLength(const QByteArray &head)
{
    for (const QByteArray &line: head.split('\n')) {
        const int colon = line.indexOf(':');
        // The first matching line decides; a negative or unreadable number counts as 0, that is,
        // no body.
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            return qMax(0, line.mid(colon + 1).trimmed().toInt());
    }
    return 0;
}

} // namespace

struct HttpTestServer::Private
{
    mutable QMutex mutex;
    mutable QWaitCondition requestArrived;
    QList<HttpTestReply> replies;
    QList<QByteArray> heads;
    QList<QByteArray> bodies;
    int connections = 0;
    quint16 port = 0;

    QThread thread;
    QTcpServer *server = nullptr;

    HttpTestReply nextReply()
    {
        QMutexLocker lock(&mutex);
        if (replies.isEmpty())
            return HttpTestReply(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        // The request being answered is already in heads, so its index is size - 1, counted over
        // all connections. With two replies the third request gets min(2, 1) = 1, the last one.
        // Replacing the list does not restart the count.
        return replies.at(std::min(heads.size() - 1, replies.size() - 1));
    }

    // Runs in the server thread.
    void serve(QTcpSocket *socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        auto silent = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, silent] {
            buffer->append(socket->readAll());
            while (!*silent) {
                const int headSize = headLength(*buffer);
                if (headSize < 0)
                    return;
                const QByteArray head = buffer->left(headSize);
                const int bodySize = contentLength(head);
                if (buffer->size() < headSize + bodySize)
                    return;
                {
                    // The lock must end before nextReply(), which takes the same non-recursive
                    // mutex. Recording comes before answering, so a client that has its reply
                    // finds its request in heads().
                    QMutexLocker lock(&mutex);
                    heads.append(head);
                    bodies.append(buffer->mid(headSize, bodySize));
                    requestArrived.wakeAll();
                }
                buffer->remove(0, headSize + bodySize);
                const HttpTestReply reply = nextReply();
                if (reply.neverAnswer) {
                    *silent = true;
                    return;
                }
                const QByteArray bytes = reply.closeAfterBytes >= 0 ? reply.data.left(reply.closeAfterBytes) : reply.data;
                socket->write(bytes);
                if (reply.closeAfterReply || reply.closeAfterBytes >= 0) {
                    // Bytes queued by write() are still sent before the connection closes.
                    socket->disconnectFromHost();
                    return;
                }
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    void start()
    {
        thread.start();
        // Blocking makes the port known before the constructor returns. The server is created
        // inside the call so that it and its sockets belong to the server thread.
        QMetaObject::invokeMethod(
            &helper(), [this] {
                server = new QTcpServer();
                server->listen(QHostAddress(QHostAddress::LocalHost), 0);
                {
                    QMutexLocker lock(&mutex);
                    port = server->serverPort();
                }
                QObject::connect(server, &QTcpServer::newConnection, server, [this] {
                    while (QTcpSocket *socket = server->nextPendingConnection()) {
                        {
                            QMutexLocker lock(&mutex);
                            ++connections;
                        }
                        serve(socket);
                    }
                });
            },
            Qt::BlockingQueuedConnection);
    }

    void stop()
    {
        QMetaObject::invokeMethod(
            &helper(), [this] {
                // Sockets are children of the server and go with it.
                delete server;
                server = nullptr;
            },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    // A context object living in the server thread.
    QObject &helper()
    {
        if (!context) {
            context.reset(new QObject());
            context->moveToThread(&thread);
        }
        return *context;
    }

    std::unique_ptr<QObject> context;
};

HttpTestServer::HttpTestServer():
    d(new Private())
{
    d->start();
}

HttpTestServer::HttpTestServer(const QList<HttpTestReply> &replies):
    d(new Private())
{
    // No lock is needed, as the server thread does not run yet.
    d->replies = replies;
    d->start();
}

HttpTestServer::~HttpTestServer()
{
    d->stop();
}

quint16 HttpTestServer::port() const
{
    QMutexLocker lock(&d->mutex);
    return d->port;
}

QString HttpTestServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port()) + path;
}

void HttpTestServer::setReplies(const QList<HttpTestReply> &replies)
{
    QMutexLocker lock(&d->mutex);
    d->replies = replies;
}

QList<QByteArray> HttpTestServer::heads() const
{
    QMutexLocker lock(&d->mutex);
    return d->heads;
}

QList<QByteArray> HttpTestServer::bodies() const
{
    QMutexLocker lock(&d->mutex);
    return d->bodies;
}

int HttpTestServer::connectionCount() const
{
    QMutexLocker lock(&d->mutex);
    return d->connections;
}

bool HttpTestServer::waitForRequests(int count, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    QMutexLocker lock(&d->mutex);
    while (d->heads.size() < count) {
        // The wait may end early or for an earlier request, so the count is checked again with the
        // time left: of 5000 ms, 3800 remain after 1200.
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            return false;
        d->requestArrived.wait(&d->mutex, static_cast<unsigned long>(left));
    }
    return true;
}
