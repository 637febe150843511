// The plug-in over the fake Media SDK and device backends, in hosts: its
// initialisation, the decoders it makes, the device pool and the admission
// of decoders against the configuration file and the machine-wide usage.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

#include "../usage/usagetestsupport.h"
#include "plugin_testsupport.h"
#include "support/waituntil.h"
#include "usage/namedmutex.h"

using namespace plugintest;

namespace {

const QString kCreating = QStringLiteral("(INFO): BrindlePlugin. Creating decoder...");
const QString kInitialized = QStringLiteral("(INFO): BrindlePlugin has been successfully initialized");
const QString kHardwareDecoder = QStringLiteral(" 2 5 25 1");

class TestPluginTest: public ::testing::Test
{
protected:
    // A host of the test plug-in over the 1080p stream's frames, running
    // from folder (the default one beside the shipped configuration file
    // when null).
    // The usage records are those of key (the test's own when null).
    std::unique_ptr<PluginHost> startHost(const HostFolder *folder = nullptr, const TestUsageKey *key = nullptr)
    {
        std::unique_ptr<PluginHost> host(new PluginHost(testPlugin(), folder ? folder->program() : defaultHostProgram()));
        if (!host->isReady())
            return host;
        startTestPlugin(*host, key ? *key : m_key);
        const QString frames = host->filePath(QStringLiteral("frames"));
        writeFrames(frames, dectest::split(dectest::highStream().bytes, AV_CODEC_ID_H264));
        EXPECT_EQ(host->command(QStringLiteral("stream ") + frames), QStringLiteral("stream 8"));
        return host;
    }

    static bool isDecoder(const QString &answer) { return answer.startsWith(QLatin1String("decoder ")); }

    TestUsageKey m_key;
};

} // namespace

TEST_F(TestPluginTest, TheFirstCreateInitialisesAndMakesASwitcherOverTheHardwareDecoder)
{
    const auto host = startHost();
    ASSERT_TRUE(host->isReady());
    EXPECT_EQ(host->command(QStringLiteral("supported")), QStringLiteral("supported 0"));
    EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("decoder 1") + kHardwareDecoder);
    const QString log = host->log();
    EXPECT_EQ(log.count(kInitialized), 1);
    EXPECT_EQ(log.count(kCreating), 1);
    EXPECT_LT(log.indexOf(kInitialized), log.indexOf(kCreating));
    EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 1"));
    EXPECT_EQ(host->command(QStringLiteral("hw")), QStringLiteral("hw 1"));
    EXPECT_EQ(host->logCount(kInitialized), 1) << "a successful initialisation is kept";

    // Another codec is refused before anything else happens.
    EXPECT_EQ(host->command(QStringLiteral("create 13 0")), QStringLiteral("null"));
    EXPECT_EQ(host->logCount(kCreating), 1);
    EXPECT_EQ(host->command(QStringLiteral("info 1")), QStringLiteral("info") + kHardwareDecoder);
    EXPECT_EQ(host->command(QStringLiteral("control usageRecordId")), QStringLiteral("control 2"))
        << "the new decoder is published at once";
}

TEST_F(TestPluginTest, EachCreateAddsADeviceUpToSixteen)
{
    const auto host = startHost();
    ASSERT_TRUE(host->isReady());
    EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 1"));
    EXPECT_EQ(host->command(QStringLiteral("control devicesCreated")), QStringLiteral("control 1"));
    for (int i = 2; i <= 18; ++i) {
        const QString answer = host->command(QStringLiteral("create 28 0"));
        ASSERT_TRUE(isDecoder(answer)) << i << ": " << answer.toStdString();
        host->command(QStringLiteral("drop ") + answer.section(QLatin1Char(' '), 1, 1));
        EXPECT_EQ(host->command(QStringLiteral("control devicesCreated")), QStringLiteral("control %1").arg(qMin(i, 16)));
    }
}

TEST_F(TestPluginTest, AFailedStepFailsOneInitialisation)
{
    const struct
    {
        const char *fault;
        const char *mend;
        const char *line;
    } cases[] = {
        {"mfxInit -3", "mfxInit 0", "(ERROR): Failed to create Intel media SDK parent session. Status -3"},
        {"mfxQueryVersion -17", "mfxQueryVersion 0", "(ERROR): Failed to read Intel media SDK version. Status -17"},
        // The device of the next attempt comes up.
        {"deviceFailures 1", nullptr, "(ERROR): Failed to initialize IDirect3DDevice9Ex. D3DERR_NOTAVAILABLE"},
    };
    for (const auto &c: cases) {
        const auto host = startHost();
        ASSERT_TRUE(host->isReady());
        EXPECT_EQ(host->command(QStringLiteral("control ") + QLatin1String(c.fault)), QStringLiteral("control 0"));
        EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 0")) << c.fault;
        EXPECT_EQ(host->logCount(QLatin1String(c.line)), 1) << c.fault << "\n" << host->log().toStdString();
        if (c.mend)
            host->command(QStringLiteral("control ") + QLatin1String(c.mend));
        EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 1")) << c.fault;
        EXPECT_EQ(host->logCount(kInitialized), 1) << c.fault;
        EXPECT_TRUE(isDecoder(host->command(QStringLiteral("create 28 0")))) << c.fault;
    }
}

// A host asks again with every create; the reason is written once, then
// once a minute with the count of the failures between.
TEST_F(TestPluginTest, AnInitialisationThatKeepsFailingIsWrittenOnceAMinute)
{
    const auto host = startHost();
    ASSERT_TRUE(host->isReady());
    ASSERT_EQ(host->command(QStringLiteral("control mfxInit -3")), QStringLiteral("control 0"));
    const QString line = QStringLiteral("(ERROR): Failed to create Intel media SDK parent session. Status -3");
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null")) << i;
    EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 0"));
    EXPECT_EQ(host->logCount(line), 1) << host->log().toStdString();

    host->command(QStringLiteral("control reportClock 60000"));
    EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    EXPECT_EQ(host->logCount(line), 2);
    EXPECT_EQ(host->logCount(line + QStringLiteral(" (and 200 more failed initialisations since the last one written)\r\n")), 1)
        << host->log().toStdString();
    EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    EXPECT_EQ(host->logCount(line), 2);

    // Still tried every time.
    host->command(QStringLiteral("control mfxInit 0"));
    EXPECT_TRUE(isDecoder(host->command(QStringLiteral("create 28 0"))));
    EXPECT_EQ(host->logCount(kInitialized), 1);
}

// A file other than a regular one of one name planted at a usage path leaves
// the plug-in without the machine-wide usage: every create is refused (and
// still tried). The first refusal writes one warning, which names the path
// and what is there; then one a minute with the count.
TEST_F(TestPluginTest, DecodersRefusedWithoutTheUsageAreWrittenOnceAMinute)
{
    enum Kind
    {
        Fifo,
        SymbolicLink,
        Directory,
        TwoNames,
        CharacterDevice
    };
    const struct
    {
        Kind kind;
        const char *what;
    } kinds[] = {{Fifo, "is a FIFO"},
                 {SymbolicLink, "is a symbolic link"},
                 {Directory, "is a directory"},
                 {TwoNames, "is a file of 2 names"},
                 {CharacterDevice, "is a character device"}};
    const QString lockRefused = QStringLiteral("(WARNING): BrindlePlugin. Failed to lock shared usage watcher. Cannot create decoder: "
                                               "the lock file %1 %2\r\n");
    const QString readRefused = QStringLiteral("(WARNING): BrindlePlugin. Failed to read total usage. Cannot create decoder: "
                                               "the usage table %1 %2\r\n");
    for (const char *file: {"_sync", "_shared"}) {
        for (const auto &k: kinds) {
            SCOPED_TRACE(std::string(file) + " " + k.what);
            if (k.kind == CharacterDevice && ::geteuid() != 0)
                continue;
            const TestUsageKey key;
            const QString path = usageFilePath(key.key() + QLatin1String(file));
            const QByteArray native = QFile::encodeName(path);
            const QString target = path + QStringLiteral(".target");
            switch (k.kind) {
            case Fifo: ASSERT_EQ(::mkfifo(native.constData(), 0666), 0); break;
            case SymbolicLink: ASSERT_TRUE(QFile::link(target, path)); break;
            case Directory: ASSERT_TRUE(QDir().mkdir(path)); break;
            case TwoNames:
                ASSERT_TRUE(QFile(target).open(QIODevice::WriteOnly));
                ASSERT_EQ(::link(QFile::encodeName(target).constData(), native.constData()), 0);
                break;
            case CharacterDevice: ASSERT_EQ(::mknod(native.constData(), S_IFCHR | 0666, makedev(1, 3)), 0); break;
            }
            const auto host = startHost(nullptr, &key);
            ASSERT_TRUE(host->isReady());
            ASSERT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
            const QString line = (QLatin1String(file) == QLatin1String("_sync") ? lockRefused : readRefused).arg(path, QLatin1String(k.what));
            EXPECT_EQ(host->logCount(line), 1) << host->log().toStdString();
            EXPECT_EQ(host->logCount(QStringLiteral("(WARNING)")), 1) << host->log().toStdString();
            EXPECT_EQ(host->logCount(QStringLiteral("(ERROR)")), 0) << host->log().toStdString();
            if (k.kind == Fifo) {
                for (int i = 0; i < 199; ++i)
                    ASSERT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null")) << i;
                EXPECT_EQ(host->logCount(QStringLiteral("(WARNING)")), 1);
                host->command(QStringLiteral("control reportClock 60000"));
                EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
                EXPECT_EQ(host->logCount(line.left(line.size() - 2) + QStringLiteral(" (and 199 more decoders refused since the last one written)\r\n")), 1)
                    << host->log().toStdString();
                EXPECT_EQ(host->logCount(QStringLiteral("(WARNING)")), 2);
                EXPECT_EQ(host->logCount(kCreating), 201) << "every create is still tried";
            }
            if (k.kind == Directory)
                QDir().rmdir(path);
            QFile::remove(target);
        }
    }
    // So does a table that does not parse.
    const TestUsageKey key;
    RawUsageRegion region(key, 16384);
    region.write(encodeRawTable(3, 373, {}));
    const auto host = startHost(nullptr, &key);
    ASSERT_TRUE(host->isReady());
    ASSERT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    EXPECT_EQ(host->logCount(readRefused.arg(usageFilePath(key.key() + QLatin1String("_shared")), QStringLiteral("does not parse"))), 1)
        << host->log().toStdString();
    EXPECT_EQ(host->logCount(QStringLiteral("(WARNING)")), 1) << host->log().toStdString();
}

TEST_F(TestPluginTest, APluginThatCannotInitialiseTouchesNoMachineWideState)
{
    // No Media SDK, a software one, or no device: neither the lock nor the
    // shared region is ever opened, so a lock held elsewhere costs nothing
    // and no watcher runs for the host's lifetime.
    for (const char *fault: {"mfxInit -3", "mfxImplementation 1", "deviceFailures 100"}) {
        SCOPED_TRACE(fault);
        const auto host = startHost();
        ASSERT_TRUE(host->isReady());
        EXPECT_EQ(host->command(QStringLiteral("control ") + QLatin1String(fault)), QStringLiteral("control 0"));
        EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 0"));
        EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
        EXPECT_EQ(host->command(QStringLiteral("hw")), QStringLiteral("hw 0"));
        EXPECT_FALSE(QFile::exists(usageFilePath(m_key.key() + QLatin1String("_sync"))));
        EXPECT_FALSE(QFile::exists(usageFilePath(m_key.key() + QLatin1String("_shared"))));
        EXPECT_FALSE(host->log().contains(QStringLiteral("PluginUsageWatcher"))) << host->log().toStdString();
    }
}

TEST_F(TestPluginTest, ASoftwareImplementationMakesNoDecoders)
{
    const auto host = startHost();
    ASSERT_TRUE(host->isReady());
    host->command(QStringLiteral("control mfxImplementation 1"));
    EXPECT_EQ(host->command(QStringLiteral("hw")), QStringLiteral("hw 0"));
    EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 0"));
    EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    EXPECT_FALSE(host->log().contains(kCreating));
    EXPECT_EQ(host->command(QStringLiteral("control devicesCreated")), QStringLiteral("control 0"));
}

TEST_F(TestPluginTest, TheFreeTextureMemoryIsWhatTheNewStreamLeaves)
{
    // Decoders are admitted only while the graphics memory left beside the
    // new stream is above the key.
    const auto confAbove = [](const char *key) -> QByteArray {
        return QByteArray(R"(<sequence>
  <set value="0" resName="simultaneousStreamCount" resValue="0"/>
  <condition value="1" resName="availableVideoMemory" matchType="greater">
    <set value=")") + key + R"(" resName="simultaneousStreamCount" resValue="100"/>
  </condition>
</sequence>)";
    };
    const struct
    {
        const char *key;
        const char *textureMemory;
        bool admitted;
    } cases[] = {
        // Less than the stream's estimate leaves nothing.
        {"0", "1048576", false},
        {"0", "536870912", true},
        // More than 4 GiB stay more than 4 GiB.
        {"4294967296", "5368709120", true},
        {"4294967296", "4294967296", false},
    };
    for (const auto &c: cases) {
        HostFolder folder(confAbove(c.key));
        ASSERT_TRUE(folder.isValid());
        const auto host = startHost(&folder);
        ASSERT_TRUE(host->isReady());
        host->command(QStringLiteral("control textureMemory ") + QLatin1String(c.textureMemory));
        EXPECT_EQ(isDecoder(host->command(QStringLiteral("create 28 0"))), c.admitted) << c.key << " " << c.textureMemory;
    }
}

TEST_F(TestPluginTest, ABrokenConfigurationFileAdmitsNothing)
{
    HostFolder folder("<sequence><set resName=\"simultaneousStreamCount\" resValue=\"4\"/>\n<sequence");
    ASSERT_TRUE(folder.isValid());
    const auto host = startHost(&folder);
    ASSERT_TRUE(host->isReady());
    EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 1"));
    EXPECT_EQ(host->logCount(QStringLiteral("(ERROR): Failed to parse stree xml (%1). Fatal parse error. line ").arg(folder.confPath())), 1)
        << host->log().toStdString();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
}

TEST_F(TestPluginTest, ACrossProcessLockThatCannotBeTakenRefusesTheDecoder)
{
    const auto host = startHost();
    ASSERT_TRUE(host->isReady());
    EXPECT_EQ(host->command(QStringLiteral("init")), QStringLiteral("init 1"));
    UsageHelperProcess holder(m_key, host->filePath(QStringLiteral("holder")));
    ASSERT_EQ(holder.readLine(), QStringLiteral("ready"));
    ASSERT_EQ(holder.command(QStringLiteral("lock")), QStringLiteral("locked 1"));
    EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    // One line, with the cause.
    EXPECT_EQ(host->logCount(QStringLiteral("(WARNING): BrindlePlugin. Failed to lock shared usage watcher. Cannot create decoder: "
                                            "the lock file %1 is held elsewhere for more than 1000 ms\r\n")
                                 .arg(usageFilePath(m_key.key() + QLatin1String("_sync")))),
              1)
        << host->log().toStdString();
    EXPECT_EQ(host->logCount(QStringLiteral("(WARNING)")) + host->logCount(QStringLiteral("(ERROR)")), 1);
    ASSERT_EQ(holder.command(QStringLiteral("unlock")), QStringLiteral("unlocked 1"));
    EXPECT_TRUE(isDecoder(host->command(QStringLiteral("create 28 0"))));
}

TEST_F(TestPluginTest, TheStreamLimitHoldsAcrossProcessesAndFreesWhenAHostDies)
{
    HostFolder folder(R"(<set resName="simultaneousStreamCount" resValue="2"/>)");
    ASSERT_TRUE(folder.isValid());
    const auto first = startHost(&folder);
    auto second = startHost(&folder);
    const auto third = startHost(&folder);
    ASSERT_TRUE(first->isReady() && second->isReady() && third->isReady());

    EXPECT_TRUE(isDecoder(first->command(QStringLiteral("create 28 0"))));
    EXPECT_EQ(first->command(QStringLiteral("control usageRecordId")), QStringLiteral("control 2"));
    EXPECT_TRUE(isDecoder(second->command(QStringLiteral("create 28 0"))));
    EXPECT_EQ(second->command(QStringLiteral("control usageRecordId")), QStringLiteral("control 3"));
    EXPECT_EQ(first->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    EXPECT_EQ(second->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    EXPECT_EQ(third->command(QStringLiteral("create 28 0")), QStringLiteral("null"));

    // The dead host's record ages out (1 s after its last refresh).
    second->kill();
    EXPECT_TRUE(testWaitUntil([&] { return isDecoder(third->command(QStringLiteral("create 28 0"))); }, 10000));
    second.reset();
}

// Any local user can write the usage table: one record that claims a
// decoder at H.264's top level (139264 macroblocks a frame, 16711680 a
// second) holds the whole budget of the shipped configuration. Each decoder
// it refuses is told (once, then a count a minute) with the sum that reached
// the limit and the record that makes it; once the record is gone, decoders
// come again.
TEST_F(TestPluginTest, ADecoderRefusedForOtherProcessesRecordsIsToldWithThem)
{
    const auto host = startHost();
    ASSERT_TRUE(host->isReady());
    std::unique_ptr<UsageHelperProcess> claimer(new UsageHelperProcess(m_key, host->filePath(QStringLiteral("claimer"))));
    ASSERT_EQ(claimer->readLine(), QStringLiteral("ready"));
    ASSERT_EQ(claimer->command(QStringLiteral("decoder 35651584 120 4278190080 1000000")), QStringLiteral("created 2"));

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    const QRegularExpression told(QStringLiteral(
        "\\(WARNING\\): BrindlePlugin\\. Cannot create decoder: pixelsPerSecond (\\d+) reaches its limit 500000000, of which 0 "
        "this process's decoders, (\\d+) the new stream and 4278190080 the records of other processes: id 2 \\(1 decoders, "
        "framePictureSize 35651584, fps 120, pixelsPerSecond 4278190080, videoMemoryUsage 1000000\\)(.*)\r\n"));
    QRegularExpressionMatchIterator lines = told.globalMatch(host->log());
    ASSERT_TRUE(lines.hasNext()) << host->log().toStdString();
    const QRegularExpressionMatch first = lines.next();
    EXPECT_EQ(first.captured(1).toLongLong(), 4278190080ll + first.captured(2).toLongLong());
    EXPECT_GT(first.captured(2).toLongLong(), 0);
    EXPECT_EQ(first.captured(3), QString());
    EXPECT_FALSE(lines.hasNext()) << "once";

    host->command(QStringLiteral("control reportClock 60000"));
    EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    lines = told.globalMatch(host->log());
    ASSERT_TRUE(lines.hasNext());
    lines.next();
    ASSERT_TRUE(lines.hasNext()) << host->log().toStdString();
    EXPECT_EQ(lines.next().captured(3), QStringLiteral(" (and 2 more decoders refused since the last one written)"));

    claimer.reset();
    EXPECT_TRUE(testWaitUntil([&] { return isDecoder(host->command(QStringLiteral("create 28 0"))); }, 10000));
}

namespace {

// Admits one 1280x720 stream at 25 frames a second (23 Mpixel/s, twice that
// with the decoder's own share counted) but not its change to 1920x1080, and
// nothing played faster than 4x.
const QByteArray kSwitchConf = R"(<sequence>
  <set resName="pixelsPerSecond" resValue="50000000"/>
  <condition resName="speed" matchType="greater">
    <set value="4" resName="simultaneousStreamCount" resValue="0"/>
  </condition>
</sequence>)";

const QStringList kGop3Arguments = {QStringLiteral("-profile:v"), QStringLiteral("baseline"), QStringLiteral("-x264-params"),
                                    QStringLiteral("keyint=3:min-keyint=3:scenecut=0:repeat-headers=1")};

QList<dectest::Unit> gop3Units(const QString &size, int frames, int firstIndex)
{
    return x264Units(QStringLiteral("plugin-switch-%1-%2").arg(size).arg(frames),
                     QStringLiteral("testsrc2=size=%1:rate=25").arg(size),
                     QStringList{QStringLiteral("-frames:v"), QString::number(frames)} + kGop3Arguments, firstIndex);
}

// The memory types of a "decoded" answer, one per frame.
QString memoryTypes(const QString &decoded)
{
    QString types;
    for (const QString &token: decoded.split(QLatin1Char(' ')).mid(1))
        types += token.left(1);
    return types;
}

} // namespace

TEST_F(TestPluginTest, AStreamLeavingTheLimitsMovesToSoftwareAtAKeyFrame)
{
    const QList<dectest::Unit> small = gop3Units(QStringLiteral("1280x720"), 9, 0);
    const QList<dectest::Unit> large = gop3Units(QStringLiteral("1920x1080"), 6, 9);
    ASSERT_EQ(small.size(), 9);
    ASSERT_EQ(large.size(), 6);
    ASSERT_TRUE(small[3].key && small[6].key && !small[4].key && large[0].key);
    const QString softwareDecoder = QStringLiteral(" 0 2 0 0");

    HostFolder folder(kSwitchConf);
    ASSERT_TRUE(folder.isValid());

    {
        // A refused speed in mid-group: the rest of the group stays on
        // hardware, the next key frame is the software decoder's first.
        const auto host = startHost(&folder);
        ASSERT_TRUE(host->isReady());
        const QString frames = host->filePath(QStringLiteral("small"));
        writeFrames(frames, small);
        EXPECT_EQ(host->command(QStringLiteral("stream ") + frames), QStringLiteral("stream 9"));
        ASSERT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("decoder 1") + kHardwareDecoder);
        const QString pictures = host->filePath(QStringLiteral("speed-pictures"));
        EXPECT_EQ(memoryTypes(host->command(QStringLiteral("decode 1 0 5 ") + pictures)), QStringLiteral("22222"));
        host->command(QStringLiteral("speed 1 2"));
        EXPECT_EQ(host->command(QStringLiteral("info 1")), QStringLiteral("info") + kHardwareDecoder) << "2x is admitted";
        host->command(QStringLiteral("speed 1 8"));
        // Null frames never switch.
        host->command(QStringLiteral("drain 1"));
        EXPECT_EQ(host->command(QStringLiteral("info 1")), QStringLiteral("info") + kHardwareDecoder);
        EXPECT_EQ(memoryTypes(host->command(QStringLiteral("decode 1 5 9 ") + pictures)), QStringLiteral("2000"));
        host->command(QStringLiteral("drain 1 ") + pictures);
        EXPECT_EQ(host->command(QStringLiteral("info 1")), QStringLiteral("info") + softwareDecoder);
        EXPECT_TRUE(readPictures(pictures) == dectest::referenceDecode(small.mid(6), AV_CODEC_ID_H264, dectest::Threading()))
            << readPictures(pictures).size() << " pictures";
        EXPECT_EQ(host->command(QStringLiteral("control lockOrderViolations")), QStringLiteral("control 0"));
    }
    {
        // The in-band change to 1920x1080 is refused on its IDR frame, which
        // the software decoder decodes in the same call. Records of its own:
        // the first host's last one may still be live.
        const TestUsageKey key;
        const auto host = startHost(&folder, &key);
        ASSERT_TRUE(host->isReady());
        const QString frames = host->filePath(QStringLiteral("change"));
        writeFrames(frames, small.mid(0, 6) + large);
        EXPECT_EQ(host->command(QStringLiteral("stream ") + frames), QStringLiteral("stream 12"));
        ASSERT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("decoder 1") + kHardwareDecoder);
        const QString pictures = host->filePath(QStringLiteral("change-pictures"));
        EXPECT_EQ(memoryTypes(host->command(QStringLiteral("decode 1 0 12 ") + pictures)), QStringLiteral("222222000000"));
        host->command(QStringLiteral("drain 1 ") + pictures);
        EXPECT_EQ(host->command(QStringLiteral("info 1")), QStringLiteral("info") + softwareDecoder);
        EXPECT_TRUE(readPictures(pictures) == dectest::referenceDecode(large, AV_CODEC_ID_H264, dectest::Threading()))
            << readPictures(pictures).size() << " pictures";
        // The switcher's mutex comes before the plug-in's: create and the
        // questions from inside decode and setSpeed keep that order.
        EXPECT_EQ(host->command(QStringLiteral("control lockOrderViolations")), QStringLiteral("control 0"));
    }
}

namespace {

// The decoders the records of key's table count, read under its lock; -1
// when the lock cannot be had.
int tableDecoderCount(const QString &key)
{
    NamedMutex mutex(key + QLatin1String("_sync"));
    NamedMutexLocker locker(&mutex);
    if (!locker.isLocked())
        return -1;
    int decoders = 0;
    for (const RawRecord &record: RawUsageRegion(key).records())
        decoders += record.decoderCount;
    return decoders;
}

} // namespace

// Hosts that ask at the same moment count each other's new decoders from
// their admission on: the shipped limit of 16 decoders holds however the
// asks of 8 hosts interleave, and every place in it is used.
TEST_F(TestPluginTest, HostsAskingAtOnceNeverHoldMoreDecodersThanTheLimit)
{
    constexpr int kHosts = 8;
    constexpr int kAsksEach = 3;
    constexpr int kLimit = 16;
    const QList<dectest::Unit> units = gop3Units(QStringLiteral("1280x720"), 9, 0);
    ASSERT_EQ(units.size(), 9);
    std::vector<std::unique_ptr<PluginHost>> hosts;
    for (int i = 0; i < kHosts; ++i) {
        hosts.push_back(startHost());
        PluginHost &host = *hosts.back();
        ASSERT_TRUE(host.isReady());
        ASSERT_EQ(host.command(QStringLiteral("init")), QStringLiteral("init 1"));
        const QString frames = host.filePath(QStringLiteral("720p"));
        writeFrames(frames, units);
        ASSERT_EQ(host.command(QStringLiteral("stream ") + frames), QStringLiteral("stream 9"));
    }

    for (int round = 0; round < 3; ++round) {
        for (const auto &host: hosts) {
            for (int k = 0; k < kAsksEach; ++k)
                host->send(QStringLiteral("create 28 0"));
        }
        std::vector<QStringList> decoders(kHosts);
        int held = 0;
        for (int i = 0; i < kHosts; ++i) {
            for (int k = 0; k < kAsksEach; ++k) {
                const QString answer = hosts[size_t(i)]->answer();
                if (isDecoder(answer)) {
                    decoders[size_t(i)] << answer.section(QLatin1Char(' '), 1, 1);
                    ++held;
                } else {
                    EXPECT_EQ(answer, QStringLiteral("null"));
                }
            }
        }
        EXPECT_EQ(held, kLimit) << "round " << round;
        EXPECT_EQ(tableDecoderCount(m_key), held) << "round " << round;

        for (int i = 0; i < kHosts; ++i) {
            for (const QString &id: decoders[size_t(i)])
                EXPECT_EQ(hosts[size_t(i)]->command(QStringLiteral("drop ") + id), QStringLiteral("dropped"));
        }
        // Each host's watcher publishes the drops within its next round.
        ASSERT_TRUE(testWaitUntil([&] { return tableDecoderCount(m_key) == 0; }, 5000)) << "round " << round;
    }
}

TEST_F(TestPluginTest, ARunningStreamThatAsksAgainCountsItselfOnce)
{
    // One stream at a time: the running one still fits when it asks again
    // (a new speed), and a second one does not.
    const QList<dectest::Unit> units = gop3Units(QStringLiteral("1280x720"), 9, 0);
    ASSERT_EQ(units.size(), 9);
    HostFolder folder(R"(<set resName="simultaneousStreamCount" resValue="1"/>)");
    ASSERT_TRUE(folder.isValid());
    const auto host = startHost(&folder);
    ASSERT_TRUE(host->isReady());
    const QString frames = host->filePath(QStringLiteral("gop3"));
    writeFrames(frames, units);
    EXPECT_EQ(host->command(QStringLiteral("stream ") + frames), QStringLiteral("stream 9"));
    ASSERT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("decoder 1") + kHardwareDecoder);
    const QString pictures = host->filePath(QStringLiteral("pictures"));
    EXPECT_EQ(memoryTypes(host->command(QStringLiteral("decode 1 0 2 ") + pictures)), QStringLiteral("22"));
    host->command(QStringLiteral("speed 1 1"));
    host->command(QStringLiteral("speed 1 2"));
    EXPECT_EQ(memoryTypes(host->command(QStringLiteral("decode 1 2 9 ") + pictures)), QStringLiteral("2222222"))
        << "the stream stays on hardware past its key frames";
    EXPECT_EQ(host->command(QStringLiteral("info 1")), QStringLiteral("info") + kHardwareDecoder);
    EXPECT_EQ(host->command(QStringLiteral("create 28 0")), QStringLiteral("null")) << "a second stream does not fit";
    EXPECT_FALSE(host->log().contains(QStringLiteral("Cannot create decoder"))) << "this process's own decoders fill the limit";
}
