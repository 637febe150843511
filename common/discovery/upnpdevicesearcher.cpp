/*
 * Finds UPnP devices by sending SSDP search messages on the local IPv4 interfaces and listening
 * there for datagrams. A timer cycle sends the searches; a datagram read in eventTriggered is
 * checked, then served from the cache or by an HTTP download of the device's description. The
 * parsed details go to the found list, which takeFoundDevicesSnapshot moves into a snapshot that
 * deliverSnapshot offers to a consumer. Timer, socket and HTTP callbacks share one Private state
 * under one mutex, which is released before downloads are cancelled. Stopping ends the timer
 * first, then the sockets and the downloads.
 */
#include "upnpdevicesearcher.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>

#include <atomic>

#include "discovery/ovnetworktools.h"
#include "discovery/upnpdevicedescription.h"
#include "network/asynchttpclient.h"
#include "network/httptypes.h"
#include "network/socket.h"

const QHostAddress ovSsdpGroupAddress(QStringLiteral("239.255.255.250"));

namespace {

std::atomic<UPNPDeviceSearcher *> g_instance{nullptr};

// A description fetch in progress. While its client is a key in Private::downloads, that entry
// stands for the searcher's reference to the client; whoever removes the entry must release the
// client.
struct Download
{
    UpnpFoundDevice device;
    // Collects the pieces that onBodyAvailable fetches; onRequestDone adds whatever the client
    // still holds at the end.
    QByteArray body;
    // The searcher's clock when the download began.
    qint64 startedMs = 0;
};

// The clients must already be out of the downloads map, so that nobody else releases them, and the
// mutex must be free, because the clients' callbacks lock it. Cancelling comes first: after
// release() the client may no longer exist.
void cancelDownloads(const QList<jv_http::AsyncHttpClient *> &clients)
{
    for (jv_http::AsyncHttpClient *client: clients) {
        client->cancel();
        client->release();
    }
}

} // namespace

// Held by a shared pointer, so that an HTTP callback can keep the state alive while it runs, even
// if the searcher is destroyed meanwhile.
struct UPNPDeviceSearcher::Private
{
    int searchPeriod = defaultSearchPeriodMs;
    mutable QMutex mutex;
    quint64 timerId = 0;
    QList<UpnpDeviceConsumer *> consumers;
    // Keyed by the text of the interface's address. A null value marks a socket that
    // socketForInterface is still setting up.
    QMap<QString, QSharedPointer<UDPSocket>> interfaceSockets;
    // One buffer serves all sockets, so a datagram is received and copied out under the same lock.
    QByteArray readBuffer;
    // This map, the two sets and the counter below describe the same downloads and must change
    // together under one lock. addDownload, eraseDownload and stop() are the places that change
    // them.
    QMap<jv_http::AsyncHttpClient *, Download> downloads;
    // What the downloads fetch, so that an answer is checked against them
    // without a walk over all of them.
    QSet<QByteArray> downloadKeys;
    QSet<QUrl> downloadUrls;
    QHash<QString, int> downloadsPerSender;
    QList<UpnpFoundDevice> found;
    // Filled under the mutex but walked by deliverSnapshot without it, so taking and delivering a
    // snapshot must not run at the same time.
    QList<UpnpFoundDevice> snapshot;
    QMap<QByteArray, UpnpCacheEntry> cache;
    bool stopped = false;
    // Times both cache entries and downloads, in milliseconds since construction; only the
    // difference between two readings is used.
    QElapsedTimer cacheClock;
    std::function<qint64()> clockForTest;

    // The mutex is held by the callers of the helpers below that say so.
    qint64 now() const { return clockForTest ? clockForTest() : cacheClock.elapsed(); }

    // With the mutex held.
    void appendFound(const UpnpFoundDevice &device)
    {
        found.append(device);
        // The list grows with each accepted announcement, even a repeated one from a cached
        // device, until a snapshot empties it. The bound gives up the oldest finds first.
        while (found.size() > maxFoundDevices)
            found.removeFirst();
    }

    // With the mutex held.
    bool findCachedDetails(const QByteArray &key, UpnpCacheEntry *entry)
    {
        const auto it = cache.find(key);
        if (it == cache.end())
            return false;
        // An entry whose age is exactly cacheLifetimeMs still counts; one millisecond later it is
        // erased and the description is fetched again.
        if (now() - it->creationTime > cacheLifetimeMs) {
            cache.erase(it);
            return false;
        }
        *entry = *it;
        return true;
    }

    // With the mutex held. Expired entries go first; a full cache then gives
    // up its oldest entry.
    void storeCachedDetails(const UpnpFoundDevice &device)
    {
        const qint64 time = now();
        for (auto it = cache.begin(); it != cache.end();) {
            if (time - it->creationTime > cacheLifetimeMs)
                it = cache.erase(it);
            else
                ++it;
        }
        // Refreshing a key that is already cached needs no room, so it pushes out no other entry.
        if (!cache.contains(device.deviceKey) && cache.size() >= maxCacheEntries) {
            auto oldest = cache.begin();
            for (auto it = cache.begin(); it != cache.end(); ++it) {
                if (it->creationTime < oldest->creationTime)
                    oldest = it;
            }
            cache.erase(oldest);
        }
        UpnpCacheEntry &entry = cache[device.deviceKey];
        entry.details = device.details;
        entry.descriptionXml = device.descriptionXml;
        entry.creationTime = time;
    }

    // With the mutex held. A LAN peer's answers must not open a connection
    // each: the same device or URL is fetched once, a sender has a few
    // downloads at most, and all senders together a few more.
    bool mayStartDownload(const UpnpFoundDevice &device) const
    {
        // The key contains the URL when it comes from processSsdpMessage, so the URL test is what
        // stops one address from being fetched again under a different uuid. value() yields 0 for
        // a sender without downloads and adds no entry for it.
        return !downloadKeys.contains(device.deviceKey) && !downloadUrls.contains(device.descriptionUrl)
            && downloads.size() < maxDownloads
            && downloadsPerSender.value(device.senderAddress) < maxDownloadsPerSender;
    }

    // With the mutex held.
    void addDownload(jv_http::AsyncHttpClient *client, const UpnpFoundDevice &device)
    {
        downloads.insert(client, Download{device, QByteArray(), now()});
        downloadKeys.insert(device.deviceKey);
        downloadUrls.insert(device.descriptionUrl);
        ++downloadsPerSender[device.senderAddress];
    }

    // With the mutex held.
    void eraseDownload(QMap<jv_http::AsyncHttpClient *, Download>::iterator it)
    {
        // A reference into the map entry, so the entry itself has to be erased last.
        const UpnpFoundDevice &device = it->device;
        downloadKeys.remove(device.deviceKey);
        downloadUrls.remove(device.descriptionUrl);
        const auto sender = downloadsPerSender.find(device.senderAddress);
        // A counter that reaches zero is removed, so the hash holds only senders with running
        // downloads: with two downloads the first erase leaves 1, the second drops the sender.
        if (sender != downloadsPerSender.end() && --sender.value() <= 0)
            downloadsPerSender.erase(sender);
        downloads.erase(it);
    }

    // Takes the downloads that have run longer than a description may take
    // (a device that trickles keeps its read time-out from ever passing);
    // the caller cancels them once the mutex is released. With the mutex
    // held.
    QList<jv_http::AsyncHttpClient *> takeOverdueDownloads()
    {
        QList<jv_http::AsyncHttpClient *> overdue;
        const qint64 time = now();
        for (auto it = downloads.begin(); it != downloads.end();) {
            if (time - it->startedMs <= maxDownloadMs) {
                ++it;
                continue;
            }
            overdue.append(it.key());
            // eraseDownload returns no iterator and invalidates this one, so the successor is
            // fetched beforehand.
            const auto next = std::next(it);
            eraseDownload(it);
            it = next;
        }
        return overdue;
    }

    // True when the download was still listed; its caller then owns the
    // searcher's reference to the client.
    bool takeDownload(jv_http::AsyncHttpClient *client)
    {
        // Several paths can try to finish the same download: completion, a failed start, the size
        // and time limits, and stop(). Lookup and removal under one lock let just one of them win,
        // so the reference is released once.
        QMutexLocker lock(&mutex);
        const auto it = downloads.find(client);
        if (it == downloads.end())
            return false;
        eraseDownload(it);
        return true;
    }

    QSharedPointer<UDPSocket> socketForInterface(const OvInterfaceAndAddr &iface, aio::AIOEventHandler *handler);
    void sendSearchMessages(aio::AIOEventHandler *handler);
    void onSocketEvent(Socket *socket, aio::EventType eventType);
    void processSsdpMessage(const std::shared_ptr<Private> &self, const QByteArray &datagram, const QString &sender);
    void handleDeviceAnnouncement(const std::shared_ptr<Private> &self, const QByteArray &key, const QUrl &url,
        const QString &sender);
    QHostAddress localAddressForRemote(const QString &sender) const;
    void parseDescription(const UpnpFoundDevice &device, const QByteArray &xml);
    void onResponseReceived(jv_http::AsyncHttpClient *client);
    void onBodyAvailable(jv_http::AsyncHttpClient *client);
    void onRequestDone(jv_http::AsyncHttpClient *client);
    void stop();
};

QSharedPointer<UDPSocket> UPNPDeviceSearcher::Private::socketForInterface(const OvInterfaceAndAddr &iface,
    aio::AIOEventHandler *handler)
{
    const QString key = iface.address.toString();
    {
        QMutexLocker lock(&mutex);
        if (stopped)
            return QSharedPointer<UDPSocket>();
        const auto it = interfaceSockets.constFind(key);
        if (it != interfaceSockets.cend())
            return it.value();
        // The placeholder reserves the interface while the socket is set up without the mutex.
        // Another call for the same address finds the null value, returns it and does not bind a
        // second socket.
        interfaceSockets.insert(key, QSharedPointer<UDPSocket>());
    }

    QSharedPointer<UDPSocket> socket(new UDPSocket());
    // The chain stops at the first failure, and its order matters: address reuse has to be set
    // before the bind to take effect, and the group is joined on the bound socket.
    bool ready = socket->setReuseAddrFlag(true)
        && socket->setLocalAddressAndPort(key, ovSsdpPort)
        && socket->joinGroup(ovSsdpGroupAddress.toString(), key)
        && socket->setMulticastIF(key)
        && socket->setRecvBufferSize(UDPSocket::receiveBufferSize)
        // A spurious wake-up must not block an I/O thread in a read.
        && socket->setNonBlockingMode(true);
    {
        QMutexLocker lock(&mutex);
        // A stop may have been requested during the setup above; the socket is then dropped
        // instead of being listed. Removing the placeholder after a failure lets the next cycle
        // try the interface again.
        ready = ready && !stopped;
        if (ready)
            interfaceSockets[key] = socket;
        else
            interfaceSockets.remove(key);
    }
    aio::AIOService *service = aio::AIOService::instance();
    // The socket is listed before it is watched, so an error event that arrives at once finds its
    // entry in onSocketEvent. The mutex is free here because the event handler locks it.
    if (ready && (!service || !service->watchSocket(socket, aio::read, handler))) {
        QMutexLocker lock(&mutex);
        interfaceSockets.remove(key);
        ready = false;
    }
    return ready ? socket : QSharedPointer<UDPSocket>();
}

void UPNPDeviceSearcher::Private::sendSearchMessages(aio::AIOEventHandler *handler)
{
    // The interfaces are listed anew in each cycle, so an address that appears later gets its
    // socket then. An interface whose socket cannot be set up is skipped without holding up the
    // others.
    for (const OvInterfaceAndAddr &iface: localIPv4Interfaces()) {
        const QSharedPointer<UDPSocket> socket = socketForInterface(iface, handler);
        if (!socket)
            continue;
        // The socket's own address and port, not the group's.
        const QByteArray message = "M-SEARCH * HTTP/1.1\r\n"
            "Host: " + socket->getLocalAddress().toLatin1() + ':' + QByteArray::number(socket->getLocalPort()) + "\r\n"
            "ST:urn:schemas-upnp-org:device:Halvern Media Server:1\r\n"
            "Man:\"ssdp:discover\"\r\n"
            "MX:3\r\n"
            "\r\n";
        // Under the mutex, as the reads of the I/O threads are: one thread
        // at a time uses a socket object.
        QMutexLocker lock(&mutex);
        socket->sendTo(message.constData(), message.size(), ovSsdpGroupAddress.toString(), ovSsdpPort);
    }
}

void UPNPDeviceSearcher::Private::onSocketEvent(Socket *socket, aio::EventType eventType)
{
    if (eventType == aio::error) {
        QSharedPointer<UDPSocket> dropped;
        {
            QMutexLocker lock(&mutex);
            for (auto it = interfaceSockets.begin(); it != interfaceSockets.end(); ++it) {
                if (it.value().data() == socket) {
                    // The copy keeps the socket alive after its map entry is gone, until it is out
                    // of the watch. The next timer cycle finds no entry for the address and opens
                    // a new socket.
                    dropped = it.value();
                    interfaceSockets.erase(it);
                    break;
                }
            }
        }
        if (dropped && aio::AIOService::instance())
            aio::AIOService::instance()->removeFromWatch(dropped, aio::read);
    }
}

void UPNPDeviceSearcher::Private::processSsdpMessage(const std::shared_ptr<Private> &self, const QByteArray &datagram,
    const QString &sender)
{
    jv_http::Request request;
    if (!request.parse(jv_http::BufferRef(&datagram)))
        return;
    const auto location = request.headers.find("LOCATION");
    const auto usn = request.headers.find("USN");
    if (location == request.headers.end() || usn == request.headers.end())
        return;
    if (!usn->second.startsWith("uuid:"))
        return;
    // The part between the first and second colon: "uuid:1234::upnp:rootdevice" gives "1234".
    const QByteArray uuid = usn->second.split(':').value(1);
    const QUrl url(QString::fromLatin1(location->second));
    // With the URL in the key, a device that moves its description to another URL misses the cache
    // and is fetched anew.
    handleDeviceAnnouncement(self, uuid + url.toString().toLatin1(), url, sender);
}

void UPNPDeviceSearcher::Private::handleDeviceAnnouncement(const std::shared_ptr<Private> &self, const QByteArray &key,
    const QUrl &url, const QString &sender)
{
    // Only the sender's own description is fetched: a message cannot send the
    // searcher to another host.
    const QHostAddress senderAddress(sender);
    // The host must be a literal IP address: a host name makes QHostAddress null, which differs
    // from the sender's address, and the announcement is dropped. The port is not compared.
    if (url.scheme() != QLatin1String("http") || senderAddress.isNull() || QHostAddress(url.host()) != senderAddress)
        return;

    UpnpFoundDevice device;
    device.senderAddress = sender;
    device.localInterfaceAddress = localAddressForRemote(sender);
    device.deviceKey = key;
    device.descriptionUrl = url;

    jv_http::AsyncHttpClient *client = nullptr;
    QList<jv_http::AsyncHttpClient *> overdue;
    // Declared outside the locked block, so on each return path the mutex is released before the
    // guard cancels the clients.
    const auto cancelOverdue = qScopeGuard([&overdue] { cancelDownloads(overdue); });
    {
        QMutexLocker lock(&mutex);
        // Overdue downloads are taken out before the limits are checked, so that a stalled one
        // does not use up a place the new download could have.
        overdue = takeOverdueDownloads();
        UpnpCacheEntry entry;
        // A cache hit is recorded as a new find at once, with the current sender and interface
        // addresses and the cached details.
        if (findCachedDetails(key, &entry)) {
            device.details = entry.details;
            device.descriptionXml = entry.descriptionXml;
            appendFound(device);
            return;
        }
        if (stopped || !mayStartDownload(device))
            return;
        client = new jv_http::AsyncHttpClient();
        // Listed under the same lock as the check, so two threads that receive the same
        // announcement cannot both start a download. It also comes before doGet, because the
        // callbacks ignore a client that is not listed.
        addDownload(client, device);
    }

    // The callbacks hold the state alive for their own run only.
    const std::weak_ptr<Private> weak = self;
    // The direct connection runs the handler in the thread that emits the signal, so the download
    // does not depend on an event loop in the thread that created the client.
    QObject::connect(client, &jv_http::AsyncHttpClient::responseReceived, client,
        [weak](jv_http::AsyncHttpClient *c) {
            if (const std::shared_ptr<Private> p = weak.lock())
                p->onResponseReceived(c);
        },
        Qt::DirectConnection);
    QObject::connect(client, &jv_http::AsyncHttpClient::someMessageBodyAvailable, client,
        [weak](jv_http::AsyncHttpClient *c) {
            if (const std::shared_ptr<Private> p = weak.lock())
                p->onBodyAvailable(c);
        },
        Qt::DirectConnection);
    QObject::connect(client, &jv_http::AsyncHttpClient::done, client,
        [weak](jv_http::AsyncHttpClient *c) {
            if (const std::shared_ptr<Private> p = weak.lock())
                p->onRequestDone(c);
        },
        Qt::DirectConnection);

    if (!client->doGet(url)) {
        // A request that did not start must not be finished through onRequestDone as well.
        // takeDownload then tells whether the reference is still here to release or was already
        // taken, for instance by stop().
        QObject::disconnect(client, &jv_http::AsyncHttpClient::done, nullptr, nullptr);
        if (takeDownload(client))
            client->release();
    }
}

QHostAddress UPNPDeviceSearcher::Private::localAddressForRemote(const QString &sender) const
{
    QList<QHostAddress> candidates;
    for (const OvInterfaceAndAddr &iface: localIPv4Interfaces())
        candidates.append(iface.address);
    return closestLocalAddress(sender, candidates);
}

void UPNPDeviceSearcher::Private::parseDescription(const UpnpFoundDevice &device, const QByteArray &xml)
{
    UpnpDeviceDetails details;
    // A description that is not well-formed is neither recorded nor cached, so a later
    // announcement fetches it again.
    if (!parseUpnpDeviceDescription(xml, &details))
        return;
    UpnpFoundDevice parsed = device;
    parsed.descriptionXml = xml;
    parsed.details = details;
    // Locked only after the XML is parsed, so a large description does not hold up the other
    // threads.
    QMutexLocker lock(&mutex);
    appendFound(parsed);
    storeCachedDetails(parsed);
}

void UPNPDeviceSearcher::Private::onResponseReceived(jv_http::AsyncHttpClient *client)
{
    client->beginMessageBodyRead();
}

void UPNPDeviceSearcher::Private::onBodyAvailable(jv_http::AsyncHttpClient *client)
{
    const QByteArray piece = client->fetchMessageBodyBuffer();
    {
        QMutexLocker lock(&mutex);
        const auto it = downloads.find(client);
        // The download was already taken by another path, which also releases the client; the
        // piece is dropped.
        if (it == downloads.end())
            return;
        it->body += piece;
        // Both limits are inclusive: a body of exactly maxDescriptionBytes is still accepted. The
        // time is checked here as well as in the timer cycle, so a slow device is caught at its
        // next piece.
        if (it->body.size() <= maxDescriptionBytes && now() - it->startedMs <= maxDownloadMs)
            return;
        eraseDownload(it);
    }
    // Too large or too slow for a description: given up, nothing recorded
    // or cached.
    client->cancel();
    client->release();
}

void UPNPDeviceSearcher::Private::onRequestDone(jv_http::AsyncHttpClient *client)
{
    Download download;
    {
        QMutexLocker lock(&mutex);
        const auto it = downloads.constFind(client);
        if (it == downloads.cend())
            return;
        // Copied, because parseDescription locks the mutex itself and the entry may be erased by
        // another thread once it is released here.
        download = it.value();
    }
    const jv_http::Response *response = client->response();
    if (response && response->statusLine.statusCode == 200) {
        const QByteArray body = download.body + client->fetchMessageBodyBuffer();
        // The size is checked again, since the last piece fetched here has not passed through
        // onBodyAvailable.
        if (body.size() <= maxDescriptionBytes)
            parseDescription(download.device, body);
    }
    // Taken off the list only after parsing. Until then the key blocks a second download, and from
    // then on the cache answers for a description that parsed, so a repeated announcement in
    // between starts no new fetch.
    if (takeDownload(client))
        client->release();
}

void UPNPDeviceSearcher::Private::stop()
{
    quint64 timer = 0;
    {
        QMutexLocker lock(&mutex);
        // Set before anything is torn down: from here on no cycle re-arms, no socket is added and
        // no download starts. A second call finds no timer and empty maps, so the destructor may
        // repeat an earlier stop.
        stopped = true;
        timer = timerId;
        timerId = 0;
    }
    // Waits for a cycle that runs now; it does not re-arm any more.
    if (timer && TimerManager::instance())
        TimerManager::instance()->deleteTimer(timer);

    // Swapped out under the lock and dismantled without it, because the handlers of these sockets
    // and clients lock the same mutex.
    QMap<QString, QSharedPointer<UDPSocket>> sockets;
    QMap<jv_http::AsyncHttpClient *, Download> pending;
    {
        QMutexLocker lock(&mutex);
        sockets.swap(interfaceSockets);
        pending.swap(downloads);
        downloadKeys.clear();
        downloadUrls.clear();
        downloadsPerSender.clear();
    }
    if (aio::AIOService *service = aio::AIOService::instance()) {
        for (const QSharedPointer<UDPSocket> &socket: sockets) {
            if (socket)
                service->removeFromWatch(socket, aio::read);
        }
    }
    cancelDownloads(pending.keys());
}

UPNPDeviceSearcher::UPNPDeviceSearcher(int searchPeriodMs):
    d(std::make_shared<Private>())
{
    // Zero or a negative period selects defaultSearchPeriodMs.
    d->searchPeriod = searchPeriodMs > 0 ? searchPeriodMs : defaultSearchPeriodMs;
    d->readBuffer.resize(receiveBufferSize);
    d->cacheClock.start();
    if (TimerManager *timers = TimerManager::instance()) {
        // The first cycle may fire before addTimer returns. Under the lock, its own re-arming has
        // to wait, so the older id stored here cannot overwrite the newer one.
        QMutexLocker lock(&d->mutex);
        d->timerId = timers->addTimer(this, unsigned(d->searchPeriod));
    }
}

UPNPDeviceSearcher::~UPNPDeviceSearcher()
{
    pleaseStop();
}

UPNPDeviceSearcher *UPNPDeviceSearcher::instance()
{
    return g_instance.load();
}

void UPNPDeviceSearcher::setInstance(UPNPDeviceSearcher *searcher)
{
    // The searcher is not owned, and its destructor does not reset this pointer; the caller has to
    // set null before it destroys the instance.
    g_instance.store(searcher);
}

int UPNPDeviceSearcher::searchPeriod() const
{
    return d->searchPeriod;
}

void UPNPDeviceSearcher::pleaseStop()
{
    d->stop();
}

void UPNPDeviceSearcher::takeFoundDevicesSnapshot()
{
    QMutexLocker lock(&d->mutex);
    // Replaces the previous snapshot, so devices that no consumer accepted from it are dropped.
    d->snapshot = d->found;
    d->found.clear();
}

void UPNPDeviceSearcher::deliverSnapshot(UpnpDeviceConsumer *consumer)
{
    if (!consumer)
        return;
    for (auto it = d->snapshot.begin(); it != d->snapshot.end();) {
        // A device that the consumer accepts leaves the snapshot, so consumers served later do not
        // see it; the order of the calls decides who gets a device that several would take. The
        // consumer runs without the mutex held.
        if (consumer->acceptDevice(it->localInterfaceAddress, it->senderAddress, it->details, it->descriptionXml))
            it = d->snapshot.erase(it);
        else
            ++it;
    }
}

void UPNPDeviceSearcher::registerConsumer(UpnpDeviceConsumer *consumer)
{
    QMutexLocker lock(&d->mutex);
    if (!d->consumers.contains(consumer))
        d->consumers.append(consumer);
}

void UPNPDeviceSearcher::unregisterConsumer(UpnpDeviceConsumer *consumer)
{
    QMutexLocker lock(&d->mutex);
    d->consumers.removeAll(consumer);
}

void UPNPDeviceSearcher::onTimer(const quint64 &)
{
    // The next cycle is armed only after the messages are sent, so slow socket setup delays it
    // instead of letting two cycles overlap.
    d->sendSearchMessages(this);
    QList<jv_http::AsyncHttpClient *> overdue;
    {
        QMutexLocker lock(&d->mutex);
        overdue = d->takeOverdueDownloads();
        // Checked under the lock that stop() sets the flag with: either the new id is stored
        // before stop() reads it, or no timer is added.
        if (!d->stopped && TimerManager::instance())
            d->timerId = TimerManager::instance()->addTimer(this, unsigned(d->searchPeriod));
    }
    cancelDownloads(overdue);
}

void UPNPDeviceSearcher::eventTriggered(Socket *socket, aio::EventType eventType)
{
    if (eventType == aio::error) {
        d->onSocketEvent(socket, eventType);
        return;
    }
    QByteArray datagram;
    QString sender;
    {
        QMutexLocker lock(&d->mutex);
        // Only the searcher's own datagram sockets are watched with it.
        unsigned short senderPort = 0;
        const int received = static_cast<UDPSocket *>(socket)->recvFrom(
            d->readBuffer.data(), d->readBuffer.size(), sender, senderPort);
        // Also the way out when the non-blocking socket had nothing to read after all.
        if (received <= 0)
            return;
        datagram = QByteArray(d->readBuffer.constData(), received);
    }
    // Called with the mutex released, since the handling locks it again. The shared pointer is
    // passed along so that a download's callbacks can refer to the state weakly.
    d->processSsdpMessage(d, datagram, sender);
}

void UPNPDeviceSearcher::processSsdpMessage(const QByteArray &datagram, const QString &senderAddress)
{
    d->processSsdpMessage(d, datagram, senderAddress);
}

void UPNPDeviceSearcher::handleDeviceAnnouncement(const QByteArray &deviceKey, const QUrl &descriptionUrl,
    const QString &senderAddress)
{
    d->handleDeviceAnnouncement(d, deviceKey, descriptionUrl, senderAddress);
}

QHostAddress UPNPDeviceSearcher::localAddressForRemote(const QString &senderAddress) const
{
    return d->localAddressForRemote(senderAddress);
}

void UPNPDeviceSearcher::parseDescription(const UpnpFoundDevice &device, const QByteArray &descriptionXml)
{
    d->parseDescription(device, descriptionXml);
}

void UPNPDeviceSearcher::onDeviceDescriptionXmlResponseReceived(jv_http::AsyncHttpClient *client)
{
    d->onResponseReceived(client);
}

void UPNPDeviceSearcher::onDeviceDescriptionXmlRequestDone(jv_http::AsyncHttpClient *client)
{
    d->onRequestDone(client);
}

void UPNPDeviceSearcher::setCacheClockForTest(std::function<qint64()> clock)
{
    QMutexLocker lock(&d->mutex);
    // Downloads are timed with this clock too, so replacing it while one runs changes that
    // download's apparent age.
    d->clockForTest = std::move(clock);
}

int UPNPDeviceSearcher::cacheSizeForTest() const
{
    QMutexLocker lock(&d->mutex);
    return d->cache.size();
}

int UPNPDeviceSearcher::downloadsInFlightForTest() const
{
    QMutexLocker lock(&d->mutex);
    return d->downloads.size();
}

int UPNPDeviceSearcher::foundCountForTest() const
{
    QMutexLocker lock(&d->mutex);
    return d->found.size();
}
