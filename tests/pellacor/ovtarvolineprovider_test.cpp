#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QtEndian>

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "dornsimpattern.h"
#include "network/throwingsocket.h"
#include "ovtarvolineprovider.h"
#include "support/messagecapture.h"
#include "support/waituntil.h"

namespace {

// Records the calls the provider makes; answers come from the test itself,
// straight to the provider or through the callbacks it registered.
class RecordingSource: public Dorn_stream_source
{
public:
    ~RecordingSource() override = default;

    QStringList calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

    void callBackWith(const DornResult &result) const { m_resultCallback(&result, m_resultUser); }
    void callBackWith(const DornVideoFrame &frame) const { m_videoCallback(&frame, m_videoUser); }

    void connect(const DornConnectInfo *) override { record("connect"); }
    void disconnect() override
    {
        record("disconnect");
        if (whileDisconnecting)
            whileDisconnecting();
    }
    void release() override { record("release"); }
    void setVideoCallback(DornVideoCallback callback, quint64 userValue) override
    {
        m_videoCallback = callback;
        m_videoUser = userValue;
    }
    void setResultCallback(DornResultCallback callback, quint64 userValue) override
    {
        m_resultCallback = callback;
        m_resultUser = userValue;
    }
    void openChannel(qint32 mask) override { record(QStringLiteral("openChannel %1").arg(mask)); }
    void closeChannel(qint32 mask) override { record(QStringLiteral("closeChannel %1").arg(mask)); }
    void aliveCheck() override { record("aliveCheck"); }
    void requestRecordRange() override { record("requestRecordRange"); }
    void getRecordRange(qint32 *, qint32 *, qint32 *, qint32 *) override { record("getRecordRange"); }
    void requestMonthInfo(qint32) override {}
    qint32 getMonthInfo(qint32 month) override { return month; }
    void requestDayTable(qint32) override {}
    void getDayTable(qint32, quint8 *) override {}
    void searchPlay(qint32 mode, qint32 flag, qint32 date, qint32 time, qint32 thumbnail) override
    {
        record(QStringLiteral("searchPlay %1 %2 %3 %4 %5").arg(mode).arg(flag).arg(date).arg(time).arg(thumbnail));
    }

    // Run inside disconnect, on the caller's thread.
    std::function<void()> whileDisconnecting;

private:
    void record(const QString &call)
    {
        QMutexLocker lock(&m_mutex);
        m_calls.append(call);
    }

    mutable QMutex m_mutex;
    QStringList m_calls;
    DornVideoCallback m_videoCallback = nullptr;
    quint64 m_videoUser = 0;
    DornResultCallback m_resultCallback = nullptr;
    quint64 m_resultUser = 0;
};

RecordingSource *g_source = nullptr;

void createRecordingSource(Dorn_stream_source **source)
{
    *source = g_source;
}

void destroyRecordingSource(Dorn_stream_source **)
{
}

DornResult result(qint32 code, qint32 value = 1, const qint32 *detail = nullptr)
{
    DornResult r;
    r.code = code;
    r.value = value;
    r.detail = detail;
    return r;
}

struct Message
{
    quint8 sequence;
    qint32 length;
    qint64 value;
};

// A provider over a loopback connection whose far end the test reads.
class ProviderTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // DVR times are local; pin the zone.
        qputenv("TZ", "UTC");
        ::tzset();
        start();
    }

    void TearDown() override { provider->close(); }

    // Buffer sizes of 0 leave the system's.
    void start(int receiveBuffer = 0, int sendBuffer = 0)
    {
        stop();
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof(in);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&in), &length);
        socket.reset(new throwing::TCPSocket());
        if (sendBuffer > 0)
            ::setsockopt(socket->handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        ASSERT_TRUE(socket->connect(QStringLiteral("127.0.0.1"), ntohs(in.sin_port), 3000));
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(peer, 0);
        makeProvider();
    }

    // Over a local socket pair, which takes more only as the far end reads.
    void startOverSocketPair()
    {
        stop();
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        socket.reset(new throwing::TCPSocket(pair[0]));
        peer = pair[1];
        makeProvider();
    }

    void stop()
    {
        if (provider)
            provider->close();
        provider.reset();
        if (peer >= 0)
            ::close(peer);
        peer = -1;
        source.reset(new RecordingSource);
        g_source = source.get();
    }

    void makeProvider()
    {
        library.create = createRecordingSource;
        library.destroy = destroyRecordingSource;
        provider.reset(new OvTarvolineProvider(socket.get(), library));
    }

    // Writes to the connection until it takes no more; what was written.
    QByteArray fillConnection()
    {
        QByteArray written;
        const QByteArray chunk(4096, 'f');
        for (;;) {
            const ssize_t n = ::send(socket->handle(), chunk.constData(), size_t(chunk.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                return written;
            written.append(chunk.constData(), int(n));
        }
    }

    void openLoggedIn(qint8 sequence)
    {
        provider->open({{"url", "http://10.0.0.5/"}, {"channel", "0"}}, sequence, false);
        provider->onResult(result(RESULT_LOGIN));
        ASSERT_TRUE(provider->waitConnected(0));
    }

    void frameAt(qint64 msecs, int size = 100)
    {
        FrameData frame;
        makeFrame(msecs, size, &frame);
        provider->onVideoFrame(frame.frame);
    }

    // A P frame; frame.data points into data.
    struct FrameData
    {
        std::vector<quint8> data;
        DornVideoFrame frame;
    };

    static void makeFrame(qint64 msecs, int size, FrameData *out)
    {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
        out->data = dornSimRawFrame(size, 0x41);
        DornVideoFrame &frame = out->frame;
        frame.data = out->data.data();
        frame.size = int(out->data.size());
        frame.width = 704;
        frame.height = 576;
        frame.date = at.date().year() * 10000 + at.date().month() * 100 + at.date().day();
        frame.time = at.time().hour() * 10000 + at.time().minute() * 100 + at.time().second();
        frame.milliseconds = at.time().msec();
    }

    // Bytes that reached the far end and wait there to be read.
    int queuedAtPeer() const
    {
        int queued = 0;
        return ::ioctl(peer, FIONREAD, &queued) == 0 ? queued : 0;
    }

    QString lastCall() const
    {
        const QStringList calls = source->calls();
        return calls.isEmpty() ? QString() : calls.last();
    }

    // Everything the far end receives until the connection ends or stays
    // quiet for timeoutMs.
    QByteArray drain(int timeoutMs, bool *ended)
    {
        QByteArray data;
        std::vector<char> buffer(1 << 20);
        *ended = false;
        for (;;) {
            pollfd p = {peer, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return data;
            const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                *ended = n == 0;
                return data;
            }
            data.append(buffer.data(), int(n));
        }
    }

    static QList<Message> split(const QByteArray &data)
    {
        QList<Message> messages;
        int offset = 0;
        while (data.size() - offset >= 16) {
            const uchar *head = reinterpret_cast<const uchar *>(data.constData() + offset);
            const Message m = {head[0], qFromLittleEndian<qint32>(head + 4), qFromLittleEndian<qint64>(head + 8)};
            if (data.size() - offset - 16 < m.length)
                break;
            messages.append(m);
            offset += 16 + m.length;
        }
        return messages;
    }

    std::unique_ptr<RecordingSource> source;
    OvDornLibrary library;
    std::unique_ptr<throwing::TCPSocket> socket;
    std::unique_ptr<OvTarvolineProvider> provider;
    int peer = -1;
};

TEST_F(ProviderTest, PointsThatArriveWhileAPlayIsPendingStartWithTheFirstPoint)
{
    openLoggedIn(0);
    provider->archivePlay({{"pos", "1706704496000000"}, {"speed", "1"}}, 1);
    EXPECT_EQ(lastCall(), "searchPlay 0 1 20240131 123456 0");
    // Parked behind the first, then replaced by the points.
    provider->archivePlay({{"pos", "1706700000000000"}, {"speed", "1"}}, 2);
    provider->playPoints({{"points", "100;200"}}, 3);
    EXPECT_EQ(lastCall(), "searchPlay 0 1 20240131 123456 0");

    provider->onResult(result(RESULT_SEARCH_PLAY));
    EXPECT_EQ(lastCall(), "searchPlay 0 1 19700101 140 1");
    // A frame of the first play, before the DVR confirms the point.
    frameAt(1706704496000LL);
    provider->onResult(result(RESULT_SEARCH_PLAY));
    frameAt(100000);
    frameAt(100040);
    EXPECT_EQ(lastCall(), "searchPlay 0 1 19700101 320 1");
    provider->onResult(result(RESULT_SEARCH_PLAY));
    frameAt(200000);
    EXPECT_EQ(lastCall(), "searchPlay 4 0 0 0 0");
    provider->onResult(result(RESULT_SEARCH_PLAY));
    frameAt(200040);

    // A later play runs alone: the parked one is gone.
    const int searches = source->calls().filter(QStringLiteral("searchPlay")).size();
    provider->archivePlay({{"pos", "1706704496000000"}, {"speed", "-1"}}, 4);
    provider->onResult(result(RESULT_SEARCH_PLAY));
    EXPECT_EQ(source->calls().filter(QStringLiteral("searchPlay")).size(), searches + 1);
    EXPECT_EQ(lastCall(), "searchPlay 1 1 20240131 123456 0");

    bool ended = false;
    const QList<Message> messages = split(drain(200, &ended));
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].value, 100000000LL);
    EXPECT_EQ(messages[1].value, 200000000LL);
    EXPECT_EQ(messages[0].sequence, 3);
}

// A point whose frame is dropped still moves the thumbnails on, and they end
// with the stop that takes the DVR out of search mode.
TEST_F(ProviderTest, ThumbnailsGoOnPastADroppedFrame)
{
    struct Case
    {
        const char *name;
        std::function<void(DornVideoFrame &)> spoil;
    };
    const Case cases[] = {
        {"invalid date", [](DornVideoFrame &frame) { frame.date = 20240230; }},
        {"invalid time", [](DornVideoFrame &frame) { frame.time = 250000; }},
        {"too short for its header", [](DornVideoFrame &frame) { frame.size = 4; }},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        start();
        openLoggedIn(0);
        provider->playPoints({{"points", "100;200"}}, 3);
        EXPECT_EQ(lastCall(), "searchPlay 0 1 19700101 140 1");
        provider->onResult(result(RESULT_SEARCH_PLAY));
        FrameData spoilt;
        makeFrame(100000, 100, &spoilt);
        c.spoil(spoilt.frame);
        provider->onVideoFrame(spoilt.frame);
        EXPECT_EQ(lastCall(), "searchPlay 0 1 19700101 320 1");
        provider->onResult(result(RESULT_SEARCH_PLAY));
        frameAt(200000);
        EXPECT_EQ(lastCall(), "searchPlay 4 0 0 0 0");
        provider->onResult(result(RESULT_SEARCH_PLAY));

        bool ended = false;
        const QList<Message> messages = split(drain(200, &ended));
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0].value, 200000000LL);
        EXPECT_FALSE(ended);
    }
}

TEST_F(ProviderTest, AnErrorResultShutsTheConnectionAndDropsTheLoginOnlyWhenItSaysSo)
{
    const qint32 loginLost = qint32(kDornErrorLoginLost);
    const qint32 other = 5;
    struct Case
    {
        const qint32 *detail;
        bool stillLoggedIn;
    };
    const Case cases[] = {{&loginLost, false}, {&other, true}, {nullptr, true}};
    for (const Case &c: cases) {
        start();
        openLoggedIn(0);
        provider->onResult(result(RESULT_ERROR, 0, c.detail));
        EXPECT_EQ(provider->waitConnected(0), c.stillLoggedIn);
        bool ended = false;
        drain(2000, &ended);
        EXPECT_TRUE(ended);
    }
}

TEST_F(ProviderTest, AWriteThatFailsEndsTheConnectionInsteadOfLeavingHalfAMessage)
{
    start(4096);
    socket->setWriteTimeOut(200);
    openLoggedIn(0);
    // Nobody reads: the write times out part of the way through.
    const int big = 32 * 1024 * 1024;
    frameAt(1000, big);
    frameAt(1040);

    bool ended = false;
    const QByteArray data = drain(2000, &ended);
    EXPECT_TRUE(ended);
    ASSERT_GE(data.size(), 16);
    EXPECT_LT(data.size(), 16 + big);
    EXPECT_EQ(qFromLittleEndian<qint32>(reinterpret_cast<const uchar *>(data.constData()) + 4), big);
}

// A frame waits for a media server that does not read; an answer of the
// library queues behind it. The command thread's play and keep-alive still go
// to the DVR, and nothing is lost once the media server reads again.
TEST_F(ProviderTest, AMessageWaitingForTheMediaServerHoldsUpNoCommand)
{
    start(4096, 4096);
    // Long enough that only a command held up until the frame's write fails
    // sees the connection end.
    socket->setWriteTimeOut(30000);
    openLoggedIn(0);
    // Far more than the small buffers of both ends hold.
    const int big = 256 * 1024;
    std::thread frame([&] { frameAt(1000, big); });
    ASSERT_TRUE(testWaitUntil([&] { return queuedAtPeer() > 0; }, 5000));
    std::thread answer([&] { provider->onResult(result(RESULT_REC_DATE_TIME)); });
    ASSERT_TRUE(testWaitUntil([&] { return source->calls().contains(QStringLiteral("getRecordRange")); }, 5000));

    provider->archivePlay({{"pos", "1706704496000000"}, {"speed", "1"}}, 1);
    EXPECT_EQ(lastCall(), "searchPlay 0 1 20240131 123456 0");
    provider->onResult(result(RESULT_SEARCH_PLAY));
    provider->keepAlive();
    EXPECT_EQ(lastCall(), "aliveCheck");

    // Reads at full speed now, well within the frame's time-out.
    const int readBuffer = 1024 * 1024;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &readBuffer, sizeof(readBuffer));
    bool ended = false;
    const QList<Message> messages = split(drain(1000, &ended));
    frame.join();
    answer.join();
    EXPECT_FALSE(ended);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].length, big);
    EXPECT_EQ(messages[1].length, 0);
}

// The write time-out holds for a message as a whole: a media server that
// takes a few bytes now and then, so that every single write gets on, is
// dropped all the same once the message is not out in time.
TEST_F(ProviderTest, AMediaServerThatReadsTooSlowlyIsDroppedWithinTheTimeOutOfAMessage)
{
    // Little waits in the kernel once the message is given up.
    start(4096, 4096);
    socket->setWriteTimeOut(1000);
    openLoggedIn(0);
    const int big = 32 * 1024 * 1024;
    TestMessageCapture warnings(TestMessageCapture::WarningsOnly);
    std::thread frame([&] { frameAt(1000, big); });

    // At this pace the frame would take minutes.
    QElapsedTimer timer;
    timer.start();
    qint64 received = 0;
    bool ended = false;
    std::vector<char> buffer(8192);
    while (!ended && timer.elapsed() < 60000) {
        pollfd p = {peer, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
        ended = n <= 0;
        received += qMax<ssize_t>(n, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const qint64 droppedAfterMs = timer.elapsed();
    // Lets a writer without a deadline finish, so the thread can be joined.
    drain(1000, &ended);
    frame.join();
    EXPECT_TRUE(ended);
    // The time-out is 1 s; the rest is room for a loaded machine.
    EXPECT_LT(droppedAfterMs, 20000);
    EXPECT_LT(received, 16 + big);
    EXPECT_EQ(warnings.count(QStringLiteral("A message to the media server was not out within 1000 ms; connection shut down")), 1)
        << warnings.all().toStdString();
    EXPECT_EQ(warnings.messages().size(), 1) << warnings.all().toStdString();
}

// A message that would wait for the media server is given up at the close;
// one of which nothing went out leaves the connection whole, for the next
// source to go on over.
TEST_F(ProviderTest, AMessageOfWhichNothingWentOutIsDroppedWholeAtTheClose)
{
    startOverSocketPair();
    socket->setWriteTimeOut(10000);
    openLoggedIn(0);
    const QByteArray filler = fillConnection();
    ASSERT_FALSE(filler.isEmpty());
    // The library hands over one more frame while it disconnects.
    source->whileDisconnecting = [&]() {
        FrameData last;
        makeFrame(1000, 100, &last);
        source->callBackWith(last.frame);
    };
    provider->close();

    bool ended = false;
    EXPECT_EQ(drain(1000, &ended), filler);
    EXPECT_FALSE(ended);
}

TEST_F(ProviderTest, CallbacksAfterTheSourceIsDestroyedFindNoProvider)
{
    // The provider lives in storage that is scribbled over once it is gone,
    // so a callback that still reached it would crash.
    alignas(OvTarvolineProvider) unsigned char storage[sizeof(OvTarvolineProvider)];
    OvTarvolineProvider *gone = new (storage) OvTarvolineProvider(socket.get(), library);
    gone->open({{"url", "http://10.0.0.5/"}, {"channel", "0"}}, 0, false);
    source->callBackWith(result(RESULT_LOGIN));
    ASSERT_TRUE(gone->waitConnected(0));
    gone->close();
    gone->~OvTarvolineProvider();
    std::memset(storage, 0xa5, sizeof(storage));

    source->callBackWith(result(RESULT_REC_DATE_TIME));
    FrameData late;
    makeFrame(1000, 100, &late);
    source->callBackWith(late.frame);
    bool ended = false;
    EXPECT_TRUE(drain(200, &ended).isEmpty());
    EXPECT_FALSE(ended);
}

} // namespace
