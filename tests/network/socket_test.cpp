/*
 * Runs real sockets over loopback and checks what callers see: return values, error code and text,
 * connected state and ownership of descriptors. The first group covers sockets that report failure
 * by return value, the ThrowingSocket group the variant that can throw SocketException. Several
 * tests start from makePair, which leaves a listener, a client and the accepted end in one thread.
 * Tests on descriptor shortage change the limit and the descriptor table of the whole process, so
 * they create whatever they need beforehand and restore the limit through scoped objects. Errno is
 * shared too, and is set or copied right beside the call it belongs to.
 */
#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include "foundation/ovdescriptorreserve.h"
#include "foundation/ovsystemutils.h"
#include "network/socket.h"
#include "network/socketexception.h"
#include "network/throwingsocket.h"
#include "support/descriptorreservefill.h"

namespace {

// Owns both ends and the listener. Members go in reverse order, so the accepted end closes first
// unless a test resets one earlier.
struct ConnectedPair
{
    std::unique_ptr<TCPServerSocket> server;
    std::unique_ptr<TCPSocket> client;
    std::unique_ptr<TCPSocket> accepted;
};

ConnectedPair makePair()
{
    ConnectedPair p;
    // Port 0 lets the system pick a free port, which getLocalPort then tells the client, so no
    // fixed port can clash.
    p.server.reset(new TCPServerSocket(QStringLiteral("127.0.0.1"), 0, 5, true));
    EXPECT_FALSE(p.server->failed()) << p.server->lastErrorText().toStdString();
    p.client.reset(new TCPSocket());
    // One thread is enough: the kernel completes the handshake from the listen queue, before
    // accept is called.
    EXPECT_TRUE(p.client->connect(QStringLiteral("127.0.0.1"), p.server->getLocalPort(), 2000));
    // An accept may come back empty, so it is tried up to 20 times.
    for (int i = 0; i < 20 && !p.accepted; ++i)
        p.accepted = p.server->accept();
    // ASSERT macros need a void function, so a failure is only noted here and callers must assert
    // accepted themselves before using it.
    EXPECT_TRUE(p.accepted);
    return p;
}

// Gives a port on which nothing listens: the listener is destroyed on return, after its number was
// read. Another process could still take the port before the caller connects.
unsigned short closedPort()
{
    TCPServerSocket s(QStringLiteral("127.0.0.1"), 0, 5, false);
    return s.getLocalPort();
}

// Leaves the process without a free descriptor while it lives.
class DescriptorShortage
{
public:
    // Lowers the soft limit to just above the highest open descriptor, then fills the gaps below
    // it. With 0, 1, 2 and 5 open the limit becomes 6, two dups take 3 and 4, and the next one
    // fails. Numbers from 4096 up are not looked at.
    DescriptorShortage()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1)
                highest = fd;
        }
        // Copying the saved limits keeps the hard limit as it was, so the destructor can raise the
        // soft one again without privileges.
        rlimit tight = m_saved;
        tight.rlim_cur = rlim_t(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        // Each dup takes the lowest free number, and the loop ends at the first failure, when none
        // is left.
        for (int fd = ::dup(2); fd >= 0; fd = ::dup(2))
            m_fillers.push_back(fd);
    }
    ~DescriptorShortage()
    {
        for (int fd: m_fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved;
    // Duplicates of standard error; closing them leaves descriptor 2 itself open.
    std::vector<int> m_fillers;
};

} // namespace

TEST(Socket, ConnectAcceptAndTransferOnLoopback)
{
    ConnectedPair p = makePair();
    ASSERT_TRUE(p.accepted);
    EXPECT_TRUE(p.client->isConnected());
    EXPECT_TRUE(p.accepted->isConnected());
    EXPECT_EQ(p.accepted->getForeignAddress(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(p.accepted->getForeignPort(), int(p.client->getLocalPort()));
    // The address is in host byte order: 127 in the top byte and 1 in the lowest give 0x7f000001.
    EXPECT_EQ(p.accepted->getForeignIPv4(), 0x7f000001u);

    ASSERT_EQ(p.client->send(QByteArray("hello")), 5);
    char buffer[16];
    ASSERT_EQ(p.accepted->recv(buffer, sizeof(buffer)), 5);
    EXPECT_EQ(QByteArray(buffer, 5), QByteArray("hello"));
}

TEST(Socket, RefusedConnectIsNotEstablishedAndEndsEarly)
{
    const unsigned short port = closedPort();
    TCPSocket socket;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(socket.connect(QStringLiteral("127.0.0.1"), port, 20000));
    // Half the 20 s time-out: ending sooner shows that the refusal itself ended the wait.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_FALSE(socket.isConnected());
    EXPECT_TRUE(socket.lastErrorText().startsWith(QStringLiteral("Connect failed (connect()). ")));
    // A refused connect leaves a text but does not raise the failed flag, and the socket is in
    // blocking mode afterwards.
    EXPECT_FALSE(socket.failed());
    EXPECT_FALSE(socket.isNonBlockingMode());
}

TEST(Socket, NonBlockingConnectReturnsAtOnceWhileInProgress)
{
    TCPServerSocket server(QStringLiteral("127.0.0.1"), 0, 5, true);
    TCPSocket socket;
    ASSERT_TRUE(socket.setNonBlockingMode(true));
    // Setting the mode it already has must succeed as well.
    ASSERT_TRUE(socket.setNonBlockingMode(true));
    // Loopback may complete at once; either way the call does not wait and
    // never reports the connection as established itself.
    EXPECT_TRUE(socket.connect(QStringLiteral("127.0.0.1"), server.getLocalPort(), 3000));
    EXPECT_FALSE(socket.isConnected());
    EXPECT_TRUE(socket.isNonBlockingMode());
}

TEST(Socket, UnresolvableHostFailsWithResolverText)
{
    TCPSocket socket;
    // The top-level name "invalid" is reserved and has no hosts, so the lookup fails with or
    // without a network. The resolver's own words vary between systems, hence the checks on the
    // start and end of the text alone.
    EXPECT_FALSE(socket.connect(QStringLiteral("no-such-host.invalid"), 80, 3000));
    EXPECT_TRUE(socket.lastErrorText().startsWith(QStringLiteral("Couldn't resolve no-such-host.invalid: ")))
        << socket.lastErrorText().toStdString();
    EXPECT_TRUE(socket.lastErrorText().endsWith(QLatin1Char('.')));
    EXPECT_FALSE(socket.isNonBlockingMode());
    EXPECT_FALSE(socket.failed());
}

TEST(Socket, ConnectedStateFollowsTransfers)
{
    ConnectedPair p = makePair();
    ASSERT_TRUE(p.accepted);
    char buffer[16];

    // A read time-out keeps the connection.
    ASSERT_TRUE(p.accepted->setReadTimeOut(50));
    EXPECT_EQ(p.accepted->getReadTimeOut(), 50u);
    // A time-out gives a negative result, while the peer's orderly close below gives 0; only the
    // latter clears the connected state.
    EXPECT_LT(p.accepted->recv(buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(p.accepted->isConnected());

    // An orderly close by the peer ends it.
    p.client->close();
    EXPECT_TRUE(p.client->isClosed());
    EXPECT_FALSE(p.client->isConnected());
    // A second close must do no harm.
    p.client->close();
    EXPECT_EQ(p.accepted->recv(buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(p.accepted->isConnected());
}

TEST(Socket, SendToVanishedPeerFailsWithoutSignal)
{
    ConnectedPair p = makePair();
    ASSERT_TRUE(p.accepted);
    p.accepted.reset();
    const QByteArray chunk(65536, 'x');
    // Starts positive so that the loop is entered.
    int result = 1;
    // The first sends may succeed, since the kernel buffers them before the peer's reset comes
    // back, so sending repeats until one fails. A write to a broken connection raises SIGPIPE by
    // default, which would end the test program here.
    for (int i = 0; i < 1000 && result > 0; ++i)
        result = p.client->send(chunk);
    EXPECT_LT(result, 0);
    EXPECT_FALSE(p.client->isConnected());
}

TEST(Socket, AcceptWithoutPendingConnectionReturnsNull)
{
    TCPServerSocket server(QStringLiteral("127.0.0.1"), 0, 5, true);
    ASSERT_FALSE(server.failed());
    std::unique_ptr<TCPSocket> none(server.accept());
    // Having nothing to accept is an ordinary outcome: null or -1, with the failed flag left down.
    EXPECT_FALSE(none);
    EXPECT_FALSE(server.failed());
    EXPECT_EQ(server.acceptDescriptor(), -1);
}

TEST(Socket, ServerOnForeignAddressRecordsFailure)
{
    // This address is set aside for documentation, so no local interface should have it and the
    // bind fails. The constructor records that instead of throwing.
    TCPServerSocket server(QStringLiteral("192.0.2.1"), 0, 5, true);
    EXPECT_TRUE(server.failed());
    EXPECT_EQ(server.lastErrorCode(), EADDRNOTAVAIL);
    EXPECT_FALSE(server.lastErrorText().isEmpty());
}

TEST(Socket, ServerRebindsAtOnceWithReuse)
{
    unsigned short port;
    {
        ConnectedPair p = makePair();
        ASSERT_TRUE(p.accepted);
        port = p.server->getLocalPort();
        // The server side closes first, leaving its end in TIME_WAIT.
        p.accepted.reset();
        // The client is still open at this point and closes at the end of the block, which makes
        // the server's end the one that closed first.
        p.server.reset();
    }
    // Binding a port that still has an end in TIME_WAIT is refused without address reuse.
    TCPServerSocket again(QStringLiteral("127.0.0.1"), port, 5, true);
    EXPECT_FALSE(again.failed()) << again.lastErrorText().toStdString();
}

TEST(Socket, ReopenGivesFreshDescriptor)
{
    TCPSocket socket;
    ASSERT_FALSE(socket.isClosed());
    // Reopening works on a socket that is still open, not just on a closed one.
    ASSERT_TRUE(socket.reopen());
    EXPECT_FALSE(socket.isClosed());
    EXPECT_FALSE(socket.failed());
}

TEST(Socket, UdpRoundTripReportsSource)
{
    UDPSocket receiver(QStringLiteral("127.0.0.1"), 0);
    ASSERT_FALSE(receiver.failed());
    UDPSocket sender;
    EXPECT_FALSE(sender.failed());
    ASSERT_TRUE(sender.setLocalAddressAndPort(QStringLiteral("127.0.0.1"), 0));
    ASSERT_TRUE(sender.sendTo("ping", 4, QStringLiteral("127.0.0.1"), receiver.getLocalPort()));

    // Bounds the wait, so that a lost datagram fails the test instead of hanging it.
    ASSERT_TRUE(receiver.setReadTimeOut(2000));
    char buffer[16];
    QString from;
    unsigned short fromPort = 0;
    ASSERT_EQ(receiver.recvFrom(buffer, sizeof(buffer), from, fromPort), 4);
    EXPECT_EQ(from, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(fromPort, sender.getLocalPort());

    // Port 1 is a placeholder. The datagram can arrive only if setDestinationPort replaces the
    // port and keeps the address.
    ASSERT_TRUE(sender.setDestination(QStringLiteral("127.0.0.1"), 1));
    sender.setDestinationPort(receiver.getLocalPort());
    EXPECT_TRUE(sender.sendToDestination("pong", 4));
    EXPECT_EQ(receiver.recvFrom(buffer, sizeof(buffer), from, fromPort), 4);
    EXPECT_NO_THROW(sender.disconnect());
}

// Each call fails on a socket whose descriptor is gone and must tell why.
TEST(Socket, EveryFailingCallRecordsItsCodeAndText)
{
    struct Case
    {
        const char *name;
        // Returns true when the call failed, which hides whether a method reports by bool, by
        // nonzero or by a negative count.
        std::function<bool(TCPSocket &)> fails;
        // Whether the failure also raises failed(); in the table below just the two time-out
        // setters do.
        bool setsErrorFlag;
    };
    char byte = 0;
    const Case cases[] = {
        {"setLocalPort", [](TCPSocket &s) { return !s.setLocalPort(0); }, false},
        {"setLocalAddressAndPort", [](TCPSocket &s) { return !s.setLocalAddressAndPort(QStringLiteral("127.0.0.1")); }, false},
        {"setReuseAddrFlag", [](TCPSocket &s) { return !s.setReuseAddrFlag(true); }, false},
        {"setNonBlockingMode", [](TCPSocket &s) { return !s.setNonBlockingMode(true); }, false},
        {"setNoDelay", [](TCPSocket &s) { return s.setNoDelay(true) != 0; }, false},
        {"shutdown", [](TCPSocket &s) { return s.shutdown() != 0; }, false},
        {"setSendBufferSize", [](TCPSocket &s) { return !s.setSendBufferSize(4096); }, false},
        {"setRecvBufferSize", [](TCPSocket &s) { return !s.setRecvBufferSize(4096); }, false},
        {"setReadTimeOut", [](TCPSocket &s) { return !s.setReadTimeOut(100); }, true},
        {"setWriteTimeOut", [](TCPSocket &s) { return !s.setWriteTimeOut(100); }, true},
        {"send", [&](TCPSocket &s) { return s.send(&byte, 1) < 0; }, false},
        {"recv", [&](TCPSocket &s) { return s.recv(&byte, 1) < 0; }, false},
    };
    for (const Case &c: cases) {
        TCPSocket socket;
        socket.close();
        // Closing must leave no error behind, so that the code checked next comes from the call
        // under test.
        ASSERT_EQ(socket.lastErrorCode(), 0) << c.name;
        EXPECT_TRUE(c.fails(socket)) << c.name;
        EXPECT_EQ(socket.lastErrorCode(), EBADF) << c.name;
        EXPECT_EQ(socket.lastErrorText(), systemErrorText(EBADF)) << c.name;
        EXPECT_EQ(socket.failed(), c.setsErrorFlag) << c.name;
    }

    TCPSocket unconnectable;
    unconnectable.close();
    EXPECT_FALSE(unconnectable.connect(QStringLiteral("127.0.0.1"), closedPort(), 1000));
    EXPECT_EQ(unconnectable.lastErrorCode(), EBADF);
    // Connect puts its own prefix before the system's text, unlike the calls in the table.
    EXPECT_EQ(unconnectable.lastErrorText(), QStringLiteral("Connect failed (connect()). ") + systemErrorText(EBADF));

    TCPServerSocket server(QStringLiteral("127.0.0.1"), 0, 5, true);
    server.close();
    EXPECT_FALSE(server.listen(5));
    EXPECT_EQ(server.lastErrorCode(), EBADF);
    EXPECT_EQ(server.acceptDescriptor(), -1);
    EXPECT_FALSE(server.accept());
    // Read after listen and both accepts, so this does not tell which of them raised the flag.
    EXPECT_TRUE(server.failed());
    EXPECT_EQ(server.lastErrorText(), systemErrorText(EBADF));
}

TEST(Socket, ConnectTimeOutRecordsItsCodeAndText)
{
    // A listener that accepts nothing and has a full queue lets further
    // connects wait for an answer that never comes.
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks one; getsockname below writes it
    // back into the same struct.
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
    ASSERT_EQ(::listen(listening, 0), 0);
    socklen_t length = sizeof(in);
    ::getsockname(listening, reinterpret_cast<sockaddr *>(&in), &length);

    // Keeps the earlier sockets open, since they are what fills the queue.
    std::vector<std::unique_ptr<TCPSocket>> queued;
    bool timedOut = false;
    // Even a backlog of 0 lets a connection or so through, so connects go on until one times out
    // after 300 ms. The loop stops there, which makes queued.back() the one that failed.
    for (int i = 0; i < 8 && !timedOut; ++i) {
        queued.emplace_back(new TCPSocket());
        timedOut = !queued.back()->connect(QStringLiteral("127.0.0.1"), ntohs(in.sin_port), 300);
    }
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(queued.back()->lastErrorCode(), ETIMEDOUT);
    EXPECT_EQ(queued.back()->lastErrorText(), QStringLiteral("Connect failed (connect()). ") + systemErrorText(ETIMEDOUT));
    EXPECT_FALSE(queued.back()->failed());
    ::close(listening);
}

TEST(Socket, BothRevisionsReportAShortageOfDescriptors)
{
    std::unique_ptr<TCPSocket> returning;
    QString thrown;
    {
        // The sanitizers' type checks need descriptors of their own the first
        // time they meet a class: meet these while there are.
        TCPSocket warmReturning;
        throwing::TCPSocket warmThrowing;
        const SocketException warmException(QString(), true);
        // Also a guard: if the socket below did not throw, this text would stay and the comparison
        // at the end would fail.
        thrown = QString::fromLatin1(warmException.what());
    }
    {
        DescriptorShortage shortage;
        // Kept on the heap outside the block, so that its state is checked, and reopen tried, once
        // descriptors are free again.
        returning.reset(new TCPSocket());
        try {
            throwing::TCPSocket socket;
        } catch (const SocketException &e) {
            thrown = QString::fromLatin1(e.what());
        }
    }
    EXPECT_TRUE(returning->isClosed());
    EXPECT_TRUE(returning->failed());
    EXPECT_EQ(returning->lastErrorCode(), EMFILE);
    EXPECT_EQ(thrown, QStringLiteral("Socket creation failed (socket()).: ") + systemErrorText(EMFILE));
    EXPECT_TRUE(returning->reopen());
    EXPECT_FALSE(returning->failed());
}

TEST(Socket, ResolveServiceByNameOrNumber)
{
    EXPECT_EQ(Socket::resolveService(QStringLiteral("8080")), 8080);
    // An unknown name gives 0, so 0 stands for failure.
    EXPECT_EQ(Socket::resolveService(QStringLiteral("no-such-service")), 0);
}

TEST(SocketException, MessageIsCutAtBufferAndCanCarrySystemText)
{
    const SocketException longOne(QString(2000, QLatin1Char('a')));
    // The buffer holds 1024 bytes with the terminator, so 2000 characters are cut to 1023.
    EXPECT_EQ(std::strlen(longOne.what()), 1023u);
    const SocketException copy(longOne);
    EXPECT_STREQ(copy.what(), longOne.what());

    // The constructor takes the system text from errno, so nothing that might change errno may
    // come between.
    errno = ECONNREFUSED;
    const SocketException withSystem(QStringLiteral("Socket creation failed (socket())."), true);
    EXPECT_EQ(QString::fromLatin1(withSystem.what()),
        QStringLiteral("Socket creation failed (socket()).: ") + QString::fromLocal8Bit(std::strerror(ECONNREFUSED)));
}

TEST(ThrowingSocket, TransfersAndClosesSafelyMoreThanOnce)
{
    throwing::TCPServerSocket server(QStringLiteral("127.0.0.1"), 0, 5, true);
    throwing::TCPSocket client(QStringLiteral("127.0.0.1"), server.getLocalPort());
    ASSERT_TRUE(client.isConnected());
    std::unique_ptr<throwing::TCPSocket> accepted;
    // This accept returns a raw pointer, and reset takes ownership of it.
    for (int i = 0; i < 20 && !accepted; ++i)
        accepted.reset(server.accept());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(client.send("abc", 3), 3);
    char buffer[8];
    EXPECT_EQ(accepted->recv(buffer, sizeof(buffer)), 3);

    accepted->close();
    EXPECT_EQ(accepted->handle(), -1);
    // A descriptor the process reuses right away must survive a second close.
    throwing::TCPSocket reuser;
    // The system hands out the lowest free number, so this is likely the one just closed. If the
    // second close used a remembered number, it would close this socket instead.
    const int reused = reuser.handle();
    accepted->close();
    EXPECT_NE(::fcntl(reused, F_GETFD), -1);
    EXPECT_FALSE(reuser.isClosed());
}

// Where the revisions differ: an orderly close leaves the throwing socket
// connected, and only lookups, connects and binds leave a text there.
TEST(ThrowingSocket, KeepsItsOwnRulesOverTheSharedCore)
{
    throwing::TCPServerSocket server(QStringLiteral("127.0.0.1"), 0, 5, true);
    throwing::TCPSocket client(QStringLiteral("127.0.0.1"), server.getLocalPort());
    std::unique_ptr<throwing::TCPSocket> accepted;
    for (int i = 0; i < 20 && !accepted; ++i)
        accepted.reset(server.accept());
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(accepted->isConnected());
    client.close();
    char byte;
    EXPECT_EQ(accepted->recv(&byte, 1), 0);
    EXPECT_TRUE(accepted->isConnected());
    // The system doubles the size it is asked for, to cover its bookkeeping.
    ASSERT_TRUE(accepted->setSendBufferSize(16384));
    int sendBuffer = 0;
    socklen_t length = sizeof(sendBuffer);
    ASSERT_EQ(::getsockopt(accepted->handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
    // Where the size is doubled, 32768 is reported; the lower bound also admits a system that
    // reports 16384 as asked.
    EXPECT_GE(sendBuffer, 16384);
    EXPECT_LE(sendBuffer, 2 * 16384);

    accepted->close();
    // A caller reads the reason for a failed setter in errno.
    const bool bounded = accepted->setSendBufferSize(16384);
    // Copied at once, because the check macros may themselves change errno.
    const int error = errno;
    EXPECT_FALSE(bounded);
    EXPECT_EQ(error, EBADF);
    EXPECT_FALSE(accepted->setReadTimeOut(100));
    EXPECT_NE(accepted->setNoDelay(true), 0);
    EXPECT_LT(accepted->send("x", 1), 0);
    EXPECT_TRUE(accepted->lastErrorText().isEmpty());

    // The descriptor is closed, yet the text is about the lookup: a failed lookup is reported even
    // then.
    EXPECT_FALSE(accepted->connect(QStringLiteral("no-such-host.invalid"), 80, 1000));
    EXPECT_TRUE(accepted->lastErrorText().startsWith(QStringLiteral("Couldn't resolve no-such-host.invalid: ")));

    throwing::TCPServerSocket closed(QStringLiteral("127.0.0.1"), 0, 5, true);
    closed.close();
    // A failed accept on this variant returns null; it does not throw.
    EXPECT_EQ(closed.accept(), nullptr);
    EXPECT_TRUE(closed.lastErrorText().isEmpty());
}

TEST(ThrowingSocket, BindFailureLeavesTextAndRefusedConnectFails)
{
    throwing::TCPSocket socket;
    EXPECT_FALSE(socket.setLocalAddressAndPort(QStringLiteral("192.0.2.1"), 0));
    EXPECT_TRUE(socket.lastErrorText().startsWith(QStringLiteral("Set of local address and port failed (bind()). ")));

    throwing::TCPSocket refused;
    EXPECT_FALSE(refused.connect(QStringLiteral("127.0.0.1"), closedPort(), 20000));
    EXPECT_FALSE(refused.isConnected());
    // After a refused connect the same object can be given a fresh descriptor.
    ASSERT_TRUE(refused.reopen());
    EXPECT_FALSE(refused.isClosed());
}

// A connection that the accept puts on a number kept back from clients (no
// lower one is free) is held there, not handed out: it moves below once a
// number frees, or is closed once none has freed for a moment, so that no
// client stays on a kept number.
TEST(Socket, AConnectionOnAKeptNumberMovesBelowOrIsClosed)
{
    constexpr rlim_t kLimit = 256;
    OvDescriptorReserve::keep();
    // The first pass frees a number while the connection is held, the second leaves none free
    // until the hold runs out.
    for (const bool numberFrees: {true, false}) {
        SCOPED_TRACE(numberFrees ? "a number frees" : "none frees");
        // The sanitizers' type checks need descriptors of their own the
        // first time they meet a class: meet these while there are.
        ConnectedPair warm = makePair();
        // Listener and client get their descriptors before the table is filled, as none could be
        // had below afterwards.
        TCPServerSocket server(QStringLiteral("127.0.0.1"), 0, 5, true);
        ASSERT_FALSE(server.failed());
        TCPSocket client;
        std::unique_ptr<TCPSocket> accepted;
        {
            TestReserveFill fill(kLimit);
            // The skip leaves the whole test, not just this pass.
            if (!fill.isLowered())
                GTEST_SKIP() << "the hard limit is below " << kLimit;
            fill.closeInReserve();
            ASSERT_TRUE(client.connect(QStringLiteral("127.0.0.1"), server.getLocalPort(), 2000));
            // Started before the accept, so the measured time covers the whole hold.
            QElapsedTimer held;
            held.start();
            // Null with EMFILE does not mean the connection is lost: holdsConnection tells that it
            // waits inside the server socket.
            EXPECT_EQ(server.accept(2000), nullptr);
            EXPECT_EQ(server.lastErrorCode(), EMFILE);
            EXPECT_TRUE(server.holdsConnection());
            if (numberFrees) {
                ::close(fill.below().back());
                // Dropped from the list because the connection may take over this number in the
                // next accept.
                fill.below().pop_back();
                accepted = server.accept(0);
                ASSERT_NE(accepted, nullptr);
                EXPECT_FALSE(OvDescriptorReserve::isReserved(accepted->handle()));
            } else {
                // Asks again without waiting until the hold ends; the 5 s limit keeps the loop
                // finite if it does not.
                while (server.holdsConnection() && held.elapsed() < 5000)
                    EXPECT_EQ(server.accept(0), nullptr);
                EXPECT_FALSE(server.holdsConnection());
                // The socket and the test round their clocks apart by a millisecond.
                EXPECT_GE(held.elapsed(), TCPServerSocket::heldConnectionMs - 2);
            }
        }
        char byte = 0;
        if (numberFrees) {
            // A byte reaching the client shows that the moved descriptor is still the same
            // connection.
            EXPECT_EQ(accepted->send(&byte, 1), 1);
            EXPECT_EQ(client.recv(&byte, 1), 1);
        } else {
            // An orderly end gives 0 and a reset a negative result; either counts as closed.
            EXPECT_LE(client.recv(&byte, 1), 0) << "closed by the server";
        }
    }
}
