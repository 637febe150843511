/*
 * Answers questions about sockets from the kernel's netlink diagnostics and about processes from
 * /proc, and sets up loopback listeners that leave connects waiting. Most socket questions go
 * through forEachTcpSocket, which dumps the table for a mask of states and hands each record to a
 * lambda that filters and sums; heldSocket looks up one socket by its exact ends instead. Process
 * figures are read anew on each call, so two calls may see different moments. Ports in the
 * kernel's records are in network byte order and are converted before they are compared.
 */
#include "korvel_process_probe.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QThread>

#include <cerrno>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korveltest {

// The port goes both ways: the wanted one comes in, and the one the kernel bound goes out, so a 0
// turns into a real number. On failure it keeps its old value. The caller owns the returned
// descriptor and must close it.
int listenWithoutAccepting(const char *address, int *port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(quint16(*port));
    ::inet_pton(AF_INET, address, &in.sin_addr);
    socklen_t length = sizeof(in);
    // getsockname has to come last, since the port for a request of 0 is known only after bind.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0 || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(in.sin_port);
    return fd;
}

int localPort(int fd)
{
    sockaddr_in local = {};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

// The initializer writes m_port through a pointer. This works because m_port is declared before
// m_listener: with the order swapped, the default 0 of m_port would be set afterwards and wipe out
// the port just found.
FullTarget::FullTarget(const char *address):
    m_listener(listenWithoutAccepting(address, &m_port))
{
    // More than the backlog of listenWithoutAccepting.
    constexpr int kFillers = 8;
    // Linux queues one connection more than the backlog, so with the default of 4 five of the
    // eight fillers fit and the others stay with their SYN unanswered. Without a listener the loop
    // does not run.
    for (int i = 0; m_listener >= 0 && i < kFillers; ++i) {
        // Non-blocking, because a filler that finds the queue full gets no answer and would hold
        // the constructor up in connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_port = htons(quint16(m_port));
        ::inet_pton(AF_INET, address, &in.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
        m_fillers.push_back(fd);
        // Fillers left in SYN sent look like any other connect under way; connectsUnderWay tells
        // them apart by these ports.
        m_fillerPorts.insert(localPort(fd));
    }
}

FullTarget::~FullTarget()
{
    for (int fd: m_fillers)
        ::close(fd);
    if (m_listener >= 0)
        ::close(m_listener);
}

bool FullTarget::isFull() const
{
    // For a listening socket the kernel gives the queue's length and its
    // backlog in these two fields.
    tcp_info info = {};
    socklen_t size = sizeof(info);
    // With a backlog of 4, five queued connections give 5 > 4 and the target is full; at four it
    // still takes one more.
    return ::getsockopt(m_listener, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > info.tcpi_sacked;
}

int FullTarget::connectsUnderWay() const
{
    return connectsUnderWayTo(m_port, m_fillerPorts);
}

namespace {

// A missing folder gives -1, an empty one 0. QDir::System is needed for /proc/<pid>/fd: links such
// as "socket:[123]" lead to no real path, and QDir lists broken links only with that flag.
int entryCount(const QString &path)
{
    const QDir dir(path);
    return dir.exists() ? int(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size()) : -1;
}

QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The fields of the process's stat line from the state on (field 3 of the
// whole line is [0]); empty when the process is gone.
QList<QByteArray> statFieldsFromState(qint64 pid)
{
    const QByteArray stat = readProcFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name may hold blanks: the fields count from its ')'.
    const int end = stat.lastIndexOf(')');
    // Skips the ')' and the blank after it: "42 (a b) S 1" gives "S" as [0] and "1" as [1].
    return end < 0 ? QList<QByteArray>() : stat.mid(end + 2).split(' ');
}

// Every state but time-wait, which holds no data and no owner.
constexpr quint32 kLiveStates = ~(1u << TCP_TIME_WAIT) & ((1u << (TCP_CLOSING + 1)) - 1);

} // namespace

// Calls visit for each IPv4 TCP socket of this network namespace in one of
// the states (a mask of 1 << TCP_*), as the kernel's socket diagnostics tell
// them; false when the kernel cannot be asked. The kernel is asked for those
// states alone and hands binary records: the text table in /proc holds every
// socket, thousands of them in time-wait on a busy machine, and reading it
// took seconds there.
bool forEachTcpSocket(quint32 states, const std::function<void(const inet_diag_msg &)> &visit)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query = {};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every socket that matches the request rather than for a single one.
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = states;
    if (::send(fd, &query, sizeof(query), 0) != ssize_t(sizeof(query))) {
        ::close(fd);
        return false;
    }
    // The bytes are read in place as nlmsghdr records, so the buffer needs their alignment.
    alignas(nlmsghdr) char buffer[16384];
    // A dump may take several datagrams with several records each. Only the closing NLMSG_DONE
    // proves it complete; a failed or empty recv leaves the loop and returns false.
    for (;;) {
        const ssize_t length = ::recv(fd, buffer, sizeof(buffer), 0);
        if (length <= 0)
            break;
        int left = int(length);
        for (const nlmsghdr *header = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            // On an error, visit may already have run for earlier records, so a caller's sum is
            // partial when the result is false.
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                ::close(fd);
                return header->nlmsg_type == NLMSG_DONE;
            }
            visit(*static_cast<const inet_diag_msg *>(NLMSG_DATA(header)));
        }
    }
    ::close(fd);
    return false;
}

int processThreadCount(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QDir dir(tasks);
    if (!dir.exists())
        return -1;
    int count = 0;
    // A thread that ends between the listing and the read of its name yields an empty name, which
    // differs from the one left out, and is still counted.
    for (const QString &task: dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The writer of the log's counts waits for its minute; it serves
        // no one.
        if (readProcFile(tasks + QLatin1Char('/') + task + QStringLiteral("/comm")).trimmed() != "OvLogCounts")
            ++count;
    }
    return count;
}

int processDescriptorCount(qint64 pid)
{
    return entryCount(QStringLiteral("/proc/%1/fd").arg(pid));
}

// Twenty equal readings in a row, 50 ms apart, make the second of rest, and any change starts the
// count again. A maxMs of 3000 allows 60 polls; below 1000 the twenty are never reached and the
// last reading is returned. The time figure itself takes comes on top.
int settledFigure(const std::function<int()> &figure, int maxMs)
{
    int last = figure();
    for (int steady = 0, i = 0; i < maxMs / 50 && steady < 20; ++i) {
        QThread::msleep(50);
        const int now = figure();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

qint64 processCpuMs(qint64 pid)
{
    const QList<QByteArray> fields = statFieldsFromState(pid);
    // Index 0 is field 3, so fields 14 and 15 are [11] and [12], and 13 entries are needed. At 100
    // ticks a second, 250 ticks give 2500 ms.
    if (fields.size() < 13)
        return -1;
    // utime and stime are fields 14 and 15 of the whole line.
    const qint64 ticks = fields[11].toLongLong() + fields[12].toLongLong();
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

bool processRunsAndHasNotBegunToExit(qint64 pid)
{
    const QList<QByteArray> fields = statFieldsFromState(pid);
    // A process that is gone gives an empty list and fails the size check; "Z" is a zombie and "X"
    // a dead process. Field 9 of the whole line is [6] here.
    if (fields.size() < 7 || fields[0] == "Z" || fields[0] == "X")
        return false;
    // The kernel's PF_EXITING, in field 9 of the whole line; the main
    // thread's descriptors are closed only after it is set.
    constexpr quint64 kExiting = 0x4;
    return (fields[6].toULongLong() & kExiting) == 0;
}

namespace {

// A "<name>: <n> kB" field of the process's status.
qint64 statusKiB(qint64 pid, const QByteArray &name)
{
    // The name is passed with its colon, so a longer field name cannot match. "VmRSS:   1234 kB"
    // is cut to "1234 kB", and its first word gives 1234.
    for (const QByteArray &line: readProcFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

qint64 processRssKiB(qint64 pid)
{
    return statusKiB(pid, "VmRSS:");
}

qint64 processPeakRssKiB(qint64 pid)
{
    return statusKiB(pid, "VmHWM:");
}

qint64 unreadBytesOnPort(int port)
{
    qint64 total = 0;
    forEachTcpSocket(kLiveStates, [&](const inet_diag_msg &socket) {
        if (ntohs(socket.id.idiag_sport) == port)
            total += socket.idiag_rqueue;
    });
    return total;
}

int ownedSocketsTo(const char *address, int port)
{
    in_addr remoteAddress = {};
    if (::inet_pton(AF_INET, address, &remoteAddress) != 1)
        return -1;
    int count = 0;
    forEachTcpSocket(kLiveStates, [&](const inet_diag_msg &socket) {
        // Both addresses are in network byte order and compare directly. An inode of 0 marks a
        // socket that its process has closed while the kernel still keeps it.
        if (socket.id.idiag_dst[0] == remoteAddress.s_addr && ntohs(socket.id.idiag_dport) == port
            && socket.idiag_inode != 0)
            ++count;
    });
    return count;
}

int heldSocket(const char *localAddress, int localPort, const char *remoteAddress, int remotePort)
{
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query = {};
    // The addresses are read before the netlink socket is opened, so this return has no descriptor
    // to close.
    if (::inet_pton(AF_INET, localAddress, &query.request.id.idiag_src[0]) != 1
        || ::inet_pton(AF_INET, remoteAddress, &query.request.id.idiag_dst[0]) != 1)
        return -1;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up the one socket named by the addresses and ports, and
    // one message holds the answer.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = htons(quint16(localPort));
    query.request.id.idiag_dport = htons(quint16(remotePort));
    // A cookie left at zero would be compared with the socket's own and the lookup refused; this
    // value turns that check off.
    query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char buffer[4096];
    const ssize_t length = ::send(fd, &query, sizeof(query), 0) == ssize_t(sizeof(query))
        ? ::recv(fd, buffer, sizeof(buffer), 0)
        : -1;
    ::close(fd);
    const nlmsghdr *header = reinterpret_cast<const nlmsghdr *>(buffer);
    if (length <= 0 || !NLMSG_OK(header, int(length)))
        return -1;
    if (header->nlmsg_type == NLMSG_ERROR) {
        const nlmsgerr *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        // ENOENT is a real answer, no such socket, and so 0; other errors leave the question open.
        return error->error == -ENOENT ? 0 : -1;
    }
    return static_cast<const inet_diag_msg *>(NLMSG_DATA(header))->idiag_inode != 0 ? 1 : 0;
}

int connectsUnderWayTo(int port, const QSet<int> &leftOutLocalPorts)
{
    int count = 0;
    const bool asked = forEachTcpSocket(1u << TCP_SYN_SENT, [&](const inet_diag_msg &socket) {
        if (ntohs(socket.id.idiag_dport) == port && !leftOutLocalPorts.contains(ntohs(socket.id.idiag_sport)))
            ++count;
    });
    return asked ? count : -1;
}

// Works in two steps: it collects the inodes of the listeners on the port, written as
// "socket:[12345]", then looks for one of these texts among the links in the process's fd folder.
// Several sockets may listen on one port at different addresses, hence a list.
bool processListensOn(qint64 pid, int port)
{
    QList<QByteArray> listeners;
    forEachTcpSocket(1u << TCP_LISTEN, [&](const inet_diag_msg &socket) {
        if (ntohs(socket.id.idiag_sport) == port)
            listeners.append("socket:[" + QByteArray::number(socket.idiag_inode) + "]");
    });
    if (listeners.isEmpty())
        return false;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &name: QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        // readlink adds no terminator, so the text is taken by its length. A descriptor closed
        // since the listing fails here and is passed over.
        const ssize_t length = ::readlink(path.constData(), target, sizeof(target) - 1);
        if (length > 0 && listeners.contains(QByteArray(target, int(length))))
            return true;
    }
    return false;
}

// Only the soft limit moves, and only upwards: one that is already high enough stays, and the hard
// limit is never changed.
bool raiseDescriptorLimitTo(int count)
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= rlim_t(count))
        return true;
    if (limit.rlim_max < rlim_t(count))
        return false;
    limit.rlim_cur = rlim_t(count);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace korveltest
