#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "network/ovwake.h"
#include "network/throwingsocket.h"
#include "proxypacket.h"
#include "support/waituntil.h"

namespace {

const char *nameOf(OvSendResult result)
{
    switch (result) {
    case OvSendResult::Sent: return "sent";
    case OvSendResult::TimedOut: return "timed out";
    case OvSendResult::Failed: return "failed";
    case OvSendResult::Cancelled: return "cancelled";
    case OvSendResult::CutShort: return "cut short";
    }
    return "?";
}

// Bytes that reached fd and wait there to be read.
int unread(int fd)
{
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 ? queued : 0;
}

// Reads up to size bytes that are there; what it read.
ssize_t readSome(int fd, std::vector<char> &buffer, size_t size)
{
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
        return 0;
    return ::recv(fd, buffer.data(), qMin(size, buffer.size()), MSG_DONTWAIT);
}

// A message far larger than the connection holds is under way when the
// cancel comes, with the peer's receive buffer full. Its system opens the
// window again only once a share of that buffer (8 MB, the largest the
// system allows) has been read, so while the peer reads 40 KB/s nothing leaves the
// sender for over 10 s; the message must go on all the same, and be given up
// once the peer stops.
TEST(SendAll, AMessageUnderWayAtTheCancelGoesOnWhileThePeerReadsBehindAShutWindow)
{
    struct Case
    {
        const char *name;
        bool peerReads;
        OvSendResult expected;
    };
    const Case cases[] = {
        {"peer stopped", false, OvSendResult::CutShort},
        {"peer reads 40 KB/s", true, OvSendResult::Sent},
    };
    // Thirty times the pause between two reads of the peer, which a busy
    // machine may stretch.
    constexpr int kStalledMs = 3000;
    // Twice that: the peer reads 240 KB meanwhile, short of the 512 KB that
    // open the window.
    constexpr int kSlowReadingMs = 6000;
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int receiveBuffer = 4 * 1024 * 1024;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof(in);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&in), &length);
        throwing::TCPSocket socket;
        ASSERT_TRUE(socket.connect(QStringLiteral("127.0.0.1"), ntohs(in.sin_port), 3000));
        ASSERT_TRUE(ovSetUpMediaServerSocket(&socket));
        socket.setWriteTimeOut(60000);
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(peer, 0);
        OvWake cancel;
        ASSERT_TRUE(cancel.isValid());

        const char head[16] = {};
        const std::vector<char> data(32 * 1024 * 1024, 'm');
        const qint64 total = qint64(sizeof(head) + data.size());
        OvSendResult result = OvSendResult::Failed;
        std::atomic<bool> written{false};
        std::thread writer([&]() {
            result = ovSendAll(&socket, head, sizeof(head), data.data(), int(data.size()), cancel.descriptor(), kStalledMs);
            written = true;
        });
        // The peer's buffer is full once what waits there grows no more.
        int most = 0;
        QElapsedTimer sinceGrowth;
        sinceGrowth.start();
        ASSERT_TRUE(testWaitUntil([&]() {
            if (unread(peer) > most) {
                most = unread(peer);
                sinceGrowth.restart();
            }
            return most > 0 && sinceGrowth.elapsed() > 300;
        }, 10000));
        cancel.wake();

        if (c.peerReads) {
            std::vector<char> buffer(1 << 20);
            qint64 received = 0;
            QElapsedTimer reading;
            reading.start();
            while (reading.elapsed() < kSlowReadingMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                received += qMax<ssize_t>(0, readSome(peer, buffer, 4 * 1024));
            }
            // Then what is left, at full speed, until the writer has ended
            // and nothing more comes.
            while (received < total) {
                const ssize_t n = readSome(peer, buffer, buffer.size());
                if (n <= 0 && written)
                    break;
                received += qMax<ssize_t>(0, n);
            }
            EXPECT_EQ(received, total);
        }
        writer.join();
        EXPECT_STREQ(nameOf(result), nameOf(c.expected));
        ::close(peer);
    }
}

} // namespace
