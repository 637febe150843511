#pragma once

#include <QtCore/QBasicTimer>
#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

#include "devices/ovprobehttpclient.h"
#include "network/ovrestconnectionprocessor.h"

class QNetworkAccessManager;
class QNetworkReply;

// Reply header pairs in the order received.
typedef QList<QPair<QByteArray, QByteArray>> OvReplyHeaderList;
// Request header pairs (name, value) in the caller's order.
typedef OvRequestParamList OvRequestHeaderList;

// The raw reply of one HTTP request. status is the reply's
// QNetworkReply::NetworkError (0: none) or -1 when the request never went
// out (the HTTP client was not ready, the operation unknown, the client
// stopped). Only a 2xx answer has status 0: any other HTTP status is a
// failure (a 3xx, which Qt takes for success, UnknownContentError), with
// httpStatus set and errorString "HTTP <code> <reason>". httpStatus is 0
// without an HTTP answer. errorString has no user information and no query
// of any URL.
struct OvHTTPRawResponse
{
    int status = 0;
    OvReplyHeaderList headers;
    QByteArray msgBody;
    QByteArray errorString;
    int httpStatus = 0;
};

Q_DECLARE_METATYPE(OvHTTPRawResponse)

// A reply body as a log line quotes it: read as Latin-1 up to its first zero
// byte and cut to its first 200 characters, with its size noted after a cut.
QString ovQuotedReplyBody(const QByteArray &body);

class OvSessionManagerAsyncReplyProcessor;

// The process-wide HTTP client of the server connections: one
// QNetworkAccessManager on a thread of its own, "OvSessionManagerThread".
// Callers in any thread send through it; asynchronous requests return a
// handle at once and deliver finished(OvHTTPRawResponse, int handle) to the
// caller's slot, synchronous ones block until the reply has arrived.
//
// Requests go to the base URL's host at "/api/<object name>/" with the
// parameters as query items, "Authorization: Basic" from the URL's user
// information and HTTPS trusted by OvCentralServerTlsPolicy. A request
// without progress for the transfer time-out (60 s) ends with
// QNetworkReply::TimeoutError.
//
// Made by the common module (instance()), without parent, in the main
// thread, and destroyed there while the application object exists (its end
// runs in the client's thread, which gets no event once the application
// object has started to go): outstanding requests then finish with -1 and
// waiting synchronous callers are released with -1. While it exists it is
// the media-server resources' probe client.
class OvSessionManager: public QObject, public OvProbeHttpClient
{
    Q_OBJECT

public:
    OvSessionManager();
    ~OvSessionManager() override;

    // The common module's session manager; null without a module.
    static OvSessionManager *instance();

    // True between aboutToBeStarted and aboutToBeStopped (once handled).
    bool isReady() const;

    // Operations as QNetworkAccessManager numbers them: 2 GET, 4 POST,
    // 5 DELETE. slot is a SLOT() text taking (OvHTTPRawResponse, int);
    // Qt::AutoConnection means queued. Returns the request handle (1 or
    // more, unique in the process). Every request finishes, after this call
    // has returned: one the client cannot send finishes with -1.
    int sendAsyncRequest(int operation, const QUrl &url, const QString &objectName,
                         const OvRequestHeaderList &headers, const OvRequestParamList &params,
                         const QByteArray &data, QObject *target, const char *slot,
                         Qt::ConnectionType connectionType = Qt::AutoConnection);
    int sendAsyncGetRequest(const QUrl &url, const QString &objectName, const OvRequestHeaderList &headers,
                            const OvRequestParamList &params, QObject *target, const char *slot,
                            Qt::ConnectionType connectionType = Qt::AutoConnection);
    int sendAsyncGetRequest(const QUrl &url, const QString &objectName, QObject *target, const char *slot,
                            Qt::ConnectionType connectionType);
    // Queued.
    int sendAsyncGetRequest(const QUrl &url, const QString &objectName, QObject *target, const char *slot);
    // The probe client's GET, queued. At most kMaxProbesInFlight probes are
    // on the wire at once; the others wait their turn in the order sent. Each
    // goes through a network access manager of its own whose connections
    // are closed once its reply is gone: Qt's connection cache would keep
    // them two minutes (also a socket whose connection was refused). While
    // every descriptor but the process's reserve is taken
    // (OvDescriptorReserve::isReached) no probe goes out: a lane's thread and
    // sockets would take the descriptors kept for what must not fail. The
    // probes then wait, told once, and go on once descriptors free.
    int sendProbeRequest(const QUrl &url, const QString &objectName, QObject *target,
                         const char *slot) override;
    static constexpr int kMaxProbesInFlight = 64;
    // How often waiting probes look again for descriptors while short.
    static constexpr int kProbeDescriptorRetryMs = 200;
    int sendAsyncPostRequest(const QUrl &url, const QString &objectName, const OvRequestHeaderList &headers,
                             const OvRequestParamList &params, const QByteArray &data, QObject *target,
                             const char *slot, Qt::ConnectionType connectionType = Qt::AutoConnection);
    int sendAsyncPostRequest(const QUrl &url, const QString &objectName, const QByteArray &data,
                             QObject *target, const char *slot,
                             Qt::ConnectionType connectionType = Qt::AutoConnection);
    int sendAsyncDeleteRequest(const QUrl &url, const QString &objectName, const OvRequestHeaderList &headers,
                               const OvRequestParamList &params, QObject *target, const char *slot,
                               Qt::ConnectionType connectionType = Qt::AutoConnection);
    // Only the query item "id".
    int sendAsyncDeleteRequest(const QUrl &url, const QString &objectName, int id, QObject *target,
                               const char *slot, Qt::ConnectionType connectionType = Qt::AutoConnection);

    // Block until the reply has arrived and return its status; -1 at once
    // when the client is not ready ("Network client is not ready yet.") or
    // when called from the session manager's own thread. Any other thread;
    // it needs no event loop.
    int sendSyncRequest(int operation, const QUrl &url, const QString &objectName,
                        const OvRequestHeaderList &headers, const OvRequestParamList &params,
                        const QByteArray &data, OvHTTPRawResponse &response);
    int sendSyncGetRequest(const QUrl &url, const QString &objectName, const OvRequestHeaderList &headers,
                           const OvRequestParamList &params, OvHTTPRawResponse &response);
    int sendSyncGetRequest(const QUrl &url, const QString &objectName, OvHTTPRawResponse &response);
    int sendSyncPostRequest(const QUrl &url, const QString &objectName, const OvRequestHeaderList &headers,
                            const OvRequestParamList &params, const QByteArray &data,
                            OvHTTPRawResponse &response);
    int sendSyncPostRequest(const QUrl &url, const QString &objectName, const QByteArray &data,
                            OvHTTPRawResponse &response);

    // The base URL (user information kept, path dropped) with the path
    // "/api/<object name>/" and the parameters as query items in order. The
    // object name is taken as already percent-encoded; parameter names and
    // values are taken literally ("+", "%" and the delimiters arrive intact).
    static QUrl createApiUrl(const QUrl &url, const QString &objectName, const OvRequestParamList &params);

    // The enumerator name of a QNetworkReply::NetworkError value; empty for
    // a value without one.
    static QString errorName(int networkError);

    // What an error text of a reply becomes: after the last ":" when it
    // holds "@" and ":" past its start, trimmed; then every URL in it without
    // user information, query and fragment.
    static QString cleanErrorText(const QString &text);

    // "HTTP <code> <reason>", the reason as the peer sent it but only its
    // printable ASCII and at most 64 characters of it.
    static QString httpStatusText(int code, const QByteArray &reasonPhrase);
    // The same for a reply's status and reason (code 0 without an HTTP
    // answer).
    static QString httpStatusText(const QNetworkReply *reply);

    // "Basic " and the Base64 form of the URL's "user:password" (Latin-1);
    // "Basic " alone without user information.
    static QByteArray basicAuthorization(const QUrl &url);

    // 60000 ms by default; applies to requests sent afterwards.
    void setTransferTimeoutForTest(int ms);
    // A reply whose body grows beyond this (256 MiB) ends with
    // QNetworkReply::UnknownContentError. Process-wide.
    static void setMaxReplySizeForTest(qint64 bytes);
    // Runs in the caller's thread once a synchronous call is registered, and
    // before its request is queued: where a stop may end the call. Set while
    // no request is made.
    static void setSyncCallRegisteredHookForTest(std::function<void()> hook);

signals:
    void aboutToBeStarted();
    void aboutToBeStopped();
    void asyncRequestQueued(int operation, OvSessionManagerAsyncReplyProcessor *processor, const QUrl &url,
                            const QString &objectName, const OvRequestHeaderList &headers,
                            const OvRequestParamList &params, const QByteArray &data);
    void probeQueued(OvSessionManagerAsyncReplyProcessor *processor, const QUrl &url, const QString &objectName);
    // Every finished asynchronous request, with its status.
    void replyReceived(int status);

private slots:
    void at_aboutToBeStarted();
    void at_aboutToBeStopped();
    void at_asyncRequestQueued(int operation, OvSessionManagerAsyncReplyProcessor *processor, const QUrl &url,
                               const QString &objectName, const OvRequestHeaderList &headers,
                               const OvRequestParamList &params, const QByteArray &data);
    void at_replyProcessor_finished(const OvHTTPRawResponse &response, int handle);
    void at_probeQueued(OvSessionManagerAsyncReplyProcessor *processor, const QUrl &url,
                        const QString &objectName);

private:
    // The request built and handed to manager; null, with the processor
    // finished, for an unknown operation.
    QNetworkReply *send(QNetworkAccessManager *manager, OvSessionManagerAsyncReplyProcessor *processor,
                        int operation, const QUrl &url, const QString &objectName,
                        const OvRequestHeaderList &headers, const OvRequestParamList &params,
                        const QByteArray &data);
    // Follows a reply that went out until its processor finishes.
    void watchSent(OvSessionManagerAsyncReplyProcessor *processor, QNetworkReply *reply);
    // False, with the processor finished, while the client is not ready.
    bool acceptsRequest(OvSessionManagerAsyncReplyProcessor *processor);
    // Set from aboutToBeStopped (in the emitting thread) until the client
    // starts again.
    bool stopIsComing() const;
    // Sends waiting probes while a lane is free, unless a stop is coming.
    void sendWaitingProbes();
    // False while only the reserve's descriptors are left: a look again is
    // armed, and the wait told once (its end at INFO).
    bool haveDescriptorsForProbes();
    // The probe of that lane is gone: its connections are closed and the lane
    // takes the next probe.
    void releaseProbeLane(int lane);
    // Waiting probes finish as stopped; the lanes go (deleteNow: at once).
    void stopProbes(bool deleteNow);
    // A reply processor of the calling thread, already connected to the
    // target; queueRequest hands it to the client's thread.
    OvSessionManagerAsyncReplyProcessor *newReplyProcessor(QObject *target, const char *slot,
                                                            Qt::ConnectionType connectionType);
    int queueRequest(OvSessionManagerAsyncReplyProcessor *processor, int operation, const QUrl &url,
                     const QString &objectName, const OvRequestHeaderList &headers,
                     const OvRequestParamList &params, const QByteArray &data);
    void stopOutstandingRequests();
    // Ends every synchronous call that waits now and refuses new ones until the
    // next start; any thread.
    void releaseSyncCallers();
    void shutDownInOwnThread();

    struct Private;
    std::unique_ptr<Private> d;
};

// Turns one reply of the session manager's thread into an OvHTTPRawResponse.
// Lives in the session manager's thread and deletes itself after finished.
class OvSessionManagerAsyncReplyProcessor: public QObject
{
    Q_OBJECT

public:
    explicit OvSessionManagerAsyncReplyProcessor(int handle);
    ~OvSessionManagerAsyncReplyProcessor() override;

    int handle() const { return m_handle; }

    // Session manager's thread: follow the reply; without progress for
    // transferTimeoutMs it is let go and finishes with TimeoutError.
    void watch(QNetworkReply *reply, int transferTimeoutMs);
    // Finishes at once with the status and text, without a reply (or
    // abandoning the one watched), and deletes itself.
    void finishWithError(int status, const QByteArray &errorString);
    // As finishWithError for one that never watched a reply and has no event
    // posted to it; the caller deletes it at once, with no deferred deletion
    // (a stop ends thousands of waiting probes).
    void finishUnsent(int status, const QByteArray &errorString);

signals:
    void finished(const OvHTTPRawResponse &response, int handle);

public slots:
    void at_replyReceived();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void at_transferTimedOut();

    int m_handle;
    QNetworkReply *m_reply = nullptr;
    QBasicTimer m_timer;
    QElapsedTimer m_sinceProgress;
    int m_transferTimeoutMs = 0;
    bool m_timedOut = false;
    bool m_done = false;
};

namespace detail {
struct OvSyncReplyState;
}

// Hands one reply over to a blocked synchronous caller. Lives in the session
// manager's thread and deletes itself there once it has delivered; the
// caller waits on the shared state.
class OvSessionManagerSyncReplyProcessor: public QObject
{
    Q_OBJECT

public:
    OvSessionManagerSyncReplyProcessor();
    ~OvSessionManagerSyncReplyProcessor() override;

    std::shared_ptr<detail::OvSyncReplyState> state() const { return m_state; }

    // Caller's thread: blocks until a reply or the client's end.
    static OvHTTPRawResponse waitForResponse(const std::shared_ptr<detail::OvSyncReplyState> &state);

public slots:
    void at_finished(const OvHTTPRawResponse &response, int handle);
    // The network access manager went away: the caller is released with -1.
    void at_destroy();

private:
    void deliver(const OvHTTPRawResponse &response);

    std::shared_ptr<detail::OvSyncReplyState> m_state;
};
