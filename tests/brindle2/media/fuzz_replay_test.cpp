#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include "media_fuzztargets.h"
#include "media_teststreams.h"

namespace {

// The inputs that once broke a parser live beside this file, one folder per
// fuzz target; they replay here with the seeds of every x264 stream.
QString crashInputFolder()
{
    return QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/fuzz_inputs");
}

TEST(FuzzReplayTest, SeedsAndCrashInputsRunClean)
{
    int replayed = 0;
    for (const mediatest::Stream &stream: mediatest::x264Streams()) {
        for (const auto &seed: mediafuzz::seedsFromStream(stream.bytes)) {
            mediafuzz::Target target = mediafuzz::targetByName(seed.first);
            ASSERT_NE(target, nullptr);
            target(reinterpret_cast<const quint8 *>(seed.second.constData()), size_t(seed.second.size()));
            ++replayed;
        }
    }
    for (const auto &seed: mediafuzz::handMadeSeeds()) {
        mediafuzz::targetByName(seed.first)(reinterpret_cast<const quint8 *>(seed.second.constData()), size_t(seed.second.size()));
        ++replayed;
    }
    const QDir folder(crashInputFolder());
    for (const mediafuzz::TargetInfo &info: mediafuzz::targets()) {
        const QDir inputs(folder.filePath(QLatin1String(info.name)));
        for (const QFileInfo &file: inputs.entryInfoList(QDir::Files)) {
            QFile f(file.absoluteFilePath());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray data = f.readAll();
            SCOPED_TRACE(file.absoluteFilePath().toStdString());
            info.run(reinterpret_cast<const quint8 *>(data.constData()), size_t(data.size()));
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 200);
}

// Too large for the fuzzer's inputs: an SEI unit of over 8 MB of 0xFF, whose
// summed payload type once wrapped and walked the reader backwards.
TEST(FuzzReplayTest, SeiOfALongFfRunRunsClean)
{
    const QByteArray input = QByteArray("\x07\x2c\x12\x06", 4) + QByteArray(8500000, char(0xFF));
    EXPECT_EQ(mediafuzz::sei(reinterpret_cast<const quint8 *>(input.constData()), size_t(input.size())), 0);
}

} // namespace
