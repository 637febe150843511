#pragma once

#include <QtCore/QtGlobal>

namespace ovproxy {

// Writes all bytes to a socket descriptor, waiting for writability up to
// timeoutMs per wait; never raises SIGPIPE. False on an error or time-out.
bool sendAll(int fd, const char *data, qint64 size, int timeoutMs);

} // namespace ovproxy
