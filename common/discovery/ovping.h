#pragma once

#include <QtCore/QString>

// Pings a host with the system's ping program, run with an argument vector
// (no shell). The host must be an address or a host name; anything else is
// refused without starting a process.
class OvPing
{
public:
    OvPing() = default;

    // True exactly when the program exited with code 0 within 30000 ms. The
    // timeout argument is not used.
    bool ping(const QString &host, int count, int timeout, int size);

    // Whether the text may be handed to the ping program as its host.
    static bool isValidHost(const QString &host);

    // Runs another program with the same arguments; empty restores "ping".
    static void setProgramForTest(const QString &program);
};
