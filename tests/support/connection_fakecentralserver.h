#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

// A certificate and its private key, both PEM.
struct FakeCentralCertificate
{
    QByteArray certificatePem;
    QByteArray keyPem;
};

// A new self-signed certificate for "localhost" (CN and SAN DNS:localhost)
// with a fresh key; every call gives another one.
FakeCentralCertificate fakeCentralCertificate();

typedef QList<QPair<QByteArray, QByteArray>> FakeCentralHeaders;

// One request as the fake received it.
struct FakeCentralRequest
{
    QByteArray method;
    // The request target before "?", as sent (still percent-encoded).
    QByteArray path;
    // After "?"; empty without one.
    QByteArray rawQuery;
    FakeCentralHeaders headers;
    QByteArray body;
    // When the fake took the whole request, on the system's monotonic clock
    // (ms); the gaps between requests as a client made them, whenever the
    // test gets to look.
    qint64 receivedMs = 0;
    // That clock now, for a test to time its own events against requests.
    static qint64 clockMs();

    // The first value of the header (name compared without case); null when
    // absent.
    QByteArray header(const QByteArray &name) const;
    int headerCount(const QByteArray &name) const;
    // The path's segment after "/api/" ("camera" for "/api/camera/").
    QByteArray objectName() const;
};

// What the fake does with a request.
struct FakeCentralReply
{
    enum Kind
    {
        Answer,
        // Read the request, then neither answer nor close.
        Stall,
        // Close the connection without an answer.
        Drop,
        // 200 with a chunked body that stays open: the event stream, fed by
        // writeEvent and ended by endEventStream or abortEventStream.
        Stream,
        // The answer's head at once, then its body one byte every
        // trickleByteMs; the connection's next request waits for the last.
        Trickle
    };

    Kind kind = Answer;
    int status = 200;
    FakeCentralHeaders headers;
    QByteArray body;
    // Answer: the connection is closed once the answer is out
    // ("Connection: close").
    bool closeAfterAnswer = false;
    int trickleByteMs = 0;
    // Trickle: the last byte waits for releaseHeldTrickles().
    bool holdLastByte = false;

    // Answer: made as each request comes, in place of body (a clock).
    std::function<QByteArray()> makeBody;

    static FakeCentralReply ok(const QByteArray &body = QByteArray(), const FakeCentralHeaders &headers = {});
    // 200 with what makeBody makes for each request.
    static FakeCentralReply made(std::function<QByteArray()> makeBody);
    static FakeCentralReply error(int status, const QByteArray &body = QByteArray());
    static FakeCentralReply stall();
    static FakeCentralReply drop();
    static FakeCentralReply stream();
    // 302 with that Location.
    static FakeCentralReply redirect(const QByteArray &location);
    // The status with an HTML page as a web server writes it; a 3xx with
    // the Location given.
    static FakeCentralReply htmlPage(int status, const QByteArray &location = QByteArray());
    // 200 with the body, then the connection closed: for the event stream,
    // blocks and then the end.
    static FakeCentralReply okThenClose(const QByteArray &body);
    // 200 with the body, which comes one byte every byteEveryMs.
    static FakeCentralReply trickle(const QByteArray &body, int byteEveryMs);
    // As trickle, but the answer does not finish, however long the test
    // takes, before releaseHeldTrickles(): its last byte (the body must have
    // one) waits for it.
    static FakeCentralReply heldTrickle(const QByteArray &body, int byteEveryMs);
};

// A fake central server: HTTPS with the given certificate on one port of
// 127.0.0.1 and, when the machine has IPv6 loopback, of ::1 (so "localhost"
// reaches it either way). It records every request (method, path, raw query,
// headers, body) and answers with the reply set for the request's object,
// else the default reply (200, empty body). It runs in a thread of its own;
// every member may be called from any thread.
class FakeCentralServer
{
public:
    // port 0 picks a free one; a given port lets a test stand in for a
    // restarted server.
    explicit FakeCentralServer(const FakeCentralCertificate &certificate = fakeCentralCertificate(),
                               quint16 port = 0);
    ~FakeCentralServer();
    FakeCentralServer(const FakeCentralServer &) = delete;
    FakeCentralServer &operator=(const FakeCentralServer &) = delete;

    bool isListening() const;
    quint16 port() const;
    bool listensOnIpv6() const;
    const FakeCentralCertificate &certificate() const;

    // https://<user>:<password>@localhost:<port>
    QUrl url(const QString &user = QStringLiteral("admin"), const QString &password = QStringLiteral("Pw-8f3Zq!")) const;

    // For requests to "/api/<objectName>/…".
    void setReply(const QByteArray &objectName, const FakeCentralReply &reply);
    // The requests of that object take these replies in turn, over and over,
    // until setReply.
    void setRepliesInTurn(const QByteArray &objectName, const QList<FakeCentralReply> &replies);
    void setDefaultReply(const FakeCentralReply &reply);

    QList<FakeCentralRequest> requests() const;
    // Requests of that object only.
    QList<FakeCentralRequest> requestsFor(const QByteArray &objectName) const;
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    // The event stream: requests whose path starts with "/events" take the
    // queued replies in order, then the event reply (stream() unless set).
    void queueEventReply(const FakeCentralReply &reply);
    void setEventReply(const FakeCentralReply &reply);
    // Requests to "/events…" only.
    QList<FakeCentralRequest> eventRequests() const;
    // Runs the calling thread's event loop while it waits (the event stream's
    // client usually lives there).
    bool waitForEventRequests(int count, int timeoutMs = 5000) const;
    // Stream actions run in order on the open stream (the newest Stream
    // reply), each after its pause; while none is open they wait for the
    // next one. writeEvent sends the bytes as one chunk.
    void writeEvent(const QByteArray &bytes, int pauseMs = 0);
    // The last chunk: the reply ends normally, the connection stays.
    void endEventStream(int pauseMs = 0);
    // Closes the stream's connection.
    void abortEventStream(int pauseMs = 0);
    // writeEvent chunks sent so far (counted just before they are written).
    int eventChunksWritten() const;
    // Trickled answers whose last byte has been written.
    int tricklesDone() const;
    // Lets every held trickle, under way or to come, write its last byte.
    void releaseHeldTrickles();

    // Connections that completed the TLS handshake, and those whose
    // handshake failed (a peer that spoke no TLS).
    int encryptedConnections() const;
    int failedHandshakes() const;
    void clearRequests();
    // Answers every request that a stall() reply held so far with the reply
    // given, and serves what their connections sent after it.
    void answerStalledRequests(const FakeCentralReply &reply);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
