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
    // Splits the bytes up to the first line feed (all of them without one),
    // and a carriage return before it, at each space.
    static OvRequestLine parse(const QByteArray &bytes);
    // A method, a target and a version parted by single spaces, as RFC 9112
    // (section 3) has it: what REST and the relay both read.
    bool wellFormed() const { return pieces.size() == 3 && !pieces.contains(QByteArray()); }

    // The first three pieces; empty when missing.
    QByteArray method() const { return pieces.value(0); }
    QByteArray target() const { return pieces.value(1); }
    QByteArray version() const { return pieces.value(2); }
    // The version up to its first '/', as written ("HTTP", "RTSP").
    QByteArray protocol() const;
    // Where the target piece begins in the bytes.
    int targetOffset() const { return method().size() + 1; }
    // The line as a reader that takes a run of spaces for one reads it: its
    // pieces that are not empty (all of them for a well-formed line). For
    // choosing where a request goes, so that a line with a space too many
    // reaches the processor that the line written well would reach, which
    // refuses it as it refuses it on a connection it already serves. Where
    // the pieces stand in the bytes is not kept: targetOffset is not for it.
    OvRequestLine collapsed() const;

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
    // clientRequest holds the first request's head and whatever came with
    // it; a subclass that needs the body calls readRequest, which completes
    // that request before it reads another.
    OvTCPConnectionProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner);
    ~OvTCPConnectionProcessor() override;

    // Wakes blocked reads and writes on the socket (the descriptor itself
    // is closed by the destructor), then requests the stop.
    void pleaseStop() override;

    // Why the last readRequest or readRequestHead returned false.
    enum class ReadFailure
    {
        None,
        // The socket's read time-out passed without a byte before a request
        // began; the connection may be read again. Once a request's first
        // byte has come, only its deadlines end a wait (DeadlinePassed).
        TimedOut,
        // The peer closed, the connection failed, or a stop was requested.
        Closed,
        // The head went above maxHeadSize (one warning).
        TooLarge,
        // The head is complete in clientRequest; its stated body would take
        // the request above maxRequestSize (one warning). Not read.
        BodyTooLarge,
        // The head is complete in clientRequest, but says where its body
        // ends in a way this processor does not read (one warning):
        // refusalCode gives the answer, 400 for a head that could be read
        // two ways, 501 for a chunked body. Not read.
        UnreadableFraming,
        // The head had more than maxHeadFields field lines (one warning).
        TooManyFields,
        // The head is complete in clientRequest, but its request line is
        // not a method, a target and a version parted by single spaces
        // (parseRequest tells it, with its warning). Its body is not read.
        UnreadableRequestLine,
        // The head was not complete within headDeadlineMs of its first byte,
        // or the body within bodyDeadlineMs of the head's end.
        DeadlinePassed,
        // The body would have taken the bodies that all processors hold
        // while they wait for them above maxBodiesHeld; the head is
        // complete in clientRequest, the body not read.
        NoRoomForBody,
    };

    // Reads until clientRequest begins with one complete request, head and
    // body. A request that readRequest handed out before is dropped first,
    // so that what followed it (a pipelined request) begins the next one;
    // after a hand-over, the head that came with it is completed instead.
    // An HTTP/1.1 request that asks with "Expect: 100-continue" is told
    // "100 Continue" once its head is taken, before its body is waited for.
    // False, with nothing sent, for every reason of ReadFailure.
    bool readRequest();
    // The same, but stops as soon as the head is complete; what followed
    // the head stays in clientRequest.
    bool readRequestHead();
    ReadFailure lastReadFailure() const;
    // The status that answers an UnreadableFraming failure.
    int refusalCode() const;
    // Fills the request header, protocol and body from clientRequest; the
    // body of a request that readRequest completed moves into requestBody,
    // without a copy. The version is read as OvRequestVersion reads it; one
    // that is no "<name>/<digits>[.<digits>]" leaves the header at 1.1 and
    // requestVersionValid false. A request line that is not a method, a
    // target and a version, each parted from the next by one space and with
    // nothing around them (RFC 9112, section 3), leaves the header empty and
    // requestLineValid false (one warning).
    virtual void parseRequest();
    bool requestVersionValid() const;
    bool requestLineValid() const;

    // Builds the status line and fields and sends head and responseBody.
    // The first four bytes of the head are replaced by protocol.
    void sendResponse(const QByteArray &protocol, int code, const QByteArray &contentType,
        const QByteArray &contentEncoding = QByteArray(), bool displayDebug = false);
    // Writes everything (sendAll on the connection); the caller holds the
    // send mutex.
    bool sendData(const char *data, int size);
    // Takes the send mutex, then as above.
    bool sendData(const QByteArray &data);
    // One chunk of chunked transfer coding, written whole (the send loop)
    // without the send mutex; an empty chunk is the terminating one.
    bool sendChunk(const QByteArray &chunk);

    // Length of the first complete message at the start of message, or 0
    // (also when its head does not say its body's length one way only).
    static qint64 isFullMessage(const QByteArray &message);
    static QString codeToMessage(int code);

    QUrl getDecodedUrl() const;
    QString extractPath() const;

    TCPSocket *getSocket() const;
    SSL *getSsl() const;
    int getSocketTimeout() const;

    // True for a processor whose run() releases the turn to accept
    // (releaseAcceptingTurn) before anything that may wait: the thread that
    // accepted the connection runs it then while it keeps the turn
    // (OvTcpListener), which in the best case passes on only once run()
    // has returned. Its socket has no time-outs until then: what it reads
    // meanwhile it reads without a wait. False as made: the turn passes on,
    // and the socket has its time-outs, before run().
    virtual bool servesOnAcceptingThread() const { return false; }
    // Sets the socket's read and write time-outs to ms unless they are set
    // so already: the listener does so from getSocketTimeout() before it
    // runs a processor that does not serve on the accepting thread.
    void setSocketTimeOuts(int ms);

    // Access to the current request and response for subclasses and
    // handlers running in this processor's thread.
    OvTCPConnectionProcessorPrivate *privateData() const { return d_ptr.get(); }

    // Head and body of one request together.
    static constexpr int maxRequestSize = 0xF00000;
    // A request head, its terminator included: HTTP servers in common use
    // stop between 8 and 64 KiB.
    static constexpr int maxHeadSize = 64 * 1024;
    // Field lines of a request head: a longer head costs its parse for
    // nothing any client here needs.
    static constexpr int maxHeadFields = 128;
    // A complete head of headEnd bytes is within both limits above.
    static bool headWithinLimits(const char *data, qint64 headEnd);
    // For a connection accepted elsewhere at acceptedMs
    // (OvConnectionLease::clockMs): the bytes read of it there, with which
    // its first request begins; when there are none, the wait for its first
    // byte counts from acceptedMs. Before it starts.
    void takeReceived(QByteArray &&bytes, qint64 acceptedMs);
    static constexpr int readBufferSize = 65536;
    static constexpr int defaultHeadDeadlineMs = 10000;
    static constexpr int defaultBodyDeadlineMs = 30000;
    // The bodies that readRequest holds for requests whose body is still
    // coming, over every processor of the process: each reserves its
    // stated length once its head is complete, until the request has been
    // handled (or the connection ends).
    static constexpr qint64 maxBodiesHeld = qint64(64) * 1024 * 1024;
    // What the bodies hold of that bound now.
    static qint64 bodiesHeldForTest();
    // How long closeAfterRefusal reads what a refused peer still sends.
    static constexpr int refusalLingerMs = 5000;

    // How long a request head may take from its first byte to its end, for
    // every processor of the process; tests shorten it.
    static int headDeadlineMs();
    static void setHeadDeadlineMsForTest(int ms);
    // How long a body may take from the end of its head to its last byte,
    // as above.
    static int bodyDeadlineMs();
    static void setBodyDeadlineMsForTest(int ms);

protected:
    OvTCPConnectionProcessor(std::unique_ptr<OvTCPConnectionProcessorPrivate> &&d,
        OvAcceptedConnection &&connection, OvTcpListener *owner);

    // The send loop of every processor: writes all bytes to socket, through
    // tls when given. True only when every byte went out and the socket is
    // still connected; false as soon as the socket is no longer connected, a
    // write fails, no byte has moved for the socket's write time-out (a peer
    // that does not read), or a stop request leaves bytes unsent.
    bool sendAll(TCPSocket &socket, SSL *tls, const char *data, qint64 size);

    // Before anything in run() that may wait, when this processor serves on
    // the accepting thread (servesOnAcceptingThread): if this thread still
    // holds the turn to accept, the socket gets its time-outs
    // (getSocketTimeout) and the turn passes on. readRequest and
    // readRequestHead do so themselves.
    void releaseAcceptingTurn();
    // This thread holds the turn to accept: nothing may wait.
    bool acceptingTurnHeldHere() const;

    // Gives the connection up for the processor that serves it next: the
    // socket, what has been received and the TLS session, with its parsed
    // first line.
    OvAcceptedConnection handOver(OvRequestLine &&requestLine);

    // For a processor that serves several requests on a connection: from
    // now on, while readRequest waits for the first byte of a next request
    // with nothing received, the listener may close the connection to make
    // room (see OvRoomPolicy::noteIdleConnection). Call endIdleWaits
    // before run returns.
    void allowIdleWaits();
    void endIdleWaits();

    // Ends the connection after an answer that refuses a request, so that
    // the answer reaches the peer: closing with bytes unread would reset
    // the connection, and a peer still sending its body would lose the
    // answer with it. Shuts the sending side down, then reads and drops
    // what comes until the peer closes, for at most refusalLingerMs and
    // maxRequestSize bytes.
    void closeAfterRefusal();
    // Answers code with text (in the request's HTTP/1.x, else HTTP/1.1),
    // saying "Connection: close", then ends the connection
    // (closeAfterRefusal).
    void refuse(int code, const QByteArray &text);
    // After a read that failed for the head's size or its number of fields
    // (TooLarge, TooManyFields): answers 431 (refuse) and returns true;
    // false, doing nothing, after any other failure.
    bool refuseOversizedHead();

    std::unique_ptr<OvTCPConnectionProcessorPrivate> d_ptr;

private:
    bool readRequestPart(bool headOnly);
    // Stamps the answer that begins to go out, for the idle order.
    void noteAnswer();
    // Drops the request handed out last; true when nothing followed it.
    bool dropHandedOutRequest();
    enum class HeadCheck
    {
        ReadOn,
        Complete,
        Refused, // readFailure says why
    };
    // What a complete head (ending at headEnd) leaves to do.
    HeadCheck checkCompleteHead(qint64 headEnd, bool headOnly);
    // Frees the body buffers, then gives their share of the process-wide
    // body reserve back.
    void releaseBody();
    void noteBusy();

    // Runs the chosen processor in its own thread.
    friend class OvUniversalRequestProcessor;
};
