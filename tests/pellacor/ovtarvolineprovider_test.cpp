#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QtEndian>

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "dornsimpattern.h"
#include "network/throwingsocket.h"
#include "ovtarvolineprovider.h"

namespace {

// Records the calls the provider makes; answers come from the test itself.
class RecordingSource: public Dorn_stream_source
{
public:
    ~RecordingSource() override = default;

    QStringList calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

    void connect(const DornConnectInfo *) override { record("connect"); }
    void disconnect() override { record("disconnect"); }
    void release() override { record("release"); }
    void setVideoCallback(DornVideoCallback, quint64) override {}
    void setResultCallback(DornResultCallback, quint64) override {}
    void openChannel(qint32 mask) override { record(QStringLiteral("openChannel %1").arg(mask)); }
    void closeChannel(qint32 mask) override { record(QStringLiteral("closeChannel %1").arg(mask)); }
    void aliveCheck() override { record("aliveCheck"); }
    void requestRecordRange() override { record("requestRecordRange"); }
    void getRecordRange(qint32 *, qint32 *, qint32 *, qint32 *) override {}
    void requestMonthInfo(qint32) override {}
    qint32 getMonthInfo(qint32 month) override { return month; }
    void requestDayTable(qint32) override {}
    void getDayTable(qint32, quint8 *) override {}
    void searchPlay(qint32 mode, qint32 flag, qint32 date, qint32 time, qint32 thumbnail) override
    {
        record(QStringLiteral("searchPlay %1 %2 %3 %4 %5").arg(mode).arg(flag).arg(date).arg(time).arg(thumbnail));
    }

private:
    void record(const QString &call)
    {
        QMutexLocker lock(&m_mutex);
        m_calls.append(call);
    }

    mutable QMutex m_mutex;
    QStringList m_calls;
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

    void start(int receiveBuffer = 0)
    {
        if (provider)
            provider->close();
        provider.reset();
        if (peer >= 0)
            ::close(peer);
        source.reset(new RecordingSource);
        g_source = source.get();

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
        ASSERT_TRUE(socket->connect(QStringLiteral("127.0.0.1"), ntohs(in.sin_port), 3000));
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(peer, 0);

        OvDornLibrary library;
        library.create = createRecordingSource;
        library.destroy = destroyRecordingSource;
        provider.reset(new OvTarvolineProvider(socket.get(), library));
    }

    void openLoggedIn(qint8 sequence)
    {
        provider->open({{"url", "http://10.0.0.5/"}, {"channel", "0"}}, sequence, false);
        provider->onResult(result(RESULT_LOGIN));
        ASSERT_TRUE(provider->waitConnected(0));
    }

    void frameAt(qint64 msecs, int size = 100)
    {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
        const std::vector<quint8> data = dornSimRawFrame(size, 0x41);
        DornVideoFrame frame;
        frame.data = data.data();
        frame.size = int(data.size());
        frame.width = 704;
        frame.height = 576;
        frame.date = at.date().year() * 10000 + at.date().month() * 100 + at.date().day();
        frame.time = at.time().hour() * 10000 + at.time().minute() * 100 + at.time().second();
        frame.milliseconds = at.time().msec();
        provider->onVideoFrame(frame);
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

} // namespace
