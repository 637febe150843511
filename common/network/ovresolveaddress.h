#pragma once

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

// A dotted IPv4 text as that address; otherwise a host-name lookup and its
// first IPv4 address; a null address when there is none. Blocks for the
// lookup; any thread.
QHostAddress resolveAddress(const QString &host);
