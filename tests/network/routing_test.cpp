#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QThread>

#include <atomic>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "nettestsupport.h"
#include "support/freeport.h"
#include "support/korvel_process_probe.h"
#include "support/waituntil.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"

namespace {

class OtherProbe: public NetTestProbeProcessor
{
public:
    using NetTestProbeProcessor::NetTestProbeProcessor;
};

template <class T>
bool chooses(OvUniversalTcpListener &listener, const QByteArray &protocol, const QString &path)
{
    auto processor = listener.createHandlerProcessor(std::make_unique<TCPSocket>(), protocol, path);
    return processor && typeid(*processor) == typeid(T);
}

class GuiHandler: public OvRestGUIRequestHandler
{
public:
    std::atomic<bool> ranInOwnThread{false};

protected:
    int executeGetGUI(const QString &, const OvRequestParamList &, QByteArray &result) override
    {
        ranInOwnThread = QThread::currentThread() == thread();
        result = "gui";
        return 200;
    }
    int executePostGUI(const QString &, const OvRequestParamList &, const QByteArray &body, QByteArray &result) override
    {
        result = body;
        return 200;
    }
};

} // namespace

TEST(UniversalListener, EntryLookupOrder)
{
    OvUniversalTcpListener listener(QHostAddress(QStringLiteral("127.0.0.1")), 0, 10);
    listener.addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("ev"));
    listener.addHandler<OtherProbe>("HTTP", QStringLiteral("events"));
    listener.addHandler<NetTestProbeProcessor>("*", QStringLiteral("*"));

    EXPECT_TRUE(chooses<OvRestConnectionProcessor>(listener, "HTTP", QStringLiteral("/events")));
    EXPECT_TRUE(chooses<NetTestProbeProcessor>(listener, "RTSP", QStringLiteral("/events")));
    EXPECT_TRUE(chooses<NetTestProbeProcessor>(listener, "HTTP", QStringLiteral("/proxy/x")));
    EXPECT_TRUE(chooses<NetTestProbeProcessor>(listener, "HTTP", QStringLiteral("/Events")));

    OvUniversalTcpListener byProtocol(QHostAddress(QStringLiteral("127.0.0.1")), 0, 10);
    byProtocol.addHandler<NetTestProbeProcessor>("*", QStringLiteral("*"));
    byProtocol.addHandler<OtherProbe>("RTSP", QStringLiteral("*"));
    EXPECT_TRUE(chooses<OtherProbe>(byProtocol, "RTSP", QStringLiteral("/any")));
    EXPECT_TRUE(chooses<NetTestProbeProcessor>(byProtocol, "HTTP", QStringLiteral("/any")));

    OvUniversalTcpListener none(QHostAddress(QStringLiteral("127.0.0.1")), 0, 10);
    none.addHandler<OtherProbe>("HTTP", QStringLiteral("api"));
    EXPECT_FALSE(none.createHandlerProcessor(std::make_unique<TCPSocket>(), "HTTP", QStringLiteral("/other")));
}

TEST(RestProcessor, GuiHandlerRunsInItsOwnThreadWithCallersContentType)
{
    // The handler lives in a thread that runs its event loop for the whole
    // test, so the processor's blocking call is always taken up and neither
    // the request nor the listener's stop can wait for a loop that has ended.
    QThread guiThread;
    guiThread.start();
    auto handler = std::make_unique<GuiHandler>();
    GuiHandler *gui = handler.get();
    gui->moveToThread(&guiThread);
    OvRestConnectionProcessor::registerHandler(QStringLiteral("api/gui"), std::move(handler));

    NetTestResponse response;
    {
        OvUniversalTcpListener listener(QHostAddress(QStringLiteral("127.0.0.1")), 0, 10);
        listener.addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
        listener.start();
        response = netTestRequest(listener.getPort(), "GET /events/api/gui HTTP/1.1\r\n\r\n");
    }
    // The table keeps the handler after this test; give it back to the main
    // thread before its own thread ends.
    QThread *mainThread = QCoreApplication::instance()->thread();
    QMetaObject::invokeMethod(gui, [gui, mainThread] { gui->moveToThread(mainThread); }, Qt::BlockingQueuedConnection);
    guiThread.quit();
    ASSERT_TRUE(guiThread.wait(5000));

    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.body, QByteArray("gui"));
    EXPECT_EQ(response.field("Content-Type"), QByteArray("application/xml"));
    EXPECT_TRUE(gui->ranInOwnThread);
}

TEST(TcpListener, DescriptorShortageBacksOffAndKeepsLiveConnections)
{
    // A fixed port: a rebind on port 0 would be no rebind at all.
    const int fixedPort = testFreePort();
    OvUniversalTcpListener listener(QHostAddress(QStringLiteral("127.0.0.1")), fixedPort, 100);
    ASSERT_EQ(listener.getPort(), fixedPort);
    listener.addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
    listener.start();
    const int port = listener.getPort();
    NetTestMessageLog log;

    NetTestClient live(port);
    ASSERT_TRUE(live.send("GET /events/x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(live.readResponse().complete);
    // A head under way: a connection that waits for its next request would
    // be closed to make room. Its processor must have read the line before
    // the shortage, or it still counts as waiting.
    ASSERT_TRUE(live.send("GET /events/x HTTP/1.1\r\n"));
    ASSERT_TRUE(testWaitUntil([port] { return korveltest::unreadBytesOnPort(port) == 0; }, 10000));

    TCPSocket waiting;
    // The sanitizers' type checks need descriptors of their own the first
    // time they meet a class: meet the one of the call below while there are.
    waiting.send(QByteArray());
    int highest = 0;
    for (const QString &name: QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
        highest = qMax(highest, name.toInt());
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Fill the holes below the limit, so that no descriptor is left.
    std::vector<int> fillers;
    for (int i = 0; i < 100000; ++i) {
        const int fd = ::dup(2);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }

    // The pending connection cannot be accepted while descriptors are short.
    ASSERT_TRUE(waiting.connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000));
    ASSERT_TRUE(waiting.send(QByteArray("GET /events/y HTTP/1.1\r\n\r\n")) > 0);
    waiting.setReadTimeOut(300);
    char byte;
    EXPECT_LT(waiting.recv(&byte, 1), 0);

    // The next head begins in the same send: a connection that waits for
    // its next request, even for the moment between an answer and the
    // client's next bytes, is one the shortage closes to make room.
    ASSERT_TRUE(live.send("Connection: keep-alive\r\n\r\nGET /events/x HTTP/1.1\r\n"));
    EXPECT_TRUE(live.readResponse().complete);
    EXPECT_TRUE(testWaitUntil([port] { return korveltest::unreadBytesOnPort(port) == 0; }, 10000));

    for (int fd: fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    waiting.setReadTimeOut(5000);
    EXPECT_EQ(waiting.recv(&byte, 1), 1);
    EXPECT_EQ(log.count(QStringLiteral("Accept failed")), 0);
    ASSERT_TRUE(live.send("Connection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(live.readResponse().complete);
}
