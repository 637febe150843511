/*
 * Turns host text into an IPv4 address: inet_aton is tried first, and a blocking lookup, counted
 * in an atomic that threads share, when that gives no usable one.
 */
#include "network/ovresolveaddress.h"

#include <QtNetwork/QHostInfo>

#include <arpa/inet.h>

#include <atomic>

namespace {

std::atomic<int> g_lookups{0};

} // namespace

QHostAddress resolveAddress(const QString &host)
{
    const QByteArray ascii = host.toLatin1();
    in_addr parsed{};
    // inet_aton gives network byte order and QHostAddress takes host order: "10.1" becomes
    // 10.0.0.1.
    if (inet_aton(ascii.constData(), &parsed) != 0 && parsed.s_addr != 0 && parsed.s_addr != 0xFFFFFFFFu)
        return QHostAddress(ntohl(parsed.s_addr));

    ++g_lookups;
    const QHostInfo info = QHostInfo::fromName(host);
    for (const QHostAddress &address: info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address;
    }
    return QHostAddress();
}

int resolveAddressLookupCountForTest()
{
    return g_lookups.load();
}
