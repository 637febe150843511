// What restarts cost the software decoder: a stream whose picture size
// changes every 3 pictures (352x288 with parameter set ids 0, 320x240 with
// ids 1, each IDR picture with its sets), which frame threads follow with a
// new libavcodec context at each change, decoded plainly and with 2.4 MB of
// parameter sets of other ids up front that no picture uses (four different
// sets of every other id, each as large as is kept). Against libavcodec fed
// the same packets, with four frame threads and with one thread, and the
// software decoder's own one thread, which follows the changes in one
// context. The ratios are printed at the end.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMap>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoders/tpffmpegvideodecoder.h"
#include "media/bitstream.h"
#include "media/nalunit.h"
#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "resource/ovabstractmediadata.h"
#include "../support/brindle2_benchstream.h"

namespace {

constexpr int kThreads = 4;
constexpr int kPicturesPerSize = 3;

using Unit = benchstream::Unit;

QList<Unit> encoded(const char *size, int id)
{
    return benchstream::split(benchstream::encodedOnce(
        QStringLiteral("brindle2-bench-restart-%1.264").arg(QLatin1String(size)),
        "-i testsrc2=size=" + QByteArray(size) + ":rate=25 -frames:v 90 -c:v libx264 -preset ultrafast "
            + "-x264-params keyint=3:min-keyint=3:scenecut=0:bframes=0:repeat-headers=1:sps-id="
            + QByteArray::number(id)));
}

// An escaped unit behind a start code: the header byte, then bits.
class UnitBuilder
{
public:
    UnitBuilder(int header): m_raw(8192, 0) { m_writer.setBuffer(m_raw.data(), m_raw.data() + m_raw.size()); bits(8, header); }
    UnitBuilder &bits(int n, quint32 value) { m_writer.putBits(n, value); return *this; }
    UnitBuilder &ue(quint32 value) { m_writer.putGolomb(value); return *this; }
    UnitBuilder &se(int value) { m_writer.putSignedGolomb(value); return *this; }
    // With bytes of 0xFF behind the syntax, up to size bytes in all.
    QByteArray finish(int size)
    {
        m_writer.putTrailingBits();
        m_writer.flushBits();
        int length = m_writer.bitsWritten() / 8;
        while (length + 4 < size)
            m_raw[size_t(length++)] = 0xFF;
        QByteArray escaped(length * 3 / 2 + 4, 0);
        const int n = NALUnit::escapeNAL(m_raw.data(), m_raw.data() + length, reinterpret_cast<quint8 *>(escaped.data()),
                                         size_t(escaped.size()));
        return QByteArray("\0\0\0\1", 4) + escaped.left(n);
    }

private:
    std::vector<quint8> m_raw;
    BitWriter m_writer;
};

// Four different sequence sets of each id from 2 to 31 and four different
// picture sets (over sequence set 0) of each id from 2 to 255, each as large
// as the software decoder keeps: 2.4 MB.
QByteArray unusedSets()
{
    QByteArray sets;
    for (int version = 0; version < 4; ++version) {
        for (int id = 2; id < 32; ++id) {
            UnitBuilder sps(0x67);
            // Constrained Baseline 3.0, 352x288, POC type 2.
            sps.bits(8, 66).bits(8, 0xC0).bits(8, 30).ue(quint32(id)).ue(0).ue(2).ue(1 + quint32(version)).bits(1, 0);
            sps.ue(21).ue(17).bits(1, 1).bits(1, 1).bits(1, 0).bits(1, 0);
            sets += sps.finish(6304);
        }
        for (int id = 2; id < 256; ++id) {
            UnitBuilder pps(0x68);
            pps.ue(quint32(id)).ue(0).bits(1, 0).bits(1, 0).ue(0).ue(0).ue(0).bits(1, 0).bits(2, 0);
            pps.se(version).se(0).se(0).bits(1, 1).bits(1, 0).bits(1, 0);
            sets += pps.finish(1654);
        }
    }
    return sets;
}

// The two sizes by turns, kPicturesPerSize pictures each; with sets, the
// unused sets go ahead of the first packet.
const QList<OvConstCompressedVideoDataPtr> &input(bool withSets)
{
    static const auto make = [](bool sets) {
        const QList<Unit> a = encoded("352x288", 0);
        const QList<Unit> b = encoded("320x240", 1);
        QList<Unit> units;
        for (int i = 0; i + kPicturesPerSize <= std::min(a.size(), b.size()); i += kPicturesPerSize)
            units += a.mid(i, kPicturesPerSize) + b.mid(i, kPicturesPerSize);
        if (sets)
            units[0].bytes.prepend(unusedSets());
        return benchstream::packets(units);
    };
    static const QList<OvConstCompressedVideoDataPtr> plain = make(false);
    static const QList<OvConstCompressedVideoDataPtr> sets = make(true);
    return withSets ? sets : plain;
}

void recordPictures(benchmark::State &state, qint64 pictures)
{
    state.SetItemsProcessed(pictures);
    state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}

void libavcodec(benchmark::State &state, int threads, bool withSets)
{
    const QList<OvConstCompressedVideoDataPtr> &packets = input(withSets);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    qint64 pictures = 0;
    for (auto _: state) {
        // A new context each time, as the software decoder starts.
        AVCodecContext *context = avcodec_alloc_context3(codec);
        context->thread_count = threads;
        context->thread_type = threads > 1 ? FF_THREAD_FRAME : FF_THREAD_SLICE;
        avcodec_open2(context, codec, nullptr);
        for (const OvConstCompressedVideoDataPtr &input: packets) {
            av_new_packet(packet, int(input->data.size()));
            std::memcpy(packet->data, input->data.constData(), size_t(input->data.size()));
            packet->pts = packet->dts = input->timestamp;
            packet->flags = AV_PKT_FLAG_KEY;
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            if (avcodec_receive_frame(context, frame) == 0)
                ++pictures;
        }
        avcodec_send_packet(context, nullptr);
        while (avcodec_receive_frame(context, frame) == 0)
            ++pictures;
        avcodec_free_context(&context);
    }
    recordPictures(state, pictures);
    av_packet_free(&packet);
    av_frame_free(&frame);
}

void softwareDecoder(benchmark::State &state, bool multiThreaded, bool withSets)
{
    const QList<OvConstCompressedVideoDataPtr> &packets = input(withSets);
    TpFFmpegVideoDecoder::setIdealThreadCountForTest(kThreads * 2);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    out->setUseExternalData(true);
    qint64 pictures = 0;
    int restarts = 0;
    for (auto _: state) {
        TpFFmpegVideoDecoder decoder(OV_CODEC_ID_H264, packets.first(), multiThreaded);
        for (const OvConstCompressedVideoDataPtr &packet: packets) {
            if (decoder.decode(packet, &out))
                ++pictures;
        }
        while (decoder.decode(OvConstCompressedVideoDataPtr(), &out))
            ++pictures;
        restarts = decoder.restartCountForTest();
    }
    recordPictures(state, pictures);
    state.counters["restarts"] = restarts;
}

void BM_LibavcodecFrameThreads(benchmark::State &state)
{
    libavcodec(state, kThreads, false);
}
void BM_LibavcodecFrameThreadsUnusedSets(benchmark::State &state)
{
    libavcodec(state, kThreads, true);
}
void BM_LibavcodecOneThread(benchmark::State &state)
{
    libavcodec(state, 1, false);
}
void BM_SoftwareDecoderFrameThreads(benchmark::State &state)
{
    softwareDecoder(state, true, false);
}
void BM_SoftwareDecoderFrameThreadsUnusedSets(benchmark::State &state)
{
    softwareDecoder(state, true, true);
}
void BM_SoftwareDecoderOneThread(benchmark::State &state)
{
    softwareDecoder(state, false, false);
}

BENCHMARK(BM_LibavcodecFrameThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LibavcodecFrameThreadsUnusedSets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LibavcodecOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SoftwareDecoderFrameThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SoftwareDecoderFrameThreadsUnusedSets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SoftwareDecoderOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Prints the frame rates and their ratios (medians when the runs repeat).
class RatioReporter: public benchstream::FpsReporter
{
public:
    void Finalize() override
    {
        FpsReporter::Finalize();
        const double frameThreads = fps("BM_LibavcodecFrameThreads");
        const double oneThread = fps("BM_LibavcodecOneThread");
        if (frameThreads <= 0 || oneThread <= 0)
            return;
        const double ours = fps("BM_SoftwareDecoderFrameThreads");
        const double oursWithSets = fps("BM_SoftwareDecoderFrameThreadsUnusedSets");
        const double oursOneThread = fps("BM_SoftwareDecoderOneThread");
        printf("\nFrames per second, a size change every %d pictures (same run):\n", kPicturesPerSize);
        printf("  libavcodec, 4 frame threads                 %7.1f\n", frameThreads);
        printf("  libavcodec, 4 frame threads, unused sets    %7.1f\n",
               fps("BM_LibavcodecFrameThreadsUnusedSets"));
        printf("  libavcodec, 1 thread                        %7.1f\n", oneThread);
        printf("  software decoder, frame threads             %7.1f  ratio %.3f to libavcodec's\n", ours, ours / frameThreads);
        printf("  software decoder, frame threads, unused sets %6.1f  ratio %.3f to the plain stream\n", oursWithSets,
               ours > 0 ? oursWithSets / ours : 0.0);
        printf("  software decoder, 1 thread                  %7.1f  ratio %.3f to libavcodec's\n", oursOneThread,
               oursOneThread / oneThread);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Repeated, interleaved runs and their medians keep the ratios fair on
    // a shared machine. Arguments given on the command line come later and
    // win.
    std::vector<char *> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {repetitions, interleave, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    input(true);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
