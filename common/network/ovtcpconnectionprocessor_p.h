#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMutex>

#include <atomic>
#include <memory>

#include "network/ovhttpheader.h"
#include "network/ovtcpconnectionprocessor.h"
#include "network/socket.h"

class OvTcpListener;

// State of one connection; subclasses of the processor extend it by
// derivation and pass their own to the protected constructor.
class OvTCPConnectionProcessorPrivate
{
public:
    OvTCPConnectionProcessorPrivate();
    virtual ~OvTCPConnectionProcessorPrivate();

    std::unique_ptr<TCPSocket> socket;
    OvHttpRequestHeader requestHeader;
    OvHttpResponseHeader responseHeader;
    QByteArray protocol;
    QByteArray requestBody;
    QByteArray responseBody;
    // Everything received and not yet consumed; begins with the current
    // request once readRequest has succeeded.
    QByteArray clientRequest;
    // readRequest handed out the request at the start of clientRequest; the
    // next read drops it: handedOutLength bytes, its body among them unless
    // the body came into receivedBody.
    bool requestHandedOut = false;
    qint64 handedOutLength = 0;
    // The end of the current request's head in clientRequest; -1 while
    // none has been found.
    qint64 headLength = -1;
    // A body that did not come with its head is read into a buffer of its
    // own, made once at the stated length: bodyFilled bytes of it so far.
    // parseRequest moves it into requestBody.
    QByteArray receivedBody;
    qint64 bodyFilled = 0;
    bool bodyInBuffer = false;
    // The answer to an UnreadableFraming failure.
    int refusalCode = 0;
    bool versionValid = true;
    bool requestLineValid = true;
    // Monotonic ms of the first byte of the head being read; 0 while none.
    qint64 headStartMs = 0;
    // For a connection accepted elsewhere (an event loop) that sent nothing
    // there: its first byte is due by then (OvConnectionLease::clockMs), not
    // the socket's time-out after the first read here. 0: none.
    qint64 firstByteDueMs = 0;
    // Monotonic ms at which the head of the request whose body is being
    // read was found complete; 0 while none.
    qint64 bodyStartMs = 0;
    // Bytes of the process-wide body reserve held for the current request.
    qint64 bodyReserved = 0;
    // The connection may be closed by the listener while it waits between
    // requests (allowIdleWaits); it is listed as waiting (idleNoted).
    bool idleWaitsAllowed = false;
    bool idleNoted = false;
    // The owner's activityOrder when an answer last began to go out; 0
    // before any. Written by whichever thread sends.
    std::atomic<quint64> answerOrder{0};
    OvTCPConnectionProcessor::ReadFailure readFailure = OvTCPConnectionProcessor::ReadFailure::None;
    QMutex sendMutex;
    OvTcpListener *owner = nullptr;
    int socketTimeout = 5000;
    bool chunked = false;
    OvTlsSession tls;
    // The first line of the connection's first request, as the hand-over
    // parsed it; empty without a hand-over.
    OvRequestLine requestLine;
};
