/*
 * Asks the kernel over a netlink socket how many bytes the far end of a loopback TCP connection
 * has yet to read. The constructor works out once which socket to ask about and opens the netlink
 * socket; each unreadBytes call sends that stored request under a new sequence number and picks
 * out the matching answer. If the setup fails at any point, diag stays -1 and unreadBytes answers
 * -1 without asking.
 */
#include "loopbackpeer.h"

#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool isLoopback(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)
            || (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127);
    }
    return false;
}

// The address and port of a socket address into a diagnostics socket id.
void copyEnd(const sockaddr_storage &address, __be16 *port, __be32 *words)
{
    // Ports and addresses stay in network byte order, as the request wants them. The other branch
    // may assume IPv6, since the constructor lets only loopback addresses of one family through.
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        *port = in.sin_port;
        words[0] = in.sin_addr.s_addr;
    } else {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        *port = in6.sin6_port;
        std::memcpy(words, &in6.sin6_addr, sizeof(in6.sin6_addr));
    }
}

} // namespace

struct OvLoopbackPeer::Private
{
    // -1 when the peer cannot be asked about.
    int diag = -1;
    // Names the peer's socket: its own end is our far end.
    inet_diag_req_v2 request = {};
    quint32 sequence = 0;
};

OvLoopbackPeer::OvLoopbackPeer(int fd):
    d(new Private)
{
    sockaddr_storage local = {};
    sockaddr_storage remote = {};
    socklen_t localLength = sizeof(local);
    socklen_t remoteLength = sizeof(remote);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &remoteLength) != 0
        || local.ss_family != remote.ss_family || !isLoopback(remote))
        return;
    inet_diag_req_v2 &request = d->request;
    request.sdiag_family = quint8(remote.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    // The ends are swapped on purpose: if we are port 40000 connected to port 7001, the socket
    // asked about has source 7001 and destination 40000. Unswapped, the answer would be our own
    // receive queue.
    copyEnd(remote, &request.id.idiag_sport, request.id.idiag_src);
    copyEnd(local, &request.id.idiag_dport, request.id.idiag_dst);
    // Without a cookie the socket is looked up by its addresses and ports alone.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    d->diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
}

OvLoopbackPeer::~OvLoopbackPeer()
{
    if (d->diag >= 0)
        ::close(d->diag);
}

qint64 OvLoopbackPeer::unreadBytes()
{
    if (d->diag < 0)
        return -1;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query = {};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    // Raised before every send, so an answer left over from an earlier call carries another number
    // and is skipped below.
    query.header.nlmsg_seq = ++d->sequence;
    query.request = d->request;
    if (::send(d->diag, &query, sizeof(query), 0) != ssize_t(sizeof(query)))
        return -1;
    // The system answers within the send; an answer to an earlier question
    // that was not read is passed over.
    alignas(nlmsghdr) char buffer[1024];
    for (;;) {
        // Never blocks: once the queue is empty, recv fails and the loop ends with -1.
        const ssize_t length = ::recv(d->diag, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (length <= 0)
            return -1;
        auto *header = reinterpret_cast<nlmsghdr *>(buffer);
        if (!NLMSG_OK(header, int(length)) || header->nlmsg_seq != d->sequence)
            continue;
        // An error answer: no such socket.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return -1;
        // The unsigned 32-bit count is widened to qint64, so no real count can look like -1.
        return static_cast<const inet_diag_msg *>(NLMSG_DATA(header))->idiag_rqueue;
    }
}
