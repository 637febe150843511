/*
 * Pins the exact texts, template values and camera links that OvBusinessStringsHelper makes from
 * business events. A test builds event parameters that carry a resource id, wraps them in a mail
 * action where the helper needs one, and compares the result with literal strings. The helper
 * finds the resource by its id in the global pool, which the fixture fills with one media server
 * and one camera below it. Links also depend on the central server's URLs and on the camera
 * history, both global state, so a test sets these before it asks for a link.
 */
#include <gtest/gtest.h>

#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinessstringshelper.h"
#include "connection/ovappserverconnectionfactory.h"
#include "devices/ovcamerahistory.h"
#include "devices/ovmediaserverresource.h"
#include "network/ovresolveaddress.h"
#include "resource/ovresourcepool.h"
#include "support/resource_testresources.h"

using namespace OvBusiness;

namespace {

// 2023-11-14 22:13:20.123 UTC.
const qint64 kTime = Q_INT64_C(1700000000123456);
// kTime counts microseconds, so its last six digits are the fraction that this text drops. Links
// carry the same moment in milliseconds: 1700000000123456 / 1000 = 1700000000123.
const QString kTimeText = QStringLiteral("22:13:20");
const QString kDateText = QStringLiteral("Tue Nov 14 2023");

// A network resource filed under its physical id.
class StringsTestCamera: public OvNetworkResource
{
public:
    QString getUniqueId() const override { return QStringLiteral("cam-") + getPhysicalId(); }
};

// The central server's URLs as the connect step leaves them: the default URL,
// and the public URL on another host when publicIp is given.
void setCentralServer(const char *defaultUrl, const char *publicIp = nullptr)
{
    OvAppServerConnectionFactory::setDefaultUrl(QUrl(QLatin1String(defaultUrl)));
    if (publicIp)
        OvAppServerConnectionFactory::setPublicIp(QLatin1String(publicIp));
}

class BusinessStrings: public ::testing::Test
{
protected:
    void SetUp() override
    {
        OvResourcePool::setInstance(&pool);
        // The server comes first because the camera takes its id as parent.
        server = addServer(7, QStringLiteral("MS1"), QStringLiteral("http://10.0.0.5:7001"));
        camera = addCamera(9, QStringLiteral("Cam1"), QStringLiteral("AA-BB"), server->getId());
    }

    void TearDown() override
    {
        // The URL is static state of the factory and would otherwise carry over into the next
        // test.
        OvAppServerConnectionFactory::setDefaultUrl(QUrl());
        OvResourcePool::setInstance(nullptr);
    }

    OvMediaServerResourcePtr addServer(int id, const QString &name, const QString &url)
    {
        OvMediaServerResourcePtr result(new OvMediaServerResource());
        result->setId(OvId(id));
        result->setName(name);
        result->setUrl(url);
        // Camera history periods name their server by this guid, not by its id: id 7 gives
        // {server-7}.
        result->setGuid(QStringLiteral("{server-%1}").arg(id));
        // A link skips a server from the camera history that is offline, so servers start out
        // online.
        result->setStatus(OvResource::Online);
        pool.addResource(result);
        return result;
    }

    OvNetworkResourcePtr addCamera(int id, const QString &name, const QString &physicalId, OvId parent)
    {
        OvNetworkResourcePtr result(new StringsTestCamera());
        result->setId(OvId(id));
        result->setName(name);
        result->setPhysicalId(physicalId);
        result->setUrl(QStringLiteral("http://192.168.1.10:80/video"));
        result->setParentId(parent);
        pool.addResource(result);
        return result;
    }

    // With the default id 0 the event has no resource that the pool could find.
    static OvBusinessEventParameters params(EventType type, OvId resource = OvId(0))
    {
        OvBusinessEventParameters p;
        p.setEventType(type);
        p.setEventTimestamp(kTime);
        p.setEventResourceId(resource);
        return p;
    }

    // The count stands for how often the action's own event occurred. It matters only when no
    // collected events are passed along with the action.
    static OvAbstractBusinessActionPtr mailFor(const OvBusinessEventParameters &runtime, int count = 1)
    {
        OvAbstractBusinessActionPtr action = OvBusinessActionFactory::createAction(AT_SendMail, runtime);
        action->setAggregationCount(count);
        return action;
    }

    OvResourcePool pool;
    OvMediaServerResourcePtr server;
    OvNetworkResourcePtr camera;
};

} // namespace

TEST_F(BusinessStrings, TitleNamesTheEventAndItsResource)
{
    struct Case
    {
        // A plain int, so that the table can also hold 9 and 1003, numbers that get the general
        // "Unknown Event" title.
        int type;
        const char *withServer;
        const char *withoutResource;
    };
    const Case cases[] = {
        {0, "Motion on MS1", "Motion on "},
        {1, "Camera MS1 was disconnected", "Camera  was disconnected"},
        {2, "Storage Failure at MS1", "Storage Failure at "},
        {3, "Network Issue at MS1", "Network Issue at "},
        {4, "Camera IP Conflict at MS1", "Camera IP Conflict at "},
        {5, "Input on MS1", "Input on "},
        {6, "Media Server \"MS1\" Failure", "Media Server \"\" Failure"},
        {7, "Media Server \"MS1\" Conflict", "Media Server \"\" Conflict"},
        {8, "Undefined event has occured on MS1", "Undefined event has occured on "},
        {9, "Unknown Event has occured", "Unknown Event has occured"},
        {1003, "Unknown Event has occured", "Unknown Event has occured"},
    };
    for (const Case &c: cases) {
        EXPECT_EQ(OvBusinessStringsHelper::eventAtResource(params(EventType(c.type), server->getId()), false),
                  QLatin1String(c.withServer))
            << c.type;
        // Id 0 finds no resource and the name becomes empty, while the words around it stay. That
        // is why "Camera  was disconnected" has two spaces.
        EXPECT_EQ(OvBusinessStringsHelper::eventAtResource(params(EventType(c.type)), false),
                  QLatin1String(c.withoutResource))
            << c.type;
    }
    // With the address wanted, the host of the server's URL follows its name in brackets; port
    // 7001 is left out.
    EXPECT_EQ(OvBusinessStringsHelper::eventAtResource(params(ET_MediaServerFailure, server->getId()), true),
              QStringLiteral("Media Server \"MS1 (10.0.0.5)\" Failure"));
    EXPECT_EQ(OvBusinessStringsHelper::eventSource(params(ET_CameraMotion, OvId(99)), true), QString())
        << "an unknown resource";
}

TEST_F(BusinessStrings, ResourceNameWithTheHostOfItsUrl)
{
    // Has a URL with a host but is not a network resource, so the name has to come back without an
    // address even when one is wanted.
    const TestResourcePtr plain = makeTestResource(QStringLiteral("plain"), OvId(30));
    plain->setName(QStringLiteral("Plain"));
    plain->setUrl(QStringLiteral("http://10.9.9.9:80"));
    struct Case
    {
        const char *name;
        // The rows share the camera object, so each one brings its own URL and does not depend on
        // what an earlier row left behind.
        OvResourcePtr resource;
        QString url;
        bool useAddress;
        const char *text;
    };
    const Case cases[] = {
        {"camera", camera, QStringLiteral("http://192.168.1.10:80/video"), true, "Cam1 (192.168.1.10)"},
        {"camera, no address wanted", camera, QStringLiteral("http://192.168.1.10:80/video"), false, "Cam1"},
        {"camera, URL without scheme", camera, QStringLiteral("192.168.1.11"), true, "Cam1 (192.168.1.11)"},
        {"camera, empty URL", camera, QString(), true, "Cam1"},
        {"remote server", server, QStringLiteral("http://10.0.0.5:7001"), true, "MS1 (10.0.0.5)"},
        {"not a network resource", plain, QStringLiteral("http://10.9.9.9:80"), true, "Plain"},
        {"null", OvResourcePtr(), QString(), true, ""},
    };
    for (const Case &c: cases) {
        // The null row has no object to take a URL; resourceName itself must accept the null
        // pointer and return an empty text.
        if (c.resource)
            c.resource->setUrl(c.url);
        EXPECT_EQ(OvBusinessStringsHelper::resourceName(c.resource, c.useAddress), QLatin1String(c.text)) << c.name;
    }

    struct Host
    {
        const char *url;
        const char *host;
    };
    // The rows fix where the text is cut. After a scheme the result ends before the port's colon;
    // with no port the path stays, as in cam.local/path. A text without a scheme comes back whole,
    // including :554.
    const Host hosts[] = {
        {"http://cam.local:8080/path", "cam.local"},
        {"http://cam.local/path", "cam.local/path"},
        {"rtsp://10.0.0.1", "10.0.0.1"},
        {"10.0.0.1:554", "10.0.0.1:554"},
        {"", ""},
    };
    for (const Host &h: hosts)
        EXPECT_EQ(OvBusinessStringsHelper::urlHost(QLatin1String(h.url)), QLatin1String(h.host)) << h.url;
}

TEST_F(BusinessStrings, ReasonOnlyWhereItFitsTheEvent)
{
    struct Case
    {
        int type;
        int reason;
        const char *text;
        const char *expected;
    };
    // A reason yields text only together with an event type it belongs to: packet loss (3) works
    // for a network issue (3) but gives nothing for a storage failure (2). Its text must split at
    // the semicolon into exactly two parts. "100;107" fills both numbers and ";" gives two empty
    // ones, while "1;2;3" and "7" give no text at all.
    const Case cases[] = {
        {3, 1, "5", "No video frame received during last 5 seconds"},
        {3, 2, "", "Connection to camera was unexpectedly closed"},
        {3, 3, "100;107", "RTP packet loss detected, prev seq.=100 next seq.=107"},
        {3, 3, ";", "RTP packet loss detected, prev seq.= next seq.="},
        {3, 3, "1;2;3", ""},
        {3, 3, "7", ""},
        {2, 3, "1;2", ""},
        {6, 4, "", "Server terminated"},
        {6, 5, "", "Server started after crash"},
        {2, 6, "smb://nas/rec", "I/O Error occured at smb://nas/rec"},
        {2, 7, "smb://nas/rec", "Not enough HDD/SSD speed for recording to smb://nas/rec"},
        {6, 6, "smb://nas/rec", ""},
        {3, 4, "", ""},
        {3, 0, "x", ""},
    };
    for (const Case &c: cases) {
        OvBusinessEventParameters p = params(EventType(c.type));
        // The cast lets the table pair any reason number with any event type, including pairs that
        // do not belong together.
        p.setReasonCode(EventReason(c.reason));
        p.setReasonText(QLatin1String(c.text));
        EXPECT_EQ(OvBusinessStringsHelper::eventReason(p), QLatin1String(c.expected)) << c.type << "/" << c.reason;
    }
}

TEST_F(BusinessStrings, DetailsPerEventType)
{
    OvBusinessEventParameters ip = params(ET_CameraIpConflict);
    ip.setSource(QStringLiteral("10.0.0.9"));
    // List order decides the numbering, which starts at 1: AA-01 becomes camera #1 and AA-02
    // camera #2.
    ip.setConflicts({QStringLiteral("AA-01"), QStringLiteral("AA-02")});
    EXPECT_EQ(OvBusinessStringsHelper::eventDetails(ip, QStringLiteral("\n")),
              QStringLiteral("Conflict address: 10.0.0.9\nCamera #1 MAC: AA-01\nCamera #2 MAC: AA-02"));

    OvBusinessEventParameters servers = params(ET_MediaServerConflict);
    servers.setConflicts({QStringLiteral("10.1.1.1"), QStringLiteral("10.1.1.2")});
    // Here the delimiter stands in front of each server line, so the text begins with <br>, unlike
    // the camera conflict above, which begins with its address line.
    EXPECT_EQ(OvBusinessStringsHelper::eventDetails(servers, QStringLiteral("<br>")),
              QStringLiteral("<br>Conflicting VT #1: 10.1.1.1<br>Conflicting VT #2: 10.1.1.2"));

    OvBusinessEventParameters input = params(ET_CameraInput);
    input.setInputPortId(QStringLiteral("in3"));
    EXPECT_EQ(OvBusinessStringsHelper::eventDetails(input, QStringLiteral("\n")), QStringLiteral("Input port: in3"));

    OvBusinessEventParameters failure = params(ET_MediaServerFailure);
    // The reason reaches the details as a line of its own behind "Reason: ", worded as in the
    // reason table.
    failure.setReasonCode(ER_ServerTerminated);
    EXPECT_EQ(OvBusinessStringsHelper::eventDetails(failure, QStringLiteral("\n")),
              QStringLiteral("Reason: Server terminated"));
    // A motion event adds no details, and no stray delimiter either.
    EXPECT_EQ(OvBusinessStringsHelper::eventDetails(params(ET_CameraMotion), QStringLiteral("\n")), QString());
}

TEST_F(BusinessStrings, TimestampsInTheSingleAndTheRepeatedForm)
{
    const OvBusinessEventParameters p = params(ET_CameraMotion);
    const QString single = QStringLiteral("Time: %1 on %2").arg(kTimeText, kDateText);
    // Counts 0 and 1 both give the single form; the repeated form needs a count of at least 2.
    EXPECT_EQ(OvBusinessStringsHelper::eventTimestamp(p, 0), single);
    EXPECT_EQ(OvBusinessStringsHelper::eventTimestamp(p, 1), single);
    EXPECT_EQ(OvBusinessStringsHelper::eventTimestamp(p, 3),
              QStringLiteral("First occurence: %1 on %2 (3 times total)").arg(kTimeText, kDateText));
    // The short form puts the date before the time, the long form above the time before the date.
    EXPECT_EQ(OvBusinessStringsHelper::eventTimestampShort(p, 1), kDateText + QLatin1Char(' ') + kTimeText);
    EXPECT_EQ(OvBusinessStringsHelper::eventTimestampShort(p, 2),
              QStringLiteral("2 times, first: %1 %2").arg(kDateText, kTimeText));
}

TEST_F(BusinessStrings, AggregatedDetailsListEveryKindOfEvent)
{
    OvBusinessEventParameters noFrame = params(ET_NetworkIssue, camera->getId());
    noFrame.setReasonCode(ER_NetworkNoFrame);
    noFrame.setReasonText(QStringLiteral("5"));
    // The copy keeps the reason text "5", which the message for a closed connection does not use.
    OvBusinessEventParameters closed = noFrame;
    closed.setReasonCode(ER_NetworkConnectionClosed);
    const QString single = QStringLiteral("Time: %1 on %2").arg(kTimeText, kDateText);
    const QString twice = QStringLiteral("First occurence: %1 on %2 (2 times total)").arg(kTimeText, kDateText);

    // The collected list is empty, so the event and the count of 2 both come from the action.
    EXPECT_EQ(OvBusinessStringsHelper::aggregatedEventDetails(mailFor(noFrame, 2), {}, QStringLiteral("|")),
              twice + QStringLiteral("|Reason: No video frame received during last 5 seconds"))
        << "without collected events the action's own event and count";

    // One closed and two equal noFrame events: the equal ones merge into a single entry with count
    // 2, which leaves two entries in the text.
    OvBusinessAggregationInfo info;
    info.append(closed);
    info.append(noFrame);
    info.append(noFrame);
    // The action's own count is 1 here, so "2 times total" can only come from the collected
    // events. The merged noFrame entry is listed first although closed was appended before it.
    EXPECT_EQ(OvBusinessStringsHelper::aggregatedEventDetails(mailFor(noFrame), info, QStringLiteral("|")),
              twice + QStringLiteral("|Reason: No video frame received during last 5 seconds|") + single
                  + QStringLiteral("|Reason: Connection to camera was unexpectedly closed"));

    // Set before both descriptions, so the missing Url line in the first one is due to its flags
    // and not to a missing server.
    setCentralServer("https://127.0.0.1:7443", "198.51.100.7");
    const OvBusinessEventParameters motion = params(ET_CameraMotion, camera->getId());
    // With both flags off the lines end in a newline, the source has no address and there is no
    // Url line.
    EXPECT_EQ(OvBusinessStringsHelper::eventDescription(mailFor(motion), {}, false, false),
              QStringLiteral("Event: Motion on Camera\nSource: Cam1\n") + single + QLatin1Char('\n'));
    // With both flags on the lines end in <br>, the source shows its address and the link appears.
    // The link uses the public host, because the default URL points to loopback.
    EXPECT_EQ(OvBusinessStringsHelper::eventDescription(mailFor(motion), {}, true, true),
              QStringLiteral("Event: Motion on Camera<br>Source: Cam1 (192.168.1.10)<br>"
                             "Url: https://198.51.100.7:7443/web/camera?physical_id=AA-BB&pos=1700000000123<br>")
                  + single + QStringLiteral("<br>"));
}

TEST_F(BusinessStrings, TemplateContextOfAnEvent)
{
    OvBusinessEventParameters ip = params(ET_CameraIpConflict, camera->getId());
    ip.setSource(QStringLiteral("10.0.0.9"));
    ip.setConflicts({QStringLiteral("AA-01"), QStringLiteral("AA-02")});
    // The count of 1 selects the single short timestamp, without a "times" prefix.
    const QVariantHash details = OvBusinessStringsHelper::eventDetailsContext(ip, 1);
    EXPECT_EQ(details.value(QStringLiteral("timestamp")).toString(), kDateText + QLatin1Char(' ') + kTimeText);
    EXPECT_EQ(details.value(QStringLiteral("cameraConflictAddress")).toString(), QStringLiteral("10.0.0.9"));
    const QVariantList conflicts = details.value(QStringLiteral("cameraConflicts")).toList();
    // ASSERT stops the test here, since the lines below index the list and would run past the end
    // of a shorter one.
    ASSERT_EQ(conflicts.size(), 2);
    // Index 1 carries number 2, because the numbers shown to the reader start at 1.
    EXPECT_EQ(conflicts[1].toHash().value(QStringLiteral("number")), QVariant(2));
    EXPECT_EQ(conflicts[1].toHash().value(QStringLiteral("mac")).toString(), QStringLiteral("AA-02"));

    const QVariantHash nonMotion = OvBusinessStringsHelper::eventDescriptionContext(mailFor(ip), {}, false);
    EXPECT_EQ(nonMotion.value(QStringLiteral("productName")).toString(), QStringLiteral("Orlenta"));
    EXPECT_EQ(nonMotion.value(QStringLiteral("event")).toString(), QStringLiteral("Camera IP Conflict"));
    EXPECT_EQ(nonMotion.value(QStringLiteral("source")).toString(), QStringLiteral("Cam1"));
    // Checks that the key is absent, not merely empty: for this event the context has no link
    // entries at all.
    EXPECT_FALSE(nonMotion.contains(QStringLiteral("urlint")));
    EXPECT_FALSE(nonMotion.contains(QStringLiteral("urlext")));
    // The list of collected events is empty, yet there is one entry: the action's own event takes
    // its place.
    EXPECT_EQ(nonMotion.value(QStringLiteral("aggregated")).toList().size(), 1);

    // This URL contains a login, and the two links expected below must come out without it.
    setCentralServer("https://admin:pw@127.0.0.1:7443", "198.51.100.7");
    OvBusinessAggregationInfo info;
    info.append(params(ET_CameraMotion, camera->getId()));
    info.append(params(ET_CameraMotion, camera->getId()));
    const QVariantHash motion =
        OvBusinessStringsHelper::eventDescriptionContext(mailFor(params(ET_CameraMotion, camera->getId())), info, false);
    EXPECT_EQ(motion.value(QStringLiteral("urlext")).toString(),
              QStringLiteral("https://198.51.100.7:7443/web/camera?physical_id=AA-BB&pos=1700000000123"));
    EXPECT_EQ(motion.value(QStringLiteral("urlint")).toString(),
              QStringLiteral("https://10.0.0.5:7443/web/camera?physical_id=AA-BB&pos=1700000000123"));
    const QVariantList aggregated = motion.value(QStringLiteral("aggregated")).toList();
    // Two equal motion events merge into one entry with count 2. Had the action's own event been
    // added to them, the count below would be 3.
    ASSERT_EQ(aggregated.size(), 1) << "the collected events replace the action's own";
    EXPECT_EQ(aggregated[0].toHash().value(QStringLiteral("timestamp")).toString(),
              QStringLiteral("2 times, first: %1 %2").arg(kDateText, kTimeText));
}

// The two links of a motion mail ask about the same central server: a name
// is looked up once, however many links need it (a slow name server would
// otherwise hold the mail up several times over).
TEST_F(BusinessStrings, MotionLinksLookEachNameUpOnce)
{
    // localhost comes from the hosts file: no name server is asked.
    setCentralServer("https://localhost:7443");
    // The counter keeps running across the process, so only the difference counts. It is read
    // after setCentralServer, which leaves out any lookup made while setting the URL.
    const int before = resolveAddressLookupCountForTest();
    const QVariantHash motion =
        OvBusinessStringsHelper::eventDescriptionContext(mailFor(params(ET_CameraMotion, camera->getId())), {}, false);
    // The context holds two links and both have to know whether localhost is loopback; the second
    // must reuse the answer of the first.
    EXPECT_EQ(resolveAddressLookupCountForTest() - before, 1);
    const QString link = QStringLiteral("https://10.0.0.5:7443/web/camera?physical_id=AA-BB&pos=1700000000123");
    EXPECT_EQ(motion.value(QStringLiteral("urlint")).toString(), link) << "on loopback: the media server's host";
    EXPECT_EQ(motion.value(QStringLiteral("urlext")).toString(), link);
}

TEST_F(BusinessStrings, CameraLinkChoosesTheReachableHost)
{
    const OvBusinessEventParameters motion = params(ET_CameraMotion, camera->getId());
    // Path and query are the same in every row, so the table varies only host and port.
    const QString tail = QStringLiteral("/web/camera?physical_id=AA-BB&pos=1700000000123");
    struct Case
    {
        const char *name;
        const char *defaultUrl;
        const char *publicIp;
        bool useExternal;
        const char *hostAndPort;
    };
    const Case cases[] = {
        {"real public host", "https://127.0.0.1:7443", "198.51.100.7", true, "198.51.100.7:7443"},
        {"internal link prefers the default URL", "https://u:p@203.0.113.2:7001", "198.51.100.7", false,
         "203.0.113.2:7001"},
        {"public on loopback falls back to the default URL", "https://203.0.113.2:7001", "127.0.0.1", true,
         "203.0.113.2:7001"},
        {"both on loopback: the media server's host", "https://u:p@127.0.0.1:7443", nullptr, true, "10.0.0.5:7443"},
        {"both on loopback, no public port", "https://127.0.0.1", nullptr, false, "10.0.0.5:80"},
    };
    for (const Case &c: cases) {
        setCentralServer(c.defaultUrl, c.publicIp);
        EXPECT_EQ(OvBusinessStringsHelper::urlForCamera(motion, c.useExternal),
                  QStringLiteral("https://") + QLatin1String(c.hostAndPort) + tail)
            << c.name;
    }

    // The last row's central server is still set here, so this and the following empty results
    // come from the event's resource.
    EXPECT_EQ(OvBusinessStringsHelper::urlForCamera(params(ET_CameraMotion), true), QString()) << "no camera";
    EXPECT_EQ(OvBusinessStringsHelper::urlForCamera(params(ET_CameraMotion, OvId(99)), true), QString()) << "unknown";
    // Parent id 55 is not in the pool, so the camera is found but no media server for it.
    const OvNetworkResourcePtr orphan = addCamera(10, QStringLiteral("Orphan"), QStringLiteral("CC-DD"), OvId(55));
    EXPECT_EQ(OvBusinessStringsHelper::urlForCamera(params(ET_CameraMotion, orphan->getId()), true), QString())
        << "no media server";
    EXPECT_EQ(OvBusinessStringsHelper::urlForCamera(params(ET_CameraMotion, server->getId()), true), QString())
        << "a server is no camera with a parent";
}

TEST_F(BusinessStrings, CameraLinkFollowsTheCameraHistory)
{
    const OvMediaServerResourcePtr second = addServer(8, QStringLiteral("MS2"), QStringLiteral("http://10.0.0.6:7001"));
    const OvNetworkResourcePtr moved = addCamera(11, QStringLiteral("Moved"), QStringLiteral("EE-FF"), server->getId());
    OvCameraHistoryPtr history(new OvCameraHistory());
    // The physical id ties the history to the camera. The fixture does not clear the global
    // history pool, so this test uses an id of its own and leaves the links for AA-BB alone.
    history->setPhysicalId(QStringLiteral("EE-FF"));
    const qint64 eventMs = kTime / 1000;
    // Start and length are in milliseconds: this period begins 60 s before the event and lasts 30
    // s, so it ends exactly where the next one starts.
    history->addTimePeriod(OvCameraTimePeriod(eventMs - 60000, 30000, server->getGuid()));
    // Starts 30 s before the event, and the length of -1 leaves it open, so the event falls in
    // this period and belongs to MS2.
    history->addTimePeriod(OvCameraTimePeriod(eventMs - 30000, -1, second->getGuid()));
    OvCameraHistoryPool::instance()->addCameraHistory(history);

    setCentralServer("https://127.0.0.1:7443");
    EXPECT_EQ(OvBusinessStringsHelper::urlForCamera(params(ET_CameraMotion, moved->getId()), true),
              QStringLiteral("https://10.0.0.6:7443/web/camera?physical_id=EE-FF&pos=1700000000123"));

    // The history still names MS2 for this moment; only its status changes, and that alone sends
    // the link back to the parent MS1.
    second->setStatus(OvResource::Offline);
    EXPECT_EQ(OvBusinessStringsHelper::urlForCamera(params(ET_CameraMotion, moved->getId()), true),
              QStringLiteral("https://10.0.0.5:7443/web/camera?physical_id=EE-FF&pos=1700000000123"))
        << "an offline server does not count: the camera's own server";
}
