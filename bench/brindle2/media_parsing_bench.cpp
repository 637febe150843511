// NAL splitting with frame-type detection against libavcodec's H.264 parser
// and a memchr-based start-code search on the same x264 1080p bytes, then
// unescaping and header parse rates. The ratios are printed at the end.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media/frametypedetector.h"
#include "media/ovcodecids.h"
#include "media/ppsunit.h"
#include "media/sliceunit.h"
#include "media/spsunit.h"

#include "../support/brindle2_benchstream.h"

namespace {

// In bytes, 104857600.
constexpr int kTargetBytes = 100 * 1024 * 1024;

// About 100 MB of x264 1080p Annex B (a noisy picture at high quality, with
// B frames), encoded once into the working folder and repeated in memory.
const QByteArray &stream()
{
    // Filled by the first call and not changed afterwards, so pointers taken into it stay valid
    // for the whole run.
    static QByteArray bytes;
    if (!bytes.isEmpty())
        return bytes;
    const QByteArray one = benchstream::encodedOnce(QStringLiteral("brindle2-bench-1080p.264"),
        "-i testsrc2=size=1920x1080:rate=25,noise=alls=24:allf=t -frames:v 60 "
        "-c:v libx264 -preset ultrafast -crf 14 -x264-params bframes=2:b-pyramid=none:keyint=30");
    // The loop stops at the first whole copy that reaches the target, so the result is always
    // shorter than this sum and no append reallocates. An encoding of 30 MiB is appended four
    // times and ends at 120 MiB, within the 130 MiB reserved.
    bytes.reserve(kTargetBytes + one.size());
    while (bytes.size() < kTargetBytes)
        bytes += one;
    return bytes;
}

// Both pointers lead into the one static buffer of stream(), so they can be compared and
// subtracted wherever they are taken.
const quint8 *begin() { return reinterpret_cast<const quint8 *>(stream().constData()); }
const quint8 *end() { return begin() + stream().size(); }

// Our splitter: every unit through the start-code search, every picture's
// first slice through the frame-type detector.
void BM_SplitAndDetect_Ours(benchmark::State &state)
{
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    context->codec_id = AV_CODEC_ID_H264;
    FrameTypeDetector detector(context);
    qint64 frames = 0;
    qint64 types[4] = {};
    for (auto _: state) {
        frames = 0;
        // The result points behind the start code, at the unit's header byte, or at end() when no
        // unit is left.
        const quint8 *unit = NALUnit::findNextNAL(begin(), end());
        while (unit < end()) {
            // This search stops at the following start code instead of behind it, so next is where
            // the current unit ends.
            const quint8 *next = NALUnit::findNALWithStartCode(unit, end(), true);
            // The low five bits of the header byte are the unit type: 0x65 & 0x1F gives 5, an IDR
            // slice.
            const int type = *unit & 0x1F;
            // A slice with first_mb_in_slice 0 (a leading 1 bit) starts a picture.
            if (type >= nuSliceNonIDR && type <= nuSliceIDR && unit + 1 < next && (unit[1] & 0x80)) {
                // The detector is handed the unit with its start code, so the pointer goes back
                // over 00 00 01 and the length grows by the same three bytes. A unit at offset 100
                // with next at 600 is passed as offset 97, length 503.
                ++types[detector.getFrameType(unit - 3, int(next - unit + 3))];
                ++frames;
            }
            unit = next == end() ? end() : NALUnit::findNextNAL(next, end());
        }
        benchmark::DoNotOptimize(frames);
    }
    // The count restarts with each pass, so this is the number of frames in one pass and can be
    // held against the same counter of the libavcodec benchmark.
    state.counters["frames"] = double(frames);
    state.SetBytesProcessed(state.iterations() * stream().size());
    avcodec_free_context(&context);
}
BENCHMARK(BM_SplitAndDetect_Ours)->Unit(benchmark::kMillisecond);

// libavcodec's H.264 parser over the same bytes, fed in 1 MiB pieces as a
// demuxer would; it returns each frame with its picture type.
void BM_SplitAndDetect_Libavcodec(benchmark::State &state)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    qint64 frames = 0;
    for (auto _: state) {
        // The parser carries an unfinished frame from call to call, so each pass opens a new one
        // and starts without leftovers of the pass before.
        AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext *context = avcodec_alloc_context3(codec);
        frames = 0;
        const quint8 *p = begin();
        while (p < end()) {
            // The last piece is whatever remains, which may be less than 1 MiB.
            const int piece = int(std::min<qint64>(1 << 20, end() - p));
            uint8_t *out = nullptr;
            int outSize = 0;
            // The parser returns at a frame boundary and may have taken fewer bytes than it was
            // offered. Advancing by used, not by piece, makes the next call resume right there;
            // otherwise the rest of the piece would be skipped.
            const int used = av_parser_parse2(parser, context, &out, &outSize, p, piece, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            p += used;
            if (outSize > 0) {
                benchmark::DoNotOptimize(parser->pict_type);
                ++frames;
            }
        }
        uint8_t *out = nullptr;
        int outSize = 0;
        // The parser knows a frame is complete only when the next one begins, so the last frame
        // comes out on this empty, flushing call.
        av_parser_parse2(parser, context, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        frames += outSize > 0;
        av_parser_close(parser);
        avcodec_free_context(&context);
    }
    state.counters["frames"] = double(frames);
    state.SetBytesProcessed(state.iterations() * stream().size());
}
BENCHMARK(BM_SplitAndDetect_Libavcodec)->Unit(benchmark::kMillisecond);

// A plain start-code search: memchr for each 01, then a look at the two
// bytes in front of it.
void BM_SplitOnly_Memchr(benchmark::State &state)
{
    qint64 units = 0;
    for (auto _: state) {
        units = 0;
        // Starting at the third byte keeps the look back at one[-2] inside the buffer.
        const quint8 *p = begin() + 2;
        while (p < end()) {
            const void *found = memchr(p, 1, size_t(end() - p));
            if (!found)
                break;
            const quint8 *one = static_cast<const quint8 *>(found);
            // A four-byte start code 00 00 00 01 ends in the same three bytes as the short form,
            // so either form counts once.
            if (one[-1] == 0 && one[-2] == 0)
                ++units;
            p = one + 1;
        }
        benchmark::DoNotOptimize(units);
    }
    state.counters["units"] = double(units);
    state.SetBytesProcessed(state.iterations() * stream().size());
}
BENCHMARK(BM_SplitOnly_Memchr)->Unit(benchmark::kMillisecond);

void BM_SplitOnly_Ours(benchmark::State &state)
{
    qint64 units = 0;
    for (auto _: state) {
        units = 0;
        const quint8 *unit = NALUnit::findNextNAL(begin(), end());
        while (unit < end()) {
            ++units;
            // Searching on from the unit's first byte finds the next start code, and end() ends
            // the loop. Unlike the detecting benchmark, this needs one search for each unit.
            unit = NALUnit::findNextNAL(unit, end());
        }
        benchmark::DoNotOptimize(units);
    }
    state.counters["units"] = double(units);
    state.SetBytesProcessed(state.iterations() * stream().size());
}
BENCHMARK(BM_SplitOnly_Ours)->Unit(benchmark::kMillisecond);

void BM_Unescape(benchmark::State &state)
{
    // Unescaping only drops bytes (00 00 03 becomes 00 00), so an output as large as the input is
    // enough. It is allocated once, outside the timing.
    std::vector<quint8> out(size_t(stream().size()));
    for (auto _: state) {
        // The stream goes in as if it were a single unit, start codes included, to time a long run
        // of bytes.
        const int n = NALUnit::unescapeNAL(begin(), end(), out.data(), out.size());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * stream().size());
}
BENCHMARK(BM_Unescape)->Unit(benchmark::kMillisecond);

// Copies of single units, each beginning at its header byte, without the start code.
struct Headers
{
    QByteArray sps;
    QByteArray pps;
    QByteArray slice; // the start of a P slice, escaped
};

// Collects the first unit of each kind and keeps them for the later calls. A non-empty SPS stands
// for a finished search.
const Headers &headers()
{
    static Headers h;
    if (!h.sps.isEmpty())
        return h;
    const quint8 *unit = NALUnit::findNextNAL(begin(), end());
    // Stops as soon as all three are found, so normally only the beginning of the stream is
    // walked.
    while (unit < end() && (h.sps.isEmpty() || h.pps.isEmpty() || h.slice.isEmpty())) {
        const quint8 *next = NALUnit::findNALWithStartCode(unit, end(), true);
        const QByteArray bytes(reinterpret_cast<const char *>(unit), int(next - unit));
        const int type = *unit & 0x1F;
        // The slice is chosen by unit type alone, the first non-IDR one in stream order, and cut
        // to 64 bytes because only its header is to be parsed.
        if (type == nuSPS && h.sps.isEmpty())
            h.sps = bytes;
        else if (type == nuPPS && h.pps.isEmpty())
            h.pps = bytes;
        else if (type == nuSliceNonIDR && h.slice.isEmpty())
            h.slice = bytes.left(64);
        unit = next == end() ? end() : NALUnit::findNextNAL(next, end());
    }
    return h;
}

void BM_SpsParse(benchmark::State &state)
{
    const QByteArray &sps = headers().sps;
    const quint8 *p = reinterpret_cast<const quint8 *>(sps.constData());
    for (auto _: state) {
        // A new unit each pass, so both decodeBuffer() and deserialize() are timed here, whereas
        // the slice benchmark times deserialize() alone.
        SPSUnit unit;
        unit.decodeBuffer(p, p + sps.size());
        if (unit.deserialize() != 0) {
            state.SkipWithError("SPS did not parse");
            return;
        }
        benchmark::DoNotOptimize(unit.picWidthInMbs);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpsParse);

void BM_SliceHeaderParse(benchmark::State &state)
{
    const Headers &h = headers();
    SPSUnit sps;
    sps.decodeBuffer(reinterpret_cast<const quint8 *>(h.sps.constData()), reinterpret_cast<const quint8 *>(h.sps.constData()) + h.sps.size());
    PPSUnit pps;
    pps.decodeBuffer(reinterpret_cast<const quint8 *>(h.pps.constData()), reinterpret_cast<const quint8 *>(h.pps.constData()) + h.pps.size());
    if (sps.deserialize() != 0 || pps.deserialize() != 0) {
        state.SkipWithError("parameter sets did not parse");
        return;
    }
    // A slice names its PPS by id and the PPS names its SPS, so both maps are keyed by the ids
    // just parsed. They hold plain pointers to the locals above, which must outlive the loop.
    const SliceUnit::SpsMap spsById{{sps.seq_parameter_set_id, &sps}};
    const SliceUnit::PpsMap ppsById{{pps.pic_parameter_set_id, &pps}};
    SliceUnit slice;
    slice.headerOnly = 0;
    // Done once before the loop; each pass then parses the same decoded bytes again.
    slice.decodeBuffer(reinterpret_cast<const quint8 *>(h.slice.constData()), reinterpret_cast<const quint8 *>(h.slice.constData()) + h.slice.size());
    for (auto _: state) {
        if (slice.deserialize(slice.decoded, slice.decoded + slice.decodedSize, spsById, ppsById) != 0) {
            state.SkipWithError("slice header did not parse");
            return;
        }
        benchmark::DoNotOptimize(slice.slice_qp_delta);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceHeaderParse);

// Prints the speed of each splitter against libavcodec's parser.
class RatioReporter: public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run: runs) {
            // Only benchmarks that call SetBytesProcessed have this counter, so the two header
            // parse benchmarks leave no entry.
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end())
                m_rates[QString::fromStdString(run.benchmark_name())] = rate->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // A benchmark that was filtered out reads as 0, and without the reference no ratio is
        // printed. The lookups work because these benchmarks are registered without arguments or a
        // minimum time, which would become part of the reported name.
        const double reference = m_rates.value(QStringLiteral("BM_SplitAndDetect_Libavcodec"));
        if (reference <= 0)
            return;
        printf("\nSpeed against libavcodec's H.264 parser (same bytes, same run):\n");
        for (const QString &name: {QStringLiteral("BM_SplitAndDetect_Ours"), QStringLiteral("BM_SplitOnly_Ours"), QStringLiteral("BM_SplitOnly_Memchr")})
            printf("  %-30s %6.2fx\n", qPrintable(name), m_rates.value(name) / reference);
        const double memchrRate = m_rates.value(QStringLiteral("BM_SplitOnly_Memchr"));
        if (memchrRate > 0)
            printf("  %-30s %6.2fx of the memchr search\n", "BM_SplitOnly_Ours", m_rates.value(QStringLiteral("BM_SplitOnly_Ours")) / memchrRate);
    }

private:
    QMap<QString, double> m_rates;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Encodes or loads the stream ahead of the benchmarks; otherwise the first call of begin()
    // inside a timed loop would pay for it.
    stream();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
