// The event stream's block parser on a stream of blocks whose sizes are
// log-uniform between 1 B and 1 MB, taken from a ring of pre-made blocks and
// cut into reads at random points (1 B to 64 KiB), beside the plain parser
// that erases each block off the front of its buffer. Also the whole way of
// a message (framing, pb::Message parse, OvMessage load) for Ping and
// ResourceStatusChange blocks. Counters: bytes or messages per second, the
// ratio of 100k blocks' time to 10k blocks', the peak bytes held between two
// reads against 2 x (largest block + one read), and our speed over the plain
// parser's.

#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "api/proto/message.pb.h"
#include "connection/connection_eventblocks.h"
#include "connection/ovmessage.h"
#include "connection/ovpbstreamparser.h"

namespace {

constexpr int kMaxRead = 64 * 1024;

// Whole blocks back to back, and the reads that cut it: (offset, size),
// never across the ring's end.
struct Ring
{
    QByteArray bytes;
    std::vector<int> blockEnds;
    std::vector<std::pair<int, int>> reads;
    int largestBlock = 0;
};

Ring makeRing(int blockCount, const std::function<QByteArray(std::mt19937 &)> &makeBlock)
{
    std::mt19937 random(7);
    Ring ring;
    for (int i = 0; i < blockCount; ++i) {
        const QByteArray block = makeBlock(random);
        ring.largestBlock = std::max(ring.largestBlock, block.size());
        ring.bytes += block;
        ring.blockEnds.push_back(ring.bytes.size());
    }
    std::uniform_int_distribution<int> readSize(1, kMaxRead);
    for (int offset = 0; offset < ring.bytes.size();) {
        const int size = std::min(readSize(random), ring.bytes.size() - offset);
        ring.reads.emplace_back(offset, size);
        offset += size;
    }
    return ring;
}

const Ring &largeBlockRing()
{
    static const Ring ring = makeRing(1000, [](std::mt19937 &random) {
        std::uniform_real_distribution<double> exponent(0.0, 6.0);
        const int size = int(std::pow(10.0, exponent(random)));
        return eventBlock(QByteArray(size, 'b'));
    });
    return ring;
}

const Ring &messageRing()
{
    static const Ring ring = makeRing(4096, [](std::mt19937 &random) {
        return random() % 2 ? pingBlock(random()) : statusBlock(int(random() % 1000), 0, random());
    });
    return ring;
}

// The parser that erases each block off the front of its buffer.
struct FrontErasingParser
{
    QByteArray buffer;
    int blocks = 0;

    void addData(const QByteArray &data)
    {
        buffer.append(data);
        while (buffer.size() >= 4) {
            const auto *b = reinterpret_cast<const uchar *>(buffer.constData());
            const int length = int((quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | b[3]);
            if (buffer.size() - 4 < length)
                break;
            const QByteArray block = buffer.mid(4, length);
            benchmark::DoNotOptimize(block.constData());
            ++blocks;
            buffer.remove(0, 4 + length);
        }
    }
};

struct FeedResult
{
    qint64 bytes = 0;
    qint64 peakHeld = 0;
};

// Feeds the ring's reads, round after round, until count blocks were taken.
template <class Feed>
FeedResult feedBlocks(const Ring &ring, int count, Feed &&feed)
{
    FeedResult result;
    int taken = 0;
    while (taken < count) {
        for (const auto &read: ring.reads) {
            const QByteArray data = QByteArray::fromRawData(ring.bytes.constData() + read.first, read.second);
            result.bytes += read.second;
            const std::pair<int, qint64> step = feed(data);
            taken += step.first;
            result.peakHeld = std::max(result.peakHeld, step.second);
            if (taken >= count)
                break;
        }
    }
    return result;
}

FeedResult frameOurs(const Ring &ring, int count)
{
    OvPbStreamParser parser;
    QByteArray block;
    return feedBlocks(ring, count, [&](const QByteArray &data) {
        parser.addData(data);
        int taken = 0;
        while (parser.nextBlock(block)) {
            benchmark::DoNotOptimize(block.constData());
            ++taken;
        }
        return std::make_pair(taken, parser.bufferedBytes());
    });
}

FeedResult frameFrontErasing(const Ring &ring, int count)
{
    FrontErasingParser parser;
    return feedBlocks(ring, count, [&](const QByteArray &data) {
        const int before = parser.blocks;
        parser.addData(data);
        return std::make_pair(parser.blocks - before, qint64(parser.buffer.capacity()));
    });
}

double secondsOf(const std::function<void()> &run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return double(timer.nsecsElapsed()) / 1e9;
}

void BM_Framing(benchmark::State &state)
{
    const Ring &ring = largeBlockRing();
    const int count = int(state.range(0));
    // The allocator settles on its first large blocks; the warm-up keeps that
    // out of both timings.
    frameOurs(ring, count / 10);
    qint64 bytes = 0;
    qint64 peak = 0;
    double ours = 0;
    for (auto _: state) {
        ours += secondsOf([&] {
            const FeedResult result = frameOurs(ring, count);
            bytes += result.bytes;
            peak = std::max(peak, result.peakHeld);
        });
    }
    state.SetBytesProcessed(bytes);
    state.counters["peak_held_bytes"] = double(peak);
    state.counters["peak_limit_bytes"] = 2.0 * (ring.largestBlock + kMaxRead);

    // Ten times fewer blocks (best of three), for the linearity ratio; and
    // the plain parser.
    double small = 0;
    for (int i = 0; i < 3; ++i) {
        const double t = secondsOf([&] { frameOurs(ring, count / 10); });
        small = i == 0 ? t : std::min(small, t);
    }
    state.counters["time_ratio_10x_blocks"] = ours / double(state.iterations()) / small;
    qint64 plainBytes = 0;
    const double plain = secondsOf([&] { plainBytes = frameFrontErasing(ring, count / 10).bytes; });
    const double oursPerSecond = double(bytes) / ours;
    state.counters["ours_GBps"] = oursPerSecond / 1e9;
    state.counters["front_erasing_GBps"] = double(plainBytes) / plain / 1e9;
    state.counters["ratio_ours_to_front_erasing"] = oursPerSecond / (double(plainBytes) / plain);
}

void BM_MessagesParsedAndLoaded(benchmark::State &state)
{
    const Ring &ring = messageRing();
    const int count = int(state.range(0));
    qint64 messages = 0;
    for (auto _: state) {
        OvPbStreamParser parser;
        feedBlocks(ring, count, [&](const QByteArray &data) {
            parser.addData(data);
            int taken = 0;
            while (parser.hasPendingBlocks()) {
                pb::Message pbMessage;
                if (!parser.nextMessage(pbMessage))
                    continue;
                OvMessage message;
                message.load(pbMessage);
                benchmark::DoNotOptimize(message.resourceId);
                ++taken;
            }
            messages += taken;
            return std::make_pair(taken, parser.bufferedBytes());
        });
    }
    state.SetItemsProcessed(messages);
}

} // namespace

BENCHMARK(BM_Framing)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MessagesParsedAndLoaded)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
