#pragma once

#include <QtCore/QSettings>
#include <QtCore/QUrl>

// The central server's own settings store on this machine (system scope,
// "Marrowick"/"Vantrel"); korvel only reads it. Created on first use and kept
// until exit; any thread may read through it (QSettings is reentrant and the
// object is only read).
QSettings &ovSettings();

// "proxyPort" re-read from the store; 0, absent or not a number gives 7301,
// and a value that is there but no port (not a number, outside 1..65535) is
// reported with a warning.
int ovProxyPort();

// The central server's URL: https://<login>:<password>@localhost:<port>.
QUrl ovCentralServerUrl(QSettings &settings);
