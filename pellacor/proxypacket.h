#pragma once

#include <QtCore/QtGlobal>

namespace throwing {
class TCPSocket;
}

// The 16-byte little-endian head of every message to the media server:
//   0  sequence number
//   1  message type (ProxyPacketType)
//   2  video frame: DVR channel, else 0
//   3  video frame: stream information << 4, plus 1 for a key frame, else 0
//   4  payload length (int32)
//   8  type-specific: the frame time in microseconds (int64), or two int32
struct ProxyPacketHeader
{
    static constexpr int size = 16;

    quint8 sequence = 0;
    quint8 type = 0;
    quint8 channel = 0;
    quint8 flags = 0;
    qint32 length = 0;
    qint64 value = 0;

    // value as its two int32 halves: first in bytes 8-11, second in 12-15.
    void setPair(qint32 first, qint32 second)
    {
        value = qint64((quint64(quint32(second)) << 32) | quint32(first));
    }

    void write(quint8 *out) const;
};

enum ProxyPacketType
{
    PacketType_Media = 0,
    PacketType_RecordRange = 2,
    PacketType_MonthInfo = 3,
    PacketType_DayTable = 4,
};

enum class OvSendResult
{
    Sent,
    // The whole message was not out within the socket's write time-out.
    TimedOut,
    // A write or a wait for the socket failed.
    Failed,
    // Given up at the cancel before a byte of the message was written.
    Cancelled,
    // Given up after the cancel with part of the message written, once the
    // peer had stopped taking bytes.
    CutShort,
};

// How long a message under way at the cancel may wait, after the cancel,
// for the peer to take more bytes before it is given up. The bytes that leave
// the sender's socket show the peer's reading only when the peer's receive
// window opens again, which the peer's system does only once a share of its
// receive buffer has been read: with the default buffer on loopback in steps
// of 93 to 127 KB, 2 to 4.4 s apart at 30 to 50 KB/s, but with a buffer of
// megabytes only after many seconds (steps of 520 to 800 KB, 6 to 9 s apart
// at 90 KB/s, with SO_RCVBUF at the system's largest, 4 MB, which it
// doubles). So where the peer is on this machine, the
// bytes waiting in its own receive queue are watched too: every byte it reads
// counts, whatever its buffer. Elsewhere only a reader that takes about
// 25 KB/s or more behind the default buffer shows a step within this long.
constexpr int kStalledWriteMs = 6000;

// What the bridge's socket may hold unsent for the media server beyond the
// message being written: it takes more only while less than this waits
// unsent (TCP_NOTSENT_LOWAT), and one 64 KB segment may go beyond it, so a
// slow reader has at most about 128 KB of the old session to take after a
// second open. The send buffer itself is left to grow for the bytes on their
// way: bounded (64 KB) instead, it made the writer sleep every 256 KB for a
// wake-up from the reader's side, where a plain copy sleeps every 2 to 5 MB,
// and a fast stream went at half the speed where the cores idle.
constexpr int kUnsentBytes = 64 * 1024;

// Sets the connection to the media server up as the bridge writes to it:
// without delay, so that the data of a small frame, written after its head,
// does not wait for the peer's delayed acknowledgement, and with at most
// kUnsentBytes held unsent. False, with errno set, when the bound cannot be
// set.
bool ovSetUpMediaServerSocket(throwing::TCPSocket *socket);

// Writes first and then second whole, however many writes it takes, within
// the socket's write time-out (no limit when it is 0); what was written
// stays written. cancelFd, when not -1, is a descriptor that turns readable
// to say stop: from then on a message of which nothing went out is given up
// as soon as it would have to wait for the socket, and one under way is
// finished while the peer keeps taking bytes, within the time-out, and
// given up once the peer has taken none for stalledMs. Never raises SIGPIPE.
OvSendResult ovSendAll(throwing::TCPSocket *socket, const void *first, int firstSize, const void *second = nullptr,
    int secondSize = 0, int cancelFd = -1, int stalledMs = kStalledWriteMs);
