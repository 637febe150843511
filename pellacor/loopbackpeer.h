#pragma once

#include <QtCore/QtGlobal>

#include <memory>

// The far end of a TCP connection on this machine, as the system's socket
// diagnostics show it. A sender sees its peer's reading only through the
// peer's receive window, which the peer's system opens again only once a
// share of its receive buffer has been read: behind a buffer of megabytes a
// steady slow reader takes bytes for many seconds before the window opens.
// The peer's own receive queue shows every byte it takes.
//
// One thread at a time.
class OvLoopbackPeer
{
public:
    // fd: a connected TCP socket, not owned; it must outlive this object.
    explicit OvLoopbackPeer(int fd);
    ~OvLoopbackPeer();

    OvLoopbackPeer(const OvLoopbackPeer &) = delete;
    OvLoopbackPeer &operator=(const OvLoopbackPeer &) = delete;

    // Bytes that reached the peer and wait there for it to read; -1 when the
    // system does not tell (the peer is not on a loopback address, the
    // diagnostics are not there, or the peer's socket is gone).
    qint64 unreadBytes();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
