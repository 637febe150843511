#pragma once

#include <QtCore/QString>

#include <memory>

// What a network resource asks of the machine's network tools when it looks
// for another device at its address. The program installs discovery's real
// tools at start-up (ovInstallHostProbe); while none is installed nothing
// answers, so no conflict can be shown.
class OvHostProbe
{
public:
    virtual ~OvHostProbe();

    // The MAC address of an IPv4 host as six upper-case hexadecimal pairs
    // joined by "-", or empty when it is unknown. With arpRequest the host is
    // asked on the network first; without, only the system's ARP table is
    // read. Blocks.
    virtual QString getMacByIP(const QString &host, bool arpRequest) = 0;
    // Pings the host; true when it answered. Blocks.
    virtual bool ping(const QString &host, int count, int timeout, int size) = 0;

    // The installed probe, or null. Any thread.
    static std::shared_ptr<OvHostProbe> instance();
    static void setInstance(std::shared_ptr<OvHostProbe> probe);
};
