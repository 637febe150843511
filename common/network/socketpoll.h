#pragma once

struct pollfd;

namespace net {

// Waits for the descriptor to report any of the poll events; EINTR is
// retried with the time that is left. A negative time-out waits without
// limit. Returns the poll result: >0 ready, 0 timed out, <0 failure.
int pollDescriptor(int fd, short events, int timeoutMs, short *revents = nullptr);

// The same for count descriptors at once; each one's revents is filled.
int pollDescriptors(pollfd *fds, int count, int timeoutMs);

// Bytes written to the socket that the peer has not yet taken (TCP: not yet
// acknowledged); -1 when the system does not tell. A socket reports room
// only once a good part of its buffer is free, which a slow reader takes
// long to make; this shows each byte the peer takes.
int unacknowledgedBytes(int fd);

} // namespace net
