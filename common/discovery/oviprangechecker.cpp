/*
 * Builds one probe per address, runs the blocking HTTP requests in parallel and then collects the
 * hosts that answered. Each probe writes only to its own vector element, so results need no lock
 * and keep address order.
 */
#include "oviprangechecker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtNetwork/QAuthenticator>

#include "discovery/ovaddressrange.h"
#include "foundation/ovlog.h"
#include "network/simplehttpclient.h"

OvIprangeCheckerHelper::OvIprangeCheckerHelper(quint32 ip, int port): ip(ip), port(port)
{
}

void OvIprangeCheckerHelper::probe()
{
    // Cleared first, so a repeated probe that fails does not keep an earlier success.
    online = false;
    OvSimpleHttpClient client(QHostAddress(ip), quint16(port), OvIprangeChecker::probeTimeoutMs, QAuthenticator());
    if (client.doGET(QByteArray(), true) != -1) {
        discoveredAddress = client.localAddress();
        online = true;
    }
}

OvIprangeChecker::OvIprangeChecker() = default;
OvIprangeChecker::~OvIprangeChecker() = default;

QVector<OvIprangeCheckerHelper> OvIprangeChecker::probesForRange(quint32 first, quint32 last, int port)
{
    QVector<OvIprangeCheckerHelper> probes;
    // Must precede the count, as the unsigned subtraction would wrap for an inverted range.
    if (last < first)
        return probes;
    // Counted in 64 bits: the full IPv4 range has 4294967296 addresses, one more than 32 bits can
    // express.
    const quint64 count = quint64(last) - first + 1;
    if (count > ovMaxAddressRangeSize) {
        ovWarning(QStringLiteral("Range of %1 addresses refused; at most %2 are checked.")
                      .arg(count).arg(ovMaxAddressRangeSize));
        return probes;
    }
    probes.reserve(int(count));
    for (quint64 ip = first; ip <= last; ++ip)
        probes.append(OvIprangeCheckerHelper(quint32(ip), port));
    return probes;
}

QStringList OvIprangeChecker::findOnlineHosts(const QHostAddress &first, const QHostAddress &last, int port)
{
    QVector<OvIprangeCheckerHelper> probes = probesForRange(first.toIPv4Address(), last.toIPv4Address(), port);
    if (!probes.isEmpty()) {
        // Lives just as long as the blocking map, so the added pool capacity is given back before
        // the results are collected.
        OvExtraPoolThreads extra(extraPoolThreads);
        QtConcurrent::blockingMap(probes, &OvIprangeCheckerHelper::probe);
    }
    QStringList result;
    for (const OvIprangeCheckerHelper &probe: probes) {
        if (probe.online)
            result.append(QHostAddress(probe.ip).toString());
    }
    return result;
}
