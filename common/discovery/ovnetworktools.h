#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAddressEntry>
#include <QtNetwork/QNetworkInterface>

#include <functional>

#include "network/ovresolveaddress.h"

// The machine's IPv4 interfaces and addresses, and the MAC addresses of its
// neighbours. IPv4 only; nothing here throws. Any thread.

// One usable local interface: its name, the one IPv4 address chosen for it and
// the interface as enumerated.
struct OvInterfaceAndAddr
{
    OvInterfaceAndAddr(const QString &name, const QHostAddress &address, const QNetworkInterface &networkInterface);

    QString name;
    QHostAddress address;
    QNetworkInterface networkInterface;
};

// The interfaces that are up, each with its first IPv4 address other than
// 127.0.0.1 that passes the interface filter, in interface order. Served from
// a cache for 5000 ms after each enumeration (an empty list is not kept).
//
// The filter, read once per process at the first qualifying address: every
// command-line argument that, lower-cased and without leading "-", begins with
// "if=" adds one address per ";"-separated piece (empty or malformed pieces
// add the null address, which matches nothing); without such an argument the
// setting "if" of the program's own settings adds its non-empty pieces. A
// filter that is not empty is written once as the warning "Using net IF
// filter:". An empty filter lets every address through.
QList<OvInterfaceAndAddr> localIPv4Interfaces();
// The addresses of localIPv4Interfaces(); 127.0.0.1 alone when there is none.
QList<QHostAddress> localIPv4Addresses();
// Every IPv4 entry other than 127.0.0.1 with a netmask, of every interface,
// enumerated afresh; no up test and no filter.
QList<QNetworkAddressEntry> localIPv4AddressEntries();
// Whether the address lies in the subnet of one of the entries.
bool isInAnySubnet(const QHostAddress &address, const QList<QNetworkAddressEntry> &entries);
// Whether the text is a numeric IPv4 address other than 0.0.0.0 and
// 255.255.255.255 (short and hexadecimal forms included).
bool isIPv4Text(const QString &text);
// The number of leading characters a and b share.
int commonPrefixLength(const char *a, const char *b);
// Whether candidate shares more leading characters with reference than
// current does (texts, not address bits).
bool isCloserAddress(const QString &reference, const QString &candidate, const QString &current);
// The candidate that shares the most leading characters with remote, the
// earliest on a tie; null when none shares even the first one.
QHostAddress closestLocalAddress(const QString &remote, const QList<QHostAddress> &candidates);

// Replaces the clock of the interface cache (milliseconds); empty restores
// the monotonic clock.
void ovSetInterfaceCacheClockForTest(std::function<qint64()> clock);

// The MAC address of an IPv4 host as six upper-case hexadecimal pairs joined
// by "-", or an empty text when it is unknown. Only complete entries with a
// 6-byte address other than all-zero and broadcast count. With arpRequest the
// kernel is made to resolve the neighbour first (a datagram to the host) and
// its answer is awaited for up to 1000 ms; without, only the kernel's ARP
// table is read. The text form resolves the host with resolveAddress.
QString getMacByIP(const QString &host, bool arpRequest);
QString getMacByIP(const QHostAddress &address, bool arpRequest);

// Deletes the kernel's ARP entries of the address, on every device that has
// one. Needs CAP_NET_ADMIN; without it nothing happens.
void removeArpEntry(const QHostAddress &address);

// Reads the ARP table from another file than "/proc/net/arp"; empty restores it.
void ovSetArpTablePathForTest(const QString &path);
// Answers getMacByIP from a function instead of the kernel; empty restores it.
void ovSetMacLookupForTest(std::function<QString(const QString &host, bool arpRequest)> lookup);
