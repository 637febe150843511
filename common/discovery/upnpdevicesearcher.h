#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <memory>

#include "discovery/ovstoppable.h"
#include "network/aioservice.h"
#include "network/timermanager.h"

namespace jv_http {
class AsyncHttpClient;
}

// The SSDP multicast group, 239.255.255.250; the SSDP port is 1900.
extern const QHostAddress ovSsdpGroupAddress;
constexpr quint16 ovSsdpPort = 1900;

// The fields of a device description that the system uses.
struct UpnpDeviceDetails
{
    QString friendlyName;
    QString manufacturer;
    QString modelName;
    QString serialNumber;
    // Less one trailing "/".
    QString presentationURL;
};

// One found device, or one waiting for its description.
struct UpnpFoundDevice
{
    // The dotted address the SSDP message came from.
    QString senderAddress;
    // The local interface address nearest to the sender; null when none.
    QHostAddress localInterfaceAddress;
    // The device's uuid directly followed by the description URL's text.
    QByteArray deviceKey;
    QUrl descriptionUrl;
    UpnpDeviceDetails details;
    QByteArray descriptionXml;
};

// A description cache entry; valid while the cache clock is at most 300000 ms
// past its creation time.
struct UpnpCacheEntry
{
    UpnpDeviceDetails details;
    QByteArray descriptionXml;
    qint64 creationTime = 0;
};

// Takes found devices out of a searcher's snapshot.
class UpnpDeviceConsumer
{
public:
    virtual ~UpnpDeviceConsumer() = default;
    // True when the consumer takes the device.
    virtual bool acceptDevice(const QHostAddress &localInterfaceAddress, const QString &senderAddress,
        const UpnpDeviceDetails &details, const QByteArray &descriptionXml) = 0;
};

// Finds UPnP devices with SSDP. Every search period an M-SEARCH goes from each
// local IPv4 interface (a socket bound to <interface>:1900 that has joined the
// group on that interface) to 239.255.255.250:1900. Every message that reaches
// those sockets and carries LOCATION and a "uuid:" USN leads to the device's
// description: from the cache while it is at most 300000 ms old, otherwise
// downloaded over HTTP (only from an http LOCATION whose host is the message's
// sender; at most one download per device key and per URL, two per sender
// and 16 in all, further answers being dropped until one ends; bodies over
// 256 KiB are dropped) and parsed. Each such answer appends the device to the
// found list (at most 1000 records, oldest dropped), which a consumer takes
// with takeFoundDevicesSnapshot.
//
// No thread of its own: the cycle runs in the TimerManager thread, the socket
// reads and downloads in aio::AIOService threads, the snapshot in the
// consumer's thread. One mutex guards the state. pleaseStop ends the cycle,
// closes the sockets and cancels the downloads; a completion that was already
// running may still record its device. Nothing here logs.
//
// Bound to the interface address, a socket gets the unicast answers to its own
// M-SEARCH but on Linux no multicast NOTIFY; unicast messages of any kind
// count alike.
class UPNPDeviceSearcher: public QObject, public TimerEventHandler, public OvStoppable, public aio::AIOEventHandler
{
    Q_OBJECT

public:
    // A period of 0 selects 3000 ms. The first cycle runs one period after
    // construction.
    explicit UPNPDeviceSearcher(int searchPeriodMs = 0);
    // Stops first. Clear the registered instance before.
    ~UPNPDeviceSearcher() override;

    static UPNPDeviceSearcher *instance();
    static void setInstance(UPNPDeviceSearcher *searcher);

    int searchPeriod() const;

    void pleaseStop() override;

    // The snapshot becomes the found list, which is emptied.
    void takeFoundDevicesSnapshot();
    // Offers every snapshot record to the consumer, removing those it takes.
    // The consumer's thread; a null consumer changes nothing.
    void deliverSnapshot(UpnpDeviceConsumer *consumer);

    // The searcher keeps this list for its owner and calls none of them.
    void registerConsumer(UpnpDeviceConsumer *consumer);
    void unregisterConsumer(UpnpDeviceConsumer *consumer);

    void onTimer(const quint64 &timerId) override;
    void eventTriggered(Socket *socket, aio::EventType eventType) override;

    // The steps after a datagram was read, for one SSDP message from sender.
    void processSsdpMessage(const QByteArray &datagram, const QString &senderAddress);
    void handleDeviceAnnouncement(const QByteArray &deviceKey, const QUrl &descriptionUrl, const QString &senderAddress);
    QHostAddress localAddressForRemote(const QString &senderAddress) const;
    // Records and caches the device with the description's details; nothing
    // when the XML is not well-formed.
    void parseDescription(const UpnpFoundDevice &device, const QByteArray &descriptionXml);

    // Replaces the clock (milliseconds) of the cache's ages and the
    // downloads' deadline; empty restores the monotonic clock started by
    // the constructor.
    void setCacheClockForTest(std::function<qint64()> clock);
    int cacheSizeForTest() const;
    int downloadsInFlightForTest() const;
    int foundCountForTest() const;

    static constexpr int defaultSearchPeriodMs = 3000;
    static constexpr qint64 cacheLifetimeMs = 300000;
    static constexpr int maxFoundDevices = 1000;
    static constexpr int maxCacheEntries = 1024;
    static constexpr int maxDescriptionBytes = 256 * 1024;
    // A description arrives whole within this, however it trickles.
    static constexpr qint64 maxDownloadMs = 30000;
    // Downloads in flight, per sender and in all.
    static constexpr int maxDownloadsPerSender = 2;
    static constexpr int maxDownloads = 16;
    static constexpr int receiveBufferSize = 65537;

public slots:
    void onDeviceDescriptionXmlResponseReceived(jv_http::AsyncHttpClient *client);
    void onDeviceDescriptionXmlRequestDone(jv_http::AsyncHttpClient *client);

public:
    struct Private;

private:
    // Shared with the download callbacks, which may outlive the searcher by
    // the end of a call that was already running.
    std::shared_ptr<Private> d;
};
