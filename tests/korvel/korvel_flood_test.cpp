// The korvel program tried as hostile clients would try it: oversized heads
// on kept-alive connections, a thousand trickling sockets, a peer that never
// reads, and a thousand partial heads held at once. Each must cost a bounded
// slot for a bounded time, and the process must come back to its idle
// threads and descriptors.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/ovdescriptorreserve.h"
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
    const int fd = connectTo("127.0.0.1", port, receiveBuffer);
    if (fd < 0)
        return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The peer has closed or reset the connection (whatever it sent first is
// read and dropped); waits at most waitMs.
bool peerClosed(int fd, int waitMs)
{
    QElapsedTimer waited;
    waited.start();
    char buffer[65536];
    for (;;) {
        // An answer may come a while before the close that follows it.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(qMax<qint64>(0, waitMs - waited.elapsed()))) <= 0)
            return false;
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
        }
        if (n == 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return true;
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
        ASSERT_TRUE(waitForListening(first, port));
        // Logged in, following the event stream, its clock set, and loaded
        // (the load waits up to 5 s for the stream's first message, which
        // this central server does not send).
        ASSERT_TRUE(testWaitUntil([this] {
            return !installation->central().eventRequests().isEmpty()
                && !installation->central().requestsFor("time").isEmpty()
                && logText().contains("The business rules are in");
        }, kGetGoingMs));
        pid = first.processId();
        // The start-up's own threads have settled once the count stops
        // moving.
        idleThreads = settledThreadCount();
        idleDescriptors = processDescriptorCount(pid);
    }

    std::unique_ptr<KorvelFakeInstallation> installation;

    // The count once it has held for a second: longer than an idle
    // connection thread is kept for reuse.
    int settledThreadCount()
    {
        return settledFigure([this] { return processThreadCount(pid); }, 5000);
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

    static constexpr const char *keptAliveRequest = "GET /events/x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";

    // A new client that has asked once on a kept-alive connection; *answer
    // is what came back.
    int askKeptAlive(QByteArray *answer)
    {
        const int fd = connectTo("127.0.0.1", port);
        *answer = fd >= 0 && sendAll(fd, keptAliveRequest) ? readAnswer(fd, 10000) : QByteArray();
        return fd;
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

// A client that trickles a body is let go once the body deadline has passed
// since the head, although each byte comes well within the read time-out.
TEST_F(KorvelFlood, TricklingBodyIsClosedByTheBodyDeadline)
{
    constexpr int kDeadlineMs = 1500;
    environment.insert(QStringLiteral("KORVEL_BODY_DEADLINE_MS"), QString::number(kDeadlineMs));
    start();
    const int fd = openClient(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /events/onEvent HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"));
    QElapsedTimer timer;
    timer.start();
    int sent = 0;
    bool closed = false;
    while (!closed && sent < 1000 && timer.elapsed() < kDeadlineMs + 20000) {
        ::send(fd, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++sent;
        closed = peerClosed(fd, 300);
    }
    EXPECT_TRUE(closed) << sent << " bytes of body sent in " << timer.elapsed() << " ms";
    ::close(fd);
    EXPECT_TRUE(served());
    EXPECT_TRUE(backToIdle());
}

// A REST request that pauses for longer than a new connection may stay
// silent (5 s), in its head, between head and body or in its body, is
// served: once it has begun, only the head's 10 s and the body's 30 s bound
// it. It gets the handler's own answer, and the next request on the
// connection finds the body taken, no more and no less.
TEST_F(KorvelFlood, PauseWithinTheDeadlinesDoesNotEndARequest)
{
    start();
    struct Case
    {
        const char *name;
        QByteArray before;
        QByteArray after;
    };
    // The handler answers a resource it does not know with 451 and its id:
    // no other part of korvel gives that answer.
    const QByteArray line = "POST /events/onEvent?res_id=paused&event_type=MServerFailure HTTP/1.1\r\n"
                            "Connection: keep-alive\r\n";
    const Case cases[] = {
        {"in the head", line + "Content-", "Length: 4\r\n\r\nbody"},
        {"between head and body", line + "Content-Length: 4\r\n\r\n", "body"},
        {"in the body", line + "Content-Length: 4\r\n\r\nbo", "dy"},
    };
    std::vector<int> clients;
    for (const Case &c: cases) {
        const int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(sendAll(fd, c.before)) << c.name;
        clients.push_back(fd);
    }
    // The pause is what is tried: past the 5 s, within the head's 10 s.
    QThread::msleep(6000);
    for (size_t i = 0; i < clients.size(); ++i) {
        const char *name = cases[i].name;
        EXPECT_TRUE(sendAll(clients[i], cases[i].after)) << name;
        const QByteArray answer = readAnswer(clients[i], 5000);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 451 ")) << name << ": " << answer.constData();
        EXPECT_TRUE(answer.endsWith("Resource with id 'paused' not found \n</root>\n")) << name << ": " << answer.constData();
        EXPECT_TRUE(sendAll(clients[i], "GET /events/x HTTP/1.1\r\n\r\n")) << name;
        bool closed = false;
        const QByteArray next = readUntilClosed(clients[i], 5000, &closed);
        EXPECT_TRUE(next.startsWith("HTTP/1.1 404 ")) << name << ": " << next.left(40).constData();
        EXPECT_TRUE(closed) << name;
        ::close(clients[i]);
    }
}

// With every slot taken by kept-alive clients waiting between requests, a
// new client is served: the one that has waited longest is closed for it.
TEST_F(KorvelFlood, IdleKeptAliveConnectionsMakeRoomOldestFirst)
{
    constexpr int kSlots = 6;
    environment.insert(QStringLiteral("KORVEL_MAX_CONNECTIONS"), QString::number(kSlots));
    start();
    std::vector<int> clients;
    for (int i = 0; i < kSlots + 2; ++i) {
        QByteArray answer;
        clients.push_back(askKeptAlive(&answer));
        ASSERT_GE(clients.back(), 0);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 404")) << "client " << i;
    }
    for (int i = 0; i < int(clients.size()); ++i)
        EXPECT_EQ(peerClosed(clients[i], i < 2 ? 5000 : 200), i < 2) << "client " << i;
    // The ones left are still served on their connections.
    ASSERT_TRUE(sendAll(clients.back(), keptAliveRequest));
    EXPECT_TRUE(readAnswer(clients.back(), 10000).startsWith("HTTP/1.1 404"));
    for (int fd: clients)
        ::close(fd);
}

// With no descriptor left for a new connection, as with every slot taken,
// the kept-alive connection that has waited longest for its next request is
// closed to make room, and the shortage is told once, with the limit. With
// none to close, a new client waits, at no cost of CPU, until a descriptor
// frees.
TEST_F(KorvelFlood, OutOfDescriptorsIdleKeptAliveConnectionsMakeRoom)
{
    constexpr int kSlots = 8;
    environment.insert(QStringLiteral("KORVEL_MAX_CONNECTIONS"), QString::number(kSlots));
    start();
    // The sanitizers' type checks need descriptors of their own the first
    // time they meet a class, and end the program when there are none: a
    // full house of slots goes the ways of the shortage first, while there
    // are.
    {
        std::vector<int> warming;
        for (int i = 0; i <= kSlots; ++i) {
            QByteArray answer;
            warming.push_back(askKeptAlive(&answer));
            ASSERT_TRUE(answer.startsWith("HTTP/1.1 404")) << i;
        }
        EXPECT_TRUE(peerClosed(warming.front(), 5000));
        for (int fd: warming)
            ::close(fd);
    }
    // So does the start of the thread that writes the counts of left-out
    // lines, which may come at any moment: more unknown paths than are told
    // in a second start it.
    ASSERT_TRUE(testWaitUntil([this] {
        served();
        return logText().contains("of the kind \"unknown REST path\"");
    }, kGetGoingMs)) << logText().right(2000).constData();
    EXPECT_TRUE(backToIdle());
    rlimit before = {};
    ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, &before), 0);
    // The lowest limit that leaves kFree descriptor numbers free below the
    // ones korvel keeps back for itself (none under a limit of 64, but
    // korvel may hold that many of its own by now).
    constexpr int kFree = 3;
    QSet<int> open;
    for (const QString &name: QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
        open.insert(name.toInt());
    const auto keptUnder = [](rlim_t limit) { return rlim_t(OvDescriptorReserve::sizeUnder(limit)); };
    rlim_t limit = 0;
    for (;; ++limit) {
        int free = 0;
        for (rlim_t n = 0; n + keptUnder(limit) < limit; ++n)
            free += open.contains(int(n)) ? 0 : 1;
        if (free == kFree)
            break;
    }
    const rlimit lowered = {limit, before.rlim_max};
    ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::vector<int> clients;
    std::vector<QByteArray> answers;
    for (int i = 0; i < kFree + 2; ++i) {
        answers.emplace_back();
        clients.push_back(askKeptAlive(&answers.back()));
    }
    std::vector<bool> closed;
    for (int i = 0; i < int(clients.size()); ++i)
        closed.push_back(peerClosed(clients[i], i < 2 ? 5000 : 200));

    // Heads under way: none of these connections can be closed for room.
    for (int i = 2; i < int(clients.size()); ++i)
        sendAll(clients[i], "GET /events/x HTTP/1.1\r\n");
    // Until korvel has read them, those connections still wait between
    // requests.
    EXPECT_TRUE(testWaitUntil([this] { return unreadBytesOnPort(port) == 0; }, 10000));
    // One byte more from each: a read waits 5 s for the next byte, and that
    // wait now starts here rather than when the heads began.
    for (int i = 2; i < int(clients.size()); ++i)
        sendAll(clients[i], "X");
    const int waiting = connectTo("127.0.0.1", port);
    const bool asked = sendAll(waiting, "GET /events/x HTTP/1.1\r\n\r\n");
    const qint64 cpuBefore = processCpuMs(pid);
    const QByteArray early = readAnswer(waiting, 2000);
    const qint64 cpuMs = processCpuMs(pid) - cpuBefore;
    ::close(clients[2]);
    const QByteArray late = readAnswer(waiting, 10000);
    ::prlimit(pid_t(pid), RLIMIT_NOFILE, &before, nullptr);

    for (int i = 0; i < int(clients.size()); ++i) {
        EXPECT_TRUE(answers[i].startsWith("HTTP/1.1 404")) << "client " << i << ": " << answers[i].left(40).constData();
        EXPECT_EQ(closed[i], i < 2) << "client " << i << "\n" << logText().right(3000).constData();
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(early, QByteArray());
    EXPECT_LT(cpuMs, 400) << "waiting for a descriptor spins";
    EXPECT_TRUE(late.startsWith("HTTP/1.1 404")) << late.left(40).constData() << "\n" << errorText(first).right(4000).constData();
    const QByteArray warning = "(WARNING): TCPListener (0.0.0.0:" + QByteArray::number(port)
        + "). No descriptor is left for a new connection (the limit of " + QByteArray::number(qulonglong(limit))
        + " per process is reached"
        + (keptUnder(limit) ? ", but for the " + QByteArray::number(qulonglong(keptUnder(limit)))
                                  + " kept for the program's own needs"
                            : QByteArray())
        + "); new connections wait for one to free";
    EXPECT_EQ(logText().count(warning), 1) << logText().right(2000).constData();
    // The accept right after the shortage does not end it: only accepts
    // that go on without one for a while do, told once.
    EXPECT_EQ(logText().count("Descriptors free again"), 0) << logText().right(2000).constData();
    EXPECT_TRUE(testWaitUntil([this] { return served() && logText().contains("Descriptors free again"); }, 30000));
    EXPECT_EQ(logText().count("(INFO): TCPListener (0.0.0.0:" + QByteArray::number(port)
                  + "). Descriptors free again; new connections are accepted"), 1);
    for (int fd: clients)
        ::close(fd);
    ::close(waiting);
}

// Connections beyond the limit are neither served nor closed while every
// slot is busy; each is served once a slot frees.
TEST_F(KorvelFlood, ConnectionsBeyondTheLimitWaitUntilASlotFrees)
{
    constexpr int kSlots = 4;
    environment.insert(QStringLiteral("KORVEL_MAX_CONNECTIONS"), QString::number(kSlots));
    start();
    std::vector<int> fillers;
    std::vector<int> waiting;
    const auto closeAll = [&] {
        for (int fd: waiting)
            ::close(fd);
        for (int fd: fillers)
            ::close(fd);
        waiting.clear();
        fillers.clear();
    };
    // The fillers hold their slots only until their head deadline (10 s),
    // and each read of theirs for 5 s: on a machine so busy that the check
    // would outlast either, it starts again.
    std::vector<QByteArray> early;
    std::vector<bool> closedEarly;
    for (int attempt = 0; attempt < 5; ++attempt) {
        closeAll();
        // What an attempt before left (its clients kept alive after an
        // answer) is gone before the slots are filled again.
        ASSERT_TRUE(backToIdle());
        early.clear();
        closedEarly.clear();
        QElapsedTimer filled;
        filled.start();
        for (int i = 0; i < kSlots; ++i) {
            const int fd = connectTo("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            // A head under way: its connection is not idle.
            ASSERT_TRUE(sendAll(fd, "GET /events/x HTTP/1.1\r\n"));
            fillers.push_back(fd);
        }
        QElapsedTimer timer;
        timer.start();
        while (unreadBytesOnPort(port) > 0 && timer.elapsed() < 10000)
            QThread::msleep(20);
        // One byte more from each: a read waits 5 s for the next byte, and
        // that wait now starts here rather than when the first bytes went.
        for (int fd: fillers)
            ASSERT_TRUE(sendAll(fd, "X"));
        for (int i = 0; i < 2; ++i) {
            const int fd = connectTo("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, "GET /events/x HTTP/1.1\r\n\r\n"));
            waiting.push_back(fd);
        }
        for (int fd: waiting) {
            bool closed = false;
            early.push_back(readAnswer(fd, 1000, &closed));
            closedEarly.push_back(closed);
        }
        if (filled.elapsed() < 7000)
            break;
    }
    for (size_t i = 0; i < early.size(); ++i) {
        EXPECT_EQ(early[i], QByteArray()) << "waiting client " << i;
        EXPECT_FALSE(closedEarly[i]) << "waiting client " << i;
    }
    for (int i = 0; i < 2; ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    for (int fd: waiting)
        EXPECT_TRUE(readAnswer(fd, 10000).startsWith("HTTP/1.1 404"));
    closeAll();
}

// The bodies being received at once are bounded over all connections: the
// request that would pass the bound is answered 503 and closed, and the room
// comes back once the holders have gone.
TEST_F(KorvelFlood, BodiesHeldAtOnceAreBoundedInTotal)
{
    start();
    // Four of them fit in 64 MiB, five do not.
    const QByteArray head = "POST /events/onEvent HTTP/1.1\r\nContent-Length: 15000000\r\n\r\nbody";
    std::vector<int> holders;
    for (int i = 0; i < 4; ++i) {
        const int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, head));
        holders.push_back(fd);
    }
    for (int fd: holders) {
        bool closed = false;
        EXPECT_EQ(readAnswer(fd, 300, &closed), QByteArray());
        EXPECT_FALSE(closed);
    }
    // A client that asks to be told before it sends its body is told the
    // refusal, not to go on.
    const QByteArray asking = "POST /events/onEvent HTTP/1.1\r\nExpect: 100-continue\r\n"
                              "Content-Length: 15000000\r\n\r\n";
    for (const QByteArray &request: {head, asking}) {
        const int refused = connectTo("127.0.0.1", port);
        ASSERT_GE(refused, 0);
        ASSERT_TRUE(sendAll(refused, request));
        bool closed = false;
        const QByteArray answer = readUntilClosed(refused, 10000, &closed);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 503")) << answer.left(40).constData();
        EXPECT_TRUE(closed);
        ::close(refused);
    }
    EXPECT_EQ(logText().count("would take the bodies held at once above"), 2);

    for (int fd: holders)
        ::close(fd);
    // Once korvel has seen them go, a body fits again.
    EXPECT_TRUE(testWaitUntil([&] {
        const int fd = connectTo("127.0.0.1", port);
        bool gone = false;
        const bool waits = fd >= 0 && sendAll(fd, head) && readAnswer(fd, 300, &gone).isEmpty() && !gone;
        ::close(fd);
        return waits;
    }, 10000));
}

// Large bodies received and handled leave no memory behind once their
// connections have gone, however often they come.
TEST_F(KorvelFlood, MemoryOfLargeBodiesIsGivenBackAfterThem)
{
#ifdef OV_SANITIZE_BUILD
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#endif
    start();
    const qint64 idleKiB = processRssKiB(pid);
    const QByteArray request = "POST /events/onEvent HTTP/1.1\r\nContent-Length: 15000000\r\n\r\n"
        + QByteArray(15000000, 'b');
    for (int round = 0; round < 3; ++round) {
        std::vector<int> clients;
        for (int i = 0; i < 4; ++i) {
            const int fd = connectTo("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            clients.push_back(fd);
        }
        for (int fd: clients)
            ASSERT_TRUE(sendAll(fd, request));
        for (int fd: clients) {
            bool closed = false;
            EXPECT_TRUE(readUntilClosed(fd, 20000, &closed).startsWith("HTTP/1.1")) << "round " << round;
            ::close(fd);
        }
        ASSERT_TRUE(backToIdle());
    }
    // Well below the 60 MB of one round's bodies.
    EXPECT_TRUE(testWaitUntil([&] { return processRssKiB(pid) < idleKiB + 24 * 1024; }, 5000))
        << processRssKiB(pid) << " KiB resident, " << idleKiB << " KiB when idle";
}

// Forty large bodies at once: those that fit the budget are served, the rest
// refused; korvel holds little more than the budget meanwhile (one buffer per
// body, handed on without a copy), and gives it back once they have gone.
TEST_F(KorvelFlood, ParallelLargeBodiesHoldLittleMoreThanTheirBudget)
{
#ifdef OV_SANITIZE_BUILD
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#endif
    start();
    const qint64 idleKiB = processRssKiB(pid);
    constexpr qint64 kBudgetKiB = 64 * 1024;
    const QByteArray request = "POST /events/onEvent HTTP/1.1\r\nContent-Length: 15000000\r\n\r\n"
        + QByteArray(15000000, 'b');
    constexpr int kClients = 40;
    // Rounds, since each finds the allocator as the last one left it.
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                const int fd = connectTo("127.0.0.1", port);
                bool closed = false;
                if (fd >= 0 && sendAll(fd, request) && readUntilClosed(fd, 30000, &closed).startsWith("HTTP/1.1 "))
                    ++answered;
                if (fd >= 0)
                    ::close(fd);
            });
        }
        for (std::thread &client: clients)
            client.join();
        EXPECT_EQ(answered.load(), kClients) << "round " << round;
    }
    const qint64 peakKiB = processPeakRssKiB(pid);
    // The bodies held at once, and half as much again for the rest of what
    // a burst costs: a copy of each body would pass it.
    EXPECT_LT(peakKiB - idleKiB, kBudgetKiB * 3 / 2) << peakKiB << " KiB at the peak, " << idleKiB << " KiB when idle";
    EXPECT_TRUE(testWaitUntil([&] { return processRssKiB(pid) < idleKiB + 32 * 1024; }, 10000))
        << processRssKiB(pid) << " KiB resident, " << idleKiB << " KiB when idle";
}

// Heads as RFC 9112 reads them: empty lines before the request line are
// skipped and a bare line feed ends a line; more than 128 fields refuse the
// head with one warning, a carriage return alone anywhere in it (also one
// before another that ends a line), white space before a colon, two Host
// fields and a request line of more than three pieces (a space after the
// version) refuse it too; every refusal is answered before the close, and
// so is every answer after which korvel closes.
TEST_F(KorvelFlood, RequestLinesAndFieldCount)
{
    start();
    auto fields = [](int count) {
        QByteArray text;
        for (int i = 0; i < count; ++i)
            text += "X-F" + QByteArray::number(i) + ": v\r\n";
        return text;
    };
    struct Case
    {
        const char *name;
        QByteArray request;
        QByteArray answer;
    };
    const Case cases[] = {
        {"128 fields", "GET /events/x HTTP/1.1\r\n" + fields(128) + "\r\n", "HTTP/1.1 404"},
        {"129 fields", "GET /events/x HTTP/1.1\r\n" + fields(129) + "\r\n", "HTTP/1.1 431"},
        {"200 fields", "GET /events/x HTTP/1.1\r\n" + fields(200) + "\r\n", "HTTP/1.1 431"},
        {"empty line before the request line", "\r\nGET /events/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"empty lines of both kinds before it", "\n\r\n\r\nGET /events/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"bare LF ends the head", "GET /events/x HTTP/1.1\r\nHost: a\n\n", "HTTP/1.1 404"},
        {"CRLF line, bare LF empty line", "GET /events/x HTTP/1.1\r\nHost: a\r\n\n", "HTTP/1.1 404"},
        {"bare LF line, CRLF empty line", "GET /events/x HTTP/1.1\nHost: a\n\r\n", "HTTP/1.1 404"},
        {"bare CR between fields", "GET /events/x HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n", "HTTP/1.1 400"},
        {"bare CR before a form feed", "POST /events/x HTTP/1.1\r\nX-A: 1\r\x0c" "Content-Length: 52\r\n\r\n",
         "HTTP/1.1 400"},
        {"bare CR in a name", "GET /events/x HTTP/1.1\r\nX\rA: 1\r\n\r\n", "HTTP/1.1 400"},
        {"bare CR that ends a line", "GET /events/x HTTP/1.1\r\nX-A: 1\r\r\nX-B: 2\r\n\r\n", "HTTP/1.1 400"},
        {"white space before a colon", "GET /events/x HTTP/1.1\r\nX-A : 1\r\n\r\n", "HTTP/1.1 400"},
        // RFC 9112, section 3: one space between the pieces, none after.
        {"a space after the version", "POST /events/onEvent HTTP/1.1 \r\n\r\n", "HTTP/1.1 400"},
        {"two Host fields", "GET /events/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const Case &c: cases) {
        const int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(sendAll(fd, c.request)) << c.name;
        bool closed = false;
        // Well before the 10 s head deadline.
        const QByteArray answer = readUntilClosed(fd, 5000, &closed);
        ::close(fd);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_TRUE(answer.startsWith(c.answer)) << c.name << ": " << answer.left(40).constData();
        EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n")) << c.name << ": " << answer.constData();
    }
    EXPECT_EQ(logText().count("has more than 128 fields; closing"), 2);
}

// A peer that sends request after bad request fills the log with no more
// than a share a second of each kind, and the lines left out are counted.
TEST_F(KorvelFlood, WarningsAPeerCausesAreLimitedPerKind)
{
    start();
    // A request line of four pieces reaches the REST processor, which refuses
    // it and closes.
    auto askInvalid = [this] {
        const int fd = connectTo("127.0.0.1", port);
        bool closed = false;
        const bool answered = fd >= 0 && sendAll(fd, "GET /events/x HTTP/1.1 z\r\n\r\n")
            && readUntilClosed(fd, 10000, &closed).startsWith("HTTP/1.1 400");
        ::close(fd);
        return answered;
    };
    const int fd = connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    constexpr int kRequests = 100;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(sendAll(fd, "GET /events/nothing" + QByteArray::number(i)
                + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
        ASSERT_TRUE(readAnswer(fd, 10000).startsWith("HTTP/1.1 404")) << i;
        ASSERT_TRUE(askInvalid()) << i;
    }
    const qint64 seconds = timer.elapsed() / 1000 + 1;
    QThread::msleep(1100);
    // Another of each kind after a full interval comes with the count of
    // what was left out before it.
    ASSERT_TRUE(sendAll(fd, "GET /events/nothing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(readAnswer(fd, 10000).startsWith("HTTP/1.1 404"));
    ASSERT_TRUE(askInvalid());
    ::close(fd);
    const QByteArray log = logText();
    for (const char *kind: {"Unknown REST path", "Invalid request format."}) {
        const int lines = log.count(kind);
        EXPECT_GE(lines, 10) << kind;
        EXPECT_LE(lines, 10 * (seconds + 2)) << kind;
    }
    EXPECT_TRUE(log.contains("more line(s) of the kind \"unknown REST path\"")) << log.right(2000).constData();
    EXPECT_TRUE(log.contains("more line(s) of the kind \"invalid request line\""));
}

} // namespace
