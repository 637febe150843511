#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>

// One probe of a range check: an HTTP GET of "/" on ip:port.
struct OvIprangeCheckerHelper
{
    OvIprangeCheckerHelper() = default;
    OvIprangeCheckerHelper(quint32 ip, int port);

    quint32 ip = 0; // host byte order
    int port = 0;
    bool online = false;
    // The local address through which the host answered; null until then.
    QHostAddress discoveredAddress;

    // Online when the blocking HTTP client recognises the answer (200, 302,
    // 401 or 402): connect within 3000 ms, each read and write within 1500 ms.
    void probe();
};

// Finds the hosts of an IPv4 range that answer HTTP on a port. One object may
// run any number of checks one after another.
class OvIprangeChecker: public QObject
{
    Q_OBJECT

public:
    OvIprangeChecker();
    ~OvIprangeChecker() override;

    // The dotted texts of the hosts from first to last (both included) that
    // answered, in address order. The probes run in parallel on Qt's global
    // thread pool, whose capacity is raised by 32 for the check; the caller's
    // thread blocks until all are done. An inverted range probes nothing; a
    // range of more than 65536 addresses is refused with a warning.
    QStringList findOnlineHosts(const QHostAddress &first, const QHostAddress &last, int port);

    // The probes of the range, in ascending order; empty for an inverted or
    // too large range (the latter with a warning).
    static QVector<OvIprangeCheckerHelper> probesForRange(quint32 first, quint32 last, int port);

    static constexpr int extraPoolThreads = 32;
    static constexpr int probeTimeoutMs = 1500;
};
