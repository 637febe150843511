#pragma once

#include <sys/resource.h>

// The descriptors a program keeps back from its clients: the highest numbers
// under its descriptor limit, a sixty-fourth of the limit and at most 64
// (16 of 1024, none under 64). The system gives a new descriptor the lowest
// free number, so a client's one that lands among them shows every lower
// number taken: what is left is the program's own, for what must not fail
// for want of a descriptor (a thread's event loop, the log, its own
// connections, a sanitizer's checks).
//
// Off until keep() (korvel at its start); from then on whatever opens a
// descriptor for a client (an accepted connection, a relay's socket to its
// target or its pipes) asks isReserved() of it, moves it below the reserve
// when it can (moveBelow), and otherwise gives it back and waits, or does
// without it, as for a shortage. Any thread.
namespace OvDescriptorReserve {

void keep();
// The numbers kept back under a limit (0 while none is kept).
int sizeFor(rlim_t limit);
// The numbers the reserve holds under a limit once it is kept, whether or
// not it is kept in this process (for what watches a program that keeps it).
int sizeUnder(rlim_t limit);
// The reserve is kept and fd is one of its numbers under the limit as it is
// now (another process may change it).
bool isReserved(int fd);
// For a client's descriptor that isReserved: a duplicate of it at the lowest
// free number below the reserve, with fd closed; -1, with fd as it was, when
// every such number is taken.
int moveBelow(int fd);
// The reserve is kept and every number below it is taken: a descriptor opened
// now takes one of the reserve's. What the program opens for work that may
// wait (a probe of a server) waits while this holds, and leaves the reserve
// to what must not fail. Opens and closes a descriptor to see.
bool isReached();

} // namespace OvDescriptorReserve
