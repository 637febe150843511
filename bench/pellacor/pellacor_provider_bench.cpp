// Frames from the DVR library's video callback through the provider to a
// reader on loopback, against a plain copy of the same bytes to a loopback
// socket, in interleaved rounds with every message checked at the reader;
// and the time from the callback to the last byte at the reader with 16
// channels at 25 frames per second.

#include <benchmark/benchmark.h>

#include <QtCore/QLoggingCategory>
#include <QtCore/QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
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
#include "proxypacket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeadSize = ProxyPacketHeader::size;
// Where a frame carries its number (or, for the latency, its time): behind
// the start code and the NAL header.
constexpr size_t kStampAt = 5;
constexpr size_t kStampSize = 8;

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

// A P frame of the size: start code, NAL header, room for the stamp, filler.
std::vector<quint8> frameData(int size, quint8 nalHeader)
{
    std::vector<quint8> data(size_t(size), 0x55);
    data[0] = data[1] = data[2] = 0;
    data[3] = 1;
    data[4] = nalHeader;
    std::memset(data.data() + kStampAt, 0, kStampSize);
    return data;
}

// Reads messages (16-byte head, payload) on its own thread.
//
// Checked: every message is the frame of the template with its number in
// the stamp (0, 1, 2, ...), behind a head whose first 8 bytes are the given
// ones and whose last 8 are those of the first message. Otherwise (the
// latency), the stamp holds the steady-clock time the frame was handed over,
// and the time from then to its last byte is kept.
class Reader
{
public:
    // Latency: frames of frameSize.
    Reader(int fd, size_t frameSize):
        m_fd(fd),
        m_frameSize(frameSize),
        m_thread([this]() { loop(); })
    {
    }

    // Checked: frames as frame, behind heads that begin as head.
    Reader(int fd, const std::vector<quint8> &frame, const quint8 *head):
        m_fd(fd),
        m_frameSize(frame.size()),
        m_template(frame),
        m_checked(true),
        m_thread([this]() { loop(); })
    {
        std::memcpy(m_expectedHead, head, 8);
    }

    ~Reader()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }

    // Until count messages are in, or the connection ended.
    void waitForMessages(qint64 count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&]() { return m_messages >= count || m_ended; });
    }

    qint64 messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    // Messages whose bytes were not what was sent.
    qint64 wrongMessages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_wrong;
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
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            consume(reinterpret_cast<const quint8 *>(buffer.data()), size_t(n));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    void consume(const quint8 *data, size_t size)
    {
        while (size > 0) {
            if (m_at < kHeadSize) {
                const size_t part = std::min(size, kHeadSize - m_at);
                std::memcpy(m_head + m_at, data, part);
                m_at += part;
                data += part;
                size -= part;
                if (m_at == kHeadSize)
                    headIn();
                continue;
            }
            const size_t offset = m_at - kHeadSize;
            const size_t take = std::min(size, m_length - offset);
            payload(data, offset, take);
            m_at += take;
            data += take;
            size -= take;
            if (offset + take == m_length) {
                messageIn();
                m_at = 0;
            }
        }
    }

    void headIn()
    {
        const qint32 length = qFromLittleEndian<qint32>(m_head + 4);
        // A frame's stamp sits behind any parameter sets in front of it. A
        // checked message is read as the frame's length, which its head must
        // give.
        m_length = !m_checked && length >= qint32(m_frameSize) ? size_t(length) : m_frameSize;
        m_stampAt = m_length - m_frameSize + kStampAt;
        if (!m_checked)
            return;
        if (m_count == 0)
            std::memcpy(m_firstValue, m_head + 8, 8);
        if (std::memcmp(m_head, m_expectedHead, 8) != 0 || std::memcmp(m_head + 8, m_firstValue, 8) != 0)
            m_messageWrong = true;
    }

    // Bytes [offset, offset + size) of the payload.
    void payload(const quint8 *data, size_t offset, size_t size)
    {
        const size_t end = offset + size;
        const size_t stampEnd = m_stampAt + kStampSize;
        if (m_checked) {
            // What lies outside the stamp is the template's.
            if (offset < m_stampAt) {
                const size_t before = std::min(end, m_stampAt) - offset;
                if (std::memcmp(data, m_template.data() + offset, before) != 0)
                    m_messageWrong = true;
            }
            const size_t afterFrom = std::max(offset, stampEnd);
            if (end > afterFrom && std::memcmp(data + (afterFrom - offset), m_template.data() + afterFrom, end - afterFrom) != 0)
                m_messageWrong = true;
        }
        for (size_t i = std::max(offset, m_stampAt); i < std::min(end, stampEnd); ++i)
            m_stamp[i - m_stampAt] = data[i - offset];
    }

    void messageIn()
    {
        qint64 stamp = 0;
        std::memcpy(&stamp, m_stamp, sizeof(stamp));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_checked) {
            if (m_messageWrong || stamp != m_count)
                ++m_wrong;
        } else {
            const double now = std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
            m_latencies.push_back(now - double(stamp) / 1000.0);
        }
        m_messageWrong = false;
        ++m_count;
        ++m_messages;
        m_changed.notify_all();
    }

    const int m_fd;
    const size_t m_frameSize;
    const std::vector<quint8> m_template;
    const bool m_checked = false;
    quint8 m_expectedHead[8] = {};

    // The reader thread's own.
    size_t m_at = 0;
    size_t m_length = 0;
    size_t m_stampAt = kStampAt;
    quint8 m_head[kHeadSize] = {};
    quint8 m_stamp[kStampSize] = {};
    quint8 m_firstValue[8] = {};
    bool m_messageWrong = false;
    qint64 m_count = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_messages = 0;
    qint64 m_wrong = 0;
    bool m_ended = false;
    std::vector<double> m_latencies;
    std::thread m_thread;
};

// A loopback connection: our throwing socket on one side, the accepted
// descriptor on the other. As the bridge sets up its connection to the
// media server, or as a plain program leaves it.
struct Loopback
{
    std::unique_ptr<throwing::TCPSocket> socket;
    int peer = -1;

    explicit Loopback(bool asTheBridge)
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
        if (asTheBridge)
            ovSetUpMediaServerSocket(socket.get());
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
};

// A provider logged in over a loopback connection set up as the bridge's.
struct Bridge
{
    BenchSource source;
    Loopback loopback{true};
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

void sendAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        p += n;
        size -= size_t(n);
    }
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

void stamp(std::vector<quint8> &data, qint64 value)
{
    std::memcpy(data.data() + kStampAt, &value, sizeof(value));
}

// Bytes of the frames written in each round, for each side.
constexpr qint64 kRoundBytes = 512LL * 1024 * 1024;

struct Timing
{
    // Until the reader has checked every message.
    double seconds = 0;
    // Times the writing thread slept while it wrote: each is a wake-up that
    // must come from the reader's side, which costs most where the cores
    // are idle.
    long sleeps = 0;
};

long voluntarySwitches()
{
    rusage usage = {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

template <typename Send>
Timing timeFrames(Reader &reader, qint64 frames, Send send)
{
    Timing timing;
    const long switches = voluntarySwitches();
    const auto start = Clock::now();
    for (qint64 i = 0; i < frames; ++i)
        send(i);
    timing.sleeps = voluntarySwitches() - switches;
    reader.waitForMessages(frames);
    timing.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return timing;
}

// Rounds of the same frames through the provider and written by a plain
// loop (head and frame in one buffer, one blocking send each, the system's
// socket settings), in turns, the side that goes first alternating.
// Reported: each side's mean rate and the sleeps of its writer per MB, and
// the ratio of the provider's rate to the plain copy's, mean and range over
// the rounds.
void BM_ProviderAgainstPlainCopy(benchmark::State &state)
{
    const int size = int(state.range(0));
    const qint64 frames = kRoundBytes / size;
    const qint64 bytes = frames * (kHeadSize + size);
    std::vector<quint8> data = frameData(size, 0x41);
    // What the provider writes before a P frame of stream information 0:
    // sequence 0, type 0, channel 0, flags 0, the length.
    quint8 head[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    qToLittleEndian<qint32>(size, head + 4);

    std::vector<double> ratios;
    long plainSleeps = 0;
    long bridgeSleeps = 0;
    double plainRateSum = 0;
    double bridgeRateSum = 0;
    qint64 wrong = 0;
    qint64 round = 0;
    for (auto _: state) {
        Timing plainTiming;
        Timing bridgeTiming;
        const auto plain = [&]() {
            Loopback loopback(false);
            Reader reader(loopback.peer, data, head);
            std::vector<quint8> message(head, head + 8);
            message.resize(kHeadSize, 0);
            message.insert(message.end(), data.begin(), data.end());
            plainTiming = timeFrames(reader, frames, [&](qint64 i) {
                std::memcpy(message.data() + kHeadSize + kStampAt, &i, sizeof(i));
                sendAll(loopback.socket->handle(), message.data(), message.size());
            });
            wrong += reader.wrongMessages() + (frames - reader.messages());
        };
        const auto bridged = [&]() {
            Bridge bridge;
            Reader reader(bridge.loopback.peer, data, head);
            const DornVideoFrame frame = frameOf(data, 0);
            bridgeTiming = timeFrames(reader, frames, [&](qint64 i) {
                stamp(data, i);
                bridge.source.deliver(frame);
            });
            wrong += reader.wrongMessages() + (frames - reader.messages());
        };
        if (round++ % 2 == 0) {
            plain();
            bridged();
        } else {
            bridged();
            plain();
        }
        plainRateSum += double(bytes) / plainTiming.seconds;
        bridgeRateSum += double(bytes) / bridgeTiming.seconds;
        plainSleeps += plainTiming.sleeps;
        bridgeSleeps += bridgeTiming.sleeps;
        ratios.push_back(plainTiming.seconds / bridgeTiming.seconds);
    }
    if (wrong > 0) {
        state.SkipWithError("a message arrived other than it was sent");
        return;
    }
    const double rounds = double(ratios.size());
    const double megabytes = rounds * double(bytes) / (1024 * 1024);
    double ratioSum = 0;
    for (double r: ratios)
        ratioSum += r;
    state.counters["plain_GBps"] = plainRateSum / rounds / 1e9;
    state.counters["provider_GBps"] = bridgeRateSum / rounds / 1e9;
    state.counters["plain_sleeps_per_MB"] = double(plainSleeps) / megabytes;
    state.counters["provider_sleeps_per_MB"] = double(bridgeSleeps) / megabytes;
    state.counters["ratio"] = ratioSum / rounds;
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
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
                    stamp(data, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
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
    Reader reader(bridge.loopback.peer, kLatencyFrameSize);
    measureLatency(state, reader, [&bridge](const DornVideoFrame &frame) { bridge.source.deliver(frame); });
}

// The same schedule written by a plain loop: head and frame in one write
// under one lock.
void BM_PlainWriteToLastByte16x25(benchmark::State &state)
{
    Loopback loopback(false);
    Reader reader(loopback.peer, kLatencyFrameSize);
    std::mutex sendLock;
    const int fd = loopback.socket->handle();
    measureLatency(state, reader, [&](const DornVideoFrame &frame) {
        thread_local std::vector<char> message;
        message.assign(kHeadSize, 0);
        qToLittleEndian<qint32>(frame.size, message.data() + 4);
        message.insert(message.end(), frame.data, frame.data + frame.size);
        std::lock_guard<std::mutex> lock(sendLock);
        sendAll(fd, message.data(), message.size());
    });
}

} // namespace

BENCHMARK(BM_ProviderAgainstPlainCopy)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteToLastByte16x25)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CallbackToLastByte16x25)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // The provider's debug lines would bury the results.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
