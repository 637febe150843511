#pragma once

#include <chrono>
#include <functional>

struct pollfd;

namespace net {

// Waits for the descriptor to report any of the poll events; EINTR is
// retried with the time that is left. A negative time-out waits without
// limit. Returns the poll result: >0 ready, 0 timed out, <0 failure.
int pollDescriptor(int fd, short events, int timeoutMs, short *revents = nullptr);

// The same for count descriptors at once; each one's revents is filled.
int pollDescriptors(pollfd *fds, int count, int timeoutMs);

using PollClock = std::chrono::steady_clock;

enum class PollResult
{
    // over() said the wait is done.
    Ready,
    // The deadline passed first.
    TimedOut,
    // A poll failed; errno tells why.
    Failed,
};

// Waits on count descriptors until over() says the wait is done, until the
// deadline (PollClock::time_point::max(): none) or until a poll fails.
// over() is asked after each poll that reports events (each descriptor's
// revents holds them) and, when stepMs > 0, after each stepMs without any
// (every revents 0), for what no descriptor shows; false goes on waiting.
// Each poll waits only what is left until the deadline, never past it: an
// interrupted call, a wake that over() turns down, or a step does not
// stretch the wait. A deadline already passed times out without a poll.
PollResult pollUntil(pollfd *fds, int count, PollClock::time_point deadline, const std::function<bool()> &over,
    int stepMs = 0);

// Bytes written to the socket that the peer has not yet taken (TCP: not yet
// acknowledged); -1 when the system does not tell. A socket reports room
// only once a good part of its buffer is free, which a slow reader takes
// long to make; this shows each byte the peer takes.
int unacknowledgedBytes(int fd);

} // namespace net
