// The software decoder against a direct libavcodec decode of the same x264
// 1080p High stream with B frames, both with four frame threads, in one run:
// with borrowed output planes against the plain decode, with planes of its
// own against the plain decode plus the same copy. Then the plane copy and the
// deinterlacing of one 1080p picture. The ratios are printed at the end.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMap>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders/tpffmpegvideodecoder.h"
#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "media/ovdeinterlace.h"
#include "resource/ovabstractmediadata.h"
#include "../support/brindle2_benchstream.h"

namespace {

// The direct decode takes this as its thread_count, while the software decoder is handed twice the
// value as its ideal thread count. Both sides must end up with the same number of frame threads or
// the ratios mean nothing. The printed heading says "four" in words, so it has to change with this
// value.
constexpr int kThreads = 4;

using Unit = benchstream::Unit;

// The stream is encoded and split on the first call only. Later calls return the same list, so
// references to it stay valid until the process exits.
const QList<Unit> &units()
{
    static const QList<Unit> split = benchstream::split(benchstream::encoded1080p());
    return split;
}

// Builds a new list on each call, so call it ahead of a timing loop and not within one.
QList<OvConstCompressedVideoDataPtr> packets()
{
    return benchstream::packets(units());
}

// Takes the total over all iterations, not the pictures of one pass. kIsRate divides that by the
// elapsed time: 600 pictures in 2 seconds give an fps of 300.
void recordPictures(benchmark::State &state, qint64 pictures)
{
    state.SetItemsProcessed(pictures);
    state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}

// copyOut: every picture is also copied into one buffer of the caller's, as
// the software decoder does for an output frame that owns its planes.
void directLibavcodec(benchmark::State &state, bool copyOut)
{
    const QList<Unit> &all = units();
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    context->thread_count = kThreads;
    // Frame threads hold pictures back: the first packets give no picture, and the last pictures
    // come out only when the decoder is drained.
    context->thread_type = FF_THREAD_FRAME;
    avcodec_open2(context, codec, nullptr);
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    OvDecodedFrame target;
    // Does nothing for the plain decode, so both variants run the same loop. The target is
    // reallocated only when the picture size differs, so a stream of one size pays for an
    // allocation once and for a copy with every picture.
    auto take = [&] {
        if (!copyOut)
            return;
        if (target.width != frame->width || target.height != frame->height)
            target.reallocate(frame->width, frame->height, OV_PIX_FMT_YUV420P, frame->linesize[0]);
        // av_image_copy expects four planes. YUV 4:2:0 has three, so the last entry is null with a
        // line size of 0.
        uint8_t *to[4] = {target.data[0], target.data[1], target.data[2], nullptr};
        int toLinesize[4] = {target.linesize[0], target.linesize[1], target.linesize[2], 0};
        av_image_copy(to, toLinesize, const_cast<const uint8_t **>(frame->data), frame->linesize, AVPixelFormat(frame->format),
                      frame->width, frame->height);
    };
    qint64 pictures = 0;
    for (auto _: state) {
        qint64 time = 0;
        for (const Unit &unit: all) {
            // A packet of its own, padded, as libavcodec's users make them.
            av_new_packet(packet, unit.bytes.size());
            std::memcpy(packet->data, unit.bytes.constData(), size_t(unit.bytes.size()));
            // Timestamps rise in packet order, 40000, 80000, 120000, and begin again with each
            // pass. The pictures are only counted here, so nothing reads them back.
            packet->pts = packet->dts = time += 40000;
            packet->flags = AV_PKT_FLAG_KEY;
            avcodec_send_packet(context, packet);
            // The decoder holds its own reference to the data after the send. This one has to go
            // before av_new_packet fills the same packet again, or each round would leak a buffer.
            av_packet_unref(packet);
            // At most one picture is taken per packet. A failure is normal while the frame threads
            // fill up; the pictures still held back are collected by the drain below.
            if (avcodec_receive_frame(context, frame) == 0) {
                take();
                ++pictures;
            }
        }
        // A null packet starts the drain, after which receive hands out the delayed pictures until
        // it reports the end of the stream.
        avcodec_send_packet(context, nullptr);
        while (avcodec_receive_frame(context, frame) == 0) {
            take();
            ++pictures;
        }
        // A drained context refuses further packets until it is flushed. Without this, every pass
        // after the first would decode nothing. Flushing also keeps the context open, so its setup
        // stays out of the timing.
        avcodec_flush_buffers(context);
    }
    recordPictures(state, pictures);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
}

void BM_DirectLibavcodec(benchmark::State &state)
{
    directLibavcodec(state, false);
}

void BM_DirectLibavcodecWithCopy(benchmark::State &state)
{
    directLibavcodec(state, true);
}

// borrow: the output frame borrows the decoder's planes; otherwise it owns
// its planes and every picture is copied into them.
void softwareDecoder(benchmark::State &state, bool borrow)
{
    // The packets are made before the loop, so only decoding is timed. The list must not be empty,
    // as its first packet also goes to the decoder's constructor.
    const QList<OvConstCompressedVideoDataPtr> input = packets();
    TpFFmpegVideoDecoder::setIdealThreadCountForTest(kThreads * 2);
    // One decoder serves all iterations, like the single context of directLibavcodec, so the cost
    // of opening it is not measured.
    TpFFmpegVideoDecoder decoder(OV_CODEC_ID_H264, input.first(), true);
    QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
    out->setUseExternalData(borrow);
    qint64 pictures = 0;
    for (auto _: state) {
        for (const OvConstCompressedVideoDataPtr &packet: input) {
            if (decoder.decode(packet, &out))
                ++pictures;
        }
        // Null packets drain the decoder until it has no picture left. The next iteration then
        // feeds the same decoder from the first packet again.
        while (decoder.decode(OvConstCompressedVideoDataPtr(), &out))
            ++pictures;
        benchmark::DoNotOptimize(out->data[0]);
    }
    recordPictures(state, pictures);
}

void BM_SoftwareDecoderBorrowedPlanes(benchmark::State &state)
{
    softwareDecoder(state, true);
}

void BM_SoftwareDecoderOwnPlanes(benchmark::State &state)
{
    softwareDecoder(state, false);
}

// One decoded 1080p picture, planes as libavcodec gave them.
struct Picture
{
    // Sends the first unit alone and then drains at once, so the picture comes out without waiting
    // for later packets. No thread count is set, since one picture gains nothing from frame
    // threads.
    Picture()
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext *context = avcodec_alloc_context3(codec);
        avcodec_open2(context, codec, nullptr);
        frame = av_frame_alloc();
        AVPacket *packet = av_packet_alloc();
        const Unit &first = units().first();
        av_new_packet(packet, first.bytes.size());
        std::memcpy(packet->data, first.bytes.constData(), size_t(first.bytes.size()));
        avcodec_send_packet(context, packet);
        avcodec_send_packet(context, nullptr);
        avcodec_receive_frame(context, frame);
        av_packet_free(&packet);
        // The frame holds its own reference to the picture's buffers, so the planes outlive the
        // context freed here.
        avcodec_free_context(&context);
        // The source only points into the planes of frame and owns none of them, so it is usable
        // just as long as frame is.
        source.setUseExternalData(true);
        source.width = frame->width;
        source.height = frame->height;
        source.format = OV_PIX_FMT_YUV420P;
        for (int p = 0; p < 3; ++p) {
            source.data[p] = frame->data[p];
            source.linesize[p] = frame->linesize[p];
        }
    }
    ~Picture() { av_frame_free(&frame); }

    AVFrame *frame;
    OvDecodedFrame source;
};

// Decoded on the first call and then kept. The benchmarks below all call this before their loops,
// so the decoding is never timed.
Picture &picture()
{
    static Picture one;
    return one;
}

void BM_PlaneCopy1080p(benchmark::State &state)
{
    OvDecodedFrame target;
    // The target is given the decoder's luma line size, as in directLibavcodec, so this times the
    // same copy on its own.
    target.reallocate(picture().source.width, picture().source.height, OV_PIX_FMT_YUV420P, picture().frame->linesize[0]);
    const AVFrame *frame = picture().frame;
    for (auto _: state) {
        uint8_t *to[4] = {target.data[0], target.data[1], target.data[2], nullptr};
        int toLinesize[4] = {target.linesize[0], target.linesize[1], target.linesize[2], 0};
        av_image_copy(to, toLinesize, const_cast<const uint8_t **>(frame->data), frame->linesize, AV_PIX_FMT_YUV420P, frame->width,
                      frame->height);
        // Makes the compiler treat the copied bytes as read, so it cannot drop the writes.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // Full-size luma plus two quarter-size chroma planes make 3/2 bytes per pixel: 1920 x 1080
    // gives 3110400 bytes a picture. Widening to 64 bits comes before the multiplication by the
    // height.
    state.SetBytesProcessed(state.iterations() * qint64(frame->width) * frame->height * 3 / 2);
}

void BM_CopyFrom1080p(benchmark::State &state)
{
    OvDecodedFrame target;
    // A first copy ahead of the loop keeps any allocation for the target out of the timing.
    target.copyFrom(picture().source);
    for (auto _: state) {
        target.copyFrom(picture().source);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * qint64(target.width) * target.height * 3 / 2);
}

void BM_Deinterlace1080p(benchmark::State &state)
{
    OvDecodedFrame target;
    const OvDecodedFrame &source = picture().source;
    target.reallocate(source.width, source.height, OV_PIX_FMT_YUV420P);
    const quint8 *const from[3] = {source.data[0], source.data[1], source.data[2]};
    for (auto _: state) {
        benchmark::DoNotOptimize(ovDeinterlace(target.data, target.linesize, from, source.linesize, OV_PIX_FMT_YUV420P,
                                               source.width, source.height));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * qint64(source.width) * source.height * 3 / 2);
}

// The decoding runs on worker threads, whose work the CPU time of the calling thread would miss,
// so these four use wall clock time. RatioReporter looks the results up by these function names,
// so rename them in both places.
BENCHMARK(BM_DirectLibavcodec)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectLibavcodecWithCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SoftwareDecoderBorrowedPlanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SoftwareDecoderOwnPlanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlaneCopy1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyFrom1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deinterlace1080p)->Unit(benchmark::kMicrosecond);

// Prints the frame rates of the decoders as ratios to the direct decodes
// (medians when the runs repeat).
class RatioReporter: public benchstream::FpsReporter
{
public:
    // The base class has to finish first, as the rates are asked for afterwards.
    void Finalize() override
    {
        FpsReporter::Finalize();
        const double direct = fps("BM_DirectLibavcodec");
        const double directWithCopy = fps("BM_DirectLibavcodecWithCopy");
        // Both direct rates are divisors below. If a filter leaves either of them out, no table is
        // printed.
        if (direct <= 0 || directWithCopy <= 0)
            return;
        printf("\nFrames per second (four frame threads, same stream, same run):\n");
        printf("  direct libavcodec               %7.1f\n", direct);
        printf("  direct libavcodec + plane copy  %7.1f\n", directWithCopy);
        const double borrowed = fps("BM_SoftwareDecoderBorrowedPlanes");
        const double own = fps("BM_SoftwareDecoderOwnPlanes");
        printf("  software decoder, borrowed planes %7.1f  ratio %.3f to direct\n", borrowed, borrowed / direct);
        // Own planes are set against both decodes: 450 against 500 with the copy and 600 without
        // gives 0.900 and 0.750.
        printf("  software decoder, own planes      %7.1f  ratio %.3f to direct + copy, %.3f to direct\n", own,
               own / directWithCopy, own / direct);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Decoding rates of a shared machine drift within a run: repeated,
    // interleaved runs and their medians keep the ratios fair. Arguments
    // given on the command line come later and win.
    std::vector<char *> args{argv[0]};
    // Writable arrays, because Initialize takes char pointers and not string literals.
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {repetitions, interleave, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    // Encodes and splits the stream now, so that this does not fall into the first benchmark that
    // asks for it.
    units();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
