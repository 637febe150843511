#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QUrl>

#include <memory>

#include "foundation/ovlongrunnable.h"

class TCPSocket;
class OvTcpListener;
class OvTCPConnectionProcessorPrivate;
typedef struct ssl_st SSL;

struct OvTlsSessionFree
{
    void operator()(SSL *tls) const;
};
// A TLS connection object, freed with its owner.
using OvTlsSession = std::unique_ptr<SSL, OvTlsSessionFree>;

// The first line of a request as it came, split once at every blank:
// "GET /path HTTP/1.1". The pieces keep their bytes; the last one keeps a
// carriage return that stands before the line feed.
struct OvRequestLine
{
    // Splits the bytes up to the first line feed (all of them without one).
    static OvRequestLine parse(const QByteArray &bytes);

    // The first three pieces; empty when missing.
    QByteArray method() const { return pieces.value(0); }
    QByteArray target() const { return pieces.value(1); }
    QByteArray version() const { return pieces.value(2); }
    // The version up to its first '/', as written ("HTTP", "RTSP").
    QByteArray protocol() const;
    // Where the target piece begins in the bytes.
    int targetOffset() const { return method().size() + 1; }

    QList<QByteArray> pieces;
    // Offset of the line feed that ends the line; -1 when there is none.
    int lineFeed = -1;
};

// An accepted connection as it passes to the processor that serves it: the
// socket, the bytes already read from it (the first request and whatever
// came with it), the TLS session they were read through, and the first
// line of those bytes, parsed. Moving it moves the ownership of all.
struct OvAcceptedConnection
{
    OvAcceptedConnection();
    // A connection of which nothing has been read.
    OvAcceptedConnection(std::unique_ptr<TCPSocket> &&socket);
    OvAcceptedConnection(OvAcceptedConnection &&other) noexcept;
    OvAcceptedConnection &operator=(OvAcceptedConnection &&other) noexcept;
    ~OvAcceptedConnection();

    std::unique_ptr<TCPSocket> socket;
    QByteArray received;
    OvTlsSession tls;
    OvRequestLine requestLine;
};

// Base of every handler of one accepted TCP connection. Owns the socket and,
// when the listener serves TLS, the TLS connection. Reads a request until it
// is complete, parses an HTTP-style head (HTTP or RTSP) and sends responses.
//
// Runs as its own thread or, after a hand-over, inside the universal request
// processor's thread, which reads the first request and passes the
// connection on as an OvAcceptedConnection. All reading and parsing happen in
// that thread; pleaseStop may come from any thread and only wakes blocked I/O
// and sets the stop request.
class OvTCPConnectionProcessor: public OvLongRunnable
{
    Q_OBJECT

public:
    // Takes the connection (or just its socket); owner is the accepting
    // listener, which outlives every processor it starts. After a hand-over
    // clientRequest already holds the first request, so a subclass reads
    // only when it is empty.
    OvTCPConnectionProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner);
    ~OvTCPConnectionProcessor() override;

    // Wakes blocked reads and writes on the socket (the descriptor itself
    // is closed by the destructor), then requests the stop.
    void pleaseStop() override;

    // Reads until clientRequest begins with one complete request; bytes
    // that follow it stay in clientRequest and start the next call. False on
    // a closed or failed connection, a stop request or a head above
    // maxRequestSize, with nothing sent.
    bool readRequest();
    // Fills the request header, protocol and body from clientRequest.
    virtual void parseRequest();

    // Builds the status line and fields and sends head and responseBody.
    // The first four bytes of the head are replaced by protocol.
    void sendResponse(const QByteArray &protocol, int code, const QByteArray &contentType,
        const QByteArray &contentEncoding = QByteArray(), bool displayDebug = false);
    // Writes everything (sendAll on the connection); the caller holds the
    // send mutex.
    bool sendData(const char *data, int size);
    // Takes the send mutex, then as above.
    bool sendData(const QByteArray &data);
    // One chunk of chunked transfer coding, written at once without the send
    // mutex; an empty chunk is the terminating one.
    bool sendChunk(const QByteArray &chunk);

    // Length of the first complete message at the start of message, or 0.
    static qint64 isFullMessage(const QByteArray &message);
    static QString codeToMessage(int code);

    QUrl getDecodedUrl() const;
    QString extractPath() const;

    TCPSocket *getSocket() const;
    SSL *getSsl() const;
    int getSocketTimeout() const;

    // Access to the current request and response for subclasses and
    // handlers running in this processor's thread.
    OvTCPConnectionProcessorPrivate *privateData() const { return d_ptr.get(); }

    static constexpr int maxRequestSize = 0xF00000;
    static constexpr int readBufferSize = 65536;

protected:
    OvTCPConnectionProcessor(std::unique_ptr<OvTCPConnectionProcessorPrivate> &&d,
        OvAcceptedConnection &&connection, OvTcpListener *owner);

    // The send loop of every processor: writes all bytes to socket, through
    // tls when given, retrying writes that take nothing (a send time-out).
    // Returns the socket's connected state at the end; false early when the
    // socket is no longer connected or a TLS write fails, and it ends early
    // on a stop request.
    bool sendAll(TCPSocket &socket, SSL *tls, const char *data, qint64 size);

    // Gives the connection up for the processor that serves it next: the
    // socket, what has been received and the TLS session, with its parsed
    // first line.
    OvAcceptedConnection handOver(OvRequestLine &&requestLine);

    std::unique_ptr<OvTCPConnectionProcessorPrivate> d_ptr;

private:
    // Runs the chosen processor in its own thread.
    friend class OvUniversalRequestProcessor;
};
