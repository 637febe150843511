// A listener's socket accepted from by event loops of the test's own (as the
// relay's workers do), beside the listener's threads: what the loops hand
// back, and what they do near the descriptors the program keeps back.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/ovdescriptorreserve.h"
#include "network/oveventaccepts.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/ovroompolicy.h"
#include "network/ovuniversaltcplistener.h"
#include "support/descriptorreservefill.h"
#include "support/freeport.h"
#include "support/testlogfile.h"
#include "support/waituntil.h"

namespace {

constexpr int kSetUpMs = 20000;

// The processors of the tests' listener. The first one started while
// holdTurn is set keeps the turn to accept, and so keeps every thread of the
// listener from what the loops hand back, until released. The others keep
// their connection open until released, or end at once while endAtOnce is
// set.
class Holder: public OvTCPConnectionProcessor
{
public:
    Holder(OvAcceptedConnection &&connection, OvTcpListener *owner):
        OvTCPConnectionProcessor(std::move(connection), owner)
    {
    }
    ~Holder() override { stop(); }

    bool servesOnAcceptingThread() const override { return true; }

    static std::atomic<bool> holdTurn;
    static std::atomic<bool> endAtOnce;
    static std::atomic<bool> released;
    static std::atomic<int> holdingTurn;
    static std::atomic<int> started;

protected:
    void run() override
    {
        ++started;
        OvTcpListener *owner = privateData()->owner;
        if (!holdTurn.exchange(false)) {
            owner->releaseAcceptingTurn();
            if (endAtOnce.load())
                return;
        } else {
            ++holdingTurn;
        }
        while (!released.load() && !needToStop())
            QThread::msleep(1);
    }
};
std::atomic<bool> Holder::holdTurn{false};
std::atomic<bool> Holder::endAtOnce{false};
std::atomic<bool> Holder::released{false};
std::atomic<int> Holder::holdingTurn{0};
std::atomic<int> Holder::started{0};

void resetHolder()
{
    Holder::holdTurn = false;
    Holder::endAtOnce = false;
    Holder::released = false;
    Holder::holdingTurn = 0;
    Holder::started = 0;
}

std::unique_ptr<OvUniversalTcpListener> startListener(int maxConnections = 100)
{
    auto listener =
        std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), 0, maxConnections);
    listener->addHandler<Holder>("*", QStringLiteral("*"));
    listener->start();
    return listener;
}

// A socket made now (its descriptor taken now), connected later.
int clientSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Connects and sends a request: the listener chooses the processor by its
// head.
bool connectClient(int fd, int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char request[] = "GET /x HTTP/1.1\r\n\r\n";
    return ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) == ssize_t(sizeof(request) - 1);
}

// The server has closed the client's connection, with nothing sent.
bool closedByServer(int fd, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// One of the test's event loops: an epoll set that the listener's socket is
// offered to.
class TestLoop
{
public:
    explicit TestLoop(std::shared_ptr<OvEventAccepts> accepts):
        m_accepts(std::move(accepts)),
        m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        m_accepts->addLoop(m_epoll, 1);
    }
    ~TestLoop()
    {
        m_accepts->removeLoop(m_epoll);
        ::close(m_epoll);
    }
    TestLoop(const TestLoop &) = delete;
    TestLoop &operator=(const TestLoop &) = delete;

    // Waits up to waitMs for the socket to be readable in this set.
    bool readable(int waitMs)
    {
        epoll_event event;
        return ::epoll_wait(m_epoll, &event, 1, waitMs) == 1;
    }
    OvEventAccepts::Result accept(const OvEventAccepts::Serve &serve) { return m_accepts->accept(m_epoll, serve); }

private:
    std::shared_ptr<OvEventAccepts> m_accepts;
    int m_epoll;
};

// Leaves every connection to the listener's threads, with nothing read.
const OvEventAccepts::Serve handBack = [](OvTcpListener &, int, std::unique_ptr<OvConnectionLease> &, QByteArray &) {
    return false;
};

// The sockets of this process on the numbers kept back under limit.
int socketsOnKeptNumbers(rlim_t limit)
{
    int count = 0;
    const int lowest = int(limit) - OvDescriptorReserve::sizeUnder(limit);
    for (const QFileInfo &entry: QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
        if (entry.fileName().toInt() >= lowest && entry.symLinkTarget().contains(QLatin1String("socket:")))
            ++count;
    }
    return count;
}

} // namespace

// Connections that a loop handed back while every thread of the listener was
// busy are still queued when the listener ends the connections of its
// socket: a move drops them with the rest and is done at once (their leases
// are not waited for), as the stop is.
TEST(EventAccepts, ConnectionsHandedBackAndNotYetTakenEndWithTheirSocketAtOnce)
{
    // The leases' wait is 5 s; a move or stop that does not wait for them is
    // done within 0.2 s, sanitized on two busy cores.
    constexpr int kEndMs = 1000;
    constexpr int kQueued = 8;
    for (const bool move: {true, false}) {
        SCOPED_TRACE(move ? "move" : "stop");
        TestLogFile log;
        resetHolder();
        auto listener = startListener();
        TestLoop loop(listener->eventAccepts());
        std::vector<int> clients;
        const auto connectAndHandBack = [&] {
            clients.push_back(clientSocket());
            ASSERT_TRUE(connectClient(clients.back(), listener->getPort()));
            ASSERT_TRUE(loop.readable(kSetUpMs));
            ASSERT_EQ(loop.accept(handBack), OvEventAccepts::Result::Accepted);
        };
        // The loop watches once the accepting thread has offered the socket.
        ASSERT_TRUE(testWaitUntil([&] { return listener->eventAccepts()->takesAccepts(); }, kSetUpMs));
        Holder::holdTurn = true;
        connectAndHandBack();
        ASSERT_TRUE(testWaitUntil([] { return Holder::holdingTurn.load() == 1; }, kSetUpMs));
        for (int i = 0; i < kQueued; ++i)
            connectAndHandBack();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(listener->connectionCount(), kQueued + 1);

        QElapsedTimer ending;
        if (move) {
            const int newPort = testFreePort();
            listener->updatePort(newPort);
            ending.start();
            Holder::released = true;
            EXPECT_TRUE(testWaitUntil([&] { return listener->getPort() == newPort; }, kEndMs));
            EXPECT_TRUE(testWaitUntil([&] { return listener->connectionCount() == 0; }, kEndMs));
        } else {
            ending.start();
            Holder::released = true;
            listener.reset();
        }
        EXPECT_LE(ending.elapsed(), kEndMs);
        for (size_t i = 1; i < clients.size(); ++i)
            EXPECT_TRUE(closedByServer(clients[i], kEndMs)) << i;
        EXPECT_EQ(Holder::started.load(), 1) << "no connection handed back is served after its socket ended";
        listener.reset();
        EXPECT_EQ(log.count(QStringLiteral("did not end in time")), 0);
        for (int fd: clients)
            ::close(fd);
    }
}

// Near the numbers kept back, the loops leave the socket to the listener's
// threads, all at once: the first that accepts a connection there pauses, and
// the other accepts none. The listener's threads then accept only while a
// number below the reserve is free, and the connections beyond wait in the
// listen queue, open, until one frees. No client's socket ever sits on a
// kept number.
TEST(EventAccepts, NearTheKeptNumbersOnlyTheListenersThreadsAcceptAndOnlyBelowThem)
{
    constexpr rlim_t kLimit = 256;
    constexpr int kFree = 4;
    constexpr int kClients = 8;
    OvDescriptorReserve::keep();
    TestLogFile log;
    resetHolder();
    auto listener = startListener();
    TestLoop first(listener->eventAccepts());
    TestLoop second(listener->eventAccepts());
    ASSERT_TRUE(testWaitUntil([&] { return listener->eventAccepts()->takesAccepts(); }, kSetUpMs));
    // A sanitized build's check of a type it has not met yet takes a pipe,
    // and ends the program when no descriptor is left for it: a connection
    // served and ended now, while numbers are free, meets them all.
    Holder::endAtOnce = true;
    const int early = clientSocket();
    ASSERT_TRUE(connectClient(early, listener->getPort()));
    ASSERT_TRUE(first.readable(kSetUpMs));
    ASSERT_EQ(first.accept(handBack), OvEventAccepts::Result::Accepted);
    ASSERT_TRUE(closedByServer(early, kSetUpMs));
    ::close(early);
    ASSERT_TRUE(testWaitUntil([&] { return listener->connectionCount() == 0; }, kSetUpMs));
    resetHolder();

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(clientSocket());
    // What a loop serves it keeps, as the relay keeps a session.
    std::vector<int> served;
    std::vector<std::unique_ptr<OvConnectionLease>> leases;
    const OvEventAccepts::Serve keep = [&](OvTcpListener &, int fd, std::unique_ptr<OvConnectionLease> &lease,
                                           QByteArray &) {
        served.push_back(fd);
        lease->arm([fd] { ::shutdown(fd, SHUT_RDWR); }, nullptr);
        leases.push_back(std::move(lease));
        return true;
    };

    {
        TestReserveFill fill(kLimit);
        if (!fill.isLowered())
            GTEST_SKIP() << "the hard limit is below " << kLimit;
        fill.closeInReserve();
        for (int i = 0; i < kFree; ++i) {
            ::close(fill.below().back());
            fill.below().pop_back();
        }
        for (int fd: clients)
            ASSERT_TRUE(connectClient(fd, listener->getPort()));
        ASSERT_TRUE(first.readable(kSetUpMs));
        // Each loop in turn, as they would wake, until both have paused.
        bool firstPaused = false;
        bool secondPaused = false;
        for (int round = 0; round < 2 * kClients && !(firstPaused && secondPaused); ++round) {
            if (!firstPaused)
                firstPaused = first.accept(keep) == OvEventAccepts::Result::Paused;
            if (!secondPaused)
                secondPaused = second.accept(keep) == OvEventAccepts::Result::Paused;
        }
        EXPECT_TRUE(firstPaused && secondPaused);
        EXPECT_EQ(served.size(), 1u) << "the first connection near the kept numbers pauses every loop";
        EXPECT_FALSE(listener->eventAccepts()->takesAccepts());
        // The listener's threads take the numbers left below the reserve.
        EXPECT_TRUE(testWaitUntil([] { return Holder::started.load() == kFree - 1; }, kSetUpMs));
        EXPECT_TRUE(testWaitUntil(
            [&] { return log.count(QStringLiteral("No descriptor is left for a new connection")) == 1; }, kSetUpMs));
        EXPECT_EQ(socketsOnKeptNumbers(kLimit), 0);
        EXPECT_EQ(Holder::started.load(), kFree - 1);
        // The connections beyond wait, open, for a number to free.
        for (int i = kFree; i < kClients; ++i)
            EXPECT_FALSE(closedByServer(clients[size_t(i)], 0)) << i;
        for (int i = 0; i < kClients - kFree; ++i) {
            ::close(fill.below().back());
            fill.below().pop_back();
        }
        EXPECT_TRUE(testWaitUntil([] { return Holder::started.load() == kClients - 1; }, kSetUpMs));
        EXPECT_EQ(socketsOnKeptNumbers(kLimit), 0);
        Holder::released = true;
        leases.clear();
        for (int fd: served)
            ::close(fd);
        listener.reset();
    }
    for (int fd: clients)
        ::close(fd);
    // A client's descriptor far from the reserve again, as the next accept
    // would give: the tests after this one find the loops free to accept.
    ::close(OvDescriptorReserve::keepBelow(::dup(0)));
    EXPECT_FALSE(OvDescriptorReserve::nearReserve());
}

// A connection whose lease was stopped (closed for room here) while a loop
// still held it is closed when the loop hands it back, not served.
TEST(EventAccepts, AConnectionWhoseLeaseWasStoppedIsClosedWhenHandedBack)
{
    // The loop's lease and one processor fill the house.
    constexpr int kMaxConnections = 2;
    TestLogFile log;
    resetHolder();
    auto listener = startListener(kMaxConnections);
    TestLoop loop(listener->eventAccepts());
    ASSERT_TRUE(testWaitUntil([&] { return listener->eventAccepts()->takesAccepts(); }, kSetUpMs));
    std::atomic<int> stops{0};
    std::unique_ptr<OvConnectionLease> kept;
    int keptFd = -1;
    const OvEventAccepts::Serve keep = [&](OvTcpListener &, int fd, std::unique_ptr<OvConnectionLease> &lease,
                                           QByteArray &) {
        keptFd = fd;
        lease->arm([&stops] { ++stops; }, nullptr);
        lease->setClosableForRoomAfter(1);
        kept = std::move(lease);
        return true;
    };
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(clientSocket());
    ASSERT_TRUE(connectClient(clients[0], listener->getPort()));
    ASSERT_TRUE(loop.readable(kSetUpMs));
    ASSERT_EQ(loop.accept(keep), OvEventAccepts::Result::Accepted);
    ASSERT_NE(kept, nullptr);
    // The loop has no room for the next: the listener's threads serve it.
    ASSERT_TRUE(connectClient(clients[1], listener->getPort()));
    ASSERT_TRUE(loop.readable(kSetUpMs));
    EXPECT_EQ(loop.accept(keep), OvEventAccepts::Result::Paused);
    ASSERT_TRUE(testWaitUntil([] { return Holder::started.load() == 1; }, kSetUpMs));
    // The house is full: the quiet lease is closed to make room.
    ASSERT_TRUE(connectClient(clients[2], listener->getPort()));
    ASSERT_TRUE(testWaitUntil([&] { return stops.load() == 1; }, kSetUpMs));

    listener->eventAccepts()->serveAgain(keptFd, kept, OvConnectionLease::clockMs(), handBack);
    EXPECT_TRUE(closedByServer(clients[0], kSetUpMs)) << "served as if it had not been closed for room";
    EXPECT_TRUE(testWaitUntil([] { return Holder::started.load() == 2; }, kSetUpMs));
    Holder::released = true;
    listener.reset();
    for (int fd: clients)
        ::close(fd);
}

// A connection that sent nothing while a loop waited for it is closed 5 s
// after its accept, not 5 s after the listener's threads took it over.
TEST(EventAccepts, TheWaitForAFirstByteCountsFromTheAcceptInTheLoop)
{
    // The wait left after the loop's: a second, sanitized on two busy cores.
    constexpr int kWaitedInLoopMs = 4500;
    constexpr int kEndMs = 2500;
    resetHolder();
    auto listener = startListener();
    TestLoop loop(listener->eventAccepts());
    ASSERT_TRUE(testWaitUntil([&] { return listener->eventAccepts()->takesAccepts(); }, kSetUpMs));
    int keptFd = -1;
    std::unique_ptr<OvConnectionLease> kept;
    const OvEventAccepts::Serve keep = [&](OvTcpListener &, int fd, std::unique_ptr<OvConnectionLease> &lease,
                                           QByteArray &) {
        keptFd = fd;
        kept = std::move(lease);
        return true;
    };
    const int client = clientSocket();
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(listener->getPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_TRUE(loop.readable(kSetUpMs));
    ASSERT_EQ(loop.accept(keep), OvEventAccepts::Result::Accepted);
    ASSERT_NE(kept, nullptr);
    kept->arm([] {}, nullptr);

    QElapsedTimer closing;
    closing.start();
    listener->eventAccepts()->serveAgain(keptFd, kept, OvConnectionLease::clockMs() - kWaitedInLoopMs, handBack);
    EXPECT_TRUE(closedByServer(client, kSetUpMs));
    EXPECT_LE(closing.elapsed(), kEndMs);
    EXPECT_EQ(Holder::started.load(), 0);
    listener.reset();
    ::close(client);
}
