#pragma once

// Helpers shared by the socket classes of this folder; not part of the
// public interface.

#include <QtCore/QString>

#include <cerrno>

#include <netinet/in.h>

namespace ovnet {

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

// Waits for the descriptor to report any of the poll events; EINTR is
// retried with the time that is left. A negative time-out waits without
// limit. Returns the poll result: >0 ready, 0 timed out, <0 failure.
int pollDescriptor(int fd, short events, int timeoutMs, short *revents = nullptr);

// Raises the soft limit on open descriptors to the hard limit once per
// process: the relay holds well over a thousand connections.
void raiseDescriptorLimit();

// Resolves an IPv4 host text into addr (family, address, port). On failure
// returns false and sets errorText to "Couldn't resolve %1: %2."; translate
// tells whether the text passes through the "Socket" translations.
bool resolveIPv4(const QString &host, unsigned short port, sockaddr_in &addr, QString &errorText, bool translate);

// The port of a service name ("http") for the protocol ("tcp"); otherwise
// the text read as a number (0 when it is none).
unsigned short resolveService(const QString &service, const QString &protocol);

// Waits up to timeoutMs for a non-blocking connect in progress on fd.
// Established only when the descriptor turns writable with a clear
// SO_ERROR: a refused connection is reported writable too. On a refusal
// *soError holds its code; on a time-out or a failed wait it stays 0.
bool awaitConnect(int fd, int timeoutMs, int *soError);

} // namespace ovnet
