#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <functional>
#include <memory>

#include "connection/ovsessionmanager.h"
#include "foundation/ovjson.h"

class OvEnumNameMapper;

// Receives the raw reply of one request, turns it into a typed value and
// announces status and value with its finished signals, then deletes itself
// (deleteLater). Made without parent by a connection's createReplyProcessor,
// in the thread that sends the request; used by that thread only.
//
// Status: 0 success; the reply's QNetworkReply::NetworkError; -1 when the
// request never went out or the reply could not be decoded; 1 for an
// unreadable JSON reply; other values a subclass chooses.
class OvAbstractReplyProcessor: public QObject
{
    Q_OBJECT

public:
    explicit OvAbstractReplyProcessor(int object);
    ~OvAbstractReplyProcessor() override;

    int object() const { return m_object; }
    // False until a result has been stored.
    bool isFinished() const { return m_finished; }
    int status() const { return m_status; }
    int handle() const { return m_handle; }
    QVariant reply() const { return m_reply; }

    // Store a result without value, then emit finished(status, handle) and
    // finished(status, QVariant(), handle).
    template <class Processor>
    static void emitFinished(Processor *processor, int status, int handle)
    {
        OvAbstractReplyProcessor *base = processor;
        base->store(status, QVariant(), handle);
        emit base->finished(status, handle);
        emit base->finished(status, base->m_reply, handle);
    }

    // Store a typed result, then emit the processor's finished(status, T,
    // handle) and finished(status, QVariant, handle).
    template <class Processor, class T>
    static void emitFinished(Processor *processor, int status, const T &reply, int handle)
    {
        OvAbstractReplyProcessor *base = processor;
        base->store(status, QVariant::fromValue(reply), handle);
        emit processor->finished(status, reply, handle);
        emit base->finished(status, base->m_reply, handle);
    }

    // A JSON reply whose value of type T stands under "reply"; a failed
    // transfer keeps its status, an unreadable body gives status 1, and both
    // report T's default value with a warning.
    template <class T, class Processor>
    static void processJsonReply(Processor *processor, const OvHTTPRawResponse &response, int handle)
    {
        processJsonReply<T>(processor, response, handle, [](const QVariant &json, T *target) {
            using namespace OvJson;
            return deserialize(json, target);
        });
    }

    // The same with the reader of T given: bool read(const QVariant &, T *),
    // for readers declared after this header.
    template <class T, class Processor, class Reader>
    static void processJsonReply(Processor *processor, const OvHTTPRawResponse &response, int handle,
                                 Reader read)
    {
        int status = response.status;
        T value = T();
        if (status != 0) {
            warnFailedTransfer(response);
        } else {
            QVariant json;
            QVariantMap map;
            T parsed = T();
            using namespace OvJson;
            if (parseJson(response.msgBody, &json) && deserialize(json, &map) && map.contains(QStringLiteral("reply"))
                && read(map.value(QStringLiteral("reply")), &parsed)) {
                value = parsed;
            } else {
                warnUnreadableJson(response);
                status = 1;
            }
        }
        emitFinished(processor, status, value, handle);
    }

signals:
    void finished(int status, int handle);
    void finished(int status, const QVariant &reply, int handle);

public slots:
    // Reads the reply, reports once through emitFinished and schedules its
    // own deletion. The base does nothing.
    virtual void processReply(const OvHTTPRawResponse &response, int handle);

public:
    // What went wrong with the reply beyond its transfer (a body that did not
    // decode); empty when nothing did or the subclass does not say.
    virtual QString errorText() const;
    // The warning for a reply body that is no JSON of the expected form.
    static void warnUnreadableJson(const OvHTTPRawResponse &response);

private:
    void store(int status, const QVariant &reply, int handle);
    static void warnFailedTransfer(const OvHTTPRawResponse &response);

    const int m_object;
    bool m_finished = false;
    int m_status = 0;
    int m_handle = 0;
    QVariant m_reply;
};

// Keeps the result of one request, taken from a processor's generic
// finished(int, QVariant, int).
class OvConnectionRequestResult: public QObject
{
    Q_OBJECT

public:
    explicit OvConnectionRequestResult(QObject *parent = nullptr);

    bool isFinished() const { return m_finished; }
    int status() const { return m_status; }
    int handle() const { return m_handle; }
    QVariant reply() const { return m_reply; }

public slots:
    void processReply(int status, const QVariant &reply, int handle);

signals:
    void replyProcessed();

private:
    bool m_finished = false;
    int m_status = 0;
    int m_handle = 0;
    QVariant m_reply;
};

// Hands the raw reply of one request of the session manager to a function,
// in the thread the receiver lives in (the request's slot is
// SLOT(at_reply(OvHTTPRawResponse,int)), queued). Made and deleted in that
// thread; an answer that comes after its deletion is dropped.
class OvRawReplyReceiver: public QObject
{
    Q_OBJECT

public:
    typedef std::function<void(const OvHTTPRawResponse &response, int handle)> Handler;

    explicit OvRawReplyReceiver(Handler handler, QObject *parent = nullptr);
    ~OvRawReplyReceiver() override;

public slots:
    void at_reply(const OvHTTPRawResponse &response, int handle);

private:
    Handler m_handler;
};

// Base of the clients of a server's HTTP interface: a base URL, a table from
// request object numbers to object names, and typed requests through the
// session manager. Requests may be sent from any thread with an event loop
// (synchronous ones from any thread but the session manager's); the
// connection's fields are set by the subclass's constructor and only read
// afterwards.
class OvAbstractConnection: public QObject
{
    Q_OBJECT

public:
    explicit OvAbstractConnection(QObject *parent = nullptr);
    ~OvAbstractConnection() override;

    QUrl url() const { return m_url; }
    void setUrl(const QUrl &url) { m_url = url; }

    // The connection's own mapper, or one empty mapper shared by every
    // connection without one.
    const OvEnumNameMapper *nameMapper() const;
    // Takes ownership; the mapper held before is deleted.
    void setNameMapper(OvEnumNameMapper *mapper);

    // Operations: 2 GET, 4 POST, 5 DELETE. replyTypeName is the registered
    // name of the result type (null: the caller's slot takes (int, int));
    // a slot whose signature names QVariant is connected to the generic
    // finished(int, QVariant, int) instead. The slot runs queued in the
    // target's thread. Returns the request handle; -1 without a session
    // manager.
    int sendAsyncRequest(int operation, int object, const OvRequestHeaderList &headers,
                         const OvRequestParamList &params, const QByteArray &data, const char *replyTypeName,
                         QObject *target, const char *slot);
    int sendAsyncGetRequest(int object, const OvRequestHeaderList &headers, const OvRequestParamList &params,
                            const char *replyTypeName, QObject *target, const char *slot);
    int sendAsyncGetRequest(int object, const OvRequestParamList &params, const char *replyTypeName,
                            QObject *target, const char *slot);

    // Blocks until the reply has been read in the calling thread; returns
    // the status and copies the value into reply when given. A processor that
    // stored nothing gives the reply's non-zero status, or -1.
    int sendSyncRequest(int operation, int object, const OvRequestHeaderList &headers,
                        const OvRequestParamList &params, const QByteArray &data, QVariant *reply);
    int sendSyncGetRequest(int object, const OvRequestHeaderList &headers, const OvRequestParamList &params,
                           QVariant *reply);
    int sendSyncGetRequest(int object, const OvRequestParamList &params, QVariant *reply);

    // Reads the raw reply of a request of that object as the synchronous
    // form does, in the calling thread: returns the status, copies the value
    // into reply when given, and notes a failure for lastFailureText.
    int readReply(int object, const OvHTTPRawResponse &response, QVariant *reply);

    // Why the last failed synchronous request (or read reply) failed: "HTTP <code> <reason>"
    // for an answer outside 2xx, the network error's text and name, or what
    // did not decode; empty before the first failure. Any thread.
    QByteArray lastFailureText() const;

    // The same with the value converted to T; a value of another type (or
    // none) gives T's default with a warning.
    template <class T>
    int sendSyncRequest(int operation, int object, const OvRequestHeaderList &headers,
                        const OvRequestParamList &params, const QByteArray &data, T *reply)
    {
        QVariant value;
        const int status = sendSyncRequest(operation, object, headers, params, data, &value);
        if (value.userType() != qMetaTypeId<T>())
            warnInvalidReturnType(object, QMetaType::typeName(qMetaTypeId<T>()), value);
        if (reply)
            *reply = value.value<T>();
        return status;
    }

protected:
    // A new processor for the object, without parent, in the calling thread.
    virtual OvAbstractReplyProcessor *createReplyProcessor(int object) = 0;

    QString requestObjectName(int object) const;

private:
    void warnInvalidReturnType(int object, const char *expected, const QVariant &value) const;
    void noteFailure(const OvHTTPRawResponse &response, const OvAbstractReplyProcessor &processor);

    QUrl m_url;
    std::unique_ptr<OvEnumNameMapper> m_nameMapper;
    mutable QMutex m_failureMutex;
    QByteArray m_lastFailure;
};
