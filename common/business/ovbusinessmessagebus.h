#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>

#include "api/serializer/ovapipbserializer.h"
#include "business/ovabstractbusinessaction.h"
#include "resource/ovresource.h"

class QNetworkReply;

// Carries business actions to the media server that must run them: POSTs
// the serialised action ("application/data", protobuf) to the URL the rule
// processor gives and reports the outcome by signal, one per post.
//
// Threads: the bus object and its HTTP client belong to the thread that
// first called instance(), which must run an event loop; posts and replies
// are handled there. postAction may be called from any thread: it builds the
// request and hands it over with a queued call, never waiting for that
// thread (which may be blocked on a lock the caller holds). The bus's own
// thread runs an idle event loop.
class OvBusinessMessageBus: public QThread
{
    Q_OBJECT

public:
    OvBusinessMessageBus();
    // Quits and joins the bus's thread; replies still pending are dropped
    // with their actions.
    ~OvBusinessMessageBus() override;

    // The process-wide bus, made on first use (racing first callers agree on
    // one object) and its thread started when it is not running. Null after
    // destroyInstance and after process exit.
    static OvBusinessMessageBus *instance();
    // Deletes the instance in the thread that owns it; none is made after.
    static void destroyInstance();

    // Posts the action to url, with the query item "resource" (the resource's
    // id) when a resource is given. Always 0; the outcome comes by signal.
    int postAction(const OvAbstractBusinessActionPtr &action, const OvResourcePtr &resource, const QUrl &url);

    // Posts not finished yet.
    int pendingCountForTest() const;

signals:
    void actionDelivered(const OvAbstractBusinessActionPtr &action);
    void actionDeliveryFail(const OvAbstractBusinessActionPtr &action);
    void actionReceived(const OvAbstractBusinessActionPtr &action, const OvResourcePtr &resource);

public slots:
    // Emits actionReceived with the same arguments.
    void at_actionReceived(const OvAbstractBusinessActionPtr &action, const OvResourcePtr &resource);

private slots:
    void at_replyFinished(QNetworkReply *reply);

private:
    // In the bus's object thread.
    void sendPost(const OvAbstractBusinessActionPtr &action, const QUrl &url, const QByteArray &data);

    QNetworkAccessManager m_manager;
    QMap<QNetworkReply *, OvAbstractBusinessActionPtr> m_pendingReplies;
    mutable QMutex m_mutex;
    OvApiPbSerializer m_serializer;
};
