#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <atomic>
#include <functional>

#include "../decoders/decoder_testsupport.h"
#include "../decoders/plugins/testdecoder.h"
#include "decoders/tpffmpegvideodecoder.h"
#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "plugin/videodecoderswitcher.h"
#include "stree/resources.h"

namespace {

// Stands in for the plug-in: admits or refuses every stream.
class TestPlugin: public TestDecoderPluginBase
{
public:
    // Never supplies a decoder: the tests pass theirs in through setDecoder.
    OvAbstractVideoDecoder *create(int, QSharedPointer<const OvCompressedVideoData>, const QOpenGLContext *, int) override
    {
        return nullptr;
    }
    bool isStreamSupported(const stree::AbstractResourceReader *) override
    {
        // Counted so that a test can tell how many reports were put to the plug-in.
        ++questions;
        return admit;
    }

    bool admit = false;
    int questions = 0;
};

// A picture reference with no picture behind it. For the tests it matters only that an output
// frame carries one or does not.
class SurfaceStandIn: public OvAbstractPictureDataRef
{
public:
    SurfaceStandIn(): OvAbstractPictureDataRef(nullptr) {}
    int type() const override { return Direct3DSurface; }
    QRect cropRect() const override { return QRect(0, 0, 320, 240); }
};

// Stands in for the hardware decoder: gives no pictures unless told to, counts the frames
// it sees and reports new parameters to its receiver when told to.
class HardwareStandIn: public OvAbstractVideoDecoder
{
public:
    // The counter lives outside the object because the switcher deletes the decoder and the test
    // reads the count after that.
    explicit HardwareStandIn(std::atomic<int> *alive): m_alive(alive)
    {
        m_hardwareAccelerated = true;
        ++*m_alive;
    }
    ~HardwareStandIn() override { --*m_alive; }

    int getPixelFormat() const override { return 25; }
    int targetMemoryType() const override { return Direct3DSurface; }
    bool decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *out) override
    {
        // Turns the timestamp back into the frame index: frames lie 40000 apart from 1000000 on,
        // so 1120000 is frame 3.
        if (frame)
            framesSeen << int((frame->timestamp - 1000000) / 40000);
        else
            ++nullFrames;
        // The report is made from inside decode, so streamParamsChanged enters the switcher while
        // the switcher's own decode call is still running. framesSeen cannot be empty here, since
        // the frame was added just above.
        if (frame && receiver && framesSeen.last() == reportAtFrame) {
            // An empty container is enough, because TestPlugin answers by its admit flag and does
            // not look at the parameters.
            const stree::ResourceContainer params;
            receiver->streamParamsChanged(this, &params);
            return false;
        }
        if (!givesPictures || !frame || !out || !*out)
            return false;
        // As the hardware decoder hands a picture out: a surface reference
        // and the hardware picture flag, no planes.
        (*out)->pictureData.reset(new SurfaceStandIn());
        (*out)->flags |= 0x4000;
        return true;
    }
    void setDecodeMode(int) override {}
    QSize getOriginalPictureSize() const override { return QSize(1280, 720); }
    void resetDecoder(QSharedPointer<const OvCompressedVideoData>) override {}
    void setOutPictureSize(const QSize &) override {}
    // Differs from the 2 that the software decoder gives, just as the picture size above differs
    // from the stream's 320x240, so a test can tell which decoder answered.
    unsigned int getDecoderCaps() const override { return 5; }
    void setSpeed(float) override
    {
        const stree::ResourceContainer params;
        if (receiver)
            receiver->streamParamsChanged(this, &params);
    }

    // While this is null no report is made, neither from decode nor from setSpeed. Tests that want
    // reports set it to the switcher.
    AbstractDecoderEventReceiver *receiver = nullptr;
    int reportAtFrame = -1;
    bool givesPictures = false;
    QList<int> framesSeen;
    int nullFrames = 0;

private:
    std::atomic<int> *m_alive;
};

// 320x240, key frames every 3 frames, each with its parameter sets.
QList<dectest::Unit> gopStream()
{
    // The fixed interval and scenecut=0 pin the key frames to 0, 3 and 6. Without repeat-headers a
    // software decoder that starts at frame 3 would have no parameter sets to begin with.
    return dectest::split(dectest::x264(QStringLiteral("switch-gop3"), QStringLiteral("testsrc2=size=320x240:rate=25"),
                                        {QStringLiteral("-frames:v"), QStringLiteral("9"), QStringLiteral("-x264-params"),
                                         QStringLiteral("keyint=3:min-keyint=3:scenecut=0:repeat-headers=1")})
                              .bytes,
                          AV_CODEC_ID_H264);
}

struct SwitchCase
{
    const char *name;
    // The frame during whose decode the hardware decoder reports; -1 none.
    int reportAtFrame;
    // setSpeed right before this frame (refused like a report); -1 never.
    int speedBeforeFrame;
    // The first frame the software decoder decodes; -1 no switch.
    int switchAtFrame;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const SwitchCase &c, std::ostream *os)
{
    *os << c.name;
}

// The instantiation below names this suite Refusals/SwitcherTest, so the plain tests can be called
// SwitcherTest without a clash.
class SwitcherTest: public ::testing::TestWithParam<SwitchCase>
{
};

} // namespace

TEST_P(SwitcherTest, SwitchesToSoftwareAtTheKeyFrameAfterARefusal)
{
    const SwitchCase &c = GetParam();
    const QList<dectest::Unit> units = gopStream();
    ASSERT_EQ(units.size(), 9);
    // The cases are written for this layout, so an encoder that placed its key frames otherwise
    // stops the test here and not in a puzzling comparison later.
    ASSERT_TRUE(units[0].key && units[3].key && units[6].key && !units[4].key);

    std::atomic<int> alive{0};
    TestPlugin plugin;
    VideoDecoderSwitcher switcher(nullptr, dectest::packet(units[0], OV_CODEC_ID_H264), &plugin);
    // The switcher owns the decoder from setDecoder on. This pointer must not be used once the
    // switch has deleted the object.
    auto *hardware = new HardwareStandIn(&alive);
    hardware->receiver = &switcher;
    hardware->reportAtFrame = c.reportAtFrame;
    switcher.setDecoder(hardware);
    switcher.setDecoder(hardware);
    ASSERT_EQ(alive, 1) << "setting the same decoder again keeps it";

    QList<dectest::Picture> pictures;
    QList<int> memoryTypes;
    for (const dectest::Unit &unit: units) {
        if (unit.index == c.speedBeforeFrame)
            switcher.setSpeed(8);
        OvDecodedFramePtr out(new OvDecodedFrame());
        if (switcher.decode(dectest::packet(unit, OV_CODEC_ID_H264), &out))
            pictures << dectest::pictureOf(*out);
        memoryTypes << switcher.targetMemoryType();
        // Looked at after the last frame before the switch, while the hardware decoder still
        // exists. With the switch at 3 that is after frame 2, when frames 0, 1 and 2 make three
        // seen.
        if (c.switchAtFrame >= 0 && unit.index == c.switchAtFrame - 1) {
            EXPECT_EQ(hardware->framesSeen.size(), c.switchAtFrame) << "every frame before the switch went to hardware";
        }
    }
    pictures << dectest::drain(switcher);

    // Without a switch the bound lies past the last frame, so the loop expects 2 throughout.
    const int switchAt = c.switchAtFrame >= 0 ? c.switchAtFrame : units.size();
    for (int i = 0; i < units.size(); ++i)
        EXPECT_EQ(memoryTypes[i], i < switchAt ? 2 : 0) << "after frame " << i;
    if (c.switchAtFrame < 0) {
        EXPECT_EQ(alive, 1);
        EXPECT_TRUE(switcher.isHardwareAccelerationEnabled());
        EXPECT_EQ(switcher.getDecoderCaps(), 5u);
        EXPECT_TRUE(pictures.isEmpty());
        return;
    }
    EXPECT_EQ(alive, 0) << "the hardware decoder is deleted by the switch";
    EXPECT_FALSE(switcher.isHardwareAccelerationEnabled());
    EXPECT_EQ(switcher.getDecoderCaps(), 2u);
    EXPECT_EQ(switcher.getOriginalPictureSize(), QSize(320, 240));
    EXPECT_TRUE(switcher.isMultiThreaded());
    // The software decoder starts with the key frame itself: nothing of its
    // group of pictures is lost.
    EXPECT_TRUE(pictures == dectest::referenceDecode(units.mid(c.switchAtFrame), AV_CODEC_ID_H264, dectest::Threading()))
        << pictures.size() << " pictures";
}

// A refusal in frame 1 leaves frame 2 on hardware and switches at 3, while one in key frame 3
// switches within that same call. A setSpeed before frame 4 has to wait for 6, but before frame 3
// it takes effect with the frame that follows. The case names become part of the test names, where
// GoogleTest does not allow blanks.
INSTANTIATE_TEST_SUITE_P(Refusals, SwitcherTest,
                         ::testing::Values(SwitchCase{"ReportOnAPFrame", 1, -1, 3}, SwitchCase{"ReportOnAKeyFrame", 3, -1, 3},
                                           SwitchCase{"SpeedInMidGroup", -1, 4, 6}, SwitchCase{"SpeedRightBeforeAKeyFrame", -1, 3, 3},
                                           SwitchCase{"NoReport", -1, -1, -1}),
                         [](const ::testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

TEST(SwitcherTest, AdmittedParametersKeepTheHardwareDecoder)
{
    const QList<dectest::Unit> units = gopStream();
    std::atomic<int> alive{0};
    TestPlugin plugin;
    plugin.admit = true;
    VideoDecoderSwitcher switcher(nullptr, dectest::packet(units[0], OV_CODEC_ID_H264), &plugin);
    auto *hardware = new HardwareStandIn(&alive);
    hardware->receiver = &switcher;
    hardware->reportAtFrame = 3;
    switcher.setDecoder(hardware);
    EXPECT_EQ(switcher.streamParamsChanged(hardware, nullptr), AbstractDecoderEventReceiver::ParamsAccepted);
    switcher.setSpeed(8);
    EXPECT_TRUE(dectest::decodeAll(switcher, units, OV_CODEC_ID_H264).isEmpty());
    // One question each from the direct call, from setSpeed and from the report at frame 3.
    EXPECT_EQ(plugin.questions, 3);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(switcher.targetMemoryType(), 2);
}

TEST(SwitcherTest, SoftwarePicturesInAReusedFrameCarryNoHardwarePicture)
{
    // The host hands one output frame in throughout, as hosts do; the
    // refusal comes on a P frame (the switch at the next key frame) and on
    // the key frame itself (the switch within that call).
    for (const int reportAt: {1, 3}) {
        SCOPED_TRACE(reportAt);
        const QList<dectest::Unit> units = gopStream();
        std::atomic<int> alive{0};
        TestPlugin plugin;
        VideoDecoderSwitcher switcher(nullptr, dectest::packet(units[0], OV_CODEC_ID_H264), &plugin);
        auto *hardware = new HardwareStandIn(&alive);
        hardware->receiver = &switcher;
        hardware->reportAtFrame = reportAt;
        hardware->givesPictures = true;
        switcher.setDecoder(hardware);

        // Reused for the whole stream, so the surface reference and the flag left by the hardware
        // decoder are still in it when the software decoder takes over, unless something clears
        // them.
        OvDecodedFramePtr out(new OvDecodedFrame());
        int hardwarePictures = 0;
        int softwarePictures = 0;
        for (const dectest::Unit &unit: units) {
            if (!switcher.decode(dectest::packet(unit, OV_CODEC_ID_H264), &out))
                continue;
            // Both refusals lead to a switch at frame 3, so what comes out during frames 0 to 2 is
            // the hardware's.
            if (unit.index < 3) {
                ++hardwarePictures;
                continue;
            }
            ++softwarePictures;
            EXPECT_FALSE(out->pictureData) << "frame " << unit.index;
            EXPECT_EQ(out->flags & 0x4000, 0) << "frame " << unit.index;
            EXPECT_NE(out->data[0], nullptr) << "frame " << unit.index;
        }
        // Null frames draw out the pictures that the software decoder still holds, and those have
        // to meet the same conditions.
        while (switcher.decode(OvConstCompressedVideoDataPtr(), &out)) {
            ++softwarePictures;
            EXPECT_FALSE(out->pictureData);
            EXPECT_EQ(out->flags & 0x4000, 0);
        }
        // The frame that reports gives no hardware picture. A report at 1 therefore leaves frames
        // 0 and 2, a report at 3 leaves 0, 1 and 2. Software decodes frames 3 to 8 either way,
        // which makes six.
        EXPECT_EQ(hardwarePictures, reportAt == 1 ? 2 : 3);
        EXPECT_EQ(softwarePictures, 6);
    }
}

TEST(SwitcherTest, ANullFrameNeverSwitches)
{
    const QList<dectest::Unit> units = gopStream();
    std::atomic<int> alive{0};
    TestPlugin plugin;
    VideoDecoderSwitcher switcher(nullptr, dectest::packet(units[0], OV_CODEC_ID_H264), &plugin);
    auto *hardware = new HardwareStandIn(&alive);
    hardware->receiver = &switcher;
    switcher.setDecoder(hardware);
    // The plug-in refuses this, so a switch is pending from here on.
    switcher.setSpeed(8);
    for (int i = 0; i < 3; ++i) {
        OvDecodedFramePtr out(new OvDecodedFrame());
        EXPECT_FALSE(switcher.decode(OvConstCompressedVideoDataPtr(), &out));
    }
    // Read before the key frame goes in below, since the switch deletes the decoder.
    EXPECT_EQ(hardware->nullFrames, 3) << "null frames still reach the hardware decoder";
    EXPECT_EQ(switcher.targetMemoryType(), 2);
    OvDecodedFramePtr out(new OvDecodedFrame());
    // Frame 3 is a key frame, so this call carries out the switch.
    switcher.decode(dectest::packet(units[3], OV_CODEC_ID_H264), &out);
    EXPECT_EQ(switcher.targetMemoryType(), 0) << "the switch was pending all along";
    EXPECT_EQ(alive, 0);
}

TEST(SwitcherTest, WithoutADecoderItAnswersDefaults)
{
    TestPlugin plugin;
    VideoDecoderSwitcher switcher(nullptr, OvConstCompressedVideoDataPtr(), &plugin);
    OvDecodedFramePtr out(new OvDecodedFrame());
    EXPECT_FALSE(switcher.decode(OvConstCompressedVideoDataPtr(), &out));
    EXPECT_EQ(switcher.getPixelFormat(), -1);
    EXPECT_EQ(switcher.getWidth(), 0);
    EXPECT_FALSE(switcher.isHardwareAccelerationEnabled());
    EXPECT_EQ(switcher.lastFrame(), nullptr);
    // There is no result to compare: these calls just have to return when there is no decoder to
    // pass them to.
    switcher.setSpeed(2);
    switcher.setOutPictureSize(QSize(320, 240));
}

namespace {

// A decoder whose decode takes a while and that notes every query that
// arrives while a decode runs.
class BusyDecoder: public HardwareStandIn
{
public:
    using HardwareStandIn::HardwareStandIn;

    // Waits up to 2 ms for a new getWidth call. A query let through by the switcher would arrive
    // with busy still true and be counted as an overlap. When queries are held off, the wait runs
    // its full time, about 200 ms over the 100 calls of the test.
    bool decode(QSharedPointer<const OvCompressedVideoData>, QSharedPointer<OvDecodedFrame> *) override
    {
        busy = true;
        const int probesBefore = probes;
        QElapsedTimer timer;
        timer.start();
        // Long enough for a query from another thread to come in, if the
        // switcher lets it.
        while (probes == probesBefore && timer.elapsed() < 2)
            QThread::yieldCurrentThread();
        busy = false;
        return false;
    }
    int getWidth() const override
    {
        ++probes;
        if (busy)
            ++overlaps;
        return 1280;
    }

    // Atomic because the decoding and the querying thread both use them, mutable because getWidth
    // is const.
    mutable std::atomic<int> probes{0};
    mutable std::atomic<int> overlaps{0};
    std::atomic<bool> busy{false};
};

} // namespace

TEST(SwitcherTest, QueriesWaitForARunningDecode)
{
    std::atomic<int> alive{0};
    TestPlugin plugin;
    VideoDecoderSwitcher switcher(nullptr, OvConstCompressedVideoDataPtr(), &plugin);
    // No receiver is set, so no report is made, no switch follows, and the pointer can still be
    // read at the end.
    auto *decoder = new BusyDecoder(&alive);
    switcher.setDecoder(decoder);
    const QList<dectest::Unit> units = gopStream();

    std::atomic<bool> done{false};
    QThread *querier = QThread::create([&] {
        while (!done)
            switcher.getWidth();
    });
    querier->start();
    for (int i = 0; i < 100; ++i) {
        OvDecodedFramePtr out(new OvDecodedFrame());
        switcher.decode(dectest::packet(units[1], OV_CODEC_ID_H264), &out);
    }
    // The thread uses the switcher, so it has to be stopped and joined before the switcher goes
    // out of scope.
    done = true;
    querier->wait();
    delete querier;
    // If no query had reached the decoder at all, zero overlaps would prove nothing.
    EXPECT_GT(decoder->probes, 0);
    EXPECT_EQ(decoder->overlaps, 0) << "a query reached the decoder in the middle of its decode";
}
