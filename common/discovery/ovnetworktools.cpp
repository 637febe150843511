/*
 * Answers two questions on Linux: which IPv4 interfaces this machine has, and which MAC address a
 * neighbour has. Interface queries enumerate through Qt, apply a filter read once per process and
 * keep the result in a mutex-guarded cache, while localIPv4AddressEntries goes round both cache
 * and filter. MAC queries by host text ask a replaceable hook first, then resolve the host and
 * parse the ARP table, polling it after a datagram when a request is wanted. Entry removal finds
 * its devices in the same table and sends the kernel one netlink request per matching row. The
 * subnet and text-prefix helpers hold no state.
 */
#include "ovnetworktools.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtNetwork/QUdpSocket>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "resource/ovmacaddress.h"

namespace {

// ---- interfaces ----

constexpr qint64 kInterfaceCacheMs = 5000;

// The mutex guards the list, refreshedAt and clockForTest. It is not held while interfaces are
// enumerated, so a slow enumeration does not block a reader.
struct InterfaceCache
{
    QMutex mutex;
    QList<OvInterfaceAndAddr> interfaces;
    qint64 refreshedAt = 0;
    std::function<qint64()> clockForTest;
    QElapsedTimer clock;

    InterfaceCache() { clock.start(); }

    // Called with the mutex held.
    qint64 now() const { return clockForTest ? clockForTest() : clock.elapsed(); }
};

// Allocated once and never deleted, so a thread that is still running while statics are destroyed
// at exit finds the cache intact.
InterfaceCache &interfaceCache()
{
    static InterfaceCache *cache = new InterfaceCache();
    return *cache;
}

// addresses is written only inside the call_once on once; after that it is constant and can be
// read without a lock.
struct InterfaceFilter
{
    std::once_flag once;
    QList<QHostAddress> addresses;
};

InterfaceFilter &interfaceFilter()
{
    static InterfaceFilter *filter = new InterfaceFilter();
    return *filter;
}

// The settings are consulted only when no argument added anything. A bare "if=" still splits into
// one empty piece and so adds a null address, which keeps the settings out and lets no interface
// through.
void readInterfaceFilter(QList<QHostAddress> *filter)
{
    for (const QString &argument: QCoreApplication::arguments()) {
        QString text = argument.toLower();
        while (text.startsWith(QLatin1Char('-')))
            text.remove(0, 1);
        if (!text.startsWith(QLatin1String("if=")))
            continue;
        const QString list = text.split(QLatin1Char('=')).value(1);
        for (const QString &piece: list.split(QLatin1Char(';')))
            filter->append(QHostAddress(piece));
    }
    if (filter->isEmpty()) {
        const QString setting = QSettings().value(QStringLiteral("if")).toString();
        for (const QString &piece: setting.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            filter->append(QHostAddress(piece));
    }
    if (!filter->isEmpty())
        qWarning() << "Using net IF filter:" << *filter;
}

// Threads that arrive during the first read wait in call_once until the list is complete. The
// reference stays valid because the filter object is never deleted.
const QList<QHostAddress> &readFilterOnce()
{
    InterfaceFilter &filter = interfaceFilter();
    std::call_once(filter.once, [&filter] { readInterfaceFilter(&filter.addresses); });
    return filter.addresses;
}

bool isUsableIPv4(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol && address != QHostAddress(QHostAddress::LocalHost);
}

QList<OvInterfaceAndAddr> enumerateInterfaces()
{
    QList<OvInterfaceAndAddr> result;
    for (const QNetworkInterface &iface: QNetworkInterface::allInterfaces()) {
        if (!(iface.flags() & QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry &entry: iface.addressEntries()) {
            if (!isUsableIPv4(entry.ip()))
                continue;
            const QList<QHostAddress> &filter = readFilterOnce();
            if (filter.isEmpty() || filter.contains(entry.ip())) {
                result.append(OvInterfaceAndAddr(iface.name(), entry.ip(), iface));
                // One address per interface. The filter is tested before this, so a later address
                // of the interface can still be chosen when the first one does not pass.
                break;
            }
        }
    }
    return result;
}

// ---- ARP ----

constexpr int kArpWaitMs = 1000;
// At 20 ms between reads, the wait of 1000 ms allows about 50 reads of the table.
constexpr int kArpPollMs = 20;
constexpr quint16 kDiscardPort = 9;
// /proc/net/arp is small; a bound keeps a hostile replacement file harmless.
constexpr qint64 kMaxArpTableBytes = 4 * 1024 * 1024;
// A bit, not a value: flags of 0x2 and of 0x6 both count as complete.
constexpr int kArpFlagComplete = 0x2;

// Guards the two hooks below. Their readers copy the value out and release the mutex before using
// it.
QMutex g_hooksMutex;
QString g_arpTablePath;
std::function<QString(const QString &, bool)> g_macLookup;

QString arpTablePath()
{
    QMutexLocker lock(&g_hooksMutex);
    return g_arpTablePath.isEmpty() ? QStringLiteral("/proc/net/arp") : g_arpTablePath;
}

struct ArpRow
{
    QString ip;
    int flags = 0;
    QString hardwareAddress;
    QString device;
};

// Lines: "IP address  HW type  Flags  HW address  Mask  Device". False when
// the table cannot be read.
bool readArpTable(QList<ArpRow> *rows)
{
    QFile file(arpTablePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = file.read(kMaxArpTableBytes).split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 4)
            continue;
        ArpRow row;
        row.ip = QString::fromLatin1(fields.at(0));
        bool ok = false;
        row.flags = fields.at(2).toInt(&ok, 16);
        // Flags that do not parse count as none, so macOfRow rejects the row.
        if (!ok)
            row.flags = 0;
        row.hardwareAddress = QString::fromLatin1(fields.at(3));
        // value() gives an empty name for a short row, for which deleteNeighbour finds no
        // interface index and gives up.
        row.device = QString::fromLatin1(fields.value(5));
        rows->append(row);
    }
    return true;
}

// A complete entry with six bytes that are neither all 0 nor all 0xFF; the
// empty text otherwise.
QString macOfRow(const ArpRow &row)
{
    // Exactly six pairs are required, so a hardware address of another length is refused before
    // OvMacAddress sees it.
    static const QRegularExpression sixBytes(QStringLiteral("^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$"));
    if (!(row.flags & kArpFlagComplete) || !sixBytes.match(row.hardwareAddress).hasMatch())
        return QString();
    const QString text = OvMacAddress(row.hardwareAddress).toString();
    if (text == QLatin1String("00-00-00-00-00-00") || text == QLatin1String("FF-FF-FF-FF-FF-FF"))
        return QString();
    return text;
}

// The same address may have a row on several devices. An incomplete row does not end the search;
// the first row with a usable MAC wins.
QString lookUpArpTable(const QHostAddress &address)
{
    const QString ip = address.toString();
    if (ip.isEmpty())
        return QString();
    QList<ArpRow> rows;
    if (!readArpTable(&rows))
        return QString();
    for (const ArpRow &row: rows) {
        if (row.ip != ip)
            continue;
        const QString mac = macOfRow(row);
        if (!mac.isEmpty())
            return mac;
    }
    return QString();
}

// Sending to a host on the local link makes the kernel resolve its MAC first, whether or not
// anything listens on the port. For a host behind a router the kernel resolves the router instead,
// so no row for the host appears. A failed send is not reported; the caller just sees no entry.
void provokeArpRequest(const QHostAddress &address)
{
    QUdpSocket socket;
    socket.writeDatagram(QByteArray(1, '\0'), address, kDiscardPort);
}

// RTM_DELNEIGH for the address on the device; true when the kernel
// acknowledged it.
bool deleteNeighbour(const QHostAddress &address, const QString &device)
{
    const unsigned int ifindex = if_nametoindex(device.toLatin1().constData());
    if (ifindex == 0)
        return false;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    // Bounds the recv below to one second, which would otherwise block for as long as no answer
    // came.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct
    {
        nlmsghdr header;
        ndmsg neighbour;
        char attributes[64];
    } request;
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = RTM_DELNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.neighbour.ndm_family = AF_INET;
    request.neighbour.ndm_ifindex = int(ifindex);
    // The attribute begins at the aligned end of the message so far: 16 bytes of header and 12 of
    // ndmsg give offset 28. It is located before nlmsg_len grows by the 8 bytes of the attribute
    // to 36.
    rtattr *destination = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = NDA_DST;
    destination->rta_len = RTA_LENGTH(4);
    // toIPv4Address gives host byte order, while the kernel compares addresses in network order.
    const quint32 networkOrder = htonl(address.toIPv4Address());
    std::memcpy(RTA_DATA(destination), &networkOrder, 4);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(4);

    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    // nl_pid stays 0 from the memset, which addresses the kernel itself.
    kernel.nl_family = AF_NETLINK;
    bool deleted = false;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) >= 0) {
        alignas(nlmsghdr) char answer[4096];
        const ssize_t received = ::recv(fd, answer, sizeof(answer), 0);
        const nlmsghdr *header = reinterpret_cast<const nlmsghdr *>(answer);
        // With NLM_F_ACK the kernel reports success as an NLMSG_ERROR message too, with error code
        // 0. The length test also covers a failed recv, which returns -1, so the answer buffer is
        // not read unless it was filled.
        if (received >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && header->nlmsg_type == NLMSG_ERROR) {
            const nlmsgerr *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
            deleted = error->error == 0;
        }
    }
    ::close(fd);
    return deleted;
}

} // namespace

OvInterfaceAndAddr::OvInterfaceAndAddr(const QString &name, const QHostAddress &address,
    const QNetworkInterface &networkInterface):
    name(name), address(address), networkInterface(networkInterface)
{
}

// The lock is released between the test and the enumeration, so two threads that both find the
// cache stale may both enumerate; the one that finishes last leaves its list behind.
QList<OvInterfaceAndAddr> localIPv4Interfaces()
{
    InterfaceCache &cache = interfaceCache();
    {
        QMutexLocker lock(&cache.mutex);
        // With refreshedAt at 12000, a call at 16999 is served from the cache and one at 17000
        // enumerates again.
        if (!cache.interfaces.isEmpty() && cache.now() - cache.refreshedAt < kInterfaceCacheMs)
            return cache.interfaces;
    }
    const QList<OvInterfaceAndAddr> fresh = enumerateInterfaces();
    QMutexLocker lock(&cache.mutex);
    cache.refreshedAt = cache.now();
    cache.interfaces = fresh;
    return fresh;
}

QList<QHostAddress> localIPv4Addresses()
{
    QList<QHostAddress> result;
    for (const OvInterfaceAndAddr &iface: localIPv4Interfaces())
        result.append(iface.address);
    if (result.isEmpty())
        result.append(QHostAddress(QStringLiteral("127.0.0.1")));
    return result;
}

QList<QNetworkAddressEntry> localIPv4AddressEntries()
{
    QList<QNetworkAddressEntry> result;
    for (const QNetworkInterface &iface: QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry: iface.addressEntries()) {
            if (isUsableIPv4(entry.ip()) && entry.netmask().toIPv4Address() != 0)
                result.append(entry);
        }
    }
    return result;
}

bool isInAnySubnet(const QHostAddress &address, const QList<QNetworkAddressEntry> &entries)
{
    for (const QNetworkAddressEntry &entry: entries) {
        if (entry.ip().isInSubnet(address, entry.prefixLength()))
            return true;
    }
    return false;
}

bool isIPv4Text(const QString &text)
{
    in_addr parsed{};
    // s_addr is in network order, but 0 and all ones read the same in either order, so no
    // conversion is needed.
    return inet_aton(text.toLatin1().constData(), &parsed) != 0 && parsed.s_addr != 0 && parsed.s_addr != 0xFFFFFFFFu;
}

int commonPrefixLength(const char *a, const char *b)
{
    int count = 0;
    while (a[count] != '\0' && a[count] == b[count])
        ++count;
    return count;
}

bool isCloserAddress(const QString &reference, const QString &candidate, const QString &current)
{
    const QByteArray ref = reference.toLocal8Bit();
    const QByteArray cand = candidate.toLocal8Bit();
    const QByteArray cur = current.toLocal8Bit();
    // The strict comparison keeps current on a tie, which is what makes closestLocalAddress prefer
    // the earliest candidate.
    return commonPrefixLength(ref.constData(), cur.constData()) < commonPrefixLength(ref.constData(), cand.constData());
}

QHostAddress closestLocalAddress(const QString &remote, const QList<QHostAddress> &candidates)
{
    QString best;
    for (const QHostAddress &candidate: candidates) {
        const QString text = candidate.toString();
        if (isCloserAddress(remote, text, best))
            best = text;
    }
    return QHostAddress(best);
}

// refreshedAt is left alone, so the next age is the new clock's time minus one read from the old
// clock.
void ovSetInterfaceCacheClockForTest(std::function<qint64()> clock)
{
    InterfaceCache &cache = interfaceCache();
    QMutexLocker lock(&cache.mutex);
    cache.clockForTest = std::move(clock);
}

QString getMacByIP(const QString &host, bool arpRequest)
{
    std::function<QString(const QString &, bool)> lookup;
    {
        QMutexLocker lock(&g_hooksMutex);
        // Copied so that the hook runs unlocked and may itself call functions that take
        // g_hooksMutex. It receives the host text unresolved; the overload for QHostAddress does
        // not consult it.
        lookup = g_macLookup;
    }
    if (lookup)
        return lookup(host, arpRequest);
    return getMacByIP(resolveAddress(host), arpRequest);
}

QString getMacByIP(const QHostAddress &address, bool arpRequest)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return QString();
    if (!arpRequest)
        return lookUpArpTable(address);

    // Sent even when the table already has an entry for the address.
    provokeArpRequest(address);
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const QString mac = lookUpArpTable(address);
        // The time is tested after the lookup, so the table is read at least once and a MAC found
        // on the last read still counts. On time-out mac is empty.
        if (!mac.isEmpty() || timer.elapsed() >= kArpWaitMs)
            return mac;
        QThread::msleep(kArpPollMs);
    }
}

void removeArpEntry(const QHostAddress &address)
{
    const QString ip = address.toString();
    QList<ArpRow> rows;
    if (ip.isEmpty() || !readArpTable(&rows))
        return;
    // After each deletion the table is read again; the walk starts over while
    // deletions keep shrinking it, so it ends.
    for (int i = 0; i < rows.size(); ++i) {
        // A row whose deletion fails is passed over, and the walk goes on to the address's rows on
        // other devices.
        if (rows.at(i).ip != ip || !deleteNeighbour(address, rows.at(i).device))
            continue;
        QList<ArpRow> after;
        if (!readArpTable(&after) || after.size() >= rows.size())
            return;
        rows = after;
        // The loop's ++i turns this into 0, the first row of the new table; indexes into the old
        // one no longer apply.
        i = -1;
    }
}

void ovSetArpTablePathForTest(const QString &path)
{
    QMutexLocker lock(&g_hooksMutex);
    g_arpTablePath = path;
}

// A lookup that getMacByIP has already copied still runs to its end after being replaced here.
void ovSetMacLookupForTest(std::function<QString(const QString &, bool)> lookup)
{
    QMutexLocker lock(&g_hooksMutex);
    g_macLookup = std::move(lookup);
}
