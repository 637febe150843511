#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

// Pings a host with the system's ping program, run with an argument vector
// (no shell): "-c <count> -s <size> -q -- <host>". The host must be an address
// or a host name; anything else is refused without starting a process. No
// state; any thread.
class OvPing
{
public:
    OvPing() = default;

    // True exactly when the program exited with code 0 within 30000 ms; a
    // program still running then is killed. The timeout argument is not used:
    // the program keeps its own reply time-out.
    bool ping(const QString &host, int count, int timeout, int size);

    // Whether the text may be handed to the ping program as its host.
    static bool isValidHost(const QString &host);

    // Runs another program with the same arguments; empty restores "ping".
    static void setProgramForTest(const QString &program);
    // Replaces the 30000 ms wait; 0 restores it.
    static void setWaitForTest(int ms);
};

// One element of a ping sweep.
struct PinagableT
{
    quint32 address = 0; // host byte order
    bool online = false;

    // Pings the address (2 pings of 32 bytes) and sets online.
    void ping();
};

// Pings every address from first up to, not including, end in parallel on
// Qt's global thread pool, whose capacity is raised by extraThreads for the
// run; returns the addresses that answered, in range order. Blocks. A range of
// more than 65536 addresses is refused with a warning.
QList<QHostAddress> pingSweep(const QHostAddress &first, const QHostAddress &end, int extraThreads);

// The range that nextFreeAddress walks: current is the address last handed
// out.
struct OvAddressRangeCursor
{
    QHostAddress first;
    QHostAddress last; // inclusive
    QHostAddress current;
};

// Looks for the next address after current, wrapping from last to first, that
// is neither in used (host byte order) nor answers a ping; stores it in
// current and returns true. False when every other address of the range has
// been tried (current itself is not), and at once when first > last, current
// lies outside [first, last] or the range holds more than 65536 addresses.
// Pings one address at a time on the calling thread.
bool nextFreeAddress(OvAddressRangeCursor &cursor, const QList<quint32> &used);
