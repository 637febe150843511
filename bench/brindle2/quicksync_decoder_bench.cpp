// The hardware decoder's own cost per decode call, over the fake Media SDK
// and device backends doing no pixel work, on the x264 1080p stream at
// 8 Mbit/s: p50 and p99 per call as counters (microseconds), beside
// libavcodec's H.264 parser splitting the same frames (what a caller would
// pay anyway to find frame boundaries). Then the sequence-header scan in
// MB/s against the same parser run over the whole stream. The ratios are
// printed at the end.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../support/brindle2_benchstream.h"
#include "../support/brindle2_benchusage.h"
#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "quicksync/fakedevice/fakedevice.h"
#include "quicksync/fakesdk/fakemediasdk.h"
#include "quicksync/quicksyncvideodecoder.h"
#include "resource/ovabstractmediadata.h"
#include "usage/pluginusagewatcher.h"

namespace {

using benchusage::reportPercentiles;
using benchusage::results;

using Clock = std::chrono::steady_clock;

// Split once and shared, so the decoder and the parser get the same frames.
const QList<benchstream::Unit> &units()
{
    static const QList<benchstream::Unit> split = benchstream::split(benchstream::encoded1080p());
    return split;
}

QList<OvConstCompressedVideoDataPtr> packets()
{
    return benchstream::packets(units());
}

void BM_QuickSyncDecodeCall(benchmark::State &state)
{
    // The library may call this function several times while it settles the iteration count, so
    // the fakes are reset at each entry.
    fakemfx::reset();
    fakedevice::reset();
    IDirect3DDeviceManager9 *manager = fakedevice::createDeviceManager();
    // A new key for each call keeps the usage records apart from those of other runs and
    // processes.
    PluginUsageWatcher watcher(QStringLiteral("brindle2-bench-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QList<OvConstCompressedVideoDataPtr> input = packets();
    std::vector<double> us;
    // One sample for each packet of each pass, so the vector does not grow inside the loop: 10
    // passes over 60 packets reserve 664 places, 64 of them spare.
    us.reserve(size_t(state.max_iterations) * size_t(input.size()) + 64);
    qint64 pictures = 0;
    {
        // The decoder has a block of its own so that it is destroyed before the device manager is
        // released and before the watcher goes.
        QuickSyncVideoDecoder decoder(nullptr, manager, &watcher, nullptr, 0);
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        // An untimed first call, so that what the decoder sets up on its first packet does not
        // show up in the percentiles. The loop then feeds the same packet again.
        decoder.decode(input.first(), &out);
        for (auto _: state) {
            for (const OvConstCompressedVideoDataPtr &packet: input) {
                // A fresh output frame each call, as a host hands them out.
                out.reset(new OvDecodedFrame);
                // The clock is read right around decode(), which leaves the allocation of the
                // output frame out of the sample.
                const Clock::time_point start = Clock::now();
                const bool decoded = decoder.decode(packet, &out);
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                pictures += decoded ? 1 : 0;
            }
        }
        state.SetItemsProcessed(pictures);
    }
    // The library's own time is for a pass over all packets; the cost of a single call is found
    // only in these percentiles.
    reportPercentiles(state, us, QStringLiteral("decode call"));
    manager->Release();
}

void BM_LibavcodecParserPerFrame(benchmark::State &state)
{
    const QList<benchstream::Unit> &all = units();
    // One parser serves all passes, so opening it is not part of any sample.
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    std::vector<double> us;
    us.reserve(size_t(state.max_iterations) * size_t(all.size()) + 64);
    for (auto _: state) {
        for (const benchstream::Unit &unit: all) {
            const Clock::time_point start = Clock::now();
            uint8_t *out = nullptr;
            int size = 0;
            av_parser_parse2(parser, context, &out, &size, reinterpret_cast<const uint8_t *>(unit.bytes.constData()), unit.bytes.size(),
                             AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            // The sample is computed before it is stored, so storing it is not counted.
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            benchmark::DoNotOptimize(out);
        }
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    reportPercentiles(state, us, QStringLiteral("parser"));
}

// Gives two rates: the library divides the bytes by its own loop time, while the stored one uses
// the seconds measured around the scan alone, in millions of bytes. 500000000 bytes in 0.25 s are
// stored as 2000.
void recordRate(benchmark::State &state, qint64 bytes, const QString &name, double seconds)
{
    state.SetBytesProcessed(bytes);
    results()[name] = double(bytes) / seconds / 1e6;
}

void BM_HeaderScan(benchmark::State &state)
{
    fakedevice::reset();
    IDirect3DDeviceManager9 *manager = fakedevice::createDeviceManager();
    QByteArray stream = benchstream::encoded1080p();
    qint64 bytes = 0;
    double seconds = 0;
    {
        // No usage watcher is passed, as this decoder only scans for headers and decodes nothing.
        QuickSyncVideoDecoder decoder(nullptr, manager, nullptr, nullptr, 0);
        for (auto _: state) {
            // Set up anew each pass, so every scan starts at offset 0 with the full length,
            // whatever the last call left in the structure.
            mfxBitstream bitstream = {};
            bitstream.Data = reinterpret_cast<mfxU8 *>(stream.data());
            bitstream.DataLength = bitstream.MaxLength = mfxU32(stream.size());
            // Started after data(), which may have to copy a shared array first.
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(decoder.readSequenceHeader(&bitstream, nullptr));
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            // Each call counts as one whole stream, the same measure as in the parser's scan.
            bytes += stream.size();
        }
    }
    recordRate(state, bytes, QStringLiteral("header scan MB/s"), seconds);
    manager->Release();
}

void BM_LibavcodecParserScan(benchmark::State &state)
{
    const QByteArray stream = benchstream::encoded1080p();
    qint64 bytes = 0;
    double seconds = 0;
    for (auto _: state) {
        // Opening and closing the parser stay outside the seconds added up here, though the
        // library's loop time includes them.
        AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext *context = avcodec_alloc_context3(nullptr);
        const Clock::time_point start = Clock::now();
        const auto *data = reinterpret_cast<const uint8_t *>(stream.constData());
        int left = stream.size();
        while (left > 0) {
            uint8_t *out = nullptr;
            int size = 0;
            // All the remaining bytes are offered each time, but the parser returns at each frame
            // boundary, so the loop goes on from used until nothing is left. No flush follows,
            // since only the scanned bytes count, not the frames.
            const int used = av_parser_parse2(parser, context, &out, &size, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            data += used;
            left -= used;
            benchmark::DoNotOptimize(out);
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bytes += stream.size();
        av_parser_close(parser);
        avcodec_free_context(&context);
    }
    recordRate(state, bytes, QStringLiteral("parser scan MB/s"), seconds);
}

// The minimum time makes the library repeat the passes, which gives the percentiles enough
// samples.
BENCHMARK(BM_QuickSyncDecodeCall)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LibavcodecParserPerFrame)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_HeaderScan)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibavcodecParserScan)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const QMap<QString, double> &r = results();
    // A command-line filter can leave either benchmark out, so the line is printed only when both
    // results exist, which also keeps the division from using a missing value. Here a ratio below
    // 1 means the decode call is the cheaper one.
    if (r.contains(QStringLiteral("decode call p99")) && r.contains(QStringLiteral("parser p99"))) {
        printf("decode call p50 %.1f us, p99 %.1f us (target p99 < 100 us); p99 against the parser's per frame: %.2fx\n",
               r.value(QStringLiteral("decode call p50")), r.value(QStringLiteral("decode call p99")),
               r.value(QStringLiteral("decode call p99")) / r.value(QStringLiteral("parser p99")));
    }
    // These are speeds, so this ratio reads the other way round: above 1 the header scan is the
    // faster one.
    if (r.contains(QStringLiteral("header scan MB/s")) && r.contains(QStringLiteral("parser scan MB/s"))) {
        printf("header scan %.0f MB/s, libavcodec parser %.0f MB/s: %.2fx\n", r.value(QStringLiteral("header scan MB/s")),
               r.value(QStringLiteral("parser scan MB/s")),
               r.value(QStringLiteral("header scan MB/s")) / r.value(QStringLiteral("parser scan MB/s")));
    }
    return 0;
}
