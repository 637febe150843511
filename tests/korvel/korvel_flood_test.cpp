// The korvel program tried as hostile clients would try it: oversized heads
// on kept-alive connections, a thousand trickling sockets, a peer that never
// reads, and a thousand partial heads held at once. Each must cost a bounded
// slot for a bounded time, and the process must come back to its idle
// threads and descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "korvel_central_fixture.h"
#include "korvel_program_fixture.h"
#include "support/korvel_fake_media_server.h"
#include "support/korvel_process_probe.h"
#include "support/waituntil.h"

namespace {

using namespace korveltest;

// Connects without waiting for anything and puts the socket in non-blocking
// mode; receiveBuffer 0 keeps the system's size.
int openClient(int port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(quint16(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The peer has closed or reset the connection (whatever it sent first is
// read and dropped); waits at most waitMs.
bool peerClosed(int fd, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EINTR;
    }
}

class KorvelFlood: public KorvelProgram
{
protected:
    // Starts korvel with its output in files (a flood writes more than a
    // pipe holds) and notes its idle threads and descriptors. A central
    // server that answers lets korvel finish its start first, so its own
    // connections stay as they are while the flood runs.
    void start()
    {
        installation.reset(new KorvelFakeInstallation());
        ASSERT_TRUE(installation->central().isListening());
        writeCentralSettings(root, *installation, port);
        first.setStandardOutputFile(root.filePath(QStringLiteral("stdout.txt")));
        first.setStandardErrorFile(root.filePath(QStringLiteral("stderr.txt")));
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(waitForListening(port));
        // Logged in, loaded, following the event stream, and its clock set.
        ASSERT_TRUE(testWaitUntil([this] {
            return !installation->central().eventRequests().isEmpty()
                && !installation->central().requestsFor("time").isEmpty();
        }, 15000));
        pid = first.processId();
        // The probe connection of waitForListening has gone once the count
        // stops moving.
        idleThreads = settledThreadCount();
        idleDescriptors = processDescriptorCount(pid);
    }

    std::unique_ptr<KorvelFakeInstallation> installation;

    // The count once it has held for a second: longer than an idle
    // connection thread is kept for reuse.
    int settledThreadCount()
    {
        int last = processThreadCount(pid);
        int steady = 0;
        for (int i = 0; i < 100 && steady < 20; ++i) {
            QThread::msleep(50);
            const int now = processThreadCount(pid);
            steady = now == last ? steady + 1 : 0;
            last = now;
        }
        return last;
    }

    // True once korvel is back to its idle threads and descriptors.
    bool backToIdle(int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (processThreadCount(pid) <= idleThreads && processDescriptorCount(pid) <= idleDescriptors)
                return true;
            QThread::msleep(50);
        }
        ADD_FAILURE() << processThreadCount(pid) << " threads (" << idleThreads << " idle), "
                      << processDescriptorCount(pid) << " descriptors (" << idleDescriptors << " idle)";
        return false;
    }

    bool served()
    {
        const int fd = connectTo("127.0.0.1", port);
        if (fd < 0)
            return false;
        bool closed = false;
        const bool answered = sendAll(fd, "GET /events/x HTTP/1.1\r\n\r\n")
            && readUntilClosed(fd, 2000, &closed).startsWith("HTTP/1.1 404");
        ::close(fd);
        return answered;
    }

    qint64 pid = 0;
    int idleThreads = 0;
    int idleDescriptors = 0;
};

TEST_F(KorvelFlood, OversizedHeadsOnKeptAliveConnectionsCloseAtOnceWithOneWarningEach)
{
    start();
    const qint64 cpuBefore = processCpuMs(pid);
    constexpr int kConnections = 8;
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /events/x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
        bool closed = false;
        ASSERT_TRUE(readUntilClosed(fd, 500, &closed).startsWith("HTTP/1.1 404"));
        ASSERT_FALSE(closed);
        fds.push_back(fd);
    }
    // A second head of 1 MiB on each: far above what a head may be.
    const QByteArray filler(64 * 1024, 'f');
    for (int fd: fds) {
        bool sending = sendAll(fd, "GET /events/x HTTP/1.1\r\nX-Fill: ");
        for (int i = 0; i < 16 && sending; ++i)
            sending = sendAll(fd, filler);
    }
    for (int fd: fds) {
        EXPECT_TRUE(peerClosed(fd, 3000));
        ::close(fd);
    }
    EXPECT_TRUE(backToIdle());
    EXPECT_LT(processCpuMs(pid) - cpuBefore, 500);
    EXPECT_EQ(logText().count("Too large HTTP client request. Ignoring"), kConnections);
    EXPECT_TRUE(served());
}

TEST_F(KorvelFlood, TricklingSocketsAreAllClosedByTheHeadDeadline)
{
    constexpr int kSockets = 1010;
    constexpr int kDeadlineMs = 1500;
    if (!raiseDescriptorLimitTo(kSockets + 200))
        GTEST_SKIP() << "cannot open enough descriptors";
    environment.insert(QStringLiteral("KORVEL_HEAD_DEADLINE_MS"), QString::number(kDeadlineMs));
    start();

    const QByteArray head = "GET /events/x HTTP/1.1\r\nX-Slow: " + QByteArray(2000, 's') + "\r\n\r\n";
    std::vector<int> open;
    for (int i = 0; i < kSockets; ++i) {
        const int fd = openClient(port);
        ASSERT_GE(fd, 0) << i;
        open.push_back(fd);
    }
    // One byte per socket every 300 ms: each comes well within the 5 s read
    // time-out, so only the head's own deadline can end them.
    int closed = 0;
    QElapsedTimer timer;
    timer.start();
    // The bound is generous: a slow machine (or the sanitizers) starts the
    // thousand connection threads, and with them the deadlines, late.
    for (int step = 0; step < head.size() && !open.empty() && timer.elapsed() < kDeadlineMs + 20000; ++step) {
        for (auto it = open.begin(); it != open.end();) {
            ::send(*it, head.constData() + step, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (peerClosed(*it, 0)) {
                ::close(*it);
                it = open.erase(it);
                ++closed;
            } else {
                ++it;
            }
        }
        QThread::msleep(300);
    }
    EXPECT_EQ(closed, kSockets) << open.size() << " still open after " << timer.elapsed() << " ms";
    for (int fd: open)
        ::close(fd);
    EXPECT_TRUE(served());
    EXPECT_TRUE(backToIdle());
}

TEST_F(KorvelFlood, PeerThatNeverReadsIsDroppedOnceNothingMovesForTheWriteTimeOut)
{
    start();
    // A small window: korvel's answers pile up in its send buffer.
    const int fd = openClient(port, 4096);
    ASSERT_GE(fd, 0);
    QByteArray requests;
    for (int i = 0; i < 100; ++i)
        requests += "GET /events/x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    // Pipelined requests until korvel stops taking them for a second: its
    // processor is stuck sending.
    QElapsedTimer stalled;
    stalled.start();
    int offset = 0;
    // 2 MB of requests ask for far more answer than any socket buffer holds.
    qint64 total = 0;
    for (int rounds = 0; rounds < 100000 && stalled.elapsed() < 1000; ++rounds) {
        if (total >= 2 * 1024 * 1024) {
            QThread::msleep(50);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0 || !(p.revents & POLLOUT))
            continue;
        const ssize_t n = ::send(fd, requests.constData() + offset, size_t(requests.size() - offset),
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            offset = int((offset + n) % requests.size());
            total += n;
            stalled.restart();
        }
    }
    ASSERT_GE(stalled.elapsed(), 1000) << "korvel kept reading";
    EXPECT_GT(processThreadCount(pid), idleThreads);

    // The 5 s write time-out passes without a byte moving: korvel lets go
    // (the rest of the bound is for a slow machine).
    EXPECT_TRUE(backToIdle(5000 + 20000));
    ::close(fd);
    EXPECT_TRUE(served());
}

TEST_F(KorvelFlood, ThousandPartialHeadsHeldAtOnceStayUnder200MiB)
{
    constexpr int kSockets = 1000;
    if (!raiseDescriptorLimitTo(kSockets + 200))
        GTEST_SKIP() << "cannot open enough descriptors";
    start();
    const QByteArray partial = "GET /events/x HTTP/1.1\r\nX-Fill: " + QByteArray(60 * 1024 - 33, 'f');
    std::vector<int> fds;
    for (int i = 0; i < kSockets; ++i) {
        const int fd = openClient(port);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    for (int fd: fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ASSERT_TRUE(sendAll(fd, partial));
    }
    // Everything sent has been taken in by korvel's threads.
    QElapsedTimer timer;
    timer.start();
    while (unreadBytesOnPort(port) > 0 && timer.elapsed() < 20000)
        QThread::msleep(50);
    EXPECT_EQ(unreadBytesOnPort(port), 0);
    const qint64 peakKiB = processPeakRssKiB(pid);
#ifndef OV_SANITIZE_BUILD
    // The sanitizers' shadow memory and quarantine would not fit the figure.
    EXPECT_LT(peakKiB, 200 * 1024) << peakKiB << " KiB";
#endif
    for (int fd: fds)
        ::close(fd);
    EXPECT_TRUE(backToIdle());
}

} // namespace
