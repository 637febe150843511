#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dornsimpattern.h"
#include "h264headerwriter.h"
#include "h264testdecoder.h"
#include "support/pellacor_fake_media_server.h"
#include "support/waituntil.h"

namespace {

using Message = PellacorFakeMediaServer::Message;
using Params = PellacorFakeMediaServer::Params;

constexpr int kWaitMs = 5000;
// Waits that include the start of the bridge's process, which a sanitized
// build on a busy machine takes seconds for.
constexpr int kStartWaitMs = 16000;
// Waits that include the bridge's own 10-second timers.
constexpr int kLongWaitMs = 16000;
// Waits that include the 6 s a message under way at a close may wait for a
// media server that takes none of it.
constexpr int kStalledWaitMs = 10000;
// Waits for the first bytes of a 32 MB frame, which the simulated DVR takes
// seconds to make on a busy machine (3.8 s measured with 16 bridges at once).
constexpr int kHugeFrameWaitMs = 16000;

// 2024-01-31 12:34:56 UTC, in microseconds.
constexpr qint64 kPlayPosUsec = 1706704496000000LL;

enum Command : quint8
{
    OpenLive = 0,
    OpenArchive = 1,
    ArchivePlay = 2,
    AddChannel = 3,
    RemoveChannel = 4,
    PlayPoints = 5,
    MonthInfo = 6,
    DayInfo = 7,
    RangeInfo = 8,
    Close = 9,
};

QByteArray bytesOf(const std::vector<quint8> &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), int(data.size()));
}

QByteArray setsFor(int width, int height)
{
    quint8 buffer[128];
    return QByteArray(reinterpret_cast<const char *>(buffer), buildSpsPps(width, height, buffer, sizeof(buffer)));
}

QList<Message> ofType(const QList<Message> &messages, quint8 type)
{
    QList<Message> out;
    for (const Message &m: messages) {
        if (m.type == type)
            out.append(m);
    }
    return out;
}

// Runs the built bridge against the fake media server, with the simulated
// DVR library found through LD_LIBRARY_PATH and its scenario and call log in
// a temporary folder. One per bridge: rigs on threads of their own run side
// by side, each used by its thread only.
class BridgeRig
{
public:
    void init()
    {
        ASSERT_TRUE(dir.isValid());
        environment = QProcessEnvironment::systemEnvironment();
        const QString libraryPath = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
            QStringLiteral(OV_DORN_SIM_DIR) + (libraryPath.isEmpty() ? QString() : QLatin1Char(':') + libraryPath));
        environment.insert(QString::fromLatin1(kDornSimScenarioVariable), dir.filePath(QStringLiteral("scenario")));
        environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        setScenario("");
        newServer();
    }

    void newServer()
    {
        server.reset();
        QFile::remove(dir.filePath(QStringLiteral("calls.log")));
        server.reset(new PellacorFakeMediaServer(dir.filePath(QStringLiteral("stderr.log"))));
        ASSERT_GT(server->port(), 0);
    }

    void setScenario(const QByteArray &lines)
    {
        QFile file(dir.filePath(QStringLiteral("scenario")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("log=" + QFile::encodeName(dir.filePath(QStringLiteral("calls.log"))) + "\n" + lines);
    }

    void launch(const QByteArray &id = "conn-7")
    {
        ASSERT_TRUE(server->startBridge(QStringLiteral(OV_PELLACOR_BINARY), id, environment));
        ASSERT_TRUE(server->acceptBridge(id.size(), kStartWaitMs));
    }

    // Opens with channel 1 (or the given mask) at the given sequence number
    // and waits until the DVR's channel is open.
    void open(Command command, qint8 sequence, const QByteArray &channel = "1")
    {
        ASSERT_TRUE(server->sendRequest(command, sequence,
            {{"url", "http://10.0.0.5:8080/"}, {"channel", channel}, {"login", "admin"}, {"password", "secret"}}));
        ASSERT_TRUE(waitForCall(channel == "0" ? QByteArray("connect ") : QByteArray("openChannel " + channel)));
    }

    // Sends Close and expects the connection to end and the program to exit 0.
    void closeBridge()
    {
        ASSERT_TRUE(server->sendRequest(Close, 0));
        EXPECT_TRUE(server->waitForEndOfStream(kWaitMs));
        EXPECT_EQ(server->waitForExit(kWaitMs), 0) << server->standardError().toStdString();
    }

    QList<QByteArray> calls() const
    {
        QFile file(dir.filePath(QStringLiteral("calls.log")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = file.readAll().split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }

    // Position of the first call line that contains text; -1 when none.
    int callIndex(const QByteArray &text) const
    {
        const QList<QByteArray> lines = calls();
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(text))
                return i;
        }
        return -1;
    }

    int callCount(const QByteArray &text) const
    {
        int n = 0;
        for (const QByteArray &line: calls())
            n += line.contains(text);
        return n;
    }

    bool waitForCall(const QByteArray &text, int timeoutMs = kWaitMs) const
    {
        return testWaitUntil([&]() { return callIndex(text) >= 0; }, timeoutMs);
    }

    QList<Message> media() const { return ofType(server->messages(), 0); }

    bool waitForMedia(int count, int timeoutMs = kWaitMs) const
    {
        return testWaitUntil([&]() { return media().size() >= count; }, timeoutMs);
    }

    QTemporaryDir dir;
    QProcessEnvironment environment;
    std::unique_ptr<PellacorFakeMediaServer> server;
};

class PellacorProgram: public ::testing::Test, protected BridgeRig
{
protected:
    void SetUp() override { init(); }
};

TEST_F(PellacorProgram, WrongArgumentCountPrintsUsageAndFails)
{
    const QList<QStringList> argumentLists = {{}, {"1"}, {"1", "2", "3"}};
    for (const QStringList &arguments: argumentLists) {
        newServer();
        ASSERT_TRUE(server->start(QStringLiteral(OV_PELLACOR_BINARY), arguments, environment));
        EXPECT_EQ(server->waitForExit(kStartWaitMs), 255) << arguments.join(' ').toStdString();
        EXPECT_TRUE(server->standardError().contains(
            "This utility for internal use only!\nUsage:\npellacor <mediaServer tarvo TCP port> <connection ID>\n"));
    }
}

TEST_F(PellacorProgram, StartUpFailuresExitWithMinusOne)
{
    // A port that is no number is port 0, which cannot be reached.
    ASSERT_TRUE(server->start(QStringLiteral(OV_PELLACOR_BINARY), {"abc", "x"}, environment));
    EXPECT_EQ(server->waitForExit(kStartWaitMs), 255) << server->standardError().toStdString();
    EXPECT_TRUE(server->standardError().contains("proxy started"));
    EXPECT_FALSE(server->standardError().contains("proxy connected"));

    newServer();
    QProcessEnvironment withoutLibrary = environment;
    withoutLibrary.remove(QStringLiteral("LD_LIBRARY_PATH"));
    ASSERT_TRUE(server->startBridge(QStringLiteral(OV_PELLACOR_BINARY), "id", withoutLibrary));
    EXPECT_EQ(server->waitForExit(kStartWaitMs), 255) << server->standardError().toStdString();
    EXPECT_TRUE(server->standardError().contains("DVR library libdorn_stream_source_mr.so not found: "));
    EXPECT_FALSE(server->acceptBridge(2, 0));
}

TEST_F(PellacorProgram, NoSocketAtStartUpIsAnOrderlyFailure)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers probe memory through a pipe of their own, which a
    // process without descriptors cannot open; they would report a fault.
    GTEST_SKIP() << "needs a process without free descriptors";
#endif
    // The library takes every descriptor the limit leaves when it loads.
    setScenario("exhaustDescriptors=1\n");
    ASSERT_TRUE(server->start(QStringLiteral("/bin/sh"),
        {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", QStringLiteral(OV_PELLACOR_BINARY), QString::number(server->port()), "id"},
        environment));
    EXPECT_EQ(server->waitForExit(kStartWaitMs), 255) << server->standardError().toStdString();
    EXPECT_TRUE(server->standardError().contains("Socket creation failed (socket())."));
}

TEST_F(PellacorProgram, SendsTheConnectionIdAndNothingElse)
{
    launch("{5b1e-42}/x");
    EXPECT_EQ(server->connectionId(), QByteArray("{5b1e-42}/x"));
    closeBridge();
    EXPECT_EQ(server->messageCount(), 0);
    EXPECT_EQ(server->pendingBytes(), 0);
    EXPECT_TRUE(server->standardError().contains("proxy started\nproxy connected\nafter send ID\n"));
}

TEST_F(PellacorProgram, RequestsBeforeAnOpenEndTheProgramWithTheReason)
{
    for (quint8 command: {quint8(ArchivePlay), quint8(AddChannel), quint8(RemoveChannel), quint8(RangeInfo), quint8(12)}) {
        SCOPED_TRACE(int(command));
        newServer();
        launch();
        ASSERT_TRUE(server->sendRequest(command, 1, {{"pos", "1000"}, {"speed", "1"}, {"channel", "1"}}));
        EXPECT_TRUE(server->waitForEndOfStream(kWaitMs));
        EXPECT_EQ(server->waitForExit(kWaitMs), 0) << server->standardError().toStdString();
        EXPECT_TRUE(calls().isEmpty());
        EXPECT_EQ(server->standardError().count(
                      "Request " + QByteArray::number(command) + " came before the DVR was opened; connection closed"),
            1)
            << server->standardError().toStdString();
    }
}

TEST_F(PellacorProgram, ARequestThatDoesNotFitTheBufferEndsTheProgramWithAWarning)
{
    launch();
    open(OpenArchive, 0, "0");
    // Head, "pad\", the value, "\n\n": the whole buffer.
    const QByteArray fits = PellacorFakeMediaServer::request(RangeInfo, 0, {{"pad", QByteArray(4096 - 10, 'p')}});
    ASSERT_EQ(fits.size(), 4096);
    ASSERT_TRUE(server->send(fits));
    ASSERT_TRUE(server->waitForMessages(1, kWaitMs));
    ASSERT_TRUE(server->send(QByteArray(4096, 'x')));
    EXPECT_TRUE(server->waitForEndOfStream(kWaitMs));
    EXPECT_EQ(server->waitForExit(kWaitMs), 0) << server->standardError().toStdString();
    EXPECT_EQ(server->standardError().count("A request of more than 4096 bytes came from the media server"), 1)
        << server->standardError().toStdString();
    EXPECT_GE(callIndex("1 destroy"), 0);
}

TEST_F(PellacorProgram, ReadsRequestsAsFramedNotAsReceived)
{
    launch();
    open(OpenArchive, 7, "0");
    // A month request whose unused head bytes are "\n\n", an unknown code and
    // a day request, all in one write.
    QByteArray burst = PellacorFakeMediaServer::request(MonthInfo, 7, {{"month", "5"}});
    burst[2] = '\n';
    burst[3] = '\n';
    burst += PellacorFakeMediaServer::request(12, 7);
    burst += PellacorFakeMediaServer::request(DayInfo, 7, {{"day", "20240131"}});
    ASSERT_TRUE(server->send(burst));
    ASSERT_TRUE(server->waitForMessages(2, kWaitMs));

    // A request split over two writes runs once it is whole.
    const QByteArray range = PellacorFakeMediaServer::request(RangeInfo, 7);
    ASSERT_TRUE(server->send(range.left(5)));
    ASSERT_TRUE(server->send(range.mid(5)));
    ASSERT_TRUE(server->waitForMessages(3, kWaitMs));

    const QList<Message> messages = server->messages();
    EXPECT_EQ(messages[0].type, 3);
    EXPECT_EQ(messages[0].second, 5);
    EXPECT_EQ(messages[1].type, 4);
    EXPECT_EQ(messages[1].second, 20240131);
    EXPECT_EQ(messages[2].type, 2);
    EXPECT_EQ(callCount("requestRecordRange"), 1);
    closeBridge();
}

TEST_F(PellacorProgram, OpenLiveLogsInAndSendsFramesWithParameterSets)
{
    setScenario("idrBytes=1000\npBytes=200\ngop=3\nframeLimit=3\nstreamInfo=3\n");
    launch();
    // The url's extra part is dropped, the login keeps its "\r", the
    // password travels as UTF-8.
    ASSERT_TRUE(server->sendRequest(OpenLive, 1,
        {{"url", "http://10.0.0.5/\\extra"}, {"channel", "1"}, {"login", "admin\r"}, {"password", "pässwörd"}}));
    ASSERT_TRUE(waitForMedia(3));

    const QList<QByteArray> lines = calls();
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[3], QByteArray("1 connect host=10.0.0.5 port=80 login=admin\r password=pässwörd live=1"));
    EXPECT_EQ(lines[4], QByteArray("1 openChannel 1"));

    const QList<Message> frames = media();
    const QByteArray sets = setsFor(704, 576);
    EXPECT_EQ(sets.toHex(), QByteArray("00000001674200") + "1e9a740580932000000001" + "68ce3228");
    EXPECT_EQ(frames[0].head.left(8).toHex(), QByteArray("01000031fe030000"));
    EXPECT_EQ(frames[0].payload, sets + bytesOf(dornSimRawFrame(1000, 0x65)));
    for (int i: {1, 2}) {
        EXPECT_EQ(frames[i].sequence, 1);
        EXPECT_EQ(frames[i].flags, 0x30);
        EXPECT_EQ(frames[i].length, 200);
        EXPECT_EQ(frames[i].payload, bytesOf(dornSimRawFrame(200, 0x41)));
        EXPECT_EQ(frames[i].value - frames[i - 1].value, 40000);
    }
    closeBridge();

    const QByteArray errors = server->standardError();
    EXPECT_TRUE(errors.contains("before exec Command_OpenLive"));
    EXPECT_FALSE(errors.contains("admin"));
    EXPECT_FALSE(errors.contains("pässwörd"));
    const int connect = callIndex("1 connect");
    EXPECT_LT(connect, callIndex("1 disconnect"));
    EXPECT_LT(callIndex("1 disconnect"), callIndex("1 release"));
    EXPECT_LT(callIndex("1 release"), callIndex("1 destroy"));
}

TEST_F(PellacorProgram, FrameTimesAreTheDvrsLocalTime)
{
    struct Case
    {
        const char *zone;
        qint64 usec;
    };
    // 2024-01-31 12:34:56.789 on the DVR's clock; the next frame comes 40 ms
    // later, in the next minute.
    const Case cases[] = {{"UTC", 1706704496789000LL}, {"CET-1CEST,M3.5.0,M10.5.0/3", 1706700896789000LL}};
    for (const Case &c: cases) {
        setScenario("frameLimit=1\n");
        newServer();
        environment.insert(QStringLiteral("TZ"), QString::fromLatin1(c.zone));
        launch();
        open(OpenLive, 1);
        ASSERT_TRUE(waitForMedia(1));
        EXPECT_EQ(media()[0].value, c.usec) << c.zone;
        closeBridge();

        setScenario("start=20240131,123459,989\nframeLimit=2\n");
        newServer();
        launch();
        open(OpenLive, 1);
        ASSERT_TRUE(waitForMedia(2));
        EXPECT_EQ(media()[0].value, c.usec + 3200000) << c.zone;
        EXPECT_EQ(media()[1].value, c.usec + 3240000) << c.zone;
        closeBridge();
    }
}

// The DVR's clock reads 02:30 in the night summer time begins, which the
// zone skips; then three frames whose time names nothing come first.
TEST_F(PellacorProgram, SkippedLocalTimesAreReadWithTheOffsetBeforeAndInvalidTimesAreDropped)
{
    environment.insert(QStringLiteral("TZ"), QStringLiteral("CET-1CEST,M3.5.0,M10.5.0/3"));
    for (const char *badTimes: {"0", "1"}) {
        SCOPED_TRACE(badTimes);
        setScenario(QByteArray("start=20240331,023000,0\nframeLimit=2\nbadTimes=") + badTimes + "\n");
        newServer();
        launch();
        open(OpenLive, 1);
        ASSERT_TRUE(waitForMedia(2));
        closeBridge();
        const QList<Message> frames = media();
        ASSERT_EQ(frames.size(), 2);
        // 2024-03-31 02:30 at +01:00, 01:30 UTC.
        EXPECT_EQ(frames[0].value, 1711848600000000LL);
        EXPECT_EQ(frames[1].value, 1711848600040000LL);
        // One warning for the three, and the count of the two after it
        // once the session has ended.
        const QByteArray told = server->standardError();
        const int counts = told.count("(and 2 more frames with an invalid date or time since the last one written)");
        EXPECT_EQ(told.count("names no time of day") - counts, badTimes[0] == '1' ? 1 : 0) << told.toStdString();
        EXPECT_EQ(counts, badTimes[0] == '1' ? 1 : 0) << told.toStdString();
    }
}

TEST_F(PellacorProgram, FramesThatNeedNoSetsGoOutAsDelivered)
{
    struct Case
    {
        const char *scenario;
        int warnings;
    };
    const Case cases[] = {
        // A frame that brings its own sequence parameter set.
        {"spsFrames=1\n", 0},
        // A size the writer cannot describe; warned about once.
        {"sizes=8200x16\n", 1},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.scenario);
        setScenario(QByteArray(c.scenario) + "gop=1\nframeLimit=3\nidrBytes=300\n");
        newServer();
        launch();
        open(OpenLive, 1);
        ASSERT_TRUE(waitForMedia(3));
        for (const Message &frame: media()) {
            EXPECT_EQ(frame.length, 300);
            EXPECT_EQ(frame.flags & 1, 1);
        }
        closeBridge();
        EXPECT_EQ(server->standardError().count("No parameter sets for frame size"), c.warnings);
    }
}

TEST_F(PellacorProgram, BrokenFramesAreDropped)
{
    setScenario("badFrames=1\nframeLimit=2\ngop=2\n");
    launch();
    open(OpenLive, 1);
    ASSERT_TRUE(waitForMedia(2));
    closeBridge();
    const QList<Message> frames = media();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0].length, 1022);
    EXPECT_EQ(frames[1].length, 200);
    EXPECT_EQ(server->pendingBytes(), 0);
}

TEST_F(PellacorProgram, DecodedPicturesShowWhatTheDvrSent)
{
    setScenario("frames=pcm\nsizes=704x576,352x288,1920x1080\ngop=2\nframeLimit=6\nrate=50\n");
    launch();
    open(OpenLive, 1);
    ASSERT_TRUE(waitForMedia(6, 20000));
    closeBridge();

    const QList<Message> frames = media();
    ASSERT_EQ(frames.size(), 6);
    H264TestDecoder decoder;
    ASSERT_TRUE(decoder.isValid());
    std::vector<H264TestDecoder::Picture> pictures;
    for (const Message &frame: frames)
        ASSERT_TRUE(decoder.decode(frame.payload, &pictures));
    decoder.flush(&pictures);

    const int expected[][2] = {{704, 576}, {704, 576}, {352, 288}, {352, 288}, {1920, 1080}, {1920, 1080}};
    ASSERT_EQ(pictures.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].flags & 1, i % 2 == 0 ? 1 : 0);
        if (i % 2 == 0) {
            EXPECT_TRUE(frames[i].payload.startsWith(setsFor(expected[i][0], expected[i][1])));
        }
        EXPECT_EQ(pictures[i].width, expected[i][0]);
        EXPECT_EQ(pictures[i].height, expected[i][1]);
        EXPECT_FALSE(pictures[i].damaged);
        EXPECT_EQ(countPatternMismatches(pictures[i]), 0);
    }
}

TEST_F(PellacorProgram, OnlyTheLatestOfThePlaysMadeWhileOneIsPendingIsReplayed)
{
    setScenario("resultDelay=200\nrate=50\n");
    launch();
    open(OpenArchive, 0);
    QByteArray plays;
    for (int seq = 1; seq <= 4; ++seq) {
        const qint64 pos = kPlayPosUsec - (4 - seq) * 3600000000LL;
        plays += PellacorFakeMediaServer::request(ArchivePlay, qint8(seq), {{"pos", QByteArray::number(pos)}, {"speed", "1"}});
    }
    ASSERT_TRUE(server->send(plays));
    ASSERT_TRUE(waitForMedia(5));

    EXPECT_EQ(callCount("searchPlay"), 2);
    EXPECT_GE(callIndex("searchPlay 0 1 20240131 93456 0"), 0);
    EXPECT_GE(callIndex("searchPlay 0 1 20240131 123456 0"), 0);
    const QList<Message> frames = media();
    EXPECT_EQ(frames[0].value, kPlayPosUsec);
    for (int i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].sequence, 4) << i;
        EXPECT_EQ(frames[i].value, kPlayPosUsec + i * 20000LL) << i;
    }

    // Backward, then stop.
    ASSERT_TRUE(server->sendRequest(ArchivePlay, 5, {{"pos", QByteArray::number(kPlayPosUsec)}, {"speed", "-1"}}));
    ASSERT_TRUE(testWaitUntil([&]() { return ofType(server->messages(), 0).last().sequence == 5; }, kWaitMs));
    ASSERT_TRUE(waitForMedia(media().size() + 2));
    // One copy: frames go on arriving, so the size of a later one may lie
    // beyond an earlier one's end.
    const QList<Message> latest = media();
    const QList<Message> backward = latest.mid(latest.size() - 2);
    EXPECT_EQ(backward[0].sequence, 5);
    EXPECT_EQ(backward[1].value - backward[0].value, -20000);
    ASSERT_TRUE(server->sendRequest(ArchivePlay, 6, {{"pos", QByteArray::number(kPlayPosUsec)}, {"speed", "0"}}));
    EXPECT_TRUE(waitForCall("searchPlay 4 1 20240131 123456 0"));
    closeBridge();
}

TEST_F(PellacorProgram, PlayPointsSendsOneFramePerPoint)
{
    setScenario("rate=50\n");
    launch();
    open(OpenArchive, 0);
    ASSERT_TRUE(server->sendRequest(PlayPoints, 3, {{"points", "100;200"}}));
    ASSERT_TRUE(waitForCall("searchPlay 4 0 0 0 0"));
    // Answers travel behind the stop's; by then every frame is in.
    ASSERT_TRUE(server->sendRequest(MonthInfo, 3, {{"month", "1"}}));
    ASSERT_TRUE(testWaitUntil([&]() { return !ofType(server->messages(), 3).isEmpty(); }, kWaitMs));

    const QList<QByteArray> lines = calls();
    QList<QByteArray> plays;
    for (const QByteArray &line: lines) {
        if (line.contains("searchPlay"))
            plays.append(line.mid(line.indexOf("searchPlay")));
    }
    EXPECT_EQ(plays, QList<QByteArray>({"searchPlay 0 1 19700101 140 1", "searchPlay 0 1 19700101 320 1", "searchPlay 4 0 0 0 0"}));
    const QList<Message> frames = media();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0].value, 100000000LL);
    EXPECT_EQ(frames[1].value, 200000000LL);
    EXPECT_EQ(frames[0].sequence, 3);
    closeBridge();
}

TEST_F(PellacorProgram, AnswersMonthDayAndRangeQueries)
{
    launch();
    open(OpenArchive, 9);
    QByteArray queries = PellacorFakeMediaServer::request(MonthInfo, 0, {{"month", "5"}});
    queries += PellacorFakeMediaServer::request(DayInfo, 0, {{"day", "20240131"}});
    queries += PellacorFakeMediaServer::request(DayInfo, 0, {{"day", "20240201"}});
    queries += PellacorFakeMediaServer::request(RangeInfo, 0);
    ASSERT_TRUE(server->send(queries));
    ASSERT_TRUE(server->waitForMessages(4, kWaitMs));

    EXPECT_GE(callIndex("getMonthInfo 6"), 0);
    const QList<Message> month = ofType(server->messages(), 3);
    ASSERT_EQ(month.size(), 1);
    EXPECT_EQ(month[0].sequence, 9);
    EXPECT_EQ(month[0].length, 0);
    EXPECT_EQ(month[0].first, 1006);
    EXPECT_EQ(month[0].second, 5);

    const QList<Message> days = ofType(server->messages(), 4);
    ASSERT_EQ(days.size(), 2);
    const qint32 asked[] = {20240131, 20240201};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(days[i].length, 24000);
        EXPECT_EQ(days[i].first, 0);
        EXPECT_EQ(days[i].second, asked[i]);
        ASSERT_EQ(days[i].payload.size(), 24000);
        EXPECT_EQ(quint8(days[i].payload[0]), dornSimDayTableByte(asked[i], 0));
        EXPECT_EQ(quint8(days[i].payload[23999]), dornSimDayTableByte(asked[i], 23999));
    }

    const QList<Message> range = ofType(server->messages(), 2);
    ASSERT_EQ(range.size(), 1);
    EXPECT_EQ(range[0].length, 0);
    EXPECT_EQ(range[0].first, 1704067200);
    EXPECT_EQ(range[0].second, 1706745599);
    closeBridge();
    EXPECT_EQ(server->pendingBytes(), 0);
}

// February 30th as the start of the recordings, asked for twice: each
// answer goes out with the start as 0, and the warning comes once, then as
// a count.
TEST_F(PellacorProgram, ARecordRangeThatNamesNoTimeGoesOutAsZeroWithOneWarning)
{
    setScenario("range=20240230,0,20240131,235959\n");
    launch();
    open(OpenArchive, 0);
    ASSERT_TRUE(server->send(PellacorFakeMediaServer::request(RangeInfo, 0) + PellacorFakeMediaServer::request(RangeInfo, 0)));
    ASSERT_TRUE(server->waitForMessages(2, kWaitMs));
    for (const Message &range: ofType(server->messages(), 2)) {
        EXPECT_EQ(range.first, 0);
        EXPECT_EQ(range.second, 1706745599);
    }
    closeBridge();
    const QByteArray told = server->standardError();
    EXPECT_EQ(told.count("The DVR's record range (date 20240230, time 0 to date 20240131, time 235959) names no time "
                         "of day; the invalid end goes out as 0 (1970)"),
        2)
        << told.toStdString();
    EXPECT_EQ(told.count("(and 1 more record ranges with an invalid date or time since the last one written)"), 1)
        << told.toStdString();
}

TEST_F(PellacorProgram, AFailedDayAnswerDoesNotShiftTheLaterOnes)
{
    setScenario("dayFail=20240131\n");
    launch();
    open(OpenArchive, 0);
    QByteArray queries = PellacorFakeMediaServer::request(DayInfo, 0, {{"day", "20240131"}});
    queries += PellacorFakeMediaServer::request(DayInfo, 0, {{"day", "20240201"}});
    queries += PellacorFakeMediaServer::request(RangeInfo, 0);
    ASSERT_TRUE(server->send(queries));
    ASSERT_TRUE(testWaitUntil([&]() { return !ofType(server->messages(), 2).isEmpty(); }, kWaitMs));
    const QList<Message> days = ofType(server->messages(), 4);
    ASSERT_EQ(days.size(), 1);
    EXPECT_EQ(days[0].second, 20240201);
    EXPECT_EQ(quint8(days[0].payload[0]), dornSimDayTableByte(20240201, 0));
    EXPECT_EQ(callCount("getDayTable 20240131"), 0);
    closeBridge();
}

TEST_F(PellacorProgram, ExtremeValuesAreHandledWithoutOverflow)
{
    launch();
    open(OpenArchive, 0);
    QByteArray requests = PellacorFakeMediaServer::request(ArchivePlay, 1, {{"pos", "9223372036854775807"}, {"speed", "99999999999"}});
    requests += PellacorFakeMediaServer::request(PlayPoints, 2, {{"points", "-9223372036854775808;9223372036854775807;abc;"}});
    requests += PellacorFakeMediaServer::request(MonthInfo, 2, {{"month", "2147483647"}});
    ASSERT_TRUE(server->send(requests));
    ASSERT_TRUE(server->waitForMessages(1, kWaitMs));
    // No usable point: the thumbnails stop at once.
    EXPECT_GE(callIndex("searchPlay 4 1 0 0 0"), 0);
    EXPECT_TRUE(waitForCall("searchPlay 4 0 0 0 0"));
    EXPECT_GE(callIndex("getMonthInfo -2147483648"), 0);
    EXPECT_EQ(server->messages()[0].second, 2147483647);
    closeBridge();
}

TEST_F(PellacorProgram, ASecondOpenClosesTheFirstSourceFirst)
{
    setScenario("rate=50\n");
    launch();
    open(OpenLive, 1);
    ASSERT_TRUE(waitForMedia(2));
    ASSERT_TRUE(server->sendRequest(OpenLive, 2, {{"url", "http://10.0.0.6/"}, {"channel", "1"}}));
    ASSERT_TRUE(testWaitUntil([&]() {
        const QList<Message> frames = media();
        return !frames.isEmpty() && frames.last().sequence == 2;
    }, kWaitMs));
    const int seen = media().size();
    ASSERT_TRUE(waitForMedia(seen + 3));
    closeBridge();

    const int secondConnect = callIndex("2 connect");
    ASSERT_GE(secondConnect, 0);
    for (const char *call: {"1 disconnect", "1 release", "1 destroy"}) {
        const int at = callIndex(call);
        EXPECT_GE(at, 0) << call;
        EXPECT_LT(at, secondConnect) << call;
    }
    bool second = false;
    for (const Message &frame: media()) {
        second = second || frame.sequence == 2;
        if (second) {
            EXPECT_EQ(frame.sequence, 2);
        }
    }
}

// Frames far larger than what the connection holds, made faster than the
// media server reads them: a frame is on its way nearly all the time, and
// the second open and the Close come while one is. It is finished, and the
// connection carries the new stream.
TEST_F(PellacorProgram, ASecondOpenWhileTheMediaServerReadsSlowlyKeepsTheConnection)
{
    setScenario("idrBytes=1048576\npBytes=262144\ngop=4\nrate=25\n");
    server->setReceiveBuffer(128 * 1024);
    launch();
    server->setReadRate(4 * 1024 * 1024);
    open(OpenLive, 1);
    // By now the bridge has made about three times as much, far more than
    // the connection's buffers hold: its writes wait for the media server.
    ASSERT_TRUE(testWaitUntil([&]() { return server->receivedBytes() >= 6 * 1024 * 1024; }, kLongWaitMs));
    ASSERT_TRUE(server->sendRequest(OpenLive, 2, {{"url", "http://10.0.0.6/"}, {"channel", "1"}}));
    ASSERT_TRUE(waitForCall("2 openChannel 1"));
    const int seen = media().size();
    ASSERT_TRUE(testWaitUntil([&]() {
        const QList<Message> frames = media();
        return frames.size() >= seen + 3 && frames.last().sequence == 2;
    }, kLongWaitMs)) << server->standardError().toStdString();
    // Close, too, finishes what is under way while the media server reads.
    closeBridge();

    const QByteArray errors = server->standardError();
    EXPECT_EQ(errors.count("cut short"), 0) << errors.toStdString();
    EXPECT_EQ(errors.count("Writing to the media server failed"), 0) << errors.toStdString();
    EXPECT_GE(callIndex("1 destroy"), 0);
    EXPECT_LT(callIndex("1 destroy"), callIndex("2 connect"));
}

// Frames made far faster than the media server reads them: at the Close or
// the second open a frame is on its way. A media server that reads steadily
// gets the frame finished and keeps the connection, and after a second open
// it gets the new session's frames, within seconds behind a receive buffer
// of the default size. It does so behind the largest receive buffer the
// system gives, too, which the system opens to the bridge again only once
// 520 to 800 KB of it have been read: at 70 KB/s every 9.4 s or longer, so
// that once it is full no byte leaves the bridge for longer than a close
// waits for one (6 s).
// One that has stopped for good has the frame cut short. Its frames are of
// 1 MB, its receive buffer is fixed at 128 KB, and it stops a quarter of the
// way into the first frame: the connection then holds about 400 KB at most,
// so the frame cannot get out whatever the load.
TEST_F(PellacorProgram, AFrameUnderWayAtACloseIsCutShortOnlyWhenTheMediaServerHasStoppedReading)
{
    enum class Then
    {
        Close,
        SecondOpen,
    };
    struct Case
    {
        const char *name;
        Then then;
        qint64 readRate;
        bool stopsReading;
        int frameBytes;
        // The media server's SO_RCVBUF; 0 leaves the system's.
        int receiveBuffer;
    };
    // The system's largest (net.core.rmem_max), which it doubles.
    constexpr int kLargestBuffer = 4 * 1024 * 1024;
    constexpr int kMB = 1024 * 1024;
    constexpr int k256KB = 256 * 1024;
    constexpr int k64KB = 64 * 1024;
    // Frames of 64 KB before a second open at the default buffer, where their
    // size adds to what is ahead of the new session's first frame; for the
    // other readers that go on, of 256 KB, more than the bridge's socket
    // takes unsent, so that one is under way whenever the bridge waits.
    const Case cases[] = {
        {"close, reader stopped", Then::Close, 2000 * 1000, true, kMB, 0},
        {"close, 50 KB/s", Then::Close, 50 * 1000, false, k256KB, 0},
        {"close, 400 KB/s", Then::Close, 400 * 1000, false, k256KB, 0},
        {"close, 70 KB/s, the largest receive buffer", Then::Close, 70 * 1000, false, k256KB, kLargestBuffer},
        {"second open, reader stopped", Then::SecondOpen, 2000 * 1000, true, kMB, 0},
        {"second open, 50 KB/s", Then::SecondOpen, 50 * 1000, false, k64KB, 0},
        {"second open, 400 KB/s", Then::SecondOpen, 400 * 1000, false, k64KB, 0},
        {"second open, 70 KB/s, the largest receive buffer", Then::SecondOpen, 70 * 1000, false, k256KB,
            kLargestBuffer},
    };
    // What is ahead of the new session's first frame at 50 KB/s: the rest of
    // the 64 KB frame under way, the up to 128 KB the bridge's socket holds
    // unsent, what the media server's receive buffer holds (about 110 KB),
    // and the frame itself: at most about 370 KB, 7.3 s (5.3 s measured; over
    // 24 s without the bound on what the bridge's socket holds).
    constexpr int kFirstFrameMs = 8000;
    // The rows side by side, each with a bridge of its own.
    const auto row = [](const Case &c) {
        SCOPED_TRACE(c.name);
        BridgeRig rig;
        rig.init();
        const QByteArray frames = QByteArray::number(c.frameBytes);
        rig.setScenario("idrBytes=" + frames + "\npBytes=" + frames + "\nrate=50\n");
        const std::unique_ptr<PellacorFakeMediaServer> &server = rig.server;
        // Left to itself the system may grow the buffer to hold the rest of
        // the frame once the reader has stopped.
        constexpr int kStoppedReceiveBuffer = 128 * 1024;
        constexpr int kStopAfter = 256 * 1024;
        if (c.stopsReading) {
            server->setReceiveBuffer(kStoppedReceiveBuffer);
            server->stopReadingAfter(kStopAfter);
        } else if (c.receiveBuffer > 0) {
            server->setReceiveBuffer(c.receiveBuffer);
        }
        rig.launch();
        server->setReadRate(c.readRate);
        rig.open(OpenLive, 1);
        if (c.stopsReading) {
            ASSERT_TRUE(testWaitUntil([&]() { return server->receivedBytes() >= kStopAfter; }, kLongWaitMs));
        } else {
            // The bridge makes 3 MB/s or more, far more than the reader takes:
            // once the media server's receive queue grows no more, the
            // connection's buffers are full and the bridge's writes wait for
            // the reader.
            ASSERT_TRUE(server->waitUntilUnreadBytesStopGrowing(kLongWaitMs));
        }
        if (c.then == Then::Close) {
            ASSERT_TRUE(server->sendRequest(Close, 0));
            // Behind the largest buffer the frame may wait nearly until its
            // deadline.
            EXPECT_EQ(server->waitForExit(c.receiveBuffer > 0 ? kLongWaitMs : kStalledWaitMs), 0)
                << server->standardError().toStdString();
        } else {
            QElapsedTimer sinceOpen;
            sinceOpen.start();
            ASSERT_TRUE(server->sendRequest(OpenLive, 2, {{"url", "http://10.0.0.6/"}, {"channel", "1"}}));
            if (c.stopsReading) {
                EXPECT_EQ(server->waitForExit(kStalledWaitMs), 0) << server->standardError().toStdString();
                EXPECT_EQ(rig.callIndex("2 create"), -1);
            } else if (c.receiveBuffer == 0) {
                // At the reader's steady rate all along.
                EXPECT_TRUE(testWaitUntil([&]() {
                    const QList<Message> frames = rig.media();
                    return !frames.isEmpty() && frames.last().sequence == 2;
                }, kFirstFrameMs))
                    << sinceOpen.elapsed() << " ms\n" << server->standardError().toStdString();
                EXPECT_GE(rig.callIndex("2 openChannel 1"), 0);
            } else {
                // Megabytes are ahead of its first frame. Past the deadline
                // (below) the first source goes without a second one.
                EXPECT_TRUE(testWaitUntil([&]() {
                    return rig.callIndex("2 openChannel 1") >= 0
                        || (rig.callIndex("1 destroy") >= 0 && server->standardError().contains("not out within"));
                }, kLongWaitMs)) << server->standardError().toStdString();
            }
        }
        EXPECT_GE(rig.callIndex("1 destroy"), 0);
        const QByteArray errors = server->standardError();
        // Behind the largest buffer the window may stay shut past the
        // frame's 10 s deadline (at 70 KB/s it did for 200 KB frames in
        // every run measured), which shuts the connection down as the README
        // says. What the table checks is that a reader is never taken for
        // stopped.
        const bool pastDeadline = c.receiveBuffer > 0 && errors.count("not out within") == 1;
        EXPECT_EQ(errors.count("cut short by the close; connection shut down"), c.stopsReading ? 1 : 0)
            << errors.toStdString();
        if (!pastDeadline) {
            EXPECT_EQ(errors.count("not out within"), 0) << errors.toStdString();
        }
        EXPECT_EQ(errors.count("Writing to the media server failed"), 0) << errors.toStdString();
        if (c.stopsReading || pastDeadline)
            return;
        if (c.then == Then::SecondOpen) {
            EXPECT_GE(rig.callIndex("2 openChannel 1"), 0);
        }

        // What was written arrives whole.
        server->setReadRate(0);
        if (c.then == Then::SecondOpen)
            rig.closeBridge();
        EXPECT_TRUE(server->waitForEndOfStream(kWaitMs));
        EXPECT_EQ(server->pendingBytes(), 0);
    };
    std::vector<std::thread> threads;
    for (const Case &c: cases)
        threads.emplace_back(row, std::cref(c));
    for (std::thread &thread: threads)
        thread.join();
}

// The media server has stopped reading while a frame is on its way: the
// second open cuts it short, which shuts the connection down, and opens no
// DVR session of which nothing could reach the media server.
TEST_F(PellacorProgram, ASecondOpenAfterAWriteWasCutShortOpensNoSession)
{
    setScenario("idrBytes=33554432\nframeLimit=1\n");
    server->setReceiveBuffer(64 * 1024);
    server->stopReading();
    launch();
    open(OpenLive, 1);
    ASSERT_TRUE(testWaitUntil([&]() { return server->unreadBytes() > 0; }, kHugeFrameWaitMs));
    ASSERT_TRUE(server->sendRequest(OpenLive, 2, {{"url", "http://10.0.0.6/"}, {"channel", "1"}}));
    EXPECT_EQ(server->waitForExit(kStalledWaitMs), 0) << server->standardError().toStdString();
    EXPECT_GE(callIndex("1 destroy"), 0);
    EXPECT_EQ(callIndex("2 create"), -1);
    const QByteArray errors = server->standardError();
    EXPECT_EQ(errors.count("cut short by the close; connection shut down"), 1) << errors.toStdString();
    EXPECT_EQ(errors.count("Writing to the media server failed"), 0) << errors.toStdString();
}

TEST_F(PellacorProgram, AddedAndRemovedChannelsChangeWhatFlows)
{
    setScenario("rate=50\n");
    launch();
    open(OpenLive, 1);
    ASSERT_TRUE(waitForMedia(1));
    EXPECT_EQ(media()[0].channel, 0);
    ASSERT_TRUE(server->sendRequest(AddChannel, 1, {{"channel", "2"}}));
    ASSERT_TRUE(server->sendRequest(RemoveChannel, 1, {{"channel", "1"}}));
    ASSERT_TRUE(waitForCall("closeChannel 1"));
    EXPECT_LT(callIndex("openChannel 2"), callIndex("closeChannel 1"));
    // Once the removal is answered only the added channel flows.
    ASSERT_TRUE(server->sendRequest(RangeInfo, 1));
    ASSERT_TRUE(testWaitUntil([&]() { return !ofType(server->messages(), 2).isEmpty(); }, kWaitMs));
    const int seen = media().size();
    ASSERT_TRUE(waitForMedia(seen + 3));
    for (const Message &frame: media().mid(seen))
        EXPECT_EQ(frame.channel, 1);
    closeBridge();
}

TEST_F(PellacorProgram, CloseWhileFramesFlowReturnsPromptly)
{
    // The library answers its disconnect through the result callback and
    // waits for it, while frames keep coming.
    setScenario("rate=100\ndisconnectCallback=1\n");
    launch();
    open(OpenLive, 1);
    ASSERT_TRUE(waitForMedia(3));
    ASSERT_TRUE(server->sendRequest(Close, 0));
    EXPECT_TRUE(server->waitForEndOfStream(kWaitMs));
    EXPECT_EQ(server->waitForExit(kWaitMs), 0) << server->standardError().toStdString();
    EXPECT_EQ(callIndex("disconnect callback timed out"), -1);
    EXPECT_GE(callIndex("1 destroy"), 0);
}

// A media server that has stopped reading while a frame is on its way: the
// frame's write would wait for its 10-second deadline, and the library waits
// for its thread in that write: in disconnect, or (the second kind) in
// release. Either way the close cuts the frame short once the media server
// has taken nothing of it for 6 s, which frees the library's wait, and the
// bridge exits.
TEST_F(PellacorProgram, CloseCutsShortAStuckFrameThatTheLibraryWaitsForInDisconnectOrRelease)
{
    for (const char *library: {"", "releaseJoins=1\n"}) {
        SCOPED_TRACE(library);
        // Far more than the connection's buffers hold.
        setScenario(QByteArray(library) + "idrBytes=33554432\nframeLimit=1\n");
        newServer();
        server->setReceiveBuffer(64 * 1024);
        server->stopReading();
        launch();
        open(OpenLive, 1);
        ASSERT_TRUE(testWaitUntil([&]() { return server->unreadBytes() > 0; }, kHugeFrameWaitMs));
        ASSERT_TRUE(server->sendRequest(Close, 0));
        EXPECT_EQ(server->waitForExit(kStalledWaitMs), 0) << server->standardError().toStdString();
        EXPECT_GE(callIndex("1 destroy"), 0);
        EXPECT_EQ(server->standardError().count("cut short by the close; connection shut down"), 1);
    }
}

// SIGTERM ends the program as Close does, whatever it waits for: the DVR
// source is disconnected, released and destroyed, and the exit code is 0.
TEST_F(PellacorProgram, SigtermClosesTheDvrSessionAndExitsWithZero)
{
    enum class Before
    {
        Nothing,
        FramesFlow,
        LoginWait,
        ChannelWait,
        StuckWrite,
    };
    struct Case
    {
        const char *name;
        Before before;
        const char *scenario;
        // Shorter than the wait the bridge is in, where there is one.
        int exitWithinMs;
    };
    const Case cases[] = {
        {"no DVR session", Before::Nothing, "", kWaitMs},
        {"frames flow", Before::FramesFlow, "rate=50\n", kWaitMs},
        // The login wait lasts 10 s.
        {"login wait", Before::LoginWait, "login=never\n", kWaitMs},
        // The channel's answer is waited for 5 s.
        {"channel wait", Before::ChannelWait, "channelDelay=60000\n", 3000},
        {"stuck write", Before::StuckWrite, "idrBytes=33554432\nframeLimit=1\n", kStalledWaitMs},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        setScenario(c.scenario);
        newServer();
        if (c.before == Before::StuckWrite) {
            server->setReceiveBuffer(64 * 1024);
            server->stopReading();
        }
        launch();
        switch (c.before) {
        case Before::Nothing:
            break;
        case Before::FramesFlow:
            open(OpenLive, 1);
            ASSERT_TRUE(waitForMedia(2));
            break;
        case Before::LoginWait:
            open(OpenLive, 1, "0");
            break;
        case Before::ChannelWait:
            open(OpenLive, 1, "0");
            ASSERT_TRUE(server->sendRequest(AddChannel, 1, {{"channel", "2"}}));
            ASSERT_TRUE(waitForCall("openChannel 2"));
            break;
        case Before::StuckWrite:
            open(OpenLive, 1);
            ASSERT_TRUE(testWaitUntil([&]() { return server->unreadBytes() > 0; }, kHugeFrameWaitMs));
            break;
        }
        server->terminate();
        EXPECT_EQ(server->waitForExit(c.exitWithinMs), 0) << server->standardError().toStdString();
        const QByteArray errors = server->standardError();
        EXPECT_EQ(errors.count("SIGTERM received; stopping"), 1) << errors.toStdString();
        EXPECT_FALSE(errors.contains("can not connect to TARVO server!"));
        if (c.before == Before::Nothing) {
            EXPECT_TRUE(calls().isEmpty());
            continue;
        }
        const int disconnect = callIndex("1 disconnect");
        EXPECT_GE(disconnect, 0);
        EXPECT_LT(disconnect, callIndex("1 release"));
        EXPECT_LT(callIndex("1 release"), callIndex("1 destroy"));
        if (c.before != Before::StuckWrite) {
            EXPECT_TRUE(server->waitForEndOfStream(kWaitMs));
        }
    }
}

// Login inside connect, the channel's answer inside openChannel, a play
// answered inside searchPlay, the next thumbnail point asked for and answered
// inside the video callback.
TEST_F(PellacorProgram, ALibraryThatAnswersOnTheCallingThreadIsServed)
{
    setScenario("answerAtOnce=1\nrate=50\n");
    launch();
    open(OpenArchive, 0);
    ASSERT_TRUE(server->sendRequest(ArchivePlay, 1, {{"pos", QByteArray::number(kPlayPosUsec)}, {"speed", "1"}}));
    ASSERT_TRUE(waitForMedia(2));
    EXPECT_EQ(media()[0].sequence, 1);
    EXPECT_EQ(media()[0].value, kPlayPosUsec);

    ASSERT_TRUE(server->sendRequest(PlayPoints, 2, {{"points", "100;200"}}));
    ASSERT_TRUE(waitForCall("searchPlay 4 0 0 0 0"));
    QByteArray queries = PellacorFakeMediaServer::request(MonthInfo, 2, {{"month", "5"}});
    queries += PellacorFakeMediaServer::request(DayInfo, 2, {{"day", "20240131"}});
    queries += PellacorFakeMediaServer::request(RangeInfo, 2);
    ASSERT_TRUE(server->send(queries));
    ASSERT_TRUE(testWaitUntil([&]() { return !ofType(server->messages(), 2).isEmpty(); }, kWaitMs));
    EXPECT_EQ(ofType(server->messages(), 3).size(), 1);
    EXPECT_EQ(ofType(server->messages(), 4).size(), 1);

    QList<qint64> points;
    for (const Message &frame: media()) {
        if (frame.sequence == 2)
            points.append(frame.value);
    }
    EXPECT_EQ(points, QList<qint64>({100000000LL, 200000000LL}));
    closeBridge();
}

TEST_F(PellacorProgram, ADvrErrorEndsTheConnection)
{
    setScenario("errorAfter=100\nrate=50\n");
    launch();
    open(OpenLive, 1);
    EXPECT_TRUE(server->waitForEndOfStream(kWaitMs));
    EXPECT_EQ(server->waitForExit(kWaitMs), 0) << server->standardError().toStdString();
    EXPECT_GE(callIndex("1 destroy"), 0);
}

// A DVR error that answers the login, or the open of a channel, shuts the
// media server's connection; the bridge's wait for that answer (10 s for the
// login, 5 s for a channel) ends with it, and so does the program.
TEST_F(PellacorProgram, ADvrErrorThatAnswersALoginOrAChannelEndsTheWaitAtOnce)
{
    struct Case
    {
        const char *name;
        const char *scenario;
        // The channels opened at login; an added channel is 2.
        const char *channel;
        bool addsChannel;
    };
    const Case cases[] = {
        {"the login", "login=error\n", "0", false},
        {"the channel opened at login", "channelError=1\n", "1", false},
        {"an added channel", "channelError=2\n", "1", true},
    };
    // Short of the 5 s wait for a channel's answer, the shorter of the two
    // waits the error ends; 5 times the 0.4 s it takes sanitized on two busy
    // cores, and more for the rest of a busy machine.
    constexpr int kPromptMs = 4500;
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        setScenario(c.scenario);
        newServer();
        launch();
        QElapsedTimer sinceRequest;
        sinceRequest.start();
        if (c.addsChannel) {
            open(OpenLive, 1, c.channel);
            sinceRequest.restart();
            ASSERT_TRUE(server->sendRequest(AddChannel, 1, {{"channel", "2"}}));
        } else {
            ASSERT_TRUE(server->sendRequest(OpenLive, 1,
                {{"url", "http://10.0.0.5/"}, {"channel", c.channel}, {"login", "admin"}, {"password", "secret"}}));
        }
        EXPECT_EQ(server->waitForExit(kLongWaitMs), 0) << server->standardError().toStdString();
        EXPECT_LT(sinceRequest.elapsed(), kPromptMs);
        EXPECT_GE(callIndex("1 destroy"), 0);
        const QByteArray errors = server->standardError();
        EXPECT_EQ(errors.count("The DVR reported an error (detail 0xefffffff); connection shut down"), 1)
            << errors.toStdString();
        EXPECT_FALSE(errors.contains("can not connect to TARVO server!")) << errors.toStdString();
    }
}

TEST_F(PellacorProgram, FindsTheDvrLibraryBesideTheProgram)
{
    const QString program = dir.filePath(QStringLiteral("pellacor"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(OV_PELLACOR_BINARY), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    ASSERT_TRUE(QFile::copy(QStringLiteral(OV_DORN_SIM_DIR "/libdorn_stream_source_mr.so"), dir.filePath(QStringLiteral("libdorn_stream_source_mr.so"))));
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    ASSERT_TRUE(server->startBridge(program, "id", environment));
    ASSERT_TRUE(server->acceptBridge(2, kStartWaitMs));
    open(OpenLive, 1);
    closeBridge();
}

// Waits out the bridge's 10-second login limit.
TEST_F(PellacorProgram, NoLoginWithinTenSecondsEndsTheProgram)
{
    setScenario("login=never\n");
    launch();
    open(OpenLive, 1, "0");
    EXPECT_TRUE(server->waitForEndOfStream(kLongWaitMs));
    EXPECT_EQ(server->waitForExit(kWaitMs), 0) << server->standardError().toStdString();
    EXPECT_TRUE(server->standardError().contains("can not connect to TARVO server!"));
    EXPECT_GE(callIndex("1 destroy"), 0);
}

// Waits out the bridge's 10-second receive time-out.
TEST_F(PellacorProgram, TenSecondsOfSilenceCheckTheDvr)
{
    setScenario("frameLimit=1\n");
    launch();
    open(OpenLive, 1);
    EXPECT_TRUE(waitForCall("aliveCheck", kLongWaitMs));
    // The loop goes on.
    ASSERT_TRUE(server->sendRequest(RangeInfo, 0));
    EXPECT_TRUE(testWaitUntil([&]() { return !ofType(server->messages(), 2).isEmpty(); }, kWaitMs));
    closeBridge();
}

} // namespace
