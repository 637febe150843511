#pragma once

#include <QtCore/QDebug>
#include <QtCore/QString>

#include "api/proto/ovkvpair.h"

// The installation's outgoing mail settings, as the central server keeps
// them in "EMAIL_" pairs. A plain value.
struct OvEmailSettings
{
    enum ConnectionType: int
    {
        Unsecure = 0,
        Ssl = 1,
        Tls = 2
    };

    QString server;
    QString user;
    QString password;
    QString signature;
    ConnectionType connectionType = Unsecure;
    // 0: the connection type's default port.
    int port = 0;
    int timeout = 20;
    bool simple = true;

    // 465 for SSL, 587 for TLS, 25 otherwise.
    static int defaultPort(ConnectionType connectionType);
};

// The server settings a mail domain suggests; empty when none is known.
struct OvSmtpPreset
{
    QString server;
    OvEmailSettings::ConnectionType connectionType = OvEmailSettings::Unsecure;
    int port = 0;
};

// A single address in any letter case, surrounding blanks ignored, whose
// top-level domain has two to four letters.
bool isValidEmailAddress(const QString &address);

// EMAIL_HOST, EMAIL_PORT (the default port when 0), EMAIL_HOST_USER,
// EMAIL_FROM (the user), EMAIL_HOST_PASSWORD, EMAIL_USE_TLS, EMAIL_USE_SSL,
// EMAIL_SIMPLE, EMAIL_TIMEOUT (always 20) and EMAIL_SIGNATURE, in this order.
OvKvPairList emailSettingsToKvPairs(const OvEmailSettings &settings);
// Reads the pairs written above; flags count only as "True", TLS wins over
// SSL, and a port equal to the connection type's default reads as 0.
OvEmailSettings emailSettingsFromKvPairs(const OvKvPairList &pairs);

// The preset of the address's domain (compared exactly) from the compiled-in
// table ":/smtp.json", read on first use; the empty preset for an invalid
// address or an unknown domain. Any thread.
OvSmtpPreset smtpPresetFor(const QString &address);
// The defaults with the server, connection type and port of the preset.
OvEmailSettings defaultEmailSettingsFor(const QString &address);

// Reads the preset table from another file from the next lookup on; an empty
// path restores ":/smtp.json".
void ovSetSmtpPresetsPathForTest(const QString &path);

// The password shows as "***".
QDebug operator<<(QDebug debug, const OvEmailSettings &settings);
