#pragma once

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

// A dotted IPv4 text (also the short and hexadecimal forms such as "10.1")
// as that address; otherwise a host-name lookup and its first IPv4 address; a
// null address when there is none. 0.0.0.0 and 255.255.255.255 go through the
// lookup. Blocks for the lookup; any thread.
QHostAddress resolveAddress(const QString &host);

// How many host-name lookups resolveAddress has made in this process.
int resolveAddressLookupCountForTest();
