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
// target or its pipes) passes it through keepBelow(), which leaves it where
// it is, moves it below the reserve, or closes it: the caller then waits, or
// does without it, as for a shortage. No client's descriptor stays on a kept
// number. Any thread.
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

// For a client's descriptor just opened: fd itself when it is not one of the
// reserve's numbers, else a duplicate at the lowest free number below them
// (fd closed); -1 with errno EMFILE, fd closed, when every lower number is
// taken. Also notes how near clients' descriptors have come to the reserve
// (nearReserve).
// With Keep, -1 leaves fd open where it is (the caller holds it until a
// number frees, see TCPServerSocket::accept).
enum class OnReserved
{
    Close,
    Keep,
};
int keepBelow(int fd, OnReserved onReserved = OnReserved::Close);
// A client's descriptor lately came within nearMargin numbers of the
// reserve. What accepts connections then asks isReached() before each
// accept, and leaves the connection waiting in the listen queue while it
// holds: accepted onto a kept number, the connection could only be closed.
bool nearReserve();
constexpr int nearMargin = 32;

} // namespace OvDescriptorReserve
