#pragma once

#include <QtCore/QSet>
#include <QtCore/QtGlobal>

#include <functional>
#include <vector>

struct inet_diag_msg;

// Loopback sockets and /proc readings for the tests that try korvel as a
// hostile peer would.
namespace korveltest {

// Calls visit for each IPv4 TCP socket of this network namespace in one of
// the states (a mask of 1 << TCP_*), as the kernel's socket diagnostics tell
// them; false when the kernel cannot be asked.
bool forEachTcpSocket(quint32 states, const std::function<void(const inet_diag_msg &)> &visit);

// A listening socket on a free port (port 0) or the given one of the
// address, that accepts nothing unless the test does; -1 on failure. Its
// queue holds backlog connections: a target that accepts a burst from its
// own thread needs room for the burst, or a busy machine drops connects.
int listenWithoutAccepting(const char *address, int *port, int backlog = 4);

// The local port of a socket; 0 when it cannot be read.
int localPort(int fd);

// A listening socket on a free port of address whose accept queue is full
// of connects that nothing accepts: the kernel drops the SYN of any further
// connect to it, which then waits (for its own deadline, or a stop).
class FullTarget
{
public:
    explicit FullTarget(const char *address = "127.0.0.2");
    ~FullTarget();

    FullTarget(const FullTarget &) = delete;
    FullTarget &operator=(const FullTarget &) = delete;

    int port() const { return m_port; }
    // The queue holds more than its backlog: from now on a SYN is dropped.
    bool isFull() const;
    // Connects to it under way, but for the ones that fill it (see
    // connectsUnderWayTo).
    int connectsUnderWay() const;

private:
    int m_port = 0;
    int m_listener = -1;
    std::vector<int> m_fillers;
    QSet<int> m_fillerPorts;
};

// Figures of a running process, from /proc; -1 when they cannot be read.
// The threads leave out the writer of the log's counts ("OvLogCounts"),
// which lives while a count waits for the end of its minute.
int processThreadCount(qint64 pid);
int processDescriptorCount(qint64 pid);
// The figure once it has held for a second (polled every 50 ms), or its
// last reading after maxMs: a burst of start-up work or a probe connection
// has gone by then.
int settledFigure(const std::function<int()> &figure, int maxMs);
// User and system time together.
qint64 processCpuMs(qint64 pid);
// The process is there and not yet on its way out: an exit closes every
// descriptor the process holds, and what the process closed before that it
// closed itself.
bool processRunsAndHasNotBegunToExit(qint64 pid);
// The resident set size now, and its peak so far, in KiB.
qint64 processRssKiB(qint64 pid);
qint64 processPeakRssKiB(qint64 pid);

// Bytes that arrived for sockets of this network namespace whose local port
// is port and that their process has not read yet.
qint64 unreadBytesOnPort(int port);
// Sockets of this network namespace connected to address:port that a
// process still holds open (one it has closed has no owner in the system's
// table, or is gone); -1 for an address that does not read.
int ownedSocketsTo(const char *address, int port);
// Whether a process holds the socket of this network namespace from
// localAddress:localPort to remoteAddress:remotePort: 1 when one does, 0
// when none does (there is no such socket, or the system still sends what a
// process closed), -1 when the kernel cannot be asked. The kernel is asked
// for that socket alone: a dump of a busy machine's table may pass over a
// socket while others come and go.
int heldSocket(const char *localAddress, int localPort, const char *remoteAddress, int remotePort);

// Sockets of this network namespace whose connect to the TCP port is under
// way (SYN sent, no answer yet), but for those from the local ports left
// out; -1 when the kernel cannot be asked. The kernel is asked for that
// state alone, so that a table of thousands of sockets on a busy machine
// does not hold the answer up.
int connectsUnderWayTo(int port, const QSet<int> &leftOutLocalPorts = {});

// Whether the process itself holds a socket listening on the TCP port (of
// any IPv4 address of this network namespace). A port that was free a
// moment ago may have been taken by another test's process meanwhile: an
// answer on it alone says nothing about who answered.
bool processListensOn(qint64 pid, int port);

// Raises this process's descriptor limit to at least count; false when the
// hard limit does not allow it.
bool raiseDescriptorLimitTo(int count);

} // namespace korveltest
