// The plug-in object over the fake Media SDK and device backends, in this
// process: one create() (admission against a full usage table of 372 live
// records, device choice, the initialise-only decode of a 1080p key frame,
// publication) with p50 and p99; and the decode of the frame at which a
// switcher moves to software (the hardware decoder deleted, a software
// decoder made, the key frame decoded up to its picture) against a fresh
// software decoder and a fresh libavcodec context decoding the same key
// frame up to its picture, in the same run, as ratios. Tearing the decoders
// down is not timed.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <QtCore/QUuid>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "../support/brindle2_benchstream.h"
#include "../support/brindle2_benchusage.h"
#include "decoders/tpffmpegvideodecoder.h"
#include "media/ovdecodedframe.h"
#include "plugin/brindleplugin.h"
#include "plugin/videodecoderswitcher.h"
#include "stree/resourcenametable.h"
#include "stree/resources.h"

using namespace DecoderResource;

namespace {

using benchusage::reportPercentiles;
using benchusage::results;
using Clock = std::chrono::steady_clock;

// Room for every decoder of the run; a stream whose summed picture size
// passes 100 Mpixel is refused (the switch benchmark's trigger).
const char kConf[] = R"(<sequence>
  <set resName="simultaneousStreamCount" resValue="100000"/>
  <set resName="pixelsPerSecond" resValue="100000000000"/>
  <condition resName="framePictureSize" matchType="greater">
    <set value="100000000" resName="simultaneousStreamCount" resValue="0"/>
  </condition>
</sequence>
)";

double elapsedUs(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

OvConstCompressedVideoDataPtr keyFrame()
{
    static const QList<OvConstCompressedVideoDataPtr> packets =
        benchstream::packets(benchstream::split(benchstream::encoded1080p()));
    return packets.first();
}

// The plug-in initialised over the fakes, its usage records beside 371 of
// other processes.
struct PluginFixture
{
    const QString key = QStringLiteral("brindle2-plugin-bench-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::unique_ptr<BrindlePlugin> plugin;

    PluginFixture()
    {
        BrindlePlugin::setUsageKeyForTest(key);
        plugin.reset(new BrindlePlugin());
        if (!plugin->initialize())
            return;
        benchusage::plantRecords(key, UsageTable::kMaxRecords - 1);
        // The first decoder publishes this process's record: 372 in all.
        delete plugin->create(OV_CODEC_ID_H264, keyFrame(), nullptr, 0);
    }
    ~PluginFixture()
    {
        plugin.reset();
        QFile::remove(usageFilePath(key + QLatin1String("_sync")));
        QFile::remove(usageFilePath(key + QLatin1String("_shared")));
    }
};

void BM_Create(benchmark::State &state)
{
    PluginFixture f;
    const OvConstCompressedVideoDataPtr frame = keyFrame();
    std::vector<double> us;
    int made = 0;
    for (auto _: state) {
        const Clock::time_point start = Clock::now();
        OvAbstractVideoDecoder *decoder = f.plugin->create(OV_CODEC_ID_H264, frame, nullptr, 0);
        us.push_back(elapsedUs(start));
        made += decoder != nullptr;
        delete decoder;
    }
    if (made != int(state.iterations()))
        state.SkipWithError("a create was refused");
    reportPercentiles(state, us, QStringLiteral("create"));
}
BENCHMARK(BM_Create)->MinTime(2.0)->UseRealTime();

// Decodes frame and drains the decoder up to its first picture.
bool decodeToPicture(OvAbstractVideoDecoder &decoder, const OvConstCompressedVideoDataPtr &frame)
{
    OvDecodedFramePtr out(new OvDecodedFrame());
    if (decoder.decode(frame, &out))
        return true;
    for (int i = 0; i < 8; ++i) {
        if (decoder.decode(OvConstCompressedVideoDataPtr(), &out))
            return true;
    }
    return false;
}

void BM_SwitchFrame(benchmark::State &state)
{
    PluginFixture f;
    const OvConstCompressedVideoDataPtr frame = keyFrame();
    stree::ResourceContainer refused;
    refused.put(FramePictureSize, 200000000u);
    std::vector<double> us;
    int pictures = 0;
    for (auto _: state) {
        std::unique_ptr<OvAbstractVideoDecoder> decoder(f.plugin->create(OV_CODEC_ID_H264, frame, nullptr, 0));
        auto *switcher = dynamic_cast<VideoDecoderSwitcher *>(decoder.get());
        if (!switcher || switcher->streamParamsChanged(nullptr, &refused) != AbstractDecoderEventReceiver::ParamsRefused) {
            state.SkipWithError("no switcher, or the switch was not refused");
            break;
        }
        const Clock::time_point start = Clock::now();
        pictures += decodeToPicture(*switcher, frame);
        us.push_back(elapsedUs(start));
        if (switcher->isHardwareAccelerationEnabled()) {
            state.SkipWithError("the switcher did not switch");
            break;
        }
    }
    if (pictures != int(state.iterations()))
        state.SkipWithError("a switch frame gave no picture");
    reportPercentiles(state, us, QStringLiteral("switch"));
}
BENCHMARK(BM_SwitchFrame)->MinTime(2.0)->UseRealTime();

void BM_SoftwareDecoderKeyFrame(benchmark::State &state)
{
    const OvConstCompressedVideoDataPtr frame = keyFrame();
    std::vector<double> us;
    int pictures = 0;
    for (auto _: state) {
        const Clock::time_point start = Clock::now();
        std::unique_ptr<TpFFmpegVideoDecoder> decoder(new TpFFmpegVideoDecoder(OV_CODEC_ID_H264, frame, true));
        pictures += decodeToPicture(*decoder, frame);
        us.push_back(elapsedUs(start));
    }
    if (pictures != int(state.iterations()))
        state.SkipWithError("a key frame gave no picture");
    reportPercentiles(state, us, QStringLiteral("software"));
}
BENCHMARK(BM_SoftwareDecoderKeyFrame)->MinTime(2.0)->UseRealTime();

// libavcodec alone, threaded as the software decoder is (frame threads,
// the machine's ideal count plus one, at most four).
void BM_LibavcodecKeyFrame(benchmark::State &state)
{
    const OvConstCompressedVideoDataPtr frame = keyFrame();
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    std::vector<double> us;
    int pictures = 0;
    // Padded as libavcodec wants it; sending leaves the packet ours.
    AVPacket *packet = av_packet_alloc();
    av_new_packet(packet, int(frame->data.size()));
    std::memcpy(packet->data, frame->data.data(), frame->data.size());
    packet->pts = packet->dts = frame->timestamp;
    packet->flags = AV_PKT_FLAG_KEY;
    AVFrame *picture = av_frame_alloc();
    for (auto _: state) {
        const Clock::time_point start = Clock::now();
        AVCodecContext *context = avcodec_alloc_context3(codec);
        context->thread_count = std::min(QThread::idealThreadCount() + 1, 4);
        context->thread_type = FF_THREAD_FRAME;
        avcodec_open2(context, codec, nullptr);
        avcodec_send_packet(context, packet);
        avcodec_send_packet(context, nullptr);
        pictures += avcodec_receive_frame(context, picture) == 0;
        us.push_back(elapsedUs(start));
        avcodec_free_context(&context);
    }
    av_frame_free(&picture);
    av_packet_free(&packet);
    if (pictures != int(state.iterations()))
        state.SkipWithError("a key frame gave no picture");
    reportPercentiles(state, us, QStringLiteral("libavcodec"));
}
BENCHMARK(BM_LibavcodecKeyFrame)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The plug-in reads its configuration from the program's folder.
    QFile conf(QCoreApplication::applicationDirPath() + QStringLiteral("/hw_decoding_conf.xml"));
    if (!conf.open(QIODevice::WriteOnly) || conf.write(kConf) != qint64(sizeof(kConf) - 1)) {
        fprintf(stderr, "cannot write %s\n", qPrintable(conf.fileName()));
        return 1;
    }
    conf.close();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const QMap<QString, double> &r = results();
    if (r.contains(QStringLiteral("create p99")))
        printf("create p50 %.0f us, p99 %.0f us (target p99 < 5000 us)\n", r.value(QStringLiteral("create p50")),
               r.value(QStringLiteral("create p99")));
    if (r.contains(QStringLiteral("switch p50")) && r.contains(QStringLiteral("software p50"))
        && r.contains(QStringLiteral("libavcodec p50"))) {
        printf("switch frame p50 %.0f us; fresh software decoder %.0f us: %.2fx; fresh libavcodec %.0f us: %.2fx (target <= 1.5x)\n",
               r.value(QStringLiteral("switch p50")), r.value(QStringLiteral("software p50")),
               r.value(QStringLiteral("switch p50")) / r.value(QStringLiteral("software p50")),
               r.value(QStringLiteral("libavcodec p50")),
               r.value(QStringLiteral("switch p50")) / r.value(QStringLiteral("libavcodec p50")));
    }
    return 0;
}
