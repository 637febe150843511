#pragma once

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <functional>

#include "network/ovresolveaddress.h"

// The MAC address of an IPv4 host as six upper-case hexadecimal pairs joined by
// "-", or an empty text when it is unknown. With arpRequest the kernel is made
// to resolve the neighbour first (a datagram to the host) and its answer is
// awaited for up to 1000 ms; without, only the kernel's ARP table is read.
QString getMacByIP(const QString &host, bool arpRequest);

// Reads the ARP table from another file than "/proc/net/arp"; empty restores it.
void ovSetArpTablePathForTest(const QString &path);
// Answers getMacByIP from a function instead of the kernel; empty restores it.
void ovSetMacLookupForTest(std::function<QString(const QString &host, bool arpRequest)> lookup);
