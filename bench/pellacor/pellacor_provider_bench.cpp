// Frames from the DVR library's video callback through the provider to a
// reader on loopback, beside a plain loop that writes the same bytes to a
// loopback socket; and the time from the callback to the last byte at the
// reader with 16 channels at 25 frames per second.

#include <benchmark/benchmark.h>

#include <QtCore/QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/throwingsocket.h"
#include "ovtarvolineprovider.h"

namespace {

using Clock = std::chrono::steady_clock;

// A stream source that logs in at once and lets the benchmark call the
// provider's video callback itself.
class BenchSource: public Dorn_stream_source
{
public:
    void connect(const DornConnectInfo *) override
    {
        DornResult login;
        login.code = RESULT_LOGIN;
        login.value = 1;
        m_result(&login, m_resultUser);
    }
    void disconnect() override {}
    void release() override {}
    void setVideoCallback(DornVideoCallback callback, quint64 userValue) override
    {
        m_video = callback;
        m_videoUser = userValue;
    }
    void setResultCallback(DornResultCallback callback, quint64 userValue) override
    {
        m_result = callback;
        m_resultUser = userValue;
    }
    void openChannel(qint32) override {}
    void closeChannel(qint32) override {}
    void aliveCheck() override {}
    void requestRecordRange() override {}
    void getRecordRange(qint32 *, qint32 *, qint32 *, qint32 *) override {}
    void requestMonthInfo(qint32) override {}
    qint32 getMonthInfo(qint32) override { return 0; }
    void requestDayTable(qint32) override {}
    void getDayTable(qint32, quint8 *) override {}
    void searchPlay(qint32, qint32, qint32, qint32, qint32) override {}

    void deliver(const DornVideoFrame &frame) { m_video(&frame, m_videoUser); }

private:
    DornVideoCallback m_video = nullptr;
    quint64 m_videoUser = 0;
    DornResultCallback m_result = nullptr;
    quint64 m_resultUser = 0;
};

BenchSource *g_source = nullptr;

void createBenchSource(Dorn_stream_source **source)
{
    *source = g_source;
}

void destroyBenchSource(Dorn_stream_source **)
{
}

// Reads messages (16-byte head, payload) on its own thread. With stamps,
// payload bytes 5 to 12 hold the steady-clock time the frame was handed
// over, and the time from then to its last byte is kept.
class Reader
{
public:
    explicit Reader(int fd, bool stamps):
        m_fd(fd),
        m_stamps(stamps),
        m_thread([this]() { loop(); })
    {
    }

    ~Reader()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }

    void waitForBytes(qint64 total)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&]() { return m_bytes >= total || m_ended; });
    }

    qint64 bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

    std::vector<double> latenciesUs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latencies;
    }

private:
    void loop()
    {
        std::vector<char> buffer(1 << 20);
        std::vector<char> message;
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            if (m_stamps)
                parse(buffer.data(), size_t(n), message);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes += n;
            m_changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    void parse(const char *data, size_t size, std::vector<char> &message)
    {
        while (size > 0) {
            const size_t want = message.size() < 16 ? 16 - message.size()
                                                    : 16 + size_t(qFromLittleEndian<qint32>(message.data() + 4)) - message.size();
            const size_t take = std::min(want, size);
            message.insert(message.end(), data, data + take);
            data += take;
            size -= take;
            if (message.size() < 16)
                continue;
            const size_t total = 16 + size_t(qFromLittleEndian<qint32>(message.data() + 4));
            if (message.size() < total)
                continue;
            // The stamp sits behind the frame's start code and NAL header,
            // after any parameter sets.
            const size_t frameStart = message.size() - m_frameSize;
            qint64 sent = 0;
            std::memcpy(&sent, message.data() + frameStart + 5, sizeof(sent));
            const double us = std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count() - double(sent) / 1000.0;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_latencies.push_back(us);
            message.clear();
        }
    }

public:
    // Every stamped frame has this size.
    size_t m_frameSize = 0;

private:
    int m_fd;
    bool m_stamps;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_bytes = 0;
    bool m_ended = false;
    std::vector<double> m_latencies;
    std::thread m_thread;
};

// A loopback connection: our throwing socket on one side, the accepted
// descriptor on the other.
struct Loopback
{
    std::unique_ptr<throwing::TCPSocket> socket;
    int peer = -1;

    Loopback()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr *>(&in), sizeof(in));
        ::listen(listener, 1);
        socklen_t length = sizeof(in);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&in), &length);
        socket.reset(new throwing::TCPSocket());
        socket->connect(QStringLiteral("127.0.0.1"), ntohs(in.sin_port), 3000);
        // As the bridge sets its connection up.
        socket->setNoDelay(true);
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
};

// A provider logged in over the loopback connection.
struct Bridge
{
    BenchSource source;
    Loopback loopback;
    std::unique_ptr<OvTarvolineProvider> provider;

    Bridge()
    {
        g_source = &source;
        OvDornLibrary library;
        library.create = createBenchSource;
        library.destroy = destroyBenchSource;
        provider.reset(new OvTarvolineProvider(loopback.socket.get(), library));
        provider->open({{"url", "http://127.0.0.1/"}, {"channel", "0"}}, 0, true);
        provider->waitConnected(1000);
    }

    ~Bridge() { provider->close(); }
};

void sendAll(int fd, const std::vector<char> &message)
{
    const char *p = message.data();
    size_t left = message.size();
    while (left > 0) {
        const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

std::vector<quint8> frameData(int size, quint8 nalHeader)
{
    std::vector<quint8> data(size_t(size), 0x55);
    data[0] = data[1] = data[2] = 0;
    data[3] = 1;
    data[4] = nalHeader;
    return data;
}

DornVideoFrame frameOf(const std::vector<quint8> &data, quint8 channel)
{
    DornVideoFrame frame;
    frame.data = data.data();
    frame.size = int(data.size());
    frame.channel = channel;
    frame.width = 704;
    frame.height = 576;
    frame.date = 20240131;
    frame.time = 123456;
    return frame;
}

void BM_ProviderFrames(benchmark::State &state)
{
    const int size = int(state.range(0));
    Bridge bridge;
    Reader reader(bridge.loopback.peer, false);
    const std::vector<quint8> data = frameData(size, 0x41);
    const DornVideoFrame frame = frameOf(data, 0);
    qint64 frames = 0;
    for (auto _: state) {
        bridge.source.deliver(frame);
        ++frames;
    }
    reader.waitForBytes(frames * (16 + size));
    state.SetBytesProcessed(frames * (16 + size));
}

void BM_PlainLoopbackWrite(benchmark::State &state)
{
    const int size = int(state.range(0));
    Loopback loopback;
    Reader reader(loopback.peer, false);
    std::vector<char> message(size_t(16 + size), 0x55);
    const int fd = loopback.socket->handle();
    qint64 frames = 0;
    for (auto _: state) {
        sendAll(fd, message);
        ++frames;
    }
    reader.waitForBytes(frames * (16 + size));
    state.SetBytesProcessed(frames * (16 + size));
}

constexpr int kChannels = 16;
constexpr int kFramesPerChannel = 100;
constexpr int kLatencyFrameSize = 16 * 1024;

// 16 channels, each a thread handing a frame to deliver every 40 ms: P
// frames of 16 KiB, an IDR frame (which gains parameter sets) every 25th.
// Reports the time from the hand-over to the frame's last byte at the reader.
template <typename Deliver>
void measureLatency(benchmark::State &state, Reader &reader, Deliver deliver)
{
    reader.m_frameSize = kLatencyFrameSize;
    for (auto _: state) {
        std::vector<std::thread> channels;
        for (int c = 0; c < kChannels; ++c) {
            channels.emplace_back([&deliver, c]() {
                std::vector<quint8> p = frameData(kLatencyFrameSize, 0x41);
                std::vector<quint8> idr = frameData(kLatencyFrameSize, 0x65);
                const auto start = Clock::now() + std::chrono::milliseconds(c * 40 / kChannels);
                for (int i = 0; i < kFramesPerChannel; ++i) {
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
                    std::vector<quint8> &data = i % 25 == 0 ? idr : p;
                    const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                    std::memcpy(data.data() + 5, &now, sizeof(now));
                    deliver(frameOf(data, quint8(c)));
                }
            });
        }
        for (std::thread &t: channels)
            t.join();
    }
    // Let the last frames land.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (reader.latenciesUs().size() < size_t(kChannels * kFramesPerChannel * state.iterations()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<double> latencies = reader.latenciesUs();
    if (latencies.empty()) {
        state.SkipWithError("no frame arrived");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["frames"] = double(latencies.size());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["max_us"] = latencies.back();
}

void BM_CallbackToLastByte16x25(benchmark::State &state)
{
    Bridge bridge;
    Reader reader(bridge.loopback.peer, true);
    measureLatency(state, reader, [&bridge](const DornVideoFrame &frame) { bridge.source.deliver(frame); });
}

// The same schedule written by a plain loop: head and frame in one write
// under one lock.
void BM_PlainWriteToLastByte16x25(benchmark::State &state)
{
    Loopback loopback;
    Reader reader(loopback.peer, true);
    std::mutex sendLock;
    const int fd = loopback.socket->handle();
    measureLatency(state, reader, [&](const DornVideoFrame &frame) {
        thread_local std::vector<char> message;
        message.assign(16, 0);
        qToLittleEndian<qint32>(frame.size, message.data() + 4);
        message.insert(message.end(), frame.data, frame.data + frame.size);
        std::lock_guard<std::mutex> lock(sendLock);
        sendAll(fd, message);
    });
}

} // namespace

BENCHMARK(BM_PlainLoopbackWrite)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProviderFrames)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainWriteToLastByte16x25)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CallbackToLastByte16x25)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
