/*
 * Actions are serialised in the caller's thread, passed as bytes to the bus's object thread, and
 * posted there. A map ties each running reply to its action from the moment of posting until the
 * finished handler takes it out and emits the outcome. One mutex covers both that map and the
 * serializer. Creation and destruction go through two atomics, one holding the bus and one
 * recording that it must not be made again.
 */
#include "business/ovbusinessmessagebus.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutexLocker>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <atomic>

namespace {

// A peer that never answers holds its post this long at most.
constexpr int kTransferTimeoutMs = 30000;

std::atomic<OvBusinessMessageBus *> g_bus{nullptr};
std::atomic<bool> g_gone{false};

void destroyBusAtExit()
{
    OvBusinessMessageBus::destroyInstance();
}

// Deletes the bus at process exit when the application object did not.
struct BusHolder
{
    ~BusHolder() { destroyBusAtExit(); }
};

} // namespace

OvBusinessMessageBus::OvBusinessMessageBus()
{
    connect(&m_manager, &QNetworkAccessManager::finished, this, &OvBusinessMessageBus::at_replyFinished);
}

OvBusinessMessageBus::~OvBusinessMessageBus()
{
    quit();
    wait();
    // Replies aborted by the manager's destruction must not reach this
    // half-destroyed object.
    m_manager.disconnect(this);
    QMutexLocker lock(&m_mutex);
    // Aborting a reply emits its finished signal at once, so the reply is disconnected first. The
    // loop walks a copy of the keys, and the map is cleared only after the replies are deleted.
    for (QNetworkReply *reply: m_pendingReplies.keys()) {
        reply->disconnect();
        reply->abort();
        delete reply;
    }
    m_pendingReplies.clear();
}

OvBusinessMessageBus *OvBusinessMessageBus::instance()
{
    // Constructing the holder on the first call is what schedules the deletion at process exit.
    static BusHolder holder;
    OvBusinessMessageBus *bus = g_bus.load();
    if (!bus) {
        if (g_gone.load())
            return nullptr;
        OvBusinessMessageBus *fresh = new OvBusinessMessageBus();
        OvBusinessMessageBus *expected = nullptr;
        // A thread that loses the race finds the winner in expected and deletes its own bus, whose
        // thread was never started.
        if (g_bus.compare_exchange_strong(expected, fresh)) {
            bus = fresh;
            if (QCoreApplication::instance())
                qAddPostRoutine(&destroyBusAtExit);
        } else {
            delete fresh;
            bus = expected;
        }
    }
    if (!bus->isRunning())
        bus->start();
    return bus;
}

void OvBusinessMessageBus::destroyInstance()
{
    // The flag goes up before the pointer is cleared, so a caller that then finds no bus gets null
    // and makes no new one. The exchange lets the exit routine and the holder both call this, the
    // second deleting null.
    g_gone.store(true);
    delete g_bus.exchange(nullptr);
}

int OvBusinessMessageBus::postAction(const OvAbstractBusinessActionPtr &action, const OvResourcePtr &resource,
                                     const QUrl &url)
{
    QUrl target(url);
    if (resource) {
        const QString item = QStringLiteral("resource=") + QString::number(resource->getId().toInt());
        const QString query = target.query(QUrl::FullyEncoded);
        // With resource id 7, the query "a=1" becomes "a=1&resource=7", and an empty one becomes
        // "resource=7". Reading it fully encoded keeps existing escapes intact.
        target.setQuery(query.isEmpty() ? item : query + QLatin1Char('&') + item, QUrl::StrictMode);
    }
    QByteArray data;
    {
        QMutexLocker lock(&m_mutex);
        m_serializer.serializeBusinessAction(action, data);
    }
    // The manager is driven only from the bus's object thread; the call is
    // queued even from that thread so that posting never waits for it.
    QMetaObject::invokeMethod(
        this, [this, action, target, data] { sendPost(action, target, data); }, Qt::QueuedConnection);
    return 0;
}

void OvBusinessMessageBus::sendPost(const OvAbstractBusinessActionPtr &action, const QUrl &url,
                                    const QByteArray &data)
{
    QUrl requestUrl(url);
    // The credentials leave the request URL here and travel only in the header built from the
    // untouched url argument.
    requestUrl.setUserInfo(QString());
    QNetworkRequest request(requestUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/data"));
    request.setTransferTimeout(kTransferTimeoutMs);
    // The proxy port asks for the central server's credentials at once, not
    // after a challenge.
    if (!url.userName().isEmpty()) {
        const QByteArray credentials = url.userName().toUtf8() + ':' + url.password().toUtf8();
        request.setRawHeader("Authorization", "Basic " + credentials.toBase64());
    }
    QMutexLocker lock(&m_mutex);
    QNetworkReply *reply = m_manager.post(request, data);
    m_pendingReplies.insert(reply, action);
}

int OvBusinessMessageBus::pendingCountForTest() const
{
    QMutexLocker lock(&m_mutex);
    return m_pendingReplies.size();
}

void OvBusinessMessageBus::at_actionReceived(const OvAbstractBusinessActionPtr &action,
                                             const OvResourcePtr &resource)
{
    emit actionReceived(action, resource);
}

void OvBusinessMessageBus::at_replyFinished(QNetworkReply *reply)
{
    OvAbstractBusinessActionPtr action;
    QNetworkReply::NetworkError error;
    {
        QMutexLocker lock(&m_mutex);
        // The lock ends before the signals go out, so a connected slot may call postAction, which
        // takes the same mutex.
        action = m_pendingReplies.take(reply);
        error = reply->error();
        reply->deleteLater();
    }
    if (error != QNetworkReply::NoError)
        emit actionDeliveryFail(action);
    else
        emit actionDelivered(action);
}
