/*
 * Checks which decoder the factory hands out: a plug-in's hardware decoder when one is loaded and
 * allowed, otherwise its own TpFFmpegVideoDecoder, with a warning when hardware was allowed but
 * not to be had. The plug-in manager, the decoder type and the count of live software decoders are
 * shared by the whole process, so the steps of the factory test build on each other in order. The
 * outside-library tests run a helper process and compare the lines it prints.
 */
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <memory>

#include "decoders/ovabstractvideodecoder.h"
#include "decoders/pluginmanager.h"
#include "decoders/tpffmpegvideodecoder.h"
#include "decoders/videodecoderfactory.h"
#include "media/ovcodecids.h"
#include "resource/ovabstractmediadata.h"
#include "support/testlogfile.h"

namespace {

const QString kPluginDir = QStringLiteral(OV_BRINDLE2_TEST_PLUGIN_DIR);
const QString kFennockDir = QStringLiteral(OV_BRINDLE2_FENNOCK_DIR);
// The level mark is part of the text, so a match also shows that the line was logged as a warning.
const QString kFallback = QStringLiteral("(WARNING): Hardware acceleration is not supported. Switching to software decoding...");

// Nothing is written into the frame: these tests only look at which decoder the codec id leads to
// and never decode it.
OvConstCompressedVideoDataPtr firstFrame(int codecId)
{
    OvCompressedVideoDataPtr frame(new OvCompressedVideoData(16, 16));
    frame->compressionType = codecId;
    frame->flags = OvAbstractMediaData::MediaFlags_AVKey;
    return frame;
}

QObject *pluginRoot(const char *className)
{
    for (QObject *root: PluginManager::instance()->qtPluginRoots()) {
        // The QByteArray makes this a comparison of text; two plain char pointers would be
        // compared by address.
        if (root->metaObject()->className() == QByteArray(className))
            return root;
    }
    return nullptr;
}

// The factory asks the process-wide manager, which only ever gains plug-ins:
// the test starts before one is made and leaves none behind.
class DecoderFactoryTest: public ::testing::Test
{
protected:
    void SetUp() override { PluginManager::destroyInstanceForTest(); }
    void TearDown() override { PluginManager::destroyInstanceForTest(); }
};

// One test, first without any plug-in, then with the test plug-ins loaded.
TEST_F(DecoderFactoryTest, ChoosesAHardwarePluginOrFallsBackToSoftware)
{
    ASSERT_EQ(VideoDecoderFactory::decoderType(), VideoDecoderFactory::PluginDecoder);
    // The host makes the manager with its plug-in folder before any decoder.
    PluginManager *manager = PluginManager::instance(kPluginDir);
    {
        TestLogFile log(OV_LOG_WARNING);
        const int before = VideoDecoderFactory::liveSoftwareDecoders();
        std::unique_ptr<OvAbstractVideoDecoder> decoder(
            VideoDecoderFactory::createVideoDecoder(firstFrame(OV_CODEC_ID_H264), true, nullptr, true));
        ASSERT_TRUE(dynamic_cast<TpFFmpegVideoDecoder *>(decoder.get()));
        EXPECT_TRUE(decoder->isMultiThreaded());
        EXPECT_EQ(log.count(kFallback), 1);
        EXPECT_EQ(VideoDecoderFactory::liveSoftwareDecoders(), before + 1);
        decoder.reset();
        EXPECT_EQ(VideoDecoderFactory::liveSoftwareDecoders(), before);
    }

    // Until here the manager had its folder but no plug-in loaded, which is why the first request
    // fell back to software.
    manager->loadPlugins(PluginManager::QtPlugin);
    QObject *hardware = pluginRoot("HardwareTestPlugin");
    QObject *fake = pluginRoot("FakeHardwareTestPlugin");
    ASSERT_TRUE(hardware && fake);
    {
        TestLogFile log(OV_LOG_WARNING);
        // Staying alive to the end of the block, this decoder keeps the live count at 1 or more,
        // so that lastDecoderCount below cannot match merely by being 0.
        std::unique_ptr<OvAbstractVideoDecoder> software(
            VideoDecoderFactory::createVideoDecoder(firstFrame(OV_CODEC_ID_H264), false, nullptr, false));
        ASSERT_TRUE(dynamic_cast<TpFFmpegVideoDecoder *>(software.get())) << "hardware not allowed";
        EXPECT_FALSE(log.contains(kFallback));

        std::unique_ptr<OvAbstractVideoDecoder> decoder(
            VideoDecoderFactory::createVideoDecoder(firstFrame(OV_CODEC_ID_H264), true, nullptr, true));
        ASSERT_TRUE(decoder);
        EXPECT_TRUE(decoder->isHardwareAccelerationEnabled());
        EXPECT_EQ(decoder->getOriginalPictureSize(), QSize(28, 28)) << "made by the plug-in for codec 28";
        EXPECT_EQ(hardware->property("lastDecoderCount").toInt(), VideoDecoderFactory::liveSoftwareDecoders())
            << "the plug-in hears of the live software decoders";
        EXPECT_FALSE(log.contains(kFallback));

        // The MPEG-4 plug-in says hardware but makes a software decoder: it is
        // deleted and the factory's own software decoder made instead.
        std::unique_ptr<OvAbstractVideoDecoder> mpeg4(
            VideoDecoderFactory::createVideoDecoder(firstFrame(OV_CODEC_ID_MPEG4), false, nullptr, true));
        ASSERT_TRUE(dynamic_cast<TpFFmpegVideoDecoder *>(mpeg4.get()));
        EXPECT_FALSE(mpeg4->isMultiThreaded());
        EXPECT_EQ(fake->property("liveDecoders").toInt(), 0);
        EXPECT_EQ(log.count(kFallback), 1);
    }

    VideoDecoderFactory::setDecoderType(VideoDecoderFactory::SoftwareDecoder);
    std::unique_ptr<OvAbstractVideoDecoder> plain(
        VideoDecoderFactory::createVideoDecoder(firstFrame(OV_CODEC_ID_H264), true, nullptr, true));
    // The type is set back before the result is checked, so later tests do not meet a
    // software-only factory. The request is the same one that gave the hardware decoder above.
    VideoDecoderFactory::setDecoderType(VideoDecoderFactory::PluginDecoder);
    EXPECT_TRUE(dynamic_cast<TpFFmpegVideoDecoder *>(plain.get()));
}

// The dynamic loader reads LD_LIBRARY_PATH when a process starts, so each setting needs a process
// of its own. The variable is removed rather than left alone, as an inherited path might lead to
// the library.
QStringList runFennockHelper(const QStringList &args, bool onLibraryPath)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (onLibraryPath)
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), kFennockDir);
    else
        environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(OV_TEST_HELPER_DIR "/brindle2_decoders_helper"), QStringList{QStringLiteral("fennock")} + args);
    EXPECT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(OutsideLibraryDecoderTest, DecodesThroughTheLibraryWhenItIsThere)
{
    const QStringList lines = runFennockHelper({}, true);
    // The library in fennock.cpp gives handle 42, and its decode() returns 1 with the payload size
    // as width and the handle as height: 17 bytes give 1 17 42.
    EXPECT_EQ(lines.join(QLatin1Char('|')), QStringLiteral("handle 42|decode 1 17 42|factory 42|destroyed 42"));
}

TEST(OutsideLibraryDecoderTest, AMissingLibraryIsNotLookedForAgain)
{
    const QStringList lines = runFennockHelper({kFennockDir + QStringLiteral("/libfennock.so")}, false);
    // The second answer stays 0 as well, although the helper was given the library's full path.
    EXPECT_EQ(lines.join(QLatin1Char('|')), QStringLiteral("handle 0|decode 0 0 0|factory 0|second 0|destroyed 0"));
}

} // namespace
