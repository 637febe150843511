#pragma once

// Small POSIX socket steps shared by korvel's listener and relay. All return
// values follow the system calls: -1 with errno set on failure.

#include <QtNetwork/QHostAddress>

namespace ovproxy {

bool setNonBlocking(int fd, bool on);
void setTimeouts(int fd, int readMs, int writeMs);
// Connects to exactly this address (no name lookup); waits at most timeoutMs
// and counts the connect as made only when SO_ERROR is 0. Returns the blocking
// descriptor or -1.
int connectTo(const QHostAddress &address, int port, int timeoutMs);
// Writes all bytes, waiting for writability up to timeoutMs per wait; never
// raises SIGPIPE. Returns false on an error or time-out.
bool sendAll(int fd, const char *data, qint64 size, int timeoutMs);
// Closes, retrying nothing: a close interrupted by a signal has still closed.
void closeSocket(int &fd);
// Raises the soft descriptor limit to the hard one: the relay holds two
// descriptors per connection.
void raiseDescriptorLimit();

} // namespace ovproxy
