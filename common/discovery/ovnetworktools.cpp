#include "ovnetworktools.h"

#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <QtCore/QElapsedTimer>
#include <QtNetwork/QUdpSocket>

#include "resource/ovmacaddress.h"

namespace {

constexpr int kArpWaitMs = 1000;
constexpr int kArpPollMs = 20;
constexpr quint16 kDiscardPort = 9;
// /proc/net/arp is small; a bound keeps a hostile replacement file harmless.
constexpr qint64 kMaxArpTableBytes = 4 * 1024 * 1024;

QMutex g_hooksMutex;
QString g_arpTablePath;
std::function<QString(const QString &, bool)> g_macLookup;

QString arpTablePath()
{
    QMutexLocker lock(&g_hooksMutex);
    return g_arpTablePath.isEmpty() ? QStringLiteral("/proc/net/arp") : g_arpTablePath;
}

// Lines: "IP address  HW type  Flags  HW address  Mask  Device"; flags 0x0
// marks an incomplete entry (no answer yet).
QString lookUpArpTable(const QHostAddress &address)
{
    QFile file(arpTablePath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray content = file.read(kMaxArpTableBytes);
    const QString ip = address.toString();
    const QList<QByteArray> lines = content.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 4 || QString::fromLatin1(fields.at(0)) != ip)
            continue;
        bool ok = false;
        const int flags = fields.at(2).toInt(&ok, 16);
        if (!ok || flags == 0)
            return QString();
        const OvMacAddress mac(QString::fromLatin1(fields.at(3)));
        return mac.toString();
    }
    return QString();
}

void provokeArpRequest(const QHostAddress &address)
{
    QUdpSocket socket;
    socket.writeDatagram(QByteArray(1, '\0'), address, kDiscardPort);
}

} // namespace

QString getMacByIP(const QString &host, bool arpRequest)
{
    std::function<QString(const QString &, bool)> lookup;
    {
        QMutexLocker lock(&g_hooksMutex);
        lookup = g_macLookup;
    }
    if (lookup)
        return lookup(host, arpRequest);

    const QHostAddress address = resolveAddress(host);
    if (address.isNull())
        return QString();
    if (!arpRequest)
        return lookUpArpTable(address);

    provokeArpRequest(address);
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const QString mac = lookUpArpTable(address);
        if (!mac.isEmpty() || timer.elapsed() >= kArpWaitMs)
            return mac;
        QThread::msleep(kArpPollMs);
    }
}

void ovSetArpTablePathForTest(const QString &path)
{
    QMutexLocker lock(&g_hooksMutex);
    g_arpTablePath = path;
}

void ovSetMacLookupForTest(std::function<QString(const QString &, bool)> lookup)
{
    QMutexLocker lock(&g_hooksMutex);
    g_macLookup = std::move(lookup);
}
