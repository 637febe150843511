// Relayed sessions and raised events under hostile load, against the korvel
// program: sessions whose client has gone or takes nothing end in bounded
// time, and a burst of events cannot queue more than the bound of actions.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "business/ovbusinessactionparameters.h"
#include "foundation/ovdescriptorreserve.h"
#include "korvel_central_fixture.h"
#include "support/korvel_process_probe.h"
#include "support/testthread.h"
#include "support/waituntil.h"

namespace {

using namespace korveltest;

constexpr int kEndedIdleMs = 1000;
constexpr int kClientStallMs = 1500;
// What a slow machine (or the sanitizers) may add to a time-out before the
// session is seen to end.
constexpr int kSlackMs = 20000;

// A target on 127.0.0.2 that takes every connection, reads what it is sent
// and never says a word. It ignores a half-close and keeps its side open, as
// a peer may: what ends a session is then korvel alone (see
// korvelSocketsTo). Its queue takes a burst of sessions (korvel gives a
// connect 3 s) while its thread is kept waiting.
class SilentTarget
{
public:
    SilentTarget():
        m_listener(listenWithoutAccepting("127.0.0.2", &m_port, SOMAXCONN)),
        m_thread([this] { run(); })
    {
    }
    ~SilentTarget()
    {
        m_stop.store(true);
        m_thread.join();
        for (int fd: m_accepted)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool isListening() const { return m_listener >= 0; }
    int port() const { return m_port; }
    int accepted() const { return m_acceptedCount.load(); }
    // Connections whose end of input (korvel's half-close) has come.
    int halfClosed() const { return m_halfClosed.load(); }

private:
    void run()
    {
        std::vector<char> scratch(4096);
        // Read until their end of input; then only held.
        std::vector<int> reading;
        while (!m_stop.load() && m_listener >= 0) {
            std::vector<pollfd> polled{{m_listener, POLLIN, 0}};
            for (int fd: reading)
                polled.push_back({fd, POLLIN, 0});
            if (::poll(polled.data(), nfds_t(polled.size()), 50) <= 0)
                continue;
            for (size_t i = 1; i < polled.size(); ++i) {
                if (!polled[i].revents)
                    continue;
                const ssize_t n = ::recv(polled[i].fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
                    continue;
                reading.erase(std::find(reading.begin(), reading.end(), polled[i].fd));
                m_halfClosed.fetch_add(1);
            }
            if (polled[0].revents) {
                const int fd = ::accept(m_listener, nullptr, nullptr);
                if (fd >= 0) {
                    m_accepted.push_back(fd);
                    reading.push_back(fd);
                    m_acceptedCount.fetch_add(1);
                }
            }
        }
    }

    int m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_acceptedCount{0};
    std::atomic<int> m_halfClosed{0};
    // Only the thread's until it has ended.
    std::vector<int> m_accepted;
    std::thread m_thread;
};

// korvel's side of each session to the target on 127.0.0.2: one that korvel
// has closed has no owner any more, whatever the target does with its own
// side.
int korvelSocketsTo(int port)
{
    return ownedSocketsTo("127.0.0.2", port);
}

class KorvelRelaySessions: public KorvelAgainstCentral
{
protected:
    // Starts korvel with the sessions' time-outs shortened and waits until
    // S1 is a target. A session's end is seen at its target, not in korvel's
    // descriptor count, which its own connections to the central server move.
    void start(int clientStallMs = kClientStallMs, int endedIdleMs = kEndedIdleMs)
    {
        environment.insert(QStringLiteral("KORVEL_RELAY_ENDED_IDLE_MS"), QString::number(endedIdleMs));
        environment.insert(QStringLiteral("KORVEL_RELAY_CLIENT_STALL_MS"), QString::number(clientStallMs));
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(waitUntilRelayed());
        pid = first.processId();
    }

    // Waits until korvel's descriptor count has held for a second: the probe
    // sessions of waitUntilRelayed have gone by then.
    // korvel's start-up is over first (its rules loaded, its clock read): a
    // descriptor it opened after the count would take the one a test leaves.
    void settleDescriptors()
    {
        EXPECT_TRUE(waitForLog([](const QByteArray &log) { return log.contains("The business rules are in"); }));
        EXPECT_TRUE(testWaitUntil([this] { return !installation->central().requestsFor("time").isEmpty(); },
                                  kProgressMs));
        settledFigure([this] { return processDescriptorCount(pid); }, 10000);
    }

    // A client whose head asks for 127.0.0.2:targetPort; receiveBuffer 0
    // keeps the system's size.
    int openSession(int targetPort, int receiveBuffer = 0)
    {
        const int fd = connectTo("127.0.0.1", port, receiveBuffer);
        if (fd < 0)
            return -1;
        if (!sendAll(fd, "GET /proxy/127.0.0.2:" + QByteArray::number(targetPort) + "/x HTTP/1.1\r\n\r\n")) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Leaves korvel one descriptor number free below those it keeps back
    // for itself (none: none free), as clients that took the rest would:
    // relayed sessions to target take the numbers up to there (a full house
    // closes none of them: none has been quiet for a minute), and korvel's
    // limit is lowered to one of at least 256, of which the top four are
    // kept back. What korvel opens for itself then still finds a descriptor,
    // and so do a sanitized korvel's own checks (a type check opens a pipe):
    // without one they end it. fillers gets the sessions' sockets, before
    // the limit to set back; false when it cannot.
    bool leaveOneDescriptorBelowTheReserve(SilentTarget &target, std::vector<int> *fillers, rlimit *before,
                                           bool none = false)
    {
        constexpr int kLeastLimit = 256;
        if (::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, before) != 0 || before->rlim_max < rlim_t(2 * kLeastLimit))
            return false;
        for (int round = 0; round < 10; ++round) {
            settleDescriptors();
            QSet<int> open;
            for (const QString &name:
                QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
                open.insert(name.toInt());
            // The number where the kept ones are to begin: the lowest free
            // one, or the one after it.
            int firstKept = 0;
            for (int skipped = none ? 0 : 1;; ++firstKept) {
                if (open.contains(firstKept))
                    continue;
                if (skipped-- == 0)
                    break;
            }
            // The limit whose kept numbers begin there, all of them free.
            const auto firstKeptUnder = [](int limit) { return limit - OvDescriptorReserve::sizeUnder(rlim_t(limit)); };
            for (int limit = std::max(kLeastLimit, firstKept + 1); firstKeptUnder(limit) <= firstKept; ++limit) {
                bool allFree = true;
                for (int n = firstKept; n < limit && allFree; ++n)
                    allFree = !open.contains(n);
                if (firstKeptUnder(limit) == firstKept && allFree) {
                    const rlimit lowered = {rlim_t(limit), before->rlim_max};
                    return ::prlimit(pid_t(pid), RLIMIT_NOFILE, &lowered, nullptr) == 0;
                }
            }
            // Too few taken yet (or a number above taken): a session takes
            // two more, the client's and the target's.
            const int more = std::max(1, (firstKeptUnder(kLeastLimit) - firstKept + 1) / 2);
            const int accepted = target.accepted();
            for (int i = 0; i < more; ++i) {
                const int fd = openSession(target.port());
                if (fd < 0)
                    return false;
                fillers->push_back(fd);
            }
            if (!testWaitUntil([&] { return target.accepted() >= accepted + more; }, kProgressMs))
                return false;
        }
        return false;
    }

    qint64 pid = 0;
};

TEST_F(KorvelRelaySessions, SessionWhoseClientHasGoneEndsOnceNothingMoves)
{
    start();
    SilentTarget target;
    ASSERT_TRUE(target.isListening());
    const int targetPort = target.port();
    constexpr int kSessions = 10;
    std::vector<int> gone;
    std::vector<int> staying;
    for (int i = 0; i < 2 * kSessions; ++i) {
        const int fd = openSession(targetPort);
        ASSERT_GE(fd, 0) << i;
        (i < kSessions ? gone : staying).push_back(fd);
    }
    ASSERT_TRUE(testWaitUntil([&] { return target.accepted() == 2 * kSessions; }, kProgressMs))
        << target.accepted() << " sessions at the target";
    ASSERT_EQ(korvelSocketsTo(targetPort), 2 * kSessions);

    // The clients' ends reach the target at once; the target keeps its side
    // open, so only korvel's time-out can end these sessions.
    for (int fd: gone)
        ::close(fd);
    EXPECT_TRUE(testWaitUntil([&] { return target.halfClosed() == kSessions; }, kProgressMs))
        << target.halfClosed() << " half-closed at the target";
    EXPECT_TRUE(testWaitUntil([&] { return korvelSocketsTo(targetPort) <= kSessions; }, kEndedIdleMs + kSlackMs))
        << korvelSocketsTo(targetPort) << " sessions in korvel";
    // Quiet for longer, but with both sides there: these live on.
    QThread::msleep(2 * kEndedIdleMs);
    EXPECT_EQ(korvelSocketsTo(targetPort), kSessions);
    for (int fd: staying) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a staying client was closed";
    }

    for (int fd: staying)
        ::close(fd);
    EXPECT_TRUE(testWaitUntil([&] { return korvelSocketsTo(targetPort) == 0; }, kEndedIdleMs + kSlackMs))
        << korvelSocketsTo(targetPort) << " sessions in korvel";
}

// Bytes that have arrived for fd and wait to be read; -1 when unknown.
int unreadBytes(int fd)
{
    int unread = -1;
    return ::ioctl(fd, SIOCINQ, &unread) == 0 ? unread : -1;
}

// Sends from fd in small pieces, each taken by its peer's system before the
// next, until korvel holds at least kHeld bytes of them unread on its socket
// of local port korvelPort while some have passed through it to the far
// end: korvel reads no more from fd, and what fd sends next (its end) still
// finds room.
bool sendUntilKorvelStopsReading(int fd, int korvelPort, int farEnd)
{
    constexpr qint64 kHeld = 16 * 1024;
    constexpr qint64 kAtMost = 64LL << 20;
    const QByteArray piece(4096, 'p');
    const int farBefore = unreadBytes(farEnd);
    for (qint64 sent = 0; sent < kAtMost; sent += piece.size()) {
        if (!sendAll(fd, piece))
            return false;
        const bool taken = testWaitUntil([fd] {
            int queued = -1;
            return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        }, 5000);
        if (!taken)
            return false;
        if (unreadBytes(farEnd) > farBefore && unreadBytesOnPort(korvelPort) >= kHeld)
            return true;
    }
    return false;
}

// A side's end is seen while korvel reads nothing from it, its bytes waiting
// behind a peer that takes none: the session then ends once nothing has
// moved for the ended-idle time. The clients' stall is left at its default,
// far beyond the wait.
TEST_F(KorvelRelaySessions, EndBehindAPeerThatTakesNothingEndsTheSessionOnceNothingMoves)
{
    start(60000);
    struct Case
    {
        const char *name;
        bool clientEnds;
    };
    const Case cases[] = {
        {"the client ends while the target takes nothing", true},
        {"the target ends while the client takes nothing", false},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        int targetPort = 0;
        const int listener = listenWithoutAccepting("127.0.0.2", &targetPort);
        ASSERT_GE(listener, 0);
        const int client = connectTo("127.0.0.1", port, 4096);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(sendAll(client, "POST /proxy/127.0.0.2:" + QByteArray::number(targetPort)
                                        + "/x HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"));
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, kProgressMs), 1);
        const int target = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(target, 0);
        ASSERT_TRUE(testWaitUntil([&] { return unreadBytes(target) > 0; }, kProgressMs));

        if (c.clientEnds) {
            ASSERT_TRUE(sendUntilKorvelStopsReading(client, port, target));
            ::close(client);
        } else {
            sockaddr_in korvelSide = {};
            socklen_t length = sizeof(korvelSide);
            ASSERT_EQ(::getpeername(target, reinterpret_cast<sockaddr *>(&korvelSide), &length), 0);
            ASSERT_TRUE(sendUntilKorvelStopsReading(target, ntohs(korvelSide.sin_port), client));
            // What the target leaves unread would turn its close into a
            // reset, which ends a session at once.
            char scratch[4096];
            while (::recv(target, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
            }
            ::close(target);
        }
        EXPECT_TRUE(testWaitUntil([&] { return korvelSocketsTo(targetPort) == 0; }, kEndedIdleMs + kSlackMs))
            << korvelSocketsTo(targetPort) << " sessions in korvel";
        if (c.clientEnds)
            ::close(target);
        else
            ::close(client);
        ::close(listener);
    }
}

TEST_F(KorvelRelaySessions, ClientThatTakesNothingWhileBytesWaitIsDropped)
{
    start();
    int targetPort = 0;
    const int target = listenWithoutAccepting("127.0.0.2", &targetPort);
    ASSERT_GE(target, 0);
    // The target sends for as long as anything takes its bytes, and notes
    // when korvel has closed its side.
    std::atomic<bool> stop{false};
    std::atomic<bool> accepted{false};
    std::atomic<bool> targetClosed{false};
    TestThread feeder([&] {
        pollfd p{target, POLLIN, 0};
        if (::poll(&p, 1, kProgressMs) <= 0)
            return;
        const int fd = ::accept(target, nullptr, nullptr);
        if (fd < 0)
            return;
        accepted.store(true);
        const timeval wait = {0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
        const QByteArray block(1 << 16, 'd');
        while (!stop.load()) {
            const ssize_t n = ::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                targetClosed.store(true);
                break;
            }
        }
        ::close(fd);
    }, [&stop] { stop.store(true); });

    const int client = openSession(targetPort, 4096);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(testWaitUntil([&] { return accepted.load(); }, kProgressMs));
    // The client reads nothing: once every buffer on the way is full, no
    // byte moves toward it, and korvel lets the session go.
    EXPECT_TRUE(testWaitUntil([&] { return targetClosed.load(); }, kClientStallMs + kSlackMs));

    // What was on its way is all the client finds before the end.
    constexpr qint64 kFarMoreThanTheBuffers = 64LL << 20;
    qint64 received = 0;
    bool ended = false;
    std::vector<char> buffer(1 << 16);
    while (!ended && received < kFarMoreThanTheBuffers) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            ended = true;
        else
            received += n;
    }
    EXPECT_TRUE(ended) << received << " bytes";
    EXPECT_LT(received, kFarMoreThanTheBuffers);
    ::close(client);
    feeder.join();
    ::close(target);
}

// A target on 127.0.0.2 that sends to every connection as fast as korvel
// takes its bytes, as a recording played back does, and goes on after a
// half-close.
class StreamingTarget
{
public:
    StreamingTarget():
        m_listener(listenWithoutAccepting("127.0.0.2", &m_port, SOMAXCONN)),
        m_thread([this] { run(); }, [this] { m_stop.store(true); })
    {
    }
    ~StreamingTarget()
    {
        m_thread.join();
        for (int fd: m_accepted)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool isListening() const { return m_listener >= 0; }
    int port() const { return m_port; }
    int accepted() const { return m_acceptedCount.load(); }

private:
    void run()
    {
        const QByteArray block(1 << 16, 's');
        char scratch[4096];
        // Each connection's descriptor, and whether its input is still open.
        std::vector<std::pair<int, bool>> sending;
        while (!m_stop.load() && m_listener >= 0) {
            std::vector<pollfd> polled{{m_listener, POLLIN, 0}};
            for (const auto &connection: sending)
                polled.push_back({connection.first, short(POLLOUT | (connection.second ? POLLIN : 0)), 0});
            if (::poll(polled.data(), nfds_t(polled.size()), 50) <= 0)
                continue;
            for (size_t i = polled.size() - 1; i >= 1; --i) {
                const pollfd &p = polled[i];
                bool &readOpen = sending[i - 1].second;
                if (p.revents & POLLIN) {
                    const ssize_t n = ::recv(p.fd, scratch, sizeof(scratch), MSG_DONTWAIT);
                    if (n == 0)
                        readOpen = false;
                }
                bool gone = p.revents & (POLLERR | POLLHUP | POLLNVAL);
                if (!gone && (p.revents & POLLOUT)) {
                    const ssize_t n = ::send(p.fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                    gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
                }
                if (gone)
                    sending.erase(sending.begin() + long(i - 1));
            }
            if (polled[0].revents) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (fd >= 0) {
                    m_accepted.push_back(fd);
                    sending.push_back({fd, true});
                    m_acceptedCount.fetch_add(1);
                }
            }
        }
    }

    int m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_acceptedCount{0};
    // Only the thread's until it has ended.
    std::vector<int> m_accepted;
    TestThread m_thread;
};

// Takes bytes from fd at a steady rate, in small reads every 50 ms as a
// player does, until the test ends it or the peer ends; one given a stop
// takes nothing more from that time on.
class PacedReader
{
public:
    PacedReader(int fd, int bytesPerSecond, qint64 stopAfterMs = -1):
        m_thread([=] { run(fd, bytesPerSecond, stopAfterMs); }, [this] { m_stop.store(true); })
    {
    }

    qint64 received() const { return m_received.load(); }
    // The peer's end or a failure has come.
    bool ended() const { return m_ended.load(); }
    // What it got a second from its first byte on, against what it asked.
    double shareOfItsRate(int bytesPerSecond) const
    {
        const qint64 ms = m_lastReadMs.load() - m_firstReadMs.load() + kTickMs;
        return double(m_received.load()) * 1000 / double(ms) / bytesPerSecond;
    }
    void join() { m_thread.join(); }

private:
    static constexpr int kTickMs = 50;

    void run(int fd, int bytesPerSecond, qint64 stopAfterMs)
    {
        std::vector<char> buffer(size_t(bytesPerSecond * kTickMs / 1000));
        QElapsedTimer clock;
        clock.start();
        for (qint64 tick = 0; !m_stop.load(); tick += kTickMs) {
            const qint64 wait = tick - clock.elapsed();
            if (wait > 0)
                QThread::msleep(quint64(wait));
            if (stopAfterMs >= 0 && tick >= stopAfterMs)
                continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                m_ended.store(true);
                return;
            }
            if (n > 0 && m_firstReadMs.load() < 0)
                m_firstReadMs.store(tick);
            if (m_firstReadMs.load() >= 0)
                m_lastReadMs.store(tick);
            if (n > 0)
                m_received.fetch_add(n);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::atomic<qint64> m_received{0};
    std::atomic<qint64> m_firstReadMs{-1};
    std::atomic<qint64> m_lastReadMs{0};
    TestThread m_thread;
};

// Whether korvel, listening on korvelPort, holds its socket to the client
// fd (1) or has closed it (0), whatever the system still sends from it; -1
// when that cannot be told.
int korvelHolds(int korvelPort, int fd)
{
    return heldSocket("127.0.0.1", korvelPort, "127.0.0.1", localPort(fd));
}

// The bytes fd receives up to its end, waiting up to 5 s for each read and
// reading no more than atMost; *ended tells whether the end came.
qint64 bytesBeforeTheEnd(int fd, qint64 atMost, bool *ended)
{
    std::vector<char> buffer(1 << 16);
    qint64 received = 0;
    *ended = false;
    while (received <= atMost) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            *ended = true;
            break;
        }
        received += n;
    }
    return received;
}

// Slow readers for the tests below. Their receive buffers are small, so
// that their reading shows often (the window reopens every 0.8 s at
// 16 KB/s) and the time-outs can be short; room on korvel's socket to them
// comes far more seldom: once a third of a send buffer of megabytes is
// free, or, with the bound of unsent bytes, once half of it has gone (every
// 16 s at 16 KB/s). The time-outs are five times the longest gap (1.4 s)
// between the sweeps that saw such a reader take bytes, in a sanitized
// build on two busy cores.
constexpr int kSlowReadersBuffer = 8 * 1024;
constexpr int kSlowReadersTimeOutMs = 7000;

// A client that reads slowly but steadily keeps its stream, half-closed or
// not, and gets what it reads; so does a target that reads an upload
// slowly. A client that stops is still dropped, and finds its end soon
// after what it took.
TEST_F(KorvelRelaySessions, ClientThatReadsSlowlyButSteadilyKeepsItsStream)
{
    constexpr int kWatchMs = 2 * kSlowReadersTimeOutMs;
    constexpr int kStopAfterMs = 2000;
    // What a dropped client still finds: what its own buffer and korvel's
    // bound of unsent bytes hold, and one write beyond.
    constexpr int kFoundAfterTheDrop = 1 << 20;
    start(kSlowReadersTimeOutMs, kSlowReadersTimeOutMs);
    StreamingTarget target;
    ASSERT_TRUE(target.isListening());
    struct Case
    {
        const char *name;
        int bytesPerSecond;
        bool halfClosed;
        bool stops;
    };
    const Case cases[] = {
        {"16 KB/s", 16000, false, false},
        {"16 KB/s, half-closed", 16000, true, false},
        {"24 KB/s", 24000, false, false},
        {"24 KB/s, half-closed", 24000, true, false},
        {"stops", 16000, false, true},
        {"stops, half-closed", 16000, true, true},
    };
    constexpr int kCases = int(sizeof(cases) / sizeof(cases[0]));
    int clients[kCases];
    std::unique_ptr<PacedReader> readers[kCases];
    for (int i = 0; i < kCases; ++i) {
        clients[i] = openSession(target.port(), kSlowReadersBuffer);
        ASSERT_GE(clients[i], 0) << cases[i].name;
        if (cases[i].halfClosed)
            ::shutdown(clients[i], SHUT_WR);
    }
    QElapsedTimer watch;
    watch.start();
    for (int i = 0; i < kCases; ++i)
        readers[i].reset(new PacedReader(clients[i], cases[i].bytesPerSecond, cases[i].stops ? kStopAfterMs : -1));
    ASSERT_TRUE(testWaitUntil([&] { return target.accepted() == kCases; }, kProgressMs));

    // Beside them, an upload to a target that reads it at 16 KB/s, from a
    // client that has ended once it has sent it and waits for the answer,
    // which comes after the last byte.
    constexpr int kUploadBytes = 16 * kWatchMs;
    int uploadPort = 0;
    const int uploadListener = listenWithoutAccepting("127.0.0.2", &uploadPort);
    ASSERT_GE(uploadListener, 0);
    ::setsockopt(uploadListener, SOL_SOCKET, SO_RCVBUF, &kSlowReadersBuffer, sizeof(kSlowReadersBuffer));
    const int uploader = connectTo("127.0.0.1", port);
    ASSERT_GE(uploader, 0);
    const QByteArray uploadHead = "POST /proxy/127.0.0.2:" + QByteArray::number(uploadPort)
        + "/up HTTP/1.1\r\nContent-Length: " + QByteArray::number(kUploadBytes) + "\r\n\r\n";
    TestThread upload([&] {
        if (sendAll(uploader, uploadHead + QByteArray(kUploadBytes, 'u')))
            ::shutdown(uploader, SHUT_WR);
    });
    pollfd incoming{uploadListener, POLLIN, 0};
    ASSERT_EQ(::poll(&incoming, 1, kProgressMs), 1);
    const int uploadTarget = ::accept(uploadListener, nullptr, nullptr);
    ASSERT_GE(uploadTarget, 0);
    PacedReader uploadReader(uploadTarget, 16000);

    // The ones that stop are dropped once they have taken nothing for the
    // time-out; the others are still there when the watch ends.
    for (int i = 0; i < kCases; ++i) {
        if (!cases[i].stops)
            continue;
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(testWaitUntil([&] { return korvelHolds(port, clients[i]) == 0; },
                                  kStopAfterMs + kSlowReadersTimeOutMs + kSlackMs));
        readers[i]->join();
        bool ended = false;
        EXPECT_LE(bytesBeforeTheEnd(clients[i], kFoundAfterTheDrop, &ended), kFoundAfterTheDrop);
        EXPECT_TRUE(ended);
    }
    const auto allDropped = [&] {
        for (int i = 0; i < kCases; ++i) {
            if (!cases[i].stops && korvelHolds(port, clients[i]) != 0 && !readers[i]->ended())
                return false;
        }
        return true;
    };
    testWaitUntil([&] { return allDropped() || watch.elapsed() >= kWatchMs; }, kWatchMs + kSlackMs);
    for (int i = 0; i < kCases; ++i) {
        if (cases[i].stops)
            continue;
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(korvelHolds(port, clients[i]), 1);
        EXPECT_FALSE(readers[i]->ended());
        EXPECT_GE(readers[i]->shareOfItsRate(cases[i].bytesPerSecond), 0.85) << readers[i]->received() << " bytes";
    }
    for (int i = 0; i < kCases; ++i) {
        readers[i]->join();
        ::close(clients[i]);
    }

    // korvel's end of the upload reaches the target after its last byte.
    EXPECT_TRUE(testWaitUntil([&] { return uploadReader.ended(); }, kUploadBytes / 16 + kSlackMs));
    EXPECT_GE(uploadReader.received(), kUploadBytes);
    EXPECT_TRUE(sendAll(uploadTarget, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(readAnswer(uploader, kProgressMs).startsWith("HTTP/1.1 200"));
    upload.join();
    for (int fd: {uploader, uploadTarget, uploadListener})
        ::close(fd);
}

// The same holds for the slot of a session: one whose bytes drain to a slow
// reader is active, and keeps its slot while a connection waits for one.
TEST_F(KorvelRelaySessions, ClientThatReadsSlowlyButSteadilyKeepsItsSlot)
{
    constexpr int kWatchMs = 2 * kSlowReadersTimeOutMs;
    environment.insert(QStringLiteral("KORVEL_MAX_CONNECTIONS"), QStringLiteral("1"));
    environment.insert(QStringLiteral("KORVEL_RELAY_ROOM_IDLE_MS"), QString::number(kSlowReadersTimeOutMs));
    start(60000, 30000);
    StreamingTarget target;
    ASSERT_TRUE(target.isListening());
    const int client = openSession(target.port(), kSlowReadersBuffer);
    ASSERT_GE(client, 0);
    PacedReader reader(client, 16000);
    ASSERT_TRUE(testWaitUntil([&] { return target.accepted() == 1; }, kProgressMs));

    const int waiting = connectTo("127.0.0.1", port);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(sendAll(waiting, "GET /events/x HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(readUntilClosed(waiting, kWatchMs, &closed), QByteArray());
    EXPECT_FALSE(closed);
    EXPECT_EQ(korvelHolds(port, client), 1);
    EXPECT_FALSE(reader.ended());
    EXPECT_GE(reader.shareOfItsRate(16000), 0.85) << reader.received() << " bytes";

    // Once it has gone, the slot is the waiting connection's.
    reader.join();
    ::close(client);
    EXPECT_TRUE(readAnswer(waiting, kProgressMs).startsWith("HTTP/1.1 404"));
    ::close(waiting);
    environment.remove(QStringLiteral("KORVEL_MAX_CONNECTIONS"));
    environment.remove(QStringLiteral("KORVEL_RELAY_ROOM_IDLE_MS"));
}

// A head may come at once, a moment after the connect, or long after it,
// whole or in pieces: the relay's threads that accept a connection wait a
// little for its first bytes, then leave it to the listener's threads,
// which read it as one they accepted. Each is served as it would be.
TEST_F(KorvelRelaySessions, AHeadSentLateOrInPiecesIsServedAsAnyOther)
{
    start();
    KorvelFakeMediaServer echo(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    ASSERT_TRUE(echo.isListening());
    struct Case
    {
        const char *name;
        bool relayed;
        int delayMs;
        // The head goes in two pieces, this long apart (0: whole).
        int pieceGapMs;
    };
    const Case cases[] = {
        {"relayed at once", true, 0, 0},
        {"relayed after a moment", true, 50, 0},
        {"relayed long after the connect", true, 600, 0},
        {"relayed in two pieces", true, 0, 300},
        {"REST at once", false, 0, 0},
        {"REST after a moment", false, 50, 0},
        {"REST long after the connect", false, 600, 0},
        {"REST in two pieces", false, 0, 300},
    };
    std::vector<std::unique_ptr<TestThread>> clients;
    std::atomic<int> served{0};
    for (const Case &c: cases) {
        clients.emplace_back(new TestThread([&, c] {
            const int fd = connectTo("127.0.0.1", port);
            ASSERT_GE(fd, 0) << c.name;
            const QByteArray head = c.relayed
                ? "GET /proxy/127.0.0.2:" + QByteArray::number(echo.port()) + "/x HTTP/1.1\r\n\r\n"
                : QByteArray("GET /events/x HTTP/1.1\r\n\r\n");
            QThread::msleep(ulong(c.delayMs));
            const int cut = c.pieceGapMs > 0 ? 10 : head.size();
            EXPECT_TRUE(sendAll(fd, head.left(cut))) << c.name;
            QThread::msleep(ulong(c.pieceGapMs));
            EXPECT_TRUE(sendAll(fd, head.mid(cut))) << c.name;
            const QByteArray expected = c.relayed ? QByteArray("GET /x HTTP/1.1\r\n\r\n") : QByteArray("HTTP/1.1 404");
            QByteArray got;
            const bool complete = testWaitUntil([&] {
                char buffer[256];
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n > 0)
                    got.append(buffer, int(n));
                return got.size() >= expected.size() || n == 0;
            }, kProgressMs);
            EXPECT_TRUE(complete && got.startsWith(expected)) << c.name << ": " << got.left(60).constData();
            if (complete && got.startsWith(expected))
                served.fetch_add(1);
            ::close(fd);
        }));
    }
    for (std::unique_ptr<TestThread> &client: clients)
        client->join();
    EXPECT_EQ(served.load(), int(sizeof(cases) / sizeof(cases[0])));
}

// While every slot is taken and a client waits, the relayed session in
// which nothing has moved for longest gives its slot up, once that has
// lasted the time set; one that moves bytes keeps its slot however old.
TEST_F(KorvelRelaySessions, QuietestSessionMakesRoomForAWaitingClient)
{
    constexpr int kSlots = 4;
    constexpr int kRoomIdleMs = 3000;
    environment.insert(QStringLiteral("KORVEL_MAX_CONNECTIONS"), QString::number(kSlots));
    environment.insert(QStringLiteral("KORVEL_RELAY_ROOM_IDLE_MS"), QString::number(kRoomIdleMs));
    start();
    KorvelFakeMediaServer echo(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::Echo);
    SilentTarget silent;
    ASSERT_TRUE(echo.isListening() && silent.isListening());
    const auto isClosed = [](int fd, int waitMs) {
        bool closed = false;
        readUntilClosed(fd, waitMs, &closed);
        return closed;
    };

    // The oldest session moves a byte each way every 50 ms.
    const int active = openSession(echo.port());
    ASSERT_GE(active, 0);
    const QByteArray echoedHead = "GET /x HTTP/1.1\r\n\r\n";
    QByteArray head;
    ASSERT_TRUE(testWaitUntil([&] {
        char buffer[256];
        const ssize_t n = ::recv(active, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            head.append(buffer, int(n));
        return head.size() >= echoedHead.size();
    }, kProgressMs));
    std::atomic<bool> stop{false};
    std::atomic<int> echoes{0};
    TestThread pinger([&] {
        while (!stop.load()) {
            pollfd p{active, POLLIN, 0};
            char byte = 0;
            if (!sendAll(active, "p") || ::poll(&p, 1, 5000) <= 0 || ::recv(active, &byte, 1, 0) != 1)
                return;
            echoes.fetch_add(1);
            QThread::msleep(50);
        }
    }, [&stop] { stop.store(true); });

    // Quiet since they began, which none did before this clock started.
    QElapsedTimer quiet;
    quiet.start();
    std::vector<int> quietSessions;
    for (int i = 0; i < kSlots - 1; ++i) {
        quietSessions.push_back(openSession(silent.port()));
        ASSERT_GE(quietSessions.back(), 0);
        ASSERT_TRUE(testWaitUntil([&] { return silent.accepted() == i + 1; }, kProgressMs));
        // Apart by more than a tick of the coarse clock the stamps are on.
        QThread::msleep(20);
    }

    // A REST client waits for as long as no session has been quiet for the
    // time, then gets the slot of the one quiet longest.
    const int rest = connectTo("127.0.0.1", port);
    ASSERT_GE(rest, 0);
    ASSERT_TRUE(sendAll(rest, "GET /events/x HTTP/1.1\r\n\r\n"));
    bool closed = false;
    const QByteArray early = readUntilClosed(rest, 500, &closed);
    if (quiet.elapsed() < kRoomIdleMs) {
        EXPECT_EQ(early, QByteArray());
        EXPECT_FALSE(closed);
    }
    const QByteArray answer = early + readUntilClosed(rest, kRoomIdleMs + kSlackMs, &closed);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 404")) << answer.left(60).constData();
    ::close(rest);
    EXPECT_TRUE(isClosed(quietSessions[0], kProgressMs));
    EXPECT_FALSE(isClosed(quietSessions[1], 0));

    // The REST client's slot goes to a new session at once; the next client
    // waits for none, since the second session has been quiet long enough.
    const int fresh = openSession(silent.port());
    ASSERT_TRUE(testWaitUntil([&] { return silent.accepted() == kSlots; }, kProgressMs));
    const int next = openSession(silent.port());
    EXPECT_TRUE(testWaitUntil([&] { return silent.accepted() == kSlots + 1; }, kProgressMs));
    EXPECT_TRUE(isClosed(quietSessions[1], kProgressMs));
    for (int fd: {quietSessions[2], fresh, next})
        EXPECT_FALSE(isClosed(fd, 0));

    const int before = echoes.load();
    EXPECT_TRUE(testWaitUntil([&] { return echoes.load() > before + 2; }, kProgressMs)) << "the active session ended";
    pinger.join();
    EXPECT_FALSE(isClosed(active, 0));
    const QRegularExpression warning(QStringLiteral(
        "\\(WARNING\\): TCPListener \\([^)]*\\)\\. Closed the relayed session of 127\\.0\\.0\\.1:\\d+ to "
        "127\\.0\\.0\\.2:%1, in which nothing has moved for \\d+ s, to make room for a waiting connection")
                                         .arg(silent.port()));
    EXPECT_EQ(QString::fromUtf8(logText()).count(warning), 2) << logText().right(2000).constData();
    for (int fd: {active, quietSessions[0], quietSessions[1], quietSessions[2], fresh, next})
        ::close(fd);
}

// With no descriptor left for the target's socket, the relay gives up on
// the client with a warning naming both ends.
TEST_F(KorvelRelaySessions, RelayWithoutADescriptorForTheTargetIsAWarning)
{
    start();
    KorvelFakeMediaServer target(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(target.isListening());
    SilentTarget silent;
    ASSERT_TRUE(silent.isListening());
    // The accepted client takes the one descriptor left, and the target's
    // socket finds none.
    std::vector<int> fillers;
    rlimit before = {};
    ASSERT_TRUE(leaveOneDescriptorBelowTheReserve(silent, &fillers, &before));
    const int fd = openSession(target.port());
    bool closed = false;
    const QByteArray answer = fd >= 0 ? readUntilClosed(fd, 5000, &closed) : QByteArray();
    ::prlimit(pid_t(pid), RLIMIT_NOFILE, &before, nullptr);
    ::close(fd);
    for (int filler: fillers)
        ::close(filler);
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_TRUE(closed);
    EXPECT_EQ(target.connectionCount(), 0);
    const QRegularExpression warning(QStringLiteral(
        "\\(WARNING\\): Could not relay 127\\.0\\.0\\.1:\\d+ to 127\\.0\\.0\\.2:%1: no descriptor for the target's socket")
                                                .arg(target.port()));
    EXPECT_TRUE(waitForLog([&](const QByteArray &log) { return warning.match(QString::fromUtf8(log)).hasMatch(); }))
        << logText().right(2000).constData();
}

// A kept-alive REST connection that waits between requests gives its
// descriptor up for the target's socket of a relayed request, as it gives
// its slot up in a full house: the client's connection took the last one.
TEST_F(KorvelRelaySessions, IdleKeptAliveConnectionMakesRoomForTheTargetsSocket)
{
    start();
    KorvelFakeMediaServer target(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(target.isListening());
    // korvel's own threads take a descriptor now and then (a new thread's
    // event dispatcher): when one took the one left before the client did,
    // the accept closed the idle connection to make room, and the target's
    // socket found nothing more to close. That try says nothing of the relay
    // and is made again; a relay that does not make room leaves the idle
    // connection open.
    QByteArray answer;
    bool idleClosed = false;
    int spoiled = 0;
    SilentTarget silent;
    ASSERT_TRUE(silent.isListening());
    std::vector<int> fillers;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int idle = connectTo("127.0.0.1", port);
        ASSERT_GE(idle, 0);
        ASSERT_TRUE(sendAll(idle, "GET /events/x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
        ASSERT_TRUE(readAnswer(idle, 10000).startsWith("HTTP/1.1 404"));
        rlimit before = {};
        ASSERT_TRUE(leaveOneDescriptorBelowTheReserve(silent, &fillers, &before));
        const int fd = openSession(target.port());
        bool closed = false;
        answer = fd >= 0 ? readUntilClosed(fd, 10000, &closed) : QByteArray();
        idleClosed = false;
        readUntilClosed(idle, 5000, &idleClosed);
        ::prlimit(pid_t(pid), RLIMIT_NOFILE, &before, nullptr);
        ::close(fd);
        ::close(idle);
        if (answer.startsWith("HTTP/1.1 200") || !idleClosed)
            break;
        ++spoiled;
    }
    for (int filler: fillers)
        ::close(filler);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(60).constData();
    EXPECT_EQ(target.connectionCount(), 1);
    EXPECT_TRUE(idleClosed);
    EXPECT_EQ(logText().count("no descriptor for the target's socket"), spoiled) << logText().right(2000).constData();
}

// Under a descriptor limit of 1024, soft and hard, as a service manager may
// set it, clients alone take every descriptor they can: kept-alive REST
// connections, beyond which korvel closes the oldest to make room, then
// relayed requests and sessions, which take room for their targets' sockets
// too. The relay's threads were made as korvel started, and the last
// descriptors are korvel's own: a SIGHUP meanwhile reads the settings
// again. korvel relays throughout and once the clients have gone, with one
// warning for the shortage, and ends with status 0.
TEST_F(KorvelRelaySessions, ClientsThatTakeEveryDescriptorLeaveKorvelUp)
{
    constexpr int kLimit = 1024;
    constexpr int kClients = 1100;
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(installation->waitForStream(1));
    pid = first.processId();
    settleDescriptors();
    const rlimit lowered = {kLimit, kLimit};
    ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::vector<int> clients;
    const auto keptAlive = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo("127.0.0.1", port);
            ASSERT_GE(fd, 0) << i;
            clients.push_back(fd);
            ASSERT_TRUE(sendAll(fd, "GET /events/x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
            ASSERT_TRUE(readAnswer(fd, kProgressMs).startsWith("HTTP/1.1 404"))
                << "client " << i << "\n" << logText().right(2000).constData();
        }
    };
    keptAlive(kClients);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GE(processDescriptorCount(pid), kLimit - 64);
    for (int i = 0; i < 3; ++i) {
        const QByteArray answer = relay(mediaServerTarget(), "/ping", kProgressMs);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << i << ": " << answer.left(40).constData() << "\n"
                                                      << logText().right(2000).constData();
    }
    // Sessions that stay, each with its target's socket.
    SilentTarget silent;
    ASSERT_TRUE(silent.isListening());
    constexpr int kSessions = 20;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(openSession(silent.port()));
        ASSERT_GE(clients.back(), 0);
    }
    EXPECT_TRUE(testWaitUntil([&] { return silent.accepted() == kSessions; }, kProgressMs))
        << silent.accepted() << "\n" << logText().right(2000).constData();
    // What the short relays gave back is the clients' again.
    keptAlive(20);
    ASSERT_FALSE(HasFatalFailure());
    // What korvel needs for itself it finds: the settings file, read again.
    ASSERT_TRUE(signalChild(first, SIGHUP));
    EXPECT_TRUE(waitForLog([](const QByteArray &log) { return log.contains("(INFO): Settings read again"); }))
        << logText().right(2000).constData();
    ASSERT_TRUE(processRunsAndHasNotBegunToExit(pid)) << errorText(first).right(3000).constData();
    EXPECT_EQ(logText().count("No descriptor is left for a new connection"), 1) << logText().right(2000).constData();
    EXPECT_EQ(logText().count("no descriptor for the target's socket"), 0);

    for (int fd: clients)
        ::close(fd);
    EXPECT_TRUE(waitUntilRelayed());
    // A sanitized korvel that ran a thousand client threads took a second
    // to stop at -j 16 and more than 10 s more to exit (the leak check).
#ifdef OV_SANITIZE_BUILD
    EXPECT_GE(terminate(first, 30000), 0);
#else
    EXPECT_GE(terminate(first, 10000), 0);
#endif
}

// The TCP sockets of this network namespace that have an owner, by inode,
// with their local port and their far end, as the kernel's socket
// diagnostics tell them; empty when the kernel cannot be asked.
struct TcpEnds
{
    int localPort = 0;
    quint32 remoteAddress = 0;
    int remotePort = 0;
};
QHash<quint64, TcpEnds> ownedTcpSockets()
{
    QHash<quint64, TcpEnds> sockets;
    // Every state but time-wait, which has no owner.
    korveltest::forEachTcpSocket(~(1u << TCP_TIME_WAIT) & ((1u << (TCP_CLOSING + 1)) - 1),
        [&](const inet_diag_msg &socket) {
            if (socket.idiag_inode != 0)
                sockets.insert(socket.idiag_inode,
                    {ntohs(socket.id.idiag_sport), socket.id.idiag_dst[0], ntohs(socket.id.idiag_dport)});
        });
    return sockets;
}

// The numbers of the descriptors the process holds.
QSet<int> openNumbers(qint64 pid)
{
    QSet<int> numbers;
    for (const QString &name:
         QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        numbers.insert(name.toInt());
    return numbers;
}

// korvel's descriptors from the number first on that hold a client's
// socket: a connection accepted on its port, or its relay's socket to the
// target on 127.0.0.2:targetPort. Each is told as its number and what it is.
QStringList clientSocketsFrom(qint64 pid, int first, int korvelPort, int targetPort)
{
    in_addr target = {};
    ::inet_pton(AF_INET, "127.0.0.2", &target);
    const QHash<quint64, TcpEnds> sockets = ownedTcpSockets();
    QStringList found;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &name: QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (name.toInt() < first)
            continue;
        char link[64] = {};
        const ssize_t length = ::readlink(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), link,
                                          sizeof(link) - 1);
        const QByteArray text(link, int(std::max<ssize_t>(length, 0)));
        if (!text.startsWith("socket:["))
            continue;
        const auto ends = sockets.constFind(text.mid(8, text.size() - 9).toULongLong());
        if (ends == sockets.constEnd())
            continue;
        if (ends->localPort == korvelPort)
            found << QStringLiteral("%1: a client accepted on the port").arg(name);
        else if (ends->remoteAddress == target.s_addr && ends->remotePort == targetPort)
            found << QStringLiteral("%1: a relay's socket to its target").arg(name);
    }
    return found;
}

// Under a low descriptor limit, relayed sessions that stay take every
// descriptor korvel has for clients, and more wait: the relay's threads
// accept beside the listener's, eight of them (one per core of a large
// machine), each of which may find a kept number the lowest free one. None
// of those numbers holds a client's socket, and what korvel needs for itself
// finds them: the control socket's request of "-c 1", the settings it
// reads, again on a SIGHUP, and "-t", which ends it with status 0.
TEST_F(KorvelRelaySessions, ClientsTakeNoDescriptorKorvelKeepsForItself)
{
    constexpr int kRelayThreads = 8;
    // A sanitized korvel starts and fills slowly: one round each there.
    // Its checks of a type they have not seen yet take a pipe, two numbers
    // more than korvel needs for itself, and end it when they find none: two
    // are kept under 128, five under 320.
#ifdef OV_SANITIZE_BUILD
    constexpr int kRounds = 1;
    const int limits[] = {320, 512};
#else
    constexpr int kRounds = 2;
    const int limits[] = {128, 512};
#endif
    // More waiting connections than the threads that may accept them.
    constexpr int kWaiting = kRelayThreads + 8;
    environment.insert(QStringLiteral("KORVEL_RELAY_THREADS"), QString::number(kRelayThreads));
    SilentTarget silent;
    ASSERT_TRUE(silent.isListening());
    for (const int limit: limits) {
        SCOPED_TRACE(limit);
        QFile::remove(logPath());
        port = testFreePort();
        writeSettings();
        start();
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            const bool last = round == kRounds - 1;
            settleDescriptors();
            const int firstKept = limit - OvDescriptorReserve::sizeUnder(rlim_t(limit));
            // Room for the sessions: korvel's own numbers stand far below
            // the kept ones (one it inherited may stand above the limit).
            const QSet<int> korvelsOwn = openNumbers(pid);
            const auto below = [&](int number) {
                return int(std::count_if(korvelsOwn.begin(), korvelsOwn.end(), [&](int n) { return n < number; }));
            };
            const int open = below(firstKept);
            ASSERT_EQ(below(limit), below(firstKept - 2 * kWaiting)) << open << " open below " << firstKept;
            rlimit before = {};
            ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, &before), 0);
            const rlimit lowered = {rlim_t(limit), before.rlim_max};
            ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, &lowered, nullptr), 0);

            // Each session takes two numbers, its client's and its target's.
            const int accepted = silent.accepted();
            const int sessions = (firstKept - open) / 2 + kWaiting;
            std::vector<int> clients;
            for (int i = 0; i < sessions; ++i) {
                clients.push_back(openSession(silent.port()));
                ASSERT_GE(clients.back(), 0) << i;
            }
            EXPECT_TRUE(waitForLog([](const QByteArray &log) {
                return log.contains("No descriptor is left for a new connection");
            })) << logText().right(2000).constData();
            // Read once the sessions and the numbers held have held for a
            // second: an accept may see a kept number for a moment before it
            // moves it lower.
            QStringList held;
            settledFigure([&] {
                held = clientSocketsFrom(pid, firstKept, port, silent.port());
                return silent.accepted() * 100 + held.size();
            }, kProgressMs);
            EXPECT_LT(silent.accepted() - accepted, sessions) << "no connection waits";
            EXPECT_TRUE(held.isEmpty()) << "numbers from " << firstKept << " on:\n"
                                        << held.join(QLatin1Char('\n')).toStdString();
            // Every number below them is taken but for one, which a client
            // without a descriptor for its target's socket gives back.
            const QSet<int> numbers = openNumbers(pid);
            EXPECT_LE(firstKept - std::count_if(numbers.begin(), numbers.end(), [&](int n) { return n < firstKept; }), 1)
                << "free numbers below the kept ones";

            const QByteArray readAgain = "(INFO): Settings read again";
            const int readBefore = logText().count(readAgain);
            const int unreadBefore = logText().count("Can't read the settings file");
            const QStringList commandOne = {QStringLiteral("-c"), QStringLiteral("1")};
            const QStringList terminateVerb = {QStringLiteral("-t")};
            QByteArray error;
            EXPECT_EQ(runVerb(commandOne, &error), 0) << error.constData();
            EXPECT_TRUE(waitForLogCount(readAgain, readBefore + 1)) << "-c 1";
            EXPECT_TRUE(signalChild(first, SIGHUP));
            EXPECT_TRUE(waitForLogCount(readAgain, readBefore + 2)) << "SIGHUP";
            EXPECT_EQ(logText().count("Can't read the settings file"), unreadBefore);
            // A sanitized korvel's own checks end it when they find no
            // descriptor.
            const bool runs = processRunsAndHasNotBegunToExit(pid);
            EXPECT_TRUE(runs) << errorText(first).right(3000).constData();
            if (last && runs) {
                const bool stopped = runVerb(terminateVerb, &error) == 0;
                EXPECT_TRUE(stopped) << error.constData();
                if (stopped) {
                    EXPECT_TRUE(first.waitForFinished(kGetGoingMs));
                    expectCleanExit(first);
                }
            }
            for (int fd: clients)
                ::close(fd);
            if (last || !processRunsAndHasNotBegunToExit(pid)) {
                if (!first.waitForFinished(0)) {
                    first.kill();
                    first.waitForFinished(kStartMs);
                }
                break;
            }
            ::prlimit(pid_t(pid), RLIMIT_NOFILE, &before, nullptr);
            // The sessions end once nothing has moved for the ended-idle
            // time after their clients' ends.
            EXPECT_TRUE(testWaitUntil([&] { return korvelSocketsTo(silent.port()) == 0; }, kEndedIdleMs + kSlackMs))
                << korvelSocketsTo(silent.port()) << " sessions in korvel";
        }
    }
    environment.remove(QStringLiteral("KORVEL_RELAY_THREADS"));
}

// Each wait of korvel's port ends within moments of a stop (SIGTERM) or a
// port move (SIGHUP with another proxyPort), and the connection that waits
// is dropped: a relayed request whose target's socket waits for a
// descriptor, a new connection that waits for a slot or for a descriptor, a
// head being read, a connect to the target under way. The descriptors are
// the clients' that are short: what korvel keeps back for itself is left,
// and a move reads the settings with one.
TEST_F(KorvelRelaySessions, AStopOrAMoveEndsEveryWaitOfThePortAtOnce)
{
    // Each wait ends within moments of the signal: up to 0.3 s for a move
    // and 0.71 s for a stop, sanitized on two busy cores; the bound is five
    // times that. The port's timed waits (the accepting thread's, the
    // relay's for a descriptor and its connect) are stretched far beyond the
    // bound, and the head's deadline is 10 s, so that one that missed the
    // stop or the move holds it for that long; setting a wait up may take
    // longer on a busy machine.
    constexpr int kEndMs = 4000;
    constexpr int kSetUpMs = 10000;
    // A wait that missed the signal ends by then (three tries of the
    // relay's descriptor wait).
    constexpr int kHeldMs = 60000;
    environment.insert(QStringLiteral("KORVEL_ACCEPTING_WAIT_MS"), QStringLiteral("20000"));
    enum class Wait
    {
        RelayDescriptor,
        Slot,
        Descriptor,
        Head,
        Connect,
    };
    struct Case
    {
        const char *name;
        Wait wait;
        bool move;
    };
    const Case cases[] = {
        {"a relayed request waiting for a descriptor for its target", Wait::RelayDescriptor, true},
        {"a new connection waiting for a slot", Wait::Slot, true},
        {"a new connection waiting for a descriptor", Wait::Descriptor, true},
        {"a head being read", Wait::Head, true},
        {"a connect to the target under way", Wait::Connect, true},
    };
    SilentTarget silent;
    FullTarget full;
    ASSERT_TRUE(silent.isListening());
    ASSERT_TRUE(testWaitUntil([&] { return full.isFull(); })) << "the queue did not fill";

    // The sessions that take korvel's descriptors where a wait needs them
    // taken, and the limit to set back once the wait has ended.
    std::vector<int> fillers;
    rlimit limitToSetBack = {};
    bool limitLowered = false;
    // Sets the wait up on korvel's port: fds gets what to close afterwards;
    // the last one is the connection that waits.
    auto holdTheWait = [&](Wait wait, std::vector<int> *fds) {
        switch (wait) {
        case Wait::RelayDescriptor: {
            // The client takes the one descriptor left. korvel's own threads
            // take one now and then: that try is made again.
            bool accepted = false;
            for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
                rlimit before = {};
                ASSERT_TRUE(leaveOneDescriptorBelowTheReserve(silent, &fillers, &before))
                    << errorText(first).right(3000).constData();
                const int fd = openSession(mediaServer->port());
                accepted = fd >= 0 && testWaitUntil([this, fd] {
                    return ownedSocketsTo("127.0.0.1", localPort(fd)) == 1 || !processRunsAndHasNotBegunToExit(pid);
                }, kSetUpMs) && processRunsAndHasNotBegunToExit(pid);
                ::prlimit(pid_t(pid), RLIMIT_NOFILE, &before, nullptr);
                if (accepted)
                    fds->push_back(fd);
                else if (fd >= 0)
                    ::close(fd);
            }
            ASSERT_TRUE(accepted);
            break;
        }
        case Wait::Slot: {
            const int accepted = silent.accepted();
            fds->push_back(openSession(silent.port()));
            ASSERT_TRUE(testWaitUntil([&] { return silent.accepted() == accepted + 1; }, kProgressMs));
            fds->push_back(connectTo("127.0.0.1", port));
            ASSERT_TRUE(sendAll(fds->back(), "GET /events/x HTTP/1.1\r\n\r\n"));
            break;
        }
        case Wait::Descriptor: {
            ASSERT_TRUE(leaveOneDescriptorBelowTheReserve(silent, &fillers, &limitToSetBack, true))
                << errorText(first).right(3000).constData();
            limitLowered = true;
            fds->push_back(connectTo("127.0.0.1", port));
            ASSERT_TRUE(sendAll(fds->back(), "GET /events/x HTTP/1.1\r\n\r\n"));
            ASSERT_TRUE(waitForLog([](const QByteArray &log) { return log.contains("No descriptor is left"); }));
            break;
        }
        case Wait::Head:
            fds->push_back(connectTo("127.0.0.1", port));
            ASSERT_TRUE(sendAll(fds->back(), "GET /events/x HTTP/1.1\r\nX-A: "));
            ASSERT_TRUE(testWaitUntil([this] { return unreadBytesOnPort(port) == 0; }, kProgressMs));
            break;
        case Wait::Connect:
            fds->push_back(openSession(full.port()));
            ASSERT_TRUE(testWaitUntil([&] { return full.connectsUnderWay() > 0; }, kSetUpMs));
            break;
        }
        ASSERT_GE(fds->back(), 0);
    };
    const auto closeAll = [&](std::vector<int> *fds) {
        for (int fd: *fds)
            ::close(fd);
        fds->clear();
        for (int fd: fillers)
            ::close(fd);
        fillers.clear();
        if (limitLowered && first.state() != QProcess::NotRunning)
            ::prlimit(pid_t(pid), RLIMIT_NOFILE, &limitToSetBack, nullptr);
        limitLowered = false;
    };

    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        port = testFreePort();
        writeSettings();
        if (c.wait == Wait::Slot)
            environment.insert(QStringLiteral("KORVEL_MAX_CONNECTIONS"), QStringLiteral("1"));
        else
            environment.remove(QStringLiteral("KORVEL_MAX_CONNECTIONS"));
        start();
        std::vector<int> fds;
        if (c.move) {
            holdTheWait(c.wait, &fds);
            ASSERT_FALSE(HasFatalFailure());
            port = testFreePort();
            writeSettings();
            QElapsedTimer moving;
            moving.start();
            ASSERT_TRUE(signalChild(first, SIGHUP));
            EXPECT_TRUE(testWaitUntil([&] {
                return processListensOn(pid, port) || !processRunsAndHasNotBegunToExit(pid);
            }, kHeldMs) && processRunsAndHasNotBegunToExit(pid))
                << errorText(first).right(3000).constData();
            EXPECT_LE(moving.elapsed(), kEndMs) << "listening on the new port\n" << logText().constData();
            // Every connection of the old port is closed: the one that
            // waited, and the one that held its slot.
            for (int fd: fds) {
                bool closed = false;
                readUntilClosed(fd, kHeldMs, &closed);
                EXPECT_TRUE(closed);
            }
            EXPECT_LE(moving.elapsed(), kEndMs) << "the old port's connections closed";
            closeAll(&fds);
            // The new port is served.
            const int fd = connectTo("127.0.0.1", port);
            EXPECT_TRUE(sendAll(fd, "GET /events/x HTTP/1.1\r\n\r\n"));
            EXPECT_TRUE(readAnswer(fd, kSetUpMs).startsWith("HTTP/1.1 404"));
            ::close(fd);
        }
        holdTheWait(c.wait, &fds);
        ASSERT_FALSE(HasFatalFailure());
        const qint64 took = terminate(first, kHeldMs);
        EXPECT_GE(took, 0);
        EXPECT_LE(took, kEndMs) << "the stop";
        closeAll(&fds);
        // One that hung fails its own case alone.
        if (first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished(kStartMs);
        }
    }
    environment.remove(QStringLiteral("KORVEL_MAX_CONNECTIONS"));
    environment.remove(QStringLiteral("KORVEL_ACCEPTING_WAIT_MS"));
}

// The host a client names goes into the refusal's warning as it came: a
// "%3" there is not filled with the fields that follow it.
TEST_F(KorvelRelaySessions, RefusedTargetIsLoggedAsTheClientNamedIt)
{
    start();
    for (const QByteArray host: {"%1", "%2", "%3", "%3%4", "%4%2%1"}) {
        const QRegularExpression line(QStringLiteral("\\(WARNING\\): Refused to relay 127\\.0\\.0\\.1:\\d+ to %1:81: "
                                                     "not an allowed target\r\n")
                                          .arg(QRegularExpression::escape(QString::fromLatin1(host))));
        // Asked again until the line is in: the warnings of the start-up's
        // own refusals may have used up this second's share.
        const bool logged = waitForLog([&](const QByteArray &log) {
            if (line.match(QString::fromUtf8(log)).hasMatch())
                return true;
            const int fd = connectTo("127.0.0.1", port);
            bool closed = false;
            if (fd >= 0 && sendAll(fd, "GET /proxy/" + host + ":81/x HTTP/1.1\r\n\r\n"))
                readUntilClosed(fd, 5000, &closed);
            ::close(fd);
            return false;
        });
        EXPECT_TRUE(logged) << host.constData() << "\n" << logText().right(1000).constData();
    }
}

// A burst of "onEvent" requests for a rule that mails: the mails wait at the
// central server (it never answers them), and beyond the bound of waiting
// actions the rest are dropped with one warning. The bound is reached only
// if its mails are made before the first of them time out unanswered (60 s);
// a sanitized build on a busy machine makes each so slowly that the default
// bound's thousand take minutes: there the bound is lowered, and the burst
// with it.
TEST_F(KorvelAgainstCentral, BurstOfEventsQueuesNoMoreThanTheBoundOfActions)
{
#ifdef OV_SANITIZE_BUILD
    constexpr int kBound = 20;
    environment.insert(QStringLiteral("KORVEL_MAX_PENDING_ACTIONS"), QString::number(kBound));
#else
    constexpr int kBound = 1000;
#endif
    // A fifth more events than the bound holds.
    constexpr int kConnections = 12;
    constexpr int kPerConnection = kBound / 10;
    KorvelFakeLoad load = standardLoad();
    OvBusinessEventRulePtr rule(new OvBusinessEventRule());
    rule->setId(OvId(40));
    rule->setEventType(OvBusiness::ET_MediaServerFailure);
    rule->setEventState(OvBusiness::TS_NotDefined);
    rule->setActionType(OvBusiness::AT_SendMail);
    OvBusinessActionParameters parameters;
    parameters.setEmailAddress(QStringLiteral("ops@example.com"));
    rule->setActionParams(parameters);
    load.rules.append(rule);
    installation->setLoad(load);
    installation->central().setReply("email", FakeCentralReply::stall());
    first.setStandardOutputFile(root.filePath(QStringLiteral("stdout.txt")));
    first.setStandardErrorFile(root.filePath(QStringLiteral("stderr.txt")));
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitUntilRelayed());
    // Events before the rule is in mail nothing: on a busy machine the rule
    // is applied well after its request has reached the central server.
    ASSERT_TRUE(waitForLogCount("(INFO): The business rules are in: 1 rules", 1)) << logText().constData();

    QByteArray requests;
    for (int i = 0; i < kPerConnection; ++i)
        requests += "GET /events/onEvent?guid=G1&event_type=MServerFailure HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, requests));
        fds.push_back(fd);
    }
    // Every event is answered; the answers are read so that none waits.
    for (int fd: fds) {
        QByteArray answers;
        std::vector<char> buffer(1 << 16);
        QElapsedTimer timer;
        timer.start();
        while (answers.count("HTTP/1.1 200") < kPerConnection && timer.elapsed() < 60000) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            answers.append(buffer.data(), int(n));
        }
        EXPECT_EQ(answers.count("HTTP/1.1 200"), kPerConnection);
        ::close(fd);
    }

    const QRegularExpression dropped(QStringLiteral(
        "\\(WARNING\\): Dropped (\\d+) business action\\(s\\): %1 are waiting to run or to be delivered").arg(kBound));
    // The events are answered before they run, and the mails made after.
    EXPECT_TRUE(waitForLog([&](const QByteArray &log) { return dropped.match(QString::fromUtf8(log)).hasMatch(); },
                           120000))
        << logText().right(2000).constData();
    // One warning for the whole burst (a minute has not passed).
    EXPECT_EQ(logText().count("(WARNING): Dropped "), 1);
    EXPECT_LE(installation->central().requestsFor("email").size(), kBound);
    // The held mails are answered before the stop, so that korvel ends with
    // no request in flight.
    installation->central().setReply("email", FakeCentralReply::ok("OK"));
    installation->central().answerStalledRequests(FakeCentralReply::ok("OK"));
    QElapsedTimer answered;
    answered.start();
    while (installation->central().requestsFor("email").size() < kBound && answered.elapsed() < 120000)
        QThread::msleep(50);
    EXPECT_EQ(installation->central().requestsFor("email").size(), kBound);
    QThread::msleep(500); // the last answers on their way back
    EXPECT_GE(terminate(first), 0);
}

} // namespace
