/*
 * Runs a small HTTPS server on the loopback in its own thread and answers requests with the
 * replies a test has set. Bytes from a socket collect in a buffer until a whole request is there;
 * then the reply is chosen, the request recorded, and the reply sent, withheld, dropped, streamed
 * or trickled. Replies, requests and counters are shared with the test's threads under one mutex.
 * Sockets, stalled requests and the event stream belong to the server thread, so calls that need
 * them are passed to it through the context object.
 */
#include "support/connection_fakecentralserver.h"

#include "support/waituntil.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QPointer>
#include <QtCore/QQueue>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QWaitCondition>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <functional>

namespace {

// These limits keep a connection's buffer from growing without end: a head that has not ended by
// then, or a larger announced body, aborts the connection.
constexpr int kMaxHeadBytes = 64 * 1024;
constexpr int kMaxBodyBytes = 64 * 1024 * 1024;

// The bytes are copied, so the result stays valid after the BIO is freed.
QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Counts the blank line in: "GET / HTTP/1.1\r\n\r\n" gives 14 + 4 = 18. -1 means that the head is
// not complete yet.
int headLength(const QByteArray &buffer)
{
    const int end = buffer.indexOf("\r\n\r\n");
    return end < 0 ? -1 : end + 4;
}

// Accepts TLS connections and hands each encrypted socket on.
class FakeTlsServer: public QTcpServer
{
public:
    FakeTlsServer(const QSslCertificate &certificate, const QSslKey &key, std::function<void(QSslSocket *)> serve):
        m_certificate(certificate),
        m_key(key),
        m_serve(std::move(serve))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
                [socket] { socket->ignoreSslErrors(); });
        // The handlers are connected before the handshake starts, so neither its result nor the
        // first bytes can be missed.
        m_serve(socket);
        socket->startServerEncryption();
    }

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    std::function<void(QSslSocket *)> m_serve;
};

} // namespace

FakeCentralCertificate fakeCentralCertificate()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    // The stored number counts from 0, so 2 is X.509 version 3, which extensions need.
    X509_set_version(cert, 2);
    static int serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago to a day ahead, so that a client clock a little behind still accepts
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                               -1, 0);
    // Issuer and subject are the same: the certificate signs itself, and a client that is to
    // accept it has to be given this very certificate.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost")) {
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
    }
    // The signature covers the fields set above, so it has to come last.
    X509_sign(cert, key, EVP_sha256());

    FakeCentralCertificate result;
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    result.certificatePem = bioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // No cipher and no password: the key is written unencrypted, and the server reads it without a
    // pass phrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    result.keyPem = bioText(bio);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return result;
}

qint64 FakeCentralRequest::clockMs()
{
    // A steady clock does not jump when the system time is set; its values are good for
    // differences only.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Names match in any letter case, and the first of several equal headers wins. An absent header
// and an empty one both give an empty value; headerCount tells them apart.
QByteArray FakeCentralRequest::header(const QByteArray &name) const
{
    for (const auto &header: headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

int FakeCentralRequest::headerCount(const QByteArray &name) const
{
    int count = 0;
    for (const auto &header: headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            ++count;
    }
    return count;
}

// The part after "/api/" up to the next slash: "/api/cameras/7" gives "cameras". The query was
// already cut off by parseHead. Other paths give an empty name.
QByteArray FakeCentralRequest::objectName() const
{
    if (!path.startsWith("/api/"))
        return QByteArray();
    const QByteArray rest = path.mid(5);
    const int slash = rest.indexOf('/');
    return slash < 0 ? rest : rest.left(slash);
}

FakeCentralReply FakeCentralReply::ok(const QByteArray &body, const FakeCentralHeaders &headers)
{
    FakeCentralReply reply;
    reply.body = body;
    reply.headers = headers;
    return reply;
}

// makeBody is called anew for each request that gets this reply, in the server thread.
FakeCentralReply FakeCentralReply::made(std::function<QByteArray()> makeBody)
{
    FakeCentralReply reply;
    reply.makeBody = std::move(makeBody);
    return reply;
}

FakeCentralReply FakeCentralReply::error(int status, const QByteArray &body)
{
    FakeCentralReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

FakeCentralReply FakeCentralReply::stall()
{
    FakeCentralReply reply;
    reply.kind = Stall;
    return reply;
}

FakeCentralReply FakeCentralReply::drop()
{
    FakeCentralReply reply;
    reply.kind = Drop;
    return reply;
}

FakeCentralReply FakeCentralReply::stream()
{
    FakeCentralReply reply;
    reply.kind = Stream;
    return reply;
}

FakeCentralReply FakeCentralReply::redirect(const QByteArray &location)
{
    FakeCentralReply reply;
    reply.status = 302;
    reply.headers.append(qMakePair(QByteArray("Location"), location));
    return reply;
}

FakeCentralReply FakeCentralReply::htmlPage(int status, const QByteArray &location)
{
    FakeCentralReply reply;
    reply.status = status;
    const QByteArray title = QByteArray::number(status) + ' ' + reasonPhrase(status);
    reply.body = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title
        + "</h1></center>\r\n<hr><center>web server</center>\r\n</body>\r\n</html>\r\n";
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/html")));
    if (!location.isEmpty())
        reply.headers.append(qMakePair(QByteArray("Location"), location));
    return reply;
}

FakeCentralReply FakeCentralReply::okThenClose(const QByteArray &body)
{
    FakeCentralReply reply = ok(body);
    reply.closeAfterAnswer = true;
    return reply;
}

FakeCentralReply FakeCentralReply::trickle(const QByteArray &body, int byteEveryMs)
{
    FakeCentralReply reply = ok(body);
    reply.kind = Trickle;
    // At least 1 ms, since the timer would fire without pause at 0.
    reply.trickleByteMs = qMax(1, byteEveryMs);
    return reply;
}

FakeCentralReply FakeCentralReply::heldTrickle(const QByteArray &body, int byteEveryMs)
{
    FakeCentralReply reply = trickle(body, byteEveryMs);
    reply.holdLastByte = true;
    return reply;
}

namespace {

bool isEventRequest(const FakeCentralRequest &request)
{
    return request.path.startsWith("/events");
}

// One step for the open event stream; pauseMs is waited before the step is done, not after it.
struct StreamAction
{
    enum Kind { Write, End, Abort };
    Kind kind = Write;
    QByteArray bytes;
    int pauseMs = 0;
};

} // namespace

// State shared by the test's threads and the server thread. The mutex guards the replies,
// requests, counters and the listening state; the certificate and key are set once in the
// constructor and then only read.
struct FakeCentralServer::Private
{
    FakeCentralCertificate certificate;
    QSslCertificate sslCertificate;
    QSslKey sslKey;
    mutable QMutex mutex;
    mutable QWaitCondition requestArrived;
    QList<FakeCentralRequest> requests;
    QHash<QByteArray, FakeCentralReply> replies;
    // Replies taken in turn, and how many were taken.
    QHash<QByteArray, QList<FakeCentralReply>> repliesInTurn;
    QHash<QByteArray, int> turnsTaken;
    FakeCentralReply defaultReply;
    QQueue<FakeCentralReply> eventReplies;
    FakeCentralReply eventReply = FakeCentralReply::stream();
    int eventChunks = 0;
    int tricklesDone = 0;
    bool tricklesReleased = false;
    int encrypted = 0;
    int failedHandshakes = 0;
    quint16 port = 0;
    bool listening = false;
    bool ipv6 = false;

    QThread thread;
    // Lives in the server thread; the servers are made and deleted there.
    QObject *context = nullptr;
    std::vector<std::unique_ptr<FakeTlsServer>> servers;
    // Server thread only.
    struct Stalled
    {
        // Turns null when the client goes away first, so a late answer can be skipped.
        QPointer<QSslSocket> socket;
        std::shared_ptr<bool> silent;
        std::shared_ptr<std::function<void()>> process;
    };
    std::vector<Stalled> stalled;
    QPointer<QSslSocket> eventStream;
    QQueue<StreamAction> streamActions;
    // Both speak of the action at the head of the queue: its pause is over, or its timer is
    // running.
    bool pauseDone = false;
    bool pauseRunning = false;

    FakeCentralReply replyFor(const FakeCentralRequest &request)
    {
        // The lock is free again when makeBody runs, so the function may call methods that take
        // the mutex, such as requests(). The request is not recorded yet at that point.
        FakeCentralReply reply = storedReplyFor(request);
        if (reply.makeBody)
            reply.body = reply.makeBody();
        return reply;
    }

    FakeCentralReply storedReplyFor(const FakeCentralRequest &request)
    {
        QMutexLocker lock(&mutex);
        if (isEventRequest(request))
            return eventReplies.isEmpty() ? eventReply : eventReplies.dequeue();
        const auto inTurn = repliesInTurn.constFind(request.objectName());
        // The count wraps: with three replies the fourth request has 3 % 3 = 0 and gets the first
        // again. The list is never empty, as setRepliesInTurn removes it instead.
        if (inTurn != repliesInTurn.constEnd())
            return inTurn->at(turnsTaken[request.objectName()]++ % inTurn->size());
        return replies.value(request.objectName(), defaultReply);
    }

    // Server thread.
    void openStream(QSslSocket *socket)
    {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n");
        // Only the newest stream gets actions; those queued before a client came are run now.
        eventStream = socket;
        runStreamActions();
    }

    // Server thread.
    void runStreamActions()
    {
        // Does the queued actions in order until the queue is empty, no stream is open or a pause
        // begins. What is left waits for the timer, a new action or the next stream.
        while (!streamActions.isEmpty() && eventStream && !pauseRunning) {
            StreamAction &action = streamActions.head();
            // The action stays at the head during its pause. The timer sets pauseDone and calls in
            // again, and the second time the action is carried out.
            if (action.pauseMs > 0 && !pauseDone) {
                pauseRunning = true;
                QTimer::singleShot(action.pauseMs, context, [this] {
                    pauseRunning = false;
                    pauseDone = true;
                    runStreamActions();
                });
                return;
            }
            pauseDone = false;
            const StreamAction current = streamActions.dequeue();
            QSslSocket *socket = eventStream;
            switch (current.kind) {
            case StreamAction::Write: {
                // Counted before the bytes leave: a client that reacts to
                // them must find them counted.
                {
                    QMutexLocker lock(&mutex);
                    ++eventChunks;
                }
                // Chunk sizes are hexadecimal: 26 bytes are announced as 1a.
                socket->write(QByteArray::number(current.bytes.size(), 16) + "\r\n" + current.bytes + "\r\n");
                socket->flush();
                break;
            }
            case StreamAction::End:
                // A chunk of size 0 ends the response but leaves the connection open for further
                // requests.
                socket->write("0\r\n\r\n");
                eventStream = nullptr;
                break;
            case StreamAction::Abort:
                eventStream = nullptr;
                socket->abort();
                break;
            }
        }
    }

    void addStreamAction(const StreamAction &action)
    {
        // Called from another thread, this only posts the action; the queue and the socket belong
        // to the server thread.
        QMetaObject::invokeMethod(context, [this, action] {
            streamActions.enqueue(action);
            runStreamActions();
        });
    }

    void record(FakeCentralRequest request)
    {
        request.receivedMs = FakeCentralRequest::clockMs();
        QMutexLocker lock(&mutex);
        requests.append(request);
        requestArrived.wakeAll();
    }

    static bool parseHead(const QByteArray &head, FakeCentralRequest *request)
    {
        const QList<QByteArray> lines = head.split('\n');
        // Just three parts pass. "GET /api/x?id=1 HTTP/1.1" gives the path "/api/x" and the raw
        // query "id=1".
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3)
            return false;
        request->method = requestLine[0];
        const QByteArray target = requestLine[1];
        const int question = target.indexOf('?');
        request->path = question < 0 ? target : target.left(question);
        request->rawQuery = question < 0 ? QByteArray() : target.mid(question + 1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            // Skips the blank line at the end and lines without a name before the colon.
            if (colon > 0)
                request->headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
        }
        return true;
    }

    static QByteArray answerHead(const FakeCentralReply &reply)
    {
        QByteArray bytes = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
        for (const auto &header: reply.headers)
            bytes += header.first + ": " + header.second + "\r\n";
        if (reply.closeAfterAnswer)
            bytes += "Connection: close\r\n";
        return bytes + "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    }

    // Server thread: the body a byte at a time, then done() (not when the
    // connection goes first).
    void trickle(QSslSocket *socket, const FakeCentralReply &reply, std::function<void()> done)
    {
        socket->write(answerHead(reply));
        socket->flush();
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<int>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent, reply, done] {
            // With 5 bytes, the tick that finds 4 sent returns here without writing until
            // releaseHeldTrickles is called; the client then lacks one byte of the announced
            // length.
            if (reply.holdLastByte && *sent == reply.body.size() - 1) {
                QMutexLocker lock(&mutex);
                if (!tricklesReleased)
                    return;
            }
            // An empty body has nothing to send and is done at the first tick.
            if (*sent < reply.body.size()) {
                socket->write(reply.body.mid((*sent)++, 1));
                socket->flush();
            }
            if (*sent < reply.body.size())
                return;
            timer->deleteLater();
            timer->stop();
            {
                // The lock ends before done(), which goes on to serve requests and takes the same
                // mutex.
                QMutexLocker lock(&mutex);
                ++tricklesDone;
            }
            done();
        });
        timer->start(reply.trickleByteMs);
    }

    void answer(QSslSocket *socket, const FakeCentralReply &reply)
    {
        QByteArray bytes = answerHead(reply);
        bytes += reply.body;
        socket->write(bytes);
        if (reply.closeAfterAnswer) {
            socket->flush();
            socket->disconnectFromHost();
        }
    }

    // Runs in the server thread.
    void serve(QSslSocket *socket)
    {
        // Both are shared by the handlers below, and silent also by the entry of a stalled
        // request. While silent is true, incoming bytes are collected but not served, which keeps
        // the answers in the order of the requests.
        auto buffer = std::make_shared<QByteArray>();
        auto silent = std::make_shared<bool>(false);
        QObject::connect(socket, &QSslSocket::encrypted, socket, [this] {
            QMutexLocker lock(&mutex);
            ++encrypted;
        });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::SslHandshakeFailedError)
                return;
            QMutexLocker lock(&mutex);
            ++failedHandshakes;
        });
        // Serves what the buffer holds; kept so that a stalled request can be
        // answered later and the connection's further requests served.
        auto process = std::make_shared<std::function<void()>>();
        QObject::connect(socket, &QSslSocket::readyRead, socket, [socket, buffer, process] {
            buffer->append(socket->readAll());
            (*process)();
        });
        const std::weak_ptr<std::function<void()>> weakProcess = process;
        *process = [this, socket, buffer, silent, weakProcess] {
            // One read may bring several requests, so the loop goes on until the buffer holds no
            // whole one or the connection is silent.
            while (!*silent) {
                const int headSize = headLength(*buffer);
                if (headSize < 0) {
                    if (buffer->size() > kMaxHeadBytes)
                        socket->abort();
                    return;
                }
                FakeCentralRequest request;
                if (!parseHead(buffer->left(headSize), &request)) {
                    socket->abort();
                    return;
                }
                // A missing header reads as 0, so such a request has no body.
                const int bodySize = request.header("Content-Length").toInt();
                if (bodySize < 0 || bodySize > kMaxBodyBytes) {
                    socket->abort();
                    return;
                }
                // The buffer stays as it is, and the head is parsed again when more bytes come.
                if (buffer->size() < headSize + bodySize)
                    return;
                request.body = buffer->mid(headSize, bodySize);
                buffer->remove(0, headSize + bodySize);

                const FakeCentralReply reply = replyFor(request);
                // Recorded before the answer leaves, so a client that has its answer can count on
                // finding the request in requests().
                record(request);
                switch (reply.kind) {
                case FakeCentralReply::Answer:
                    answer(socket, reply);
                    if (reply.closeAfterAnswer) {
                        *silent = true;
                        return;
                    }
                    break;
                case FakeCentralReply::Stall:
                    *silent = true;
                    if (const auto again = weakProcess.lock())
                        stalled.push_back(Stalled{QPointer<QSslSocket>(socket), silent, again});
                    return;
                case FakeCentralReply::Drop:
                    socket->abort();
                    return;
                case FakeCentralReply::Stream:
                    openStream(socket);
                    break;
                case FakeCentralReply::Trickle:
                    *silent = true;
                    // Later requests on this connection wait until the last byte is out; then the
                    // buffer is served again.
                    trickle(socket, reply, [silent, weakProcess] {
                        *silent = false;
                        if (const auto again = weakProcess.lock())
                            (*again)();
                    });
                    return;
                }
            }
        };
        // The socket owns the server function through its connection; the
        // function refers to itself weakly, so that nothing keeps it alive.
    }

    // Port 0 lets the system choose a port on the IPv4 loopback, and the same number is then tried
    // on the IPv6 one, so that localhost reaches the server either way. If that number is taken
    // there, up to 20 rounds try another; a given port is tried once.
    bool listenOn(quint16 wantedPort)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            servers.clear();
            auto v4 = std::make_unique<FakeTlsServer>(sslCertificate, sslKey, [this](QSslSocket *s) { serve(s); });
            if (!v4->listen(QHostAddress(QHostAddress::LocalHost), wantedPort))
                return false;
            const quint16 chosen = v4->serverPort();
            servers.push_back(std::move(v4));
            auto v6 = std::make_unique<FakeTlsServer>(sslCertificate, sslKey, [this](QSslSocket *s) { serve(s); });
            if (v6->listen(QHostAddress(QHostAddress::LocalHostIPv6), chosen)) {
                servers.push_back(std::move(v6));
                QMutexLocker lock(&mutex);
                port = chosen;
                ipv6 = true;
                return true;
            }
            if (v6->serverError() != QAbstractSocket::AddressInUseError || wantedPort != 0) {
                // No IPv6 loopback here (or the given port is taken there):
                // 127.0.0.1 alone.
                QMutexLocker lock(&mutex);
                port = chosen;
                return true;
            }
        }
        return false;
    }
};

FakeCentralServer::FakeCentralServer(const FakeCentralCertificate &certificate, quint16 port):
    d(new Private())
{
    d->certificate = certificate;
    // Qt sets its TLS library up on the first certificate it reads; done
    // here, in the test's thread, that never races another thread's first use.
    d->sslCertificate = QSslCertificate(certificate.certificatePem, QSsl::Pem);
    d->sslKey = QSslKey(certificate.keyPem, QSsl::Ec, QSsl::Pem);
    d->context = new QObject();
    d->thread.start();
    d->context->moveToThread(&d->thread);
    bool listening = false;
    // Listening has to start in the server thread, where the servers are to live. Blocking keeps
    // the reference to the local variable valid and means that port() can be used as soon as the
    // constructor returns.
    QMetaObject::invokeMethod(
        d->context, [this, port, &listening] { listening = d->listenOn(port); },
        Qt::BlockingQueuedConnection);
    QMutexLocker lock(&d->mutex);
    d->listening = listening;
}

FakeCentralServer::~FakeCentralServer()
{
    // Sockets are children of their server and go with it.
    QMetaObject::invokeMethod(
        d->context, [this] { d->servers.clear(); }, Qt::BlockingQueuedConnection);
    // Deleted by the server thread itself, at the latest when it ends; wait() then keeps the
    // private data alive until nothing runs there.
    d->context->deleteLater();
    d->thread.quit();
    d->thread.wait();
}

bool FakeCentralServer::isListening() const
{
    QMutexLocker lock(&d->mutex);
    return d->listening;
}

quint16 FakeCentralServer::port() const
{
    QMutexLocker lock(&d->mutex);
    return d->port;
}

bool FakeCentralServer::listensOnIpv6() const
{
    QMutexLocker lock(&d->mutex);
    return d->ipv6;
}

const FakeCentralCertificate &FakeCentralServer::certificate() const
{
    return d->certificate;
}

QUrl FakeCentralServer::url(const QString &user, const QString &password) const
{
    QUrl result;
    result.setScheme(QStringLiteral("https"));
    result.setHost(QStringLiteral("localhost"));
    result.setPort(port());
    result.setUserName(user);
    result.setPassword(password);
    return result;
}

// Also ends a series set by setRepliesInTurn, which would otherwise go first.
void FakeCentralServer::setReply(const QByteArray &objectName, const FakeCentralReply &reply)
{
    QMutexLocker lock(&d->mutex);
    d->repliesInTurn.remove(objectName);
    d->replies.insert(objectName, reply);
}

void FakeCentralServer::setRepliesInTurn(const QByteArray &objectName, const QList<FakeCentralReply> &replies)
{
    QMutexLocker lock(&d->mutex);
    // A new list starts at its first reply; an empty one brings back the reply of setReply or the
    // default.
    d->turnsTaken.remove(objectName);
    if (replies.isEmpty())
        d->repliesInTurn.remove(objectName);
    else
        d->repliesInTurn.insert(objectName, replies);
}

void FakeCentralServer::setDefaultReply(const FakeCentralReply &reply)
{
    QMutexLocker lock(&d->mutex);
    d->defaultReply = reply;
}

QList<FakeCentralRequest> FakeCentralServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

QList<FakeCentralRequest> FakeCentralServer::requestsFor(const QByteArray &objectName) const
{
    QList<FakeCentralRequest> result;
    for (const FakeCentralRequest &request: requests()) {
        if (request.objectName() == objectName)
            result.append(request);
    }
    return result;
}

bool FakeCentralServer::waitForRequests(int count, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    QMutexLocker lock(&d->mutex);
    // Each request wakes the waiter, so the count is checked again and the time left worked out
    // anew: 1000 ms less 300 passed leaves 700. clearRequests takes earlier requests out of the
    // count.
    while (d->requests.size() < count) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            return false;
        d->requestArrived.wait(&d->mutex, ulong(left));
    }
    return true;
}

void FakeCentralServer::queueEventReply(const FakeCentralReply &reply)
{
    QMutexLocker lock(&d->mutex);
    d->eventReplies.enqueue(reply);
}

void FakeCentralServer::setEventReply(const FakeCentralReply &reply)
{
    QMutexLocker lock(&d->mutex);
    d->eventReply = reply;
}

QList<FakeCentralRequest> FakeCentralServer::eventRequests() const
{
    QList<FakeCentralRequest> result;
    for (const FakeCentralRequest &request: requests()) {
        if (isEventRequest(request))
            result.append(request);
    }
    return result;
}

bool FakeCentralServer::waitForEventRequests(int count, int timeoutMs) const
{
    return testWaitUntil([&] { return eventRequests().size() >= count; }, timeoutMs);
}

// May be called before a client connects: the write then waits in the queue. bytes must not be
// empty, since a chunk of size 0 would end the stream.
void FakeCentralServer::writeEvent(const QByteArray &bytes, int pauseMs)
{
    d->addStreamAction(StreamAction{StreamAction::Write, bytes, pauseMs});
}

void FakeCentralServer::endEventStream(int pauseMs)
{
    d->addStreamAction(StreamAction{StreamAction::End, QByteArray(), pauseMs});
}

void FakeCentralServer::abortEventStream(int pauseMs)
{
    d->addStreamAction(StreamAction{StreamAction::Abort, QByteArray(), pauseMs});
}

int FakeCentralServer::eventChunksWritten() const
{
    QMutexLocker lock(&d->mutex);
    return d->eventChunks;
}

int FakeCentralServer::tricklesDone() const
{
    QMutexLocker lock(&d->mutex);
    return d->tricklesDone;
}

// This cannot be taken back: trickles started later are not held either. The last byte goes out at
// the next timer tick.
void FakeCentralServer::releaseHeldTrickles()
{
    QMutexLocker lock(&d->mutex);
    d->tricklesReleased = true;
}

int FakeCentralServer::encryptedConnections() const
{
    QMutexLocker lock(&d->mutex);
    return d->encrypted;
}

int FakeCentralServer::failedHandshakes() const
{
    QMutexLocker lock(&d->mutex);
    return d->failedHandshakes;
}

// Blocks until the answers are written, so it must not be called from the server thread, for
// example in makeBody. The reply's status, headers and body are used as they stand; its kind and
// makeBody play no part.
void FakeCentralServer::answerStalledRequests(const FakeCentralReply &reply)
{
    QMetaObject::invokeMethod(d->context, [this, reply] {
        std::vector<Private::Stalled> stalled;
        // Swapped out first, because serving the buffered requests again can stall and add new
        // entries to the list.
        stalled.swap(d->stalled);
        for (const Private::Stalled &entry: stalled) {
            if (!entry.socket)
                continue;
            // The stalled request is answered before the buffered ones behind it, so that the
            // answers keep their order.
            d->answer(entry.socket, reply);
            *entry.silent = false;
            (*entry.process)();
        }
    }, Qt::BlockingQueuedConnection);
}

// Clears the record only; counters and turns taken go on.
void FakeCentralServer::clearRequests()
{
    QMutexLocker lock(&d->mutex);
    d->requests.clear();
}
