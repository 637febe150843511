// Child process for the discovery tests that need a network namespace of
// their own: the test starts it under "unshare -rn" after setting up the
// namespace's links, and reads what it prints (key=value lines) on standard
// output. Modes:
//   interfaces [args]      the interface list and address list
//   interface-cache        the cache across an address removal at 4999/5000 ms
//   arp                    ARP lookup and removal of 10.77.0.9
//   manual-port80          a manual search with port 0 against 127.0.0.2:80
//   upnp-device DIR        a fake SSDP device on 10.77.0.2, its counts in DIR
//   upnp-searcher DIR      the searcher on 10.77.0.1 against that device
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtNetwork/QUdpSocket>

#include <atomic>
#include <cstdio>
#include <functional>

#include "devices/ovabstractresourcesearcher.h"
#include "discovery/ovnetworktools.h"
#include "discovery/ovresourcediscoverymanager.h"
#include "discovery/upnpdevicesearcher.h"
#include "resource/ovresourcepool.h"
#include "tests/support/discovery_tcpresponder.h"

namespace {

// Flushes after each line because standard output is block-buffered when it goes to a pipe; a mode
// that ends early or hangs still leaves its finished lines for the reader.
void out(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString listed(const QList<OvInterfaceAndAddr> &interfaces)
{
    QStringList parts;
    for (const OvInterfaceAndAddr &iface: interfaces)
        parts << iface.name + QLatin1Char(':') + iface.address.toString();
    return parts.join(QLatin1Char(','));
}

QString listed(const QList<QHostAddress> &addresses)
{
    QStringList parts;
    for (const QHostAddress &address: addresses)
        parts << address.toString();
    return parts.join(QLatin1Char(','));
}

// Succeeds only if the program ends within 10 seconds with exit code 0. A program that cannot be
// started also gives false.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

// Polls the condition in this thread, handling Qt events between polls so that sockets and timers
// living here keep working. The condition is called again on each round and may have side effects,
// as the one that collects devices does. It is tested before the time limit, so a condition that
// already holds succeeds without a wait.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return true;
}

int interfaces()
{
    out(QStringLiteral("interfaces=") + listed(localIPv4Interfaces()));
    out(QStringLiteral("addresses=") + listed(localIPv4Addresses()));
    localIPv4Interfaces();
    return 0;
}

// Steps a fake clock around one real address removal, so the 5000 ms edge is tested without
// waiting. The first lookup at 0 has to come before the removal, otherwise there would be no older
// list to compare with.
int interfaceCache()
{
    qint64 now = 0;
    // The clock function holds a reference to the local variable, so assigning to it moves the
    // time, and no lookup may use this clock after the function returns.
    ovSetInterfaceCacheClockForTest([&now] { return now; });
    out(QStringLiteral("at0=") + listed(localIPv4Interfaces()));
    if (!run(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("del"), QStringLiteral("10.0.0.7/24"),
                                    QStringLiteral("dev"), QStringLiteral("v0")}))
        return 2;
    now = 4999;
    out(QStringLiteral("at4999=") + listed(localIPv4Interfaces()));
    now = 5000;
    out(QStringLiteral("at5000=") + listed(localIPv4Interfaces()));
    return 0;
}

// Looks only for a row that starts with the address, whatever state the entry is in. An unreadable
// table counts as no entry.
bool arpTableHas(const QString &ip)
{
    QFile file(QStringLiteral("/proc/net/arp"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line: file.readAll().split('\n')) {
        if (line.startsWith(ip.toLatin1() + ' '))
            return true;
    }
    return false;
}

int arp()
{
    const QHostAddress address(QStringLiteral("10.77.0.9"));
    // The same address is looked up through both overloads, once as a QHostAddress and once as
    // text, so the two lines can be compared.
    out(QStringLiteral("mac=") + getMacByIP(address, false));
    out(QStringLiteral("macByText=") + getMacByIP(QStringLiteral("10.77.0.9"), false));
    // Read before the removal, so that an "after" of 0 can be told from an entry that never
    // existed; the flags print as 1 or 0.
    out(QStringLiteral("before=") + QString::number(arpTableHas(address.toString())));
    removeArpEntry(address);
    out(QStringLiteral("after=") + QString::number(arpTableHas(address.toString())));
    return 0;
}

// Finds and creates nothing itself; its use is to print the URL that a manual search hands to
// checkHost.
class RecordingSearcher: public OvAbstractResourceSearcher, public OvAbstractNetworkResourceSearcher
{
public:
    QString manufacture() const override { return QStringLiteral("VendorS"); }
    OvResourceList findResources() override { return {}; }
    OvResourcePtr createResource(OvId, const QMap<QString, QString> &) override { return {}; }
    OvResourceList checkHost(const QUrl &url, const QAuthenticator &, bool) override
    {
        out(QStringLiteral("checked=") + url.host() + QLatin1Char(':') + QString::number(url.port()));
        return {};
    }
};

int manualPort80()
{
    DiscoveryTcpResponder web("127.0.0.2", 80, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    if (!web.ok())
        return 2;
    OvResourcePool pool;
    OvResourcePool::setInstance(&pool);
    RecordingSearcher searcher;
    {
        // The inner scope destroys the manager while the searcher it was given and the pool
        // instance still exist.
        OvResourceDiscoveryManager manager;
        manager.addSearcher(&searcher);
        manager.manualSearch(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.3"), QAuthenticator(), 0);
    }
    OvResourcePool::setInstance(nullptr);
    return 0;
}

// ---- UPnP ----

const char kFakeDescription[] =
    "<?xml version=\"1.0\"?><root><device><friendlyName>First</friendlyName>"
    "<manufacturer>Maker</manufacturer><modelName>M1</modelName><serialNumber>SN1</serialNumber>"
    "<presentationURL>http://10.77.0.2/ui/</presentationURL>"
    "<upnp:friendlyName xmlns:upnp=\"urn:x\">Prefixed</upnp:friendlyName>"
    "<deviceList><device><friendlyName>Fake Device</friendlyName></device></deviceList></device></root>";

// Plays a UPnP device in its own process: it answers searches over UDP, serves the descriptions
// over HTTP and counts both. The counts reach the searcher process through device.txt, which is
// rewritten after each search and each request.
class FakeDevice: public QObject
{
public:
    explicit FakeDevice(const QString &dir): m_dir(dir) {}

    bool start()
    {
        QNetworkInterface v1 = QNetworkInterface::interfaceFromName(QStringLiteral("v1"));
        // The group is joined on v1 explicitly, so the choice of interface is not left to the
        // routing table. The socket is bound to the IPv4 wildcard because an IPv4 group is joined
        // on it.
        if (!m_ssdp.bind(QHostAddress::AnyIPv4, 1900, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
            || !m_ssdp.joinMulticastGroup(ovSsdpGroupAddress, v1)
            || !m_http.listen(QHostAddress(QStringLiteral("10.77.0.2")), 8080))
            return false;
        connect(&m_ssdp, &QUdpSocket::readyRead, this, [this] { onDatagram(); });
        connect(&m_http, &QTcpServer::newConnection, this, [this] { onConnection(); });
        // Writes the first file with zero searches. The searcher process waits for this file to
        // appear, so it must come after the sockets are ready and connected.
        save();
        return true;
    }

private:
    void onDatagram()
    {
        // Takes every waiting datagram, because readyRead is not emitted again while an earlier
        // one is left unread.
        while (m_ssdp.hasPendingDatagrams()) {
            QByteArray datagram(int(m_ssdp.pendingDatagramSize()), '\0');
            QHostAddress sender;
            quint16 senderPort = 0;
            m_ssdp.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            // Other traffic to the group, such as NOTIFY messages, is neither counted nor
            // answered.
            if (!datagram.startsWith("M-SEARCH"))
                continue;
            ++m_searches;
            m_last = datagram;
            const QByteArray base = "Location: http://10.77.0.2:8080";
            // One search gets five answers, each for a different case: a normal reply, an
            // announcement in NOTIFY form, a USN without a uuid, a description that gives 404, and
            // one that is not well-formed XML.
            const QList<QByteArray> answers{
                "HTTP/1.1 200 OK\r\n" + base + "/d.xml\r\nUsn: uuid:ABC::urn:x\r\n\r\n",
                "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n" + base
                    + "/n.xml\r\nNTS: ssdp:alive\r\nUSN: uuid:NFY::upnp:rootdevice\r\n\r\n",
                "HTTP/1.1 200 OK\r\n" + base + "/u.xml\r\nUsn: urn:schemas-upnp-org:device:X:1\r\n\r\n",
                "HTTP/1.1 200 OK\r\n" + base + "/missing.xml\r\nUsn: uuid:MISS::urn:x\r\n\r\n",
                "HTTP/1.1 200 OK\r\n" + base + "/bad.xml\r\nUsn: uuid:BAD::urn:x\r\n\r\n",
            };
            // The answers go straight back to the address and port the search came from, not to
            // the group.
            for (const QByteArray &answer: answers)
                m_ssdp.writeDatagram(answer, sender, senderPort);
            save();
        }
    }

    void onConnection()
    {
        while (QTcpSocket *socket = m_http.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The socket is also the context object, so this handler is disconnected when the
            // socket is destroyed.
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // A request may arrive in several pieces, so the bytes are gathered per socket
                // until the blank line that ends the header.
                m_requests[socket].append(socket->readAll());
                const QByteArray &head = m_requests[socket];
                if (!head.contains("\r\n\r\n"))
                    return;
                // For "GET /d.xml HTTP/1.1" the second word is "/d.xml". It is copied out before
                // the next line removes the buffer that the head refers to.
                const QByteArray path = head.split(' ').value(1);
                m_requests.remove(socket);
                // Counted before the path is checked, so requests answered with 404 show up in the
                // statistics too.
                ++m_gets[path];
                QByteArray status = "200 OK";
                QByteArray body;
                if (path == "/d.xml")
                    body = kFakeDescription;
                else if (path == "/n.xml")
                    body = "<root><friendlyName>Notified</friendlyName></root>";
                else if (path == "/u.xml")
                    body = "<root><friendlyName>Urn</friendlyName></root>";
                else if (path == "/bad.xml")
                    body = "<root><friendlyName>Bad</root>";
                else
                    status = "404 Not Found";
                socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size())
                    + "\r\nConnection: close\r\n\r\n" + body);
                // Closes only after the pending response has been written, so the body is not cut
                // off.
                socket->disconnectFromHost();
                save();
            });
        }
    }

    // QSaveFile replaces the target in one step at commit, so the other process reads either the
    // previous counts or the new ones, not half a file.
    void save()
    {
        QSaveFile file(m_dir + QStringLiteral("/device.txt"));
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write("msearch=" + QByteArray::number(m_searches) + '\n');
        // Written as hex because the datagram contains line breaks, which would split the entry in
        // this line-based format.
        file.write("last=" + m_last.toHex() + '\n');
        // The path follows "get" directly, which gives lines such as "get/d.xml=1".
        for (auto it = m_gets.cbegin(); it != m_gets.cend(); ++it)
            file.write("get" + it.key() + '=' + QByteArray::number(it.value()) + '\n');
        file.commit();
    }

    const QString m_dir;
    QUdpSocket m_ssdp;
    QTcpServer m_http;
    int m_searches = 0;
    QByteArray m_last;
    QMap<QByteArray, int> m_gets;
    // Request bytes received so far for each socket; the entry goes once the header is complete.
    QMap<QTcpSocket *, QByteArray> m_requests;
};

int upnpDevice(const QString &dir)
{
    FakeDevice device(dir);
    if (!device.start())
        return 2;
    // Ends with the namespace's test run; bounded in case nobody ends it.
    QTimer::singleShot(60000, qApp, &QCoreApplication::quit);
    return qApp->exec();
}

// Reads the device's file afresh on each call. A missing file or key leads to an empty value,
// which the callers' toInt() turns into 0.
QMap<QString, QString> deviceStats(const QString &dir)
{
    QMap<QString, QString> stats;
    QFile file(dir + QStringLiteral("/device.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return stats;
    for (const QByteArray &line: file.readAll().split('\n')) {
        const int eq = line.indexOf('=');
        // Splits at the first equals sign and skips lines without a key, including the empty piece
        // after the final line break.
        if (eq > 0)
            stats.insert(QString::fromLatin1(line.left(eq)), QString::fromLatin1(line.mid(eq + 1)));
    }
    return stats;
}

// Counts deliveries by friendly name and keeps the latest record of each, so repeated deliveries
// of one device can be told from a single one.
class CollectingConsumer: public UpnpDeviceConsumer
{
public:
    bool acceptDevice(const QHostAddress &local, const QString &sender, const UpnpDeviceDetails &details,
        const QByteArray &) override
    {
        ++counts[details.friendlyName];
        last[details.friendlyName] = QStringList{details.friendlyName, details.manufacturer, details.modelName,
            details.serialNumber, details.presentationURL, sender, local.toString()}.join(QLatin1Char('|'));
        return true;
    }
    QMap<QString, int> counts;
    QMap<QString, QString> last;
};

// Drives the searcher through three cache ages and a stop, comparing what it delivers with the
// device's own counts. A phase that times out does not end the run: it prints 0 and the later
// lines still follow.
int upnpSearcher(const QString &dir)
{
    if (!waitUntil([&] { return QFile::exists(dir + QStringLiteral("/device.txt")); }))
        return 2;
    // Set here, read by the searcher's timer thread.
    std::atomic<qint64> now{0};
    // The argument matches the 200 ms period that the check after the stop relies on.
    UPNPDeviceSearcher searcher(200);
    searcher.setCacheClockForTest([&now] { return now.load(); });
    CollectingConsumer consumer;
    // Takes a snapshot first and then delivers it; without the first call there would be no fresh
    // results to hand over.
    auto collect = [&] {
        searcher.takeFoundDevicesSnapshot();
        searcher.deliverSnapshot(&consumer);
    };
    auto searches = [&] { return deviceStats(dir).value(QStringLiteral("msearch")).toInt(); };
    auto gets = [&](const char *path) { return deviceStats(dir).value(QStringLiteral("get") + QLatin1String(path)).toInt(); };

    // Clock 0: the first download, then cache hits.
    const bool phase1 = waitUntil([&] {
        // Collects on every poll, since the delivery counts below grow only through this call.
        collect();
        // "Fake Device" is the name in the nested device of /d.xml, so the prefixed name and the
        // outer "First" do not satisfy this. Waiting for two requests each for /missing.xml and
        // /bad.xml shows that a failed description is asked for again.
        return searches() >= 3 && consumer.counts.value(QStringLiteral("Fake Device")) >= 2
            && consumer.counts.value(QStringLiteral("Notified")) >= 2 && gets("/missing.xml") >= 2 && gets("/bad.xml") >= 2;
    });
    out(QStringLiteral("phase1=") + QString::number(phase1));
    out(QStringLiteral("last=") + deviceStats(dir).value(QStringLiteral("last")));
    out(QStringLiteral("record=") + consumer.last.value(QStringLiteral("Fake Device")));
    // The clock has stood at 0 so far, so a count of 1 here beside two or more deliveries means
    // that the later ones needed no download.
    out(QStringLiteral("gets1=") + QString::number(gets("/d.xml")) + QLatin1Char(',') + QString::number(gets("/n.xml"))
        + QLatin1Char(',') + QString::number(gets("/u.xml")));
    // Shows whether the answer without a uuid or the malformed description was ever delivered as a
    // device.
    out(QStringLiteral("others=") + QString::number(consumer.counts.value(QStringLiteral("Urn")))
        + QLatin1Char(',') + QString::number(consumer.counts.value(QStringLiteral("Bad"))));
    const int cacheAfterPhase1 = searcher.cacheSizeForTest();
    out(QStringLiteral("cache=") + QString::number(cacheAfterPhase1));

    // Exactly 300000 ms old: still served from the cache.
    now = 300000;
    // With 5 searches so far, the wait lasts until 7, which gives a round of answers time to be
    // handled under the new clock before the downloads are counted.
    int base = searches();
    waitUntil([&] { return searches() >= base + 2; });
    out(QStringLiteral("gets300000=") + QString::number(gets("/d.xml")));

    // One millisecond more: downloaded again.
    now = 300001;
    base = searches();
    // Also waits for the second download itself, because the search count can rise before the
    // request for /d.xml arrives.
    const bool phase3 = waitUntil([&] { return searches() >= base + 2 && gets("/d.xml") >= 2; });
    out(QStringLiteral("phase3=") + QString::number(phase3));
    out(QStringLiteral("gets300001=") + QString::number(gets("/d.xml")));

    const int cyclesBefore = searches();
    searcher.pleaseStop();
    // Printed only once pleaseStop() has returned, so a stop that hangs shows as a missing line.
    out(QStringLiteral("stopped=1"));
    QThread::msleep(600); // three periods: no M-SEARCH may follow a stop
    out(QStringLiteral("afterStop=") + QString::number(searches() - cyclesBefore));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ovtest"));
    QCoreApplication::setApplicationName(QStringLiteral("discovery"));
    // QStringList::value() gives an empty string for a missing argument, so a call without a mode
    // falls through to the error at the end.
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("interfaces"))
        return interfaces();
    if (mode == QLatin1String("interface-cache"))
        return interfaceCache();
    if (mode == QLatin1String("arp"))
        return arp();
    if (mode == QLatin1String("manual-port80"))
        return manualPort80();
    if (mode == QLatin1String("upnp-device"))
        return upnpDevice(args.value(2));
    if (mode == QLatin1String("upnp-searcher"))
        return upnpSearcher(args.value(2));
    std::fprintf(stderr, "unknown mode\n");
    // An unknown mode gives 1, while the modes return 2 when their setup fails.
    return 1;
}
