#pragma once

// Helpers shared by the socket classes of this folder; not part of the
// public interface.

#include <QtCore/QString>

#include <cerrno>

#include <netinet/in.h>

#include "network/socketpoll.h"

namespace net {

// systemErrorText of an errno value.
QString errnoText(int code);

// errnoText of the calling thread's errno.
QString lastErrnoText();

// The operation would block or is in progress (the POSIX counterparts of
// the "would block" code of other socket layers).
inline bool isWouldBlock(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
}

// Raises the soft limit on open descriptors to the hard limit once per
// process: the relay holds well over a thousand connections.
void raiseDescriptorLimit();

// Resolves an IPv4 host text into addr (family, address, port). Returns 0,
// or the resolver's code of the failure (resolverText tells what it means).
int resolveIPv4(const QString &host, unsigned short port, sockaddr_in &addr);

// The resolver's own text for a code of resolveIPv4.
QString resolverText(int code);

// The dotted text of an IPv4 address; empty when it cannot be written.
QString dottedAddress(const sockaddr_in &addr);

// The port of a service name ("http") for the protocol ("tcp"); otherwise
// the text read as a number (0 when it is none).
unsigned short resolveService(const QString &service, const QString &protocol);

enum class ConnectStep {
    Connected,
    // A non-blocking socket's connect is under way.
    Started,
    // The connect failed (refused, unreachable, ...).
    Failed,
    // The wait for the connection ran out, or failed itself.
    TimedOut,
    // The switch to non-blocking mode for the wait did not take.
    NoModeSwitch,
};

// Connects fd to addr. A blocking socket (nonBlocking false) is switched to
// non-blocking mode for the call and back afterwards, and waits up to
// timeoutMs: it counts as connected only when the descriptor turns writable
// with a clear SO_ERROR, since a refused connection is reported writable too.
// A non-blocking socket whose connect is under way returns Started at once.
// Unless connected or started, *error holds the errno of the failure
// (ETIMEDOUT for a wait that ran out).
ConnectStep connectIPv4(int fd, const sockaddr_in &addr, bool nonBlocking, int timeoutMs, int *error);

} // namespace net
