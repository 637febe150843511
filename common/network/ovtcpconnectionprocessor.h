#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

#include <memory>

#include "foundation/ovlongrunnable.h"

class QMutex;
class TCPSocket;
class OvTcpListener;
class OvTCPConnectionProcessorPrivate;
typedef struct ssl_st SSL;

// Base of every handler of one accepted TCP connection. Owns the socket and,
// when the listener serves TLS, the TLS connection. Reads a request until it
// is complete, parses an HTTP-style head (HTTP or RTSP) and sends responses.
//
// Runs as its own thread or, after a hand-over, inside the universal request
// processor's thread (execute). All reading and parsing happen in that
// thread; pleaseStop may come from any thread and only wakes blocked I/O and
// sets the stop request.
class OvTCPConnectionProcessor: public OvLongRunnable
{
    Q_OBJECT

public:
    // Takes the connected socket; owner is the accepting listener, which
    // outlives every processor it starts.
    OvTCPConnectionProcessor(std::unique_ptr<TCPSocket> &&socket, OvTcpListener *owner);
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
    // Writes everything; the caller holds the send mutex. Returns the
    // connected state; false early on a stop request.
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

    // Hands the received bytes and the TLS connection to other.
    void copyClientRequestTo(OvTCPConnectionProcessor *other);
    // Releases mutex, runs run() in the calling thread, takes mutex again.
    void execute(QMutex &mutex);

    // Access to the current request and response for subclasses and
    // handlers running in this processor's thread.
    OvTCPConnectionProcessorPrivate *privateData() const { return d_ptr.get(); }

    static constexpr int maxRequestSize = 0xF00000;
    static constexpr int readBufferSize = 65536;

protected:
    OvTCPConnectionProcessor(std::unique_ptr<OvTCPConnectionProcessorPrivate> &&d,
        std::unique_ptr<TCPSocket> &&socket, OvTcpListener *owner);

    std::unique_ptr<OvTCPConnectionProcessorPrivate> d_ptr;
};
