/*
 * Feeds hand-built HTTP response bodies to OvMediaServerReplyProcessor and checks the status,
 * typed value and log messages that come back. Most tests go through process(), which runs one
 * processor for an object code and returns what its generic finished signal carried. Bodies are
 * JSON, tagged text, key=value lines or little-endian binary, depending on the object, and the
 * binary ones are assembled with int32le() and eventsRecord(). Two static helpers, extractXmlBody
 * and readEventsLog, are also called directly, and the last test watches several finished
 * overloads at once. A recurring check is that a failed or malformed reply yields an empty or
 * default value rather than a partly filled one.
 */
#include <QtCore/QtEndian>
#include <QtGui/QImage>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>
#include <zlib.h>

#include "business/ovbusinessactionparameters.h"
#include "business/ovbusinesseventparameters.h"
#include "connection/ovmediaserverconnection.h"
#include "connection_testsupport.h"
#include "connection/ovmediaserverreplyprocessor.h"
#include "foundation/ovcommonmetatypes.h"
#include "support/messagecapture.h"

namespace {

typedef OvMediaServerConnection Connection;

// What process() saw of the generic signal. The initial values survive when the signal never
// fires: status stays at -100, which no test expects from a reply, and count stays at 0. A count
// above 1 would reveal a repeated emission.
struct Outcome
{
    int status = -100;
    QVariant value;
    int handle = 0;
    int count = 0;
};

// Runs one processor over a response and records its generic finished signal.
Outcome process(int object, const QByteArray &body, int status = 0, const QByteArray &errorString = QByteArray())
{
    ovRegisterCommonMetaTypes();
    Outcome outcome;
    // Allocated on the heap and not deleted by this function, so its lifetime ends through a
    // deferred deletion, which the flush before the return delivers.
    auto *processor = new OvMediaServerReplyProcessor(object);
    // finished is overloaded, so QOverload has to name the signature that carries a QVariant. The
    // lambda holds a reference to the local outcome, which means the signal must arrive before
    // this function returns. With no context object given, Qt calls the lambda directly inside the
    // emission.
    QObject::connect(processor, QOverload<int, const QVariant &, int>::of(&OvAbstractReplyProcessor::finished),
                     [&outcome](int s, const QVariant &value, int handle) {
                         outcome.status = s;
                         outcome.value = value;
                         outcome.handle = handle;
                         ++outcome.count;
                     });
    OvHTTPRawResponse response;
    response.status = status;
    response.msgBody = body;
    response.errorString = errorString;
    // The handle 7 is fixed, so a test can check that it comes back unchanged in Outcome::handle.
    processor->processReply(response, 7);
    // No event loop runs here, so objects waiting in deleteLater would pile up across calls.
    // Passing nullptr with DeferredDelete flushes just that kind of event for every receiver in
    // this thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return outcome;
}

// Writes the four bytes in little-endian order whatever the byte order of the host, so the binary
// bodies are the same on every platform.
QByteArray int32le(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<qint32>(value, reinterpret_cast<uchar *>(bytes.data()));
    return bytes;
}

// Builds one record of the binary events log: four integers, then each parameter block preceded by
// its own byte length. Six integers of 4 bytes give a fixed part of 24 bytes, so empty blocks make
// a 24-byte record and the blocks "a" and "b" make one of 26. The record count that opens a log is
// not part of this and must be put in front by the caller.
QByteArray eventsRecord(qint32 leading, qint32 actionType, qint32 ruleId, qint32 count, const QByteArray &eventParams,
                        const QByteArray &actionParams)
{
    return int32le(leading) + int32le(actionType) + int32le(ruleId) + int32le(count) + int32le(eventParams.size())
        + eventParams + int32le(actionParams.size()) + actionParams;
}

} // namespace

// The time value is odd and far above 2^53, where neighbouring doubles lie 256 apart, so passing
// it through a double would change it and fail the comparison.
TEST(MediaServerReplies, TimeIsExactAndAnIncompleteRecordIsStatusOne)
{
    const Outcome ok = process(Connection::TimeObject,
                               R"({"error":"0","reply":{"utcTime":1700000000123456789,"timeZoneOffset":-3600}})");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.handle, 7);
    // value<T>() quietly returns a default T when the variant holds an unrelated type, so the
    // stored type is asserted before the fields are read.
    ASSERT_EQ(ok.value.userType(), qMetaTypeId<OvTimeReply>());
    EXPECT_EQ(ok.value.value<OvTimeReply>().utcTime, Q_INT64_C(1700000000123456789));
    EXPECT_EQ(ok.value.value<OvTimeReply>().timeZoneOffset, -3600);

    TestMessageCapture capture;
    // timeZoneOffset is absent. The utcTime of 5 that did parse must not leak out either: the
    // value below is expected to be 0.
    const QByteArray partial = R"({"reply":{"utcTime":5}})";
    const Outcome bad = process(Connection::TimeObject, partial);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.value.value<OvTimeReply>().utcTime, 0);
    EXPECT_TRUE(capture.contains(QStringLiteral("Error parsing JSON reply:\n") + QString::fromLatin1(partial) + "\n\n"))
        << capture.all().toStdString();

    // A transport error becomes the status as it is. Qt numbers ConnectionRefusedError 1, the same
    // as the status for unparsable JSON, so the logged text is what tells the two outcomes apart.
    const Outcome failed = process(Connection::TimeObject, "", QNetworkReply::ConnectionRefusedError, "refused");
    EXPECT_EQ(failed.status, int(QNetworkReply::ConnectionRefusedError));
    EXPECT_TRUE(capture.contains(QStringLiteral("Error processing request: refused.")));
}

TEST(MediaServerReplies, StorageRepliesRequireEveryKey)
{
    // A bare storage object, without the reply wrapper, so that it can be spliced into the
    // storages array and also used as the single storage of a status reply. Its totalSpace of
    // 5000000000 does not fit in 32 bits.
    const QByteArray good =
        R"({"path":"smb://nas/a","storageId":3,"totalSpace":5000000000,"freeSpace":2,"reservedSpace":1,)"
        R"("isExternal":true,"isWritable":true,"isUsedForWriting":false})";
    // Differs from the complete object in structure by one missing key, isUsedForWriting.
    const QByteArray lacking = R"({"path":"b","storageId":4,"totalSpace":1,"freeSpace":1,"reservedSpace":1,)"
                               R"("isExternal":false,"isWritable":true})";

    TestMessageCapture capture;
    const Outcome space = process(Connection::StorageSpaceObject,
                                  R"({"reply":{"storages":[)" + good + R"(],"storageProtocols":["smb","file"]}})");
    ASSERT_EQ(space.status, 0);
    const OvStorageSpaceReply reply = space.value.value<OvStorageSpaceReply>();
    ASSERT_EQ(reply.storages.size(), 1);
    EXPECT_EQ(reply.storages[0].path, QStringLiteral("smb://nas/a"));
    EXPECT_EQ(reply.storages[0].totalSpace, Q_INT64_C(5000000000));
    EXPECT_TRUE(reply.storages[0].isExternal);
    EXPECT_EQ(reply.storageProtocols, QStringList({QStringLiteral("smb"), QStringLiteral("file")}));

    // One incomplete element rejects the whole list: the complete storage in front of it is
    // dropped too, and the status is 1.
    const Outcome oneBad = process(Connection::StorageSpaceObject, R"({"reply":{"storages":[)" + good + "," + lacking
                                                                       + R"(],"storageProtocols":[]}})");
    EXPECT_EQ(oneBad.status, 1);
    EXPECT_TRUE(oneBad.value.value<OvStorageSpaceReply>().storages.isEmpty());

    const Outcome status = process(Connection::StorageStatusObject,
                                   R"({"reply":{"pluginExists":true,"storage":)" + good + "}}");
    ASSERT_EQ(status.status, 0);
    EXPECT_TRUE(status.value.value<OvStorageStatusReply>().pluginExists);
    EXPECT_EQ(status.value.value<OvStorageStatusReply>().storage.storageId, 3);

    const Outcome diagnostics = process(Connection::CameraDiagnosticsObject,
                                        R"({"reply":{"performedStep":3,"errorCode":2,"errorParams":["a","b"]}})");
    ASSERT_EQ(diagnostics.status, 0);
    EXPECT_EQ(diagnostics.value.value<OvCameraDiagnosticsReply>().performedStep, 3);
    EXPECT_EQ(diagnostics.value.value<OvCameraDiagnosticsReply>().errorParams.size(), 2);

    // Three ways to have no usable reply: text that is not JSON, valid JSON whose top level is an
    // array, and an object without the "reply" key. They share status 1 with an incomplete record.
    for (const QByteArray &body: {QByteArray("not json"), QByteArray("[1]"), QByteArray(R"({"other":1})")}) {
        EXPECT_EQ(process(Connection::CameraDiagnosticsObject, body).status, 1) << body.constData();
    }
}

// The CPU and RAM rows are expected first in every successful result, with 0 when their element is
// absent or not numeric. Storages and interfaces follow them. The third number of a row is 0 for
// CPU, 1 for RAM, 2 for a storage and 3 for an interface, and the fourth carries the interface's
// type element.
TEST(MediaServerReplies, StatisticsReadsTaggedElements)
{
    struct Case
    {
        const char *name;
        QByteArray body;
        OvStatisticsDataList expected;
        int updatePeriod;
    };
    // An interface's load is the larger of in and out divided by max, not their sum: eth0 gives
    // 500 / 1000 = 0.5 and eth1 gives 900 / 1000 = 0.9. The idle interface has a max of 0, which
    // allows no such division, and gets no row. Blanks around a number are ignored, as in " 0.5 ".
    // An empty storage element ends the list, so /c after it is not reported.
    const Case cases[] = {
        {"cpu only", "<root><cpuinfo><load>0.25</load></cpuinfo></root>",
         {{"CPU", 0.25, 0, 0}, {"RAM", 0, 1, 0}}, 0},
        {"interfaces",
         "<network><interface><name>eth0</name><type>6</type><in>300</in><out>500</out><max>1000</max></interface>"
         "<interface><name>idle</name><type>6</type><in>1</in><out>1</out><max>0</max></interface>"
         "<interface><name>eth1</name><type>7</type><in>900</in><out>100</out><max>1000</max></interface>"
         "</network><params><updatePeriod>2000</updatePeriod></params>",
         {{"CPU", 0, 0, 0}, {"RAM", 0, 1, 0}, {"eth0", 0.5, 3, 6}, {"eth1", 0.9, 3, 7}}, 2000},
        {"storages end at an empty element",
         "<memory><usage> 0.5 </usage></memory><storages><storage><url>/a</url><usage>0.1</usage></storage>"
         "<storage></storage><storage><url>/c</url><usage>0.3</usage></storage></storages>",
         {{"CPU", 0, 0, 0}, {"RAM", 0.5, 1, 0}, {"/a", 0.1, 2, 0}}, 0},
        {"not numbers", "<cpuinfo><load>x</load></cpuinfo><memory><usage></usage></memory>",
         {{"CPU", 0, 0, 0}, {"RAM", 0, 1, 0}}, 0},
    };
    for (const Case &c: cases) {
        const Outcome outcome = process(Connection::StatisticsObject, c.body);
        EXPECT_EQ(outcome.status, 0) << c.name;
        const OvStatisticsReply reply = outcome.value.value<OvStatisticsReply>();
        EXPECT_EQ(reply.statistics, c.expected) << c.name;
        EXPECT_EQ(reply.updatePeriod, c.updatePeriod) << c.name;
    }

    // The body would parse, but a non-zero status keeps it from being read, so even the CPU and
    // RAM rows are missing.
    const Outcome failed = process(Connection::StatisticsObject, "<cpuinfo><load>1</load></cpuinfo>", 203);
    EXPECT_EQ(failed.status, 203);
    EXPECT_TRUE(failed.value.value<OvStatisticsReply>().statistics.isEmpty());
}

// The position is both input and output: a search starts there, and a match moves it just past the
// closing tag, which lets a caller walk through repeated elements. "<a> 1 </a>" is 10 bytes long
// and "<a>2</a>" is 8, hence 10 and then 18. A miss or an unclosed element returns an empty array
// and leaves the position at 18. The returned text is trimmed.
TEST(MediaServerReplies, ExtractXmlBodyMovesThePositionOnlyOnAMatch)
{
    const QByteArray body = "<a> 1 </a><a>2</a><b>x";
    int position = 0;
    EXPECT_EQ(OvMediaServerReplyProcessor::extractXmlBody(body, "a", &position), QByteArray("1"));
    EXPECT_EQ(position, 10);
    EXPECT_EQ(OvMediaServerReplyProcessor::extractXmlBody(body, "a", &position), QByteArray("2"));
    EXPECT_TRUE(OvMediaServerReplyProcessor::extractXmlBody(body, "a", &position).isEmpty());
    EXPECT_EQ(position, 18);
    EXPECT_TRUE(OvMediaServerReplyProcessor::extractXmlBody(body, "b", &position).isEmpty()) << "unclosed";
    EXPECT_EQ(position, 18);
}

// The coordinates 0.5, -0.25 and 2 have exact float representations, so parsing introduces no
// rounding that could upset the vector comparison. With status 3 the xPos in the body is ignored
// and the vector stays at its default.
TEST(MediaServerReplies, PtzPositionIsReadOnlyOnSuccess)
{
    const Outcome ok = process(Connection::PtzGetPosObject, "<xPos>0.5</xPos><yPos>-0.25</yPos><zoomPos>2</zoomPos>");
    EXPECT_EQ(ok.value.value<QVector3D>(), QVector3D(0.5f, -0.25f, 2.0f));
    const Outcome failed = process(Connection::PtzGetPosObject, "<xPos>0.5</xPos>", 3);
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.value.value<QVector3D>(), QVector3D());
}

// Lines are split at the line feed alone. "brightness=50\r\nsharpness\n" therefore gives three
// pieces: one whose value keeps its carriage return, one without "=" whose value is an invalid
// QVariant, and an empty piece after the last line feed. Callers must expect that trailing pair.
TEST(MediaServerReplies, CameraParameterLinesKeepCarriageReturnsAndTrailingPieces)
{
    const Outcome values = process(Connection::GetParamsObject, "brightness=50\r\nsharpness\n");
    ASSERT_EQ(values.status, 0);
    const OvStringVariantPairList pairs = values.value.value<OvStringVariantPairList>();
    ASSERT_EQ(pairs.size(), 3);
    EXPECT_EQ(pairs[0].first, QStringLiteral("brightness"));
    EXPECT_EQ(pairs[0].second, QVariant(QStringLiteral("50\r")));
    EXPECT_EQ(pairs[1].first, QStringLiteral("sharpness"));
    EXPECT_FALSE(pairs[1].second.isValid());
    EXPECT_TRUE(pairs[2].first.isEmpty());
    EXPECT_FALSE(pairs[2].second.isValid());

    // For a set request, the prefix before the colon decides the flag: "ok" gives true and "fail"
    // gives false. A line with neither form is skipped, so three lines yield two pairs.
    const Outcome results = process(Connection::SetParamsObject, "ok:brightness\nfail:zoom\nnothing here");
    ASSERT_EQ(results.status, 0);
    const OvStringBoolPairList flags = results.value.value<OvStringBoolPairList>();
    ASSERT_EQ(flags.size(), 2);
    EXPECT_EQ(flags[0], qMakePair(QStringLiteral("brightness"), true));
    EXPECT_EQ(flags[1], qMakePair(QStringLiteral("zoom"), false));

    // An error page is no list of parameters.
    const Outcome errorPage = process(Connection::GetParamsObject, "<html>a=b</html>", 299);
    EXPECT_EQ(errorPage.status, 299);
    EXPECT_TRUE(errorPage.value.value<OvStringVariantPairList>().isEmpty());
    // The line is well formed, yet the non-zero status alone is enough to leave the list empty.
    const Outcome errorResults = process(Connection::SetParamsObject, "ok:a", 299);
    EXPECT_TRUE(errorResults.value.value<OvStringBoolPairList>().isEmpty());
}

// On success each resource element becomes one entry, in body order, with exists 0 or 1 turned
// into a bool. On failure the body is used differently: the text of its root element goes into the
// warning, and the list stays empty.
TEST(MediaServerReplies, CameraSearchListsResourcesOrWarnsWithTheRootText)
{
    const Outcome found = process(
        Connection::CameraSearchObject,
        "<reply><resource><url>http://10.0.0.9</url><name>Door</name><manufacturer>M1</manufacturer>"
        "<exists>0</exists></resource><resource><url>http://10.0.0.10</url><name>Hall</name>"
        "<manufacturer>M2</manufacturer><exists>1</exists></resource></reply>");
    ASSERT_EQ(found.status, 0);
    const OvCamerasFoundInfoList cameras = found.value.value<OvCamerasFoundInfoList>();
    ASSERT_EQ(cameras.size(), 2);
    EXPECT_EQ(cameras[0], OvCamerasFoundInfo(QStringLiteral("http://10.0.0.9"), QStringLiteral("Door"),
                                             QStringLiteral("M1"), false));
    EXPECT_EQ(cameras[1], OvCamerasFoundInfo(QStringLiteral("http://10.0.0.10"), QStringLiteral("Hall"),
                                             QStringLiteral("M2"), true));

    TestMessageCapture capture;
    const Outcome failed = process(Connection::CameraSearchObject, "<root>Range too large</root>", 302);
    EXPECT_EQ(failed.status, 302);
    EXPECT_TRUE(failed.value.value<OvCamerasFoundInfoList>().isEmpty());
    EXPECT_TRUE(capture.contains(QStringLiteral("Camera search failed: Range too large."))) << capture.all().toStdString();
}

// The three bytes "BIN" must open the body. Alone they are a valid empty list with status 0, while
// a missing prefix or data that cannot be decoded gives status -1 and no periods.
TEST(MediaServerReplies, RecordedPeriodsNeedTheBinPrefixAndSoundData)
{
    struct Case
    {
        const char *name;
        QByteArray body;
        int status;
        OvTimePeriodList expected;
    };
    const Case cases[] = {
        {"two periods", QByteArray("BIN") + QByteArray::fromHex("00000000 03E8 01F5 01F4 0000"), 0,
         {OvTimePeriod(1000, 500), OvTimePeriod(2000, -1)}},
        {"empty list", "BIN", 0, {}},
        {"no prefix", "XYZ", -1, {}},
        {"damaged data", QByteArray("BIN") + QByteArray::fromHex("0000"), -1, {}},
    };
    for (const Case &c: cases) {
        // A new capture for each case keeps its messages apart from those of the other cases.
        TestMessageCapture capture;
        const Outcome outcome = process(Connection::TimePeriodsObject, c.body);
        EXPECT_EQ(outcome.status, c.status) << c.name;
        EXPECT_EQ(outcome.value.value<OvTimePeriodList>(), c.expected) << c.name;
    }
    TestMessageCapture capture;
    process(Connection::TimePeriodsObject, "XYZ");
    EXPECT_TRUE(capture.contains(QStringLiteral("OvMediaServerConnection: unexpected message received.")));
    // The body is acceptable as an empty list, so this shows that a status set by the transport is
    // passed on and not replaced by 0.
    EXPECT_EQ(process(Connection::TimePeriodsObject, "BIN", 5).status, 5);
}

// The parameter blocks are produced by pack() and compared as whole objects after reading, so this
// is a round trip: a change to only one side of that format shows up here.
TEST(MediaServerReplies, EventsLogRecordsAreReadWithTheirParameters)
{
    OvBusinessEventParameters event;
    event.setEventType(OvBusiness::EventType(1));
    event.setEventTimestamp(Q_INT64_C(1700000000000000));
    event.setReasonText(QStringLiteral("cable"));
    OvBusinessActionParameters action;
    action.setSayText(QStringLiteral("hello"));
    action.setDuration(30);

    // The leading count must match the two records that follow. The second has empty blocks, which
    // covers the path where both lengths are 0.
    const QByteArray body = int32le(2) + eventsRecord(11, 3, 42, 5, event.pack(), action.pack())
        + eventsRecord(12, 10, 0, 1, QByteArray(), QByteArray());

    TestMessageCapture capture(TestMessageCapture::AllMessages);
    const Outcome outcome = process(Connection::EventLogObject, body);
    ASSERT_EQ(outcome.status, 0);
    const OvBusinessActionDataListPtr records = outcome.value.value<OvBusinessActionDataListPtr>();
    // The value is a pointer to the list, and a variant of another type would convert to a null
    // pointer, so it is asserted before being dereferenced.
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2);
    const OvBusinessActionData &first = records->at(0);
    EXPECT_EQ(first.getLeadingValue(), 11);
    EXPECT_EQ(int(first.getActionType()), 3);
    EXPECT_EQ(first.getBusinessRuleId(), 42);
    EXPECT_EQ(first.getAggregationCount(), 5);
    EXPECT_EQ(first.getRuntimeParams(), event);
    EXPECT_EQ(first.getActionParams(), action);
    // A 24-byte record keeps the default parameters.
    EXPECT_EQ(records->at(1).getRuntimeParams(), OvBusinessEventParameters());
    EXPECT_EQ(records->at(1).getActionParams(), OvBusinessActionParameters());
    EXPECT_TRUE(capture.contains(QStringLiteral("deserialize events log time=")));

    const Outcome empty = process(Connection::EventLogObject, int32le(0));
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.value.value<OvBusinessActionDataListPtr>()->isEmpty());
    // A body too short to hold even the count is treated like a count of 0, not like damaged data.
    EXPECT_EQ(process(Connection::EventLogObject, "ab").status, 0) << "under 4 bytes: an empty log";
}

TEST(MediaServerReplies, EventsLogThatOverrunsTheBodyIsInvalidAsAWhole)
{
    // 26 bytes: the 24 fixed ones plus one byte in each block.
    const QByteArray good = eventsRecord(1, 3, 1, 1, "a", "b");
    struct Case
    {
        const char *name;
        QByteArray body;
    };
    // The length cases carry the 24 bytes a single record needs, so the count is plausible and the
    // length itself has to be rejected: 100 bytes announced with 4 left, or 5 announced with 3
    // left. "count beyond the body" has 52 bytes where three records need at least 72. In the last
    // case 26 + 25 = 51 bytes are enough for two minimal records, so the error appears only while
    // reading the second, and the good first record must be discarded as well.
    const Case cases[] = {
        {"negative count", int32le(-1)},
        {"count above the limit", int32le(10000001) + QByteArray(24, '\0')},
        {"count beyond the body", int32le(3) + good + good},
        {"len1 past the end", int32le(1) + int32le(0) + int32le(3) + int32le(0) + int32le(1) + int32le(100)
                                  + int32le(0)},
        {"negative len1", int32le(1) + int32le(0) + int32le(3) + int32le(0) + int32le(1) + int32le(-8) + int32le(0)},
        {"len2 past the end", int32le(1) + int32le(0) + int32le(3) + int32le(0) + int32le(1) + int32le(0)
                                  + int32le(5) + "abc"},
        {"negative len2", int32le(1) + int32le(0) + int32le(3) + int32le(0) + int32le(1) + int32le(0)
                              + int32le(-1)},
        {"truncated second record", int32le(2) + good + good.left(good.size() - 1)},
    };
    for (const Case &c: cases) {
        TestMessageCapture capture;
        const Outcome outcome = process(Connection::EventLogObject, c.body);
        EXPECT_EQ(outcome.status, -1) << c.name;
        const OvBusinessActionDataListPtr records = outcome.value.value<OvBusinessActionDataListPtr>();
        // Even a rejected log delivers a non-null pointer, to an empty list.
        ASSERT_TRUE(records) << c.name;
        EXPECT_TRUE(records->isEmpty()) << c.name;
        EXPECT_TRUE(capture.contains(QStringLiteral("Invalid binary data for events log. Ignoring"))) << c.name;
    }
}

// Every record takes at least 24 bytes, so the body bounds the count before
// room for the records is made: a short reply cannot make the reader reserve
// millions of records. A cleared vector keeps its capacity, which shows what
// was reserved.
TEST(MediaServerReplies, EventsLogCountIsBoundByTheBodyBeforeRecordsAreAllocated)
{
    struct Case
    {
        const char *name;
        QByteArray body;
        bool accepted;
    };
    // Zero bytes form valid records, since both block lengths read as 0. 48 bytes hold exactly 2
    // records; 71 is one byte less than the 72 that 3 would need; 24 bytes hold 1, far from the
    // 100000 announced.
    const Case cases[] = {
        {"as many as fit", int32le(2) + QByteArray(48, '\0'), true},
        {"one more than fits", int32le(3) + QByteArray(48, '\0'), false},
        {"one more than fits, a byte short of it", int32le(3) + QByteArray(71, '\0'), false},
        {"a hundred thousand in the room of one", int32le(100000) + QByteArray(24, '\0'), false},
    };
    for (const Case &c: cases) {
        // readEventsLog is called directly with a fresh vector because its capacity, checked
        // below, is what shows whether room was reserved.
        OvBusinessActionDataList records;
        EXPECT_EQ(OvMediaServerReplyProcessor::readEventsLog(c.body, &records), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(records.size(), 2) << c.name;
        } else {
            EXPECT_TRUE(records.isEmpty()) << c.name;
            EXPECT_EQ(records.capacity(), 0) << c.name;
        }
    }
}

TEST(MediaServerReplies, ImagesAreDecodedUnlessTheHeaderAnnouncesTooManyPixels)
{
    const Outcome ok = process(Connection::ImageObject, testPngOf(QSize(4, 3)));
    ASSERT_EQ(ok.status, 0);
    EXPECT_EQ(ok.value.value<QImage>().size(), QSize(4, 3));

    // A PNG header claiming 20000 x 2 pixels; the decoder never gets to allocate.
    QByteArray huge = testPngOf(QSize(2, 2));
    // In a PNG an 8-byte signature and a 4-byte chunk length come before the chunk type at offset
    // 12, so the width is at offset 16, in big-endian order. The height stays 2.
    qToBigEndian<quint32>(20000, reinterpret_cast<uchar *>(huge.data() + 16));
    // The chunk checksum covers the 4 type bytes and the 13 header bytes, 17 from offset 12, and
    // is stored right after them at offset 29. It has to be recomputed, or the image could be
    // refused for a bad checksum instead of its announced size.
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(huge.constData() + 12), 17));
    qToBigEndian<quint32>(crc, reinterpret_cast<uchar *>(huge.data() + 29));
    TestMessageCapture capture;
    const Outcome refused = process(Connection::ImageObject, huge);
    EXPECT_EQ(refused.status, -1);
    EXPECT_TRUE(refused.value.value<QImage>().isNull());

    // A valid picture is not decoded when the status is non-zero.
    EXPECT_TRUE(process(Connection::ImageObject, testPngOf(QSize(4, 3)), 99).value.value<QImage>().isNull());
}

// Does not use process(), which listens to the generic overload only: these objects have no typed
// result, so the test must also see the form with just a status and a handle, and confirm that a
// typed one stays silent.
TEST(MediaServerReplies, MovesReportOnlyTheStatusForms)
{
    // Has to run before the spies are created, because QSignalSpy can record an argument such as
    // OvTimeReply only if its type is known to the meta-type system.
    ovRegisterCommonMetaTypes();
    for (int object: {int(Connection::PtzMoveToObject), int(Connection::PtzStopObject),
                      int(Connection::PtzContinuousMoveObject), int(Connection::CameraAddObject)}) {
        auto *processor = new OvMediaServerReplyProcessor(object);
        QSignalSpy statusOnly(processor, SIGNAL(finished(int, int)));
        QSignalSpy generic(processor, SIGNAL(finished(int, QVariant, int)));
        QSignalSpy typed(processor, SIGNAL(finished(int, OvTimeReply, int)));
        OvHTTPRawResponse response;
        response.msgBody = "<xPos>1</xPos>";
        processor->processReply(response, 9);
        ASSERT_EQ(statusOnly.count(), 1) << object;
        EXPECT_EQ(statusOnly[0][1].toInt(), 9);
        ASSERT_EQ(generic.count(), 1) << object;
        // The generic form still fires for these objects but carries an invalid variant, even
        // though the body contains an xPos element.
        EXPECT_FALSE(generic[0][1].value<QVariant>().isValid());
        EXPECT_EQ(typed.count(), 0);
        // Must be read before the deferred deletions are flushed below, since the processor may no
        // longer exist after that.
        EXPECT_TRUE(processor->isFinished());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(process(99, "x").count, 0) << "an unknown object reports nothing";
}
