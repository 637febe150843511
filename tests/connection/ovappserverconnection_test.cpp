/*
 * Checks OvAppServerConnection against a fake central server: what each call puts on the wire, how
 * replies become typed results and how failures are told. The fixture points the shared defaults
 * of OvAppServerConnectionFactory at the fake and takes a connection from it. A test sets replies
 * by object name, makes its calls, and reads the requests back from the fake. Blocking calls
 * return a status and fill output parameters; asynchronous ones return a handle and deliver to a
 * receiver that has to be waited for. Defaults such as the client guid are taken when a connection
 * is created, so they have to be set before that.
 */
#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkReply>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "business/ovbusinessactions.h"
#include "business/ovbusinesseventrule.h"
#include "business/ovemailattachment.h"
#include "connection/ovappserverconnection.h"
#include "connection/ovappserverconnectionfactory.h"
#include "connection_bodies.h"
#include "connection_testsupport.h"
#include "devices/ovabstractstorageresource.h"
#include "devices/ovcameraconnections.h"
#include "foundation/ovservertimesource.h"
#include "resource/ovresourcetype.h"
#include "support/messagecapture.h"
#include "support/testlogfile.h"

namespace {

// Qt matches these texts at run time, so a misspelt signature compiles and then fails to connect.
// The types are written in Qt's normalized form, without the const and the reference that the
// slots declare.
const char kResourcesSlot[] = SLOT(at_resources(int, OvResourceList, int));
const char kRawSlot[] = SLOT(at_raw(OvHTTPRawResponse, int));
const char kStatusSlot[] = SLOT(at_status(int, int));
const char kVariantSlot[] = SLOT(at_variant(int, QVariant, int));
const char kBoolSlot[] = SLOT(at_bool(int, bool, int));
const char kConnectSlot[] = SLOT(at_connectInfo(int, OvConnectInfoPtr, int));

// What a connection without a client guid puts in front of a request's own parameters. The time
// request and the deletes of resources and rules go without it.
const QByteArray kQuery("format=pb&guid=");

// The fake's URL on a port where nothing listens any more.
QUrl urlOnAClosedPort(const FakeCentralServer &fake)
{
    // The inner server is destroyed at the end of its block and gives up its port, and only the
    // number is kept. Scheme, host and user info stay those of the running fake, so a request to
    // the new URL differs in nothing but the port.
    quint16 closedPort;
    {
        FakeCentralServer gone;
        closedPort = gone.port();
    }
    QUrl url = fake.url();
    url.setPort(closedPort);
    return url;
}

// Runs each test with a started session, a listening fake and a connection made from the factory's
// defaults. Those defaults are shared by the whole process, so whatever is set here has to be
// taken back in TearDown(), or a later test would start with it.
class AppServerConnection: public SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        ASSERT_TRUE(fake.isListening());
        // Set before the default URL, because the synchronised clock may ask for the time as soon
        // as there is one.
        fake.setReply("time", FakeCentralReply::ok("1700000000123"));
        OvAppServerConnectionFactory::setDefaultUrl(fake.url());
        OvAppServerConnectionFactory::setAuthKey(QStringLiteral("K"));
        OvAppServerConnectionFactory::setDefaultFactory(&factory);
        // Created last, since a connection keeps what the defaults were at its creation;
        // ValuesArriveIntact relies on this for the client guid.
        connection = OvAppServerConnectionFactory::createConnection();
    }

    // The connection goes first, then the defaults, then the session. The registered factory is a
    // member of this fixture, so the pointer to it must be cleared before the fixture is
    // destroyed.
    void TearDown() override
    {
        connection.reset();
        OvAppServerConnectionFactory::setDefaultUrl(QUrl());
        OvAppServerConnectionFactory::setAuthKey(QString());
        OvAppServerConnectionFactory::setDefaultFactory(nullptr);
        SessionTest::TearDown();
    }

    // The one request that arrived since the last call. The synchronised
    // clock asks for the server's time on its own whenever a default URL is
    // set; those requests count only when asked for.
    FakeCentralRequest takeRequest(bool timeRequests = false)
    {
        QList<FakeCentralRequest> requests;
        // An asynchronous send may return before its request has arrived, hence the polling. The
        // list is built anew on each try; otherwise a request seen twice would count twice.
        testWaitUntil([&] {
            requests.clear();
            for (const FakeCentralRequest &request: fake.requests()) {
                if ((request.objectName() == "time") == timeRequests)
                    requests.append(request);
            }
            return !requests.isEmpty();
        });
        // A second request is reported as a failure, but the test goes on. If none came in time,
        // the caller gets a default request, so that its comparisons fail instead of reading from
        // an empty list.
        EXPECT_EQ(requests.size(), 1);
        // Drops everything recorded, the clock's own requests included, so that the next call to
        // takeRequest() sees only what is sent from here on.
        fake.clearRequests();
        return requests.isEmpty() ? FakeCentralRequest() : requests.last();
    }

    FakeCentralServer fake;
    ConnectionBodies::CameraFactory factory;
    OvApiPbSerializer serializer;
    OvAppServerConnectionPtr connection;
    ReplyCollector collector;
};

// Like the helpers below, returns a new object on each call. The body a row expects and the body
// it sends are therefore made from two separate objects with the same values.
OvVirtualCameraResourcePtr camera(int id)
{
    CameraTestCameraPtr result(new CameraTestCamera());
    result->setId(OvId(id));
    result->setTypeId(OvId(3));
    return result;
}

OvLayoutResourcePtr layout(int id)
{
    OvLayoutResourcePtr result(new OvLayoutResource());
    result->setId(OvId(id));
    return result;
}

OvUserResourcePtr user(int id)
{
    OvUserResourcePtr result(new OvUserResource());
    result->setId(OvId(id));
    return result;
}

OvBusinessEventRulePtr rule()
{
    OvBusinessEventRulePtr result(new OvBusinessEventRule());
    result->setId(OvId(5));
    result->setEventType(OvBusiness::ET_MediaServerFailure);
    result->setActionType(OvBusiness::AT_SendMail);
    return result;
}

} // namespace

// Makes the calls of a table one after another and compares each request with its row: method,
// path, raw query, auth key and body. The replies play no part, so the output variables and the
// collector are there only because the calls require them. A new request method is covered by
// adding a row.
TEST_F(AppServerConnection, EveryRequestOfTheTable)
{
    using Send = std::function<void()>;
    struct Row
    {
        const char *name;
        Send send;
        const char *method;
        const char *path;
        QByteArray query;
        // Null: no auth key header at all.
        const char *authKey;
        QByteArray body;
    };
    const OvMediaServerResourcePtr server = ConnectionBodies::server(7);
    // These two give the numbers in the rows that set several resources at once. Recording is sent
    // as 3 and Offline as 0, and only the second server is disabled. The parameters are numbered
    // from 1, which gives id1=5, status1=3, id2=6 and status2=0, and in the other row disabled1=0
    // and disabled2=1.
    OvResourcePtr status5(ConnectionBodies::server(5));
    status5->setStatus(OvResource::Recording);
    OvResourcePtr status6(ConnectionBodies::server(6));
    status6->setStatus(OvResource::Offline);
    status6->setDisabled(true);
    const OvKvPairList settings{OvKvPair(QStringLiteral("smtpHost"), QStringLiteral("mx"))};
    const OvAbstractBusinessActionPtr action(
        new OvCommonBusinessAction(OvBusiness::AT_ShowPopup, OvBusinessEventParameters()));
    const OvCameraHistoryItem item(QStringLiteral("AA-BB"), 1000, QStringLiteral("{g}"));

    // Collects what a serializer call writes. The expected bodies come from the fixture's own
    // serializer, so the rows check that the right object is sent in the right form, not that the
    // encoding itself is correct.
    auto bytes = [](const std::function<void(QByteArray &)> &write) {
        QByteArray data;
        write(data);
        return data;
    };
    const QByteArray serverBody = bytes([&](QByteArray &d) { serializer.serialize(server, d); });
    const QByteArray cameraBody = bytes([&](QByteArray &d) { serializer.serialize(camera(12), d); });
    const QByteArray ruleBody = bytes([&](QByteArray &d) { serializer.serializeBusinessRule(rule(), d); });
    const QByteArray settingsBody = bytes([&](QByteArray &d) { serializer.serializeSettings(settings, d); });
    // The outputs are declared outside the table because its lambdas capture them by reference and
    // run only in the loop below.
    OvConnectInfoPtr info;
    OvResourceList resources;
    OvResourcePtr resource;
    OvMediaServerResourceList servers;
    OvVirtualCameraResourceList cameras;
    OvLayoutResourceList layouts;
    OvUserResourceList users;
    OvResourceTypeList types;
    OvBusinessEventRuleList rules;
    OvCameraHistoryList histories;
    OvHTTPRawResponse raw;
    QObject *c = &collector;

    // Some rows show a rule of their own. The item for getObjects() is split at its equals sign:
    // "id=3" becomes a parameter, while "a=b=c" has two signs and is left out. File names are
    // percent-encoded, so the slash in "../x" becomes %2F and the name stays one path segment. Of
    // "db\0bytes" only "db" is expected, as a C string ends at its zero. Saving through a plain
    // resource pointer reaches the same path as saving the camera itself.
    const Row rows[] = {
        {"connectSync", [&] { connection->connectSync(info); }, "GET", "/api/connect/", kQuery, "K", {}},
        {"connectAsync", [&] { connection->connectAsync(c, kConnectSlot); }, "GET", "/api/connect/", kQuery, "K", {}},
        {"testConnectionAsync", [&] { connection->testConnectionAsync(c, kConnectSlot); }, "GET", "/api/connect/",
         kQuery + "&ping=1", "K", {}},
        {"disconnectSync", [&] { connection->disconnectSync(); }, "POST", "/api/disconnect/", kQuery, "K", {}},
        {"getCurrentTime", [&] { connection->getCurrentTime(); }, "GET", "/api/time/", "", nullptr, {}},
        {"getResources", [&] { connection->getResources(resources); }, "GET", "/api/resource/", kQuery, "K", {}},
        {"getResource", [&] { connection->getResource(OvId(5), resource); }, "GET", "/api/resource/",
         kQuery + "&id=5", "K", {}},
        {"getServers", [&] { connection->getServers(servers); }, "GET", "/api/server/", kQuery, "K", {}},
        {"getCameras", [&] { connection->getCameras(cameras, OvId(7)); }, "GET", "/api/camera/",
         kQuery + "&parent_id=7", "K", {}},
        {"getLayouts", [&] { connection->getLayouts(layouts); }, "GET", "/api/layout/", kQuery, "K", {}},
        {"getUsers", [&] { connection->getUsers(users); }, "GET", "/api/user/", kQuery, "K", {}},
        {"getResourceTypes", [&] { connection->getResourceTypes(types); }, "GET", "/api/resourceType/", kQuery, "K",
         {}},
        {"getBusinessRules", [&] { connection->getBusinessRules(rules); }, "GET", "/api/businessRule/", kQuery, "K",
         {}},
        {"sendGetResources", [&] { connection->sendGetResources(c, kRawSlot); }, "GET", "/api/resource/", kQuery,
         "K", {}},
        {"sendGetBusinessRules", [&] { connection->sendGetBusinessRules(c, kRawSlot); }, "GET",
         "/api/businessRule/", kQuery, "K", {}},
        {"getCameraHistoryList", [&] { connection->getCameraHistoryList(histories); }, "GET",
         "/api/cameraServerItem/", kQuery, "K", {}},
        {"getBusinessRulesAsync", [&] { connection->getBusinessRulesAsync(c, kVariantSlot); }, "GET",
         "/api/businessRule/", kQuery, nullptr, {}},
        {"getKvPairsAsync", [&] { connection->getKvPairsAsync(c, kVariantSlot); }, "GET", "/api/kvPair/", kQuery,
         nullptr, {}},
        {"getSettingsAsync", [&] { connection->getSettingsAsync(c, kVariantSlot); }, "GET", "/api/setting/", kQuery,
         nullptr, {}},
        {"getObjects with one item", [&] { connection->getObjects(QStringLiteral("camera"), QStringLiteral("id=3"), raw); },
         "GET", "/api/camera/", kQuery + "&id=3", "K", {}},
        {"getObjects with two equals signs",
         [&] { connection->getObjects(QStringLiteral("camera"), QStringLiteral("a=b=c"), raw); }, "GET",
         "/api/camera/", kQuery, "K", {}},
        {"saveAsync server", [&] { connection->saveAsync(server, c, kResourcesSlot); }, "POST", "/api/server/",
         kQuery, "K", serverBody},
        {"saveAsync camera", [&] { connection->saveAsync(camera(12), c, kResourcesSlot); }, "POST", "/api/camera/",
         kQuery, "K", cameraBody},
        {"saveAsync any resource picks the kind", [&] { connection->saveAsync(OvResourcePtr(camera(12)), c, kResourcesSlot); },
         "POST", "/api/camera/", kQuery, "K", cameraBody},
        {"saveAsync user", [&] { connection->saveAsync(user(3), c, kResourcesSlot); }, "POST", "/api/user/", kQuery,
         "K", bytes([&](QByteArray &d) { serializer.serialize(user(3), d); })},
        {"saveAsync layout", [&] { connection->saveAsync(layout(4), c, kResourcesSlot); }, "POST", "/api/layout/",
         kQuery, "K", bytes([&](QByteArray &d) { serializer.serialize(layout(4), d); })},
        {"saveAsync cameras", [&] { connection->saveAsync(OvVirtualCameraResourceList{camera(12)}, c, kResourcesSlot); },
         "POST", "/api/camera/", kQuery, "K",
         bytes([&](QByteArray &d) { serializer.serializeCameras(OvVirtualCameraResourceList{camera(12)}, d); })},
        {"saveAsync layouts", [&] { connection->saveAsync(OvLayoutResourceList{layout(4)}, c, kResourcesSlot); },
         "POST", "/api/layout/", kQuery, "K",
         bytes([&](QByteArray &d) { serializer.serializeLayouts(OvLayoutResourceList{layout(4)}, d); })},
        {"saveAsync rule", [&] { connection->saveAsync(rule(), c, kVariantSlot); }, "POST", "/api/businessRule/",
         kQuery, "K", ruleBody},
        {"saveSync server", [&] { connection->saveSync(server); }, "POST", "/api/server/", kQuery, "K", serverBody},
        {"saveSync camera", [&] { connection->saveSync(camera(12)); }, "POST", "/api/camera/", kQuery, "K", cameraBody},
        {"saveSync rule", [&] { connection->saveSync(rule()); }, "POST", "/api/businessRule/", kQuery, "K", ruleBody},
        {"addCameraHistoryItem", [&] { connection->addCameraHistoryItem(item); }, "POST", "/api/cameraServerItem/",
         kQuery, "K", bytes([&](QByteArray &d) { serializer.serializeCameraServerItem(item, d); })},
        {"saveKvPairsAsync", [&] { connection->saveKvPairsAsync(server, settings, c, kVariantSlot); }, "POST",
         "/api/kvPair/", kQuery, "K", bytes([&](QByteArray &d) { serializer.serializeKvPairs(server, settings, d); })},
        {"saveSettingsAsync", [&] { connection->saveSettingsAsync(settings, c, kVariantSlot); }, "POST",
         "/api/setting/", kQuery, "K", settingsBody},
        {"testEmailSettingsAsync", [&] { connection->testEmailSettingsAsync(settings, c, kBoolSlot); }, "POST",
         "/api/testEmailSettings/", kQuery, "K", settingsBody},
        {"sendEmailAsync",
         [&] { connection->sendEmailAsync(QStringLiteral("ops@example.com"), QStringLiteral("S"), QStringLiteral("M"), 300, c, kBoolSlot); },
         "POST", "/api/email/", kQuery, "K", bytes([&](QByteArray &d) {
             // The call passes one address as a string and no attachments; the body is expected to
             // hold a list of one address and an empty attachment list.
             serializer.serializeEmail(QStringList{QStringLiteral("ops@example.com")}, QStringLiteral("S"),
                                       QStringLiteral("M"), OvEmailAttachmentList(), 300, d);
         })},
        {"broadcastBusinessAction", [&] { connection->broadcastBusinessAction(action, c, kRawSlot); }, "POST",
         "/api/businessAction/", kQuery, "K", bytes([&](QByteArray &d) { serializer.serializeBusinessAction(action, d); })},
        {"setResourceStatusAsync", [&] { connection->setResourceStatusAsync(OvId(5), OvResource::Recording, c, kRawSlot); },
         "POST", "/api/status/", kQuery + "&id=5&status=3", "K", {}},
        {"setResourceDisabledAsync", [&] { connection->setResourceDisabledAsync(OvId(5), true, c, kRawSlot); },
         "POST", "/api/disabled/", kQuery + "&id=5&disabled=1", "K", {}},
        {"setResourcesStatusAsync", [&] { connection->setResourcesStatusAsync({status5, status6}, c, kRawSlot); },
         "POST", "/api/status/", kQuery + "&id1=5&status1=3&id2=6&status2=0", "K", {}},
        {"setResourcesDisabledAsync", [&] { connection->setResourcesDisabledAsync({status5, status6}, c, kRawSlot); },
         "POST", "/api/disabled/", kQuery + "&id1=5&disabled1=0&id2=6&disabled2=1", "K", {}},
        {"setResourceStatus", [&] { connection->setResourceStatus(OvId(5), OvResource::Offline); }, "POST",
         "/api/status/", kQuery + "&id=5&status=0", "K", {}},
        {"setPanicMode", [&] { connection->setPanicMode(2); }, "POST", "/api/panic/", kQuery + "&mode=2", "K", {}},
        {"deleteAsync camera", [&] { connection->deleteAsync(camera(42), c, kRawSlot); }, "DELETE", "/api/camera/",
         "id=42", nullptr, {}},
        {"deleteAsync server", [&] { connection->deleteAsync(server, c, kRawSlot); }, "DELETE", "/api/server/",
         "id=7", nullptr, {}},
        {"deleteAsync user", [&] { connection->deleteAsync(OvResourcePtr(user(3)), c, kRawSlot); }, "DELETE",
         "/api/user/", "id=3", nullptr, {}},
        {"deleteAsync layout", [&] { connection->deleteAsync(layout(4), c, kRawSlot); }, "DELETE", "/api/layout/",
         "id=4", nullptr, {}},
        {"deleteAsync rule", [&] { connection->deleteAsync(5, c, kRawSlot); }, "DELETE", "/api/businessRule/", "id=5",
         nullptr, {}},
        {"dumpDatabaseAsync", [&] { connection->dumpDatabaseAsync(c, kRawSlot); }, "GET", "/api/dumpdb/", kQuery, "K",
         {}},
        {"restoreDatabaseAsync", [&] { connection->restoreDatabaseAsync("db\0bytes", c, kRawSlot); }, "POST",
         "/api/restoredb/", kQuery, "K", "db"},
        {"resetBusinessRulesAsync", [&] { connection->resetBusinessRulesAsync(c, kRawSlot); }, "POST",
         "/api/resetBusinessRules/", kQuery, "K", {}},
        {"getFileAsync", [&] { connection->getFileAsync(QStringLiteral("a b.txt"), c, kVariantSlot); }, "GET",
         "/api/getfile/a%20b.txt/", kQuery, "K", {}},
        {"deleteFileAsync", [&] { connection->deleteFileAsync(QStringLiteral("x.txt"), c, kStatusSlot); }, "DELETE",
         "/api/rmfile/x.txt/", kQuery, "K", {}},
        {"listDirectoryAsync cannot climb", [&] { connection->listDirectoryAsync(QStringLiteral("../x"), c, kVariantSlot); },
         "GET", "/api/listdir/..%2Fx/", kQuery, "K", {}},
        {"sendSyncPostRequest", [&] { connection->sendSyncPostRequest(OvAppServerObject::Setting, "b", nullptr); },
         "POST", "/api/setting/", kQuery, "K", "b"},
        {"sendAsyncPostRequest",
         [&] { connection->sendAsyncPostRequest(OvAppServerObject::Setting, "b", "OvKvPairList", c, kVariantSlot); },
         "POST", "/api/setting/", kQuery, "K", "b"},
    };
    for (const Row &row: rows) {
        SCOPED_TRACE(row.name);
        row.send();
        // Only the row for getCurrentTime asks for time requests; in the others they are the
        // clock's and are skipped. The call also waits, so a request has arrived and been cleared
        // before the next row sends its own.
        const FakeCentralRequest request = takeRequest(QByteArray(row.path) == "/api/time/");
        EXPECT_EQ(request.method, QByteArray(row.method)) << row.name;
        EXPECT_EQ(request.path, QByteArray(row.path)) << row.name;
        EXPECT_EQ(request.rawQuery, row.query) << row.name;
        // Absence is checked by counting, because a header sent with an empty value would be
        // something else than no header.
        if (row.authKey) {
            EXPECT_EQ(request.header("X-Halvern-AuthKey"), QByteArray(row.authKey)) << row.name;
        } else {
            EXPECT_EQ(request.headerCount("X-Halvern-AuthKey"), 0) << row.name;
        }
        // Expected in every row, so the calls that leave out the auth key still send the
        // credentials from the URL.
        EXPECT_EQ(request.header("Authorization"), QByteArray("Basic YWRtaW46UHctOGYzWnEh")) << row.name;
        EXPECT_EQ(request.body, row.body) << row.name;
    }
}

TEST_F(AppServerConnection, FreshConnectionSendsTheConnectHandshake)
{
    OvConnectInfoPtr info;
    connection->connectSync(info);
    const FakeCentralRequest request = takeRequest();
    EXPECT_EQ(request.method + ' ' + request.path + '?' + request.rawQuery, QByteArray("GET /api/connect/?format=pb&guid="));
    EXPECT_EQ(request.header("Authorization"), QByteArray("Basic YWRtaW46UHctOGYzWnEh"));
    EXPECT_EQ(request.header("X-Halvern-AuthKey"), QByteArray("K"));
    // The content type does not follow the format named in the query: it is text/xml even on this
    // GET, which asks for pb.
    EXPECT_EQ(request.header("Content-Type"), QByteArray("text/xml"));

    // Uses its own URL with a null password and takes the rest from the factory. The Authorization
    // header is still sent, so a missing password does not turn it off.
    const OvAppServerConnectionPtr noPassword =
        OvAppServerConnectionFactory::createConnection(fake.url(QStringLiteral("admin"), QString()));
    noPassword->connectSync(info);
    EXPECT_EQ(takeRequest().header("Authorization"), QByteArray("Basic YWRtaW46"));
}

TEST_F(AppServerConnection, ValuesArriveIntact)
{
    // Nearly each of these signs means something in a query: & and ; can separate pairs, # ends
    // the query, % starts an escape and + may be read as a space. The "%41" near the end would
    // turn into "A" if the text were decoded once too often.
    const QString awkward = QStringLiteral("a+b&c;d:e#f%g h%41=");
    OvAppServerConnectionFactory::setClientGuid(awkward);
    const OvAppServerConnectionPtr withGuid = OvAppServerConnectionFactory::createConnection();
    // Can be taken back at once, because the connection just created keeps the guid it was given.
    OvAppServerConnectionFactory::setClientGuid(QString());
    OvHTTPRawResponse raw;
    // The value leaves out the tail of the guid with its equals sign, since getObjects() drops an
    // item that has two of them.
    withGuid->getObjects(QStringLiteral("camera"), QStringLiteral("name=") + QStringLiteral("a+b&c;d:e#f%g h"), raw);
    const FakeCentralRequest request = takeRequest();
    // Parses the query as it arrived. FullyDecoded then undoes the escaping, so the comparison is
    // with the text the caller passed in.
    const QUrlQuery query(QString::fromLatin1(request.rawQuery));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("guid"), QUrl::FullyDecoded), awkward);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded), QStringLiteral("a+b&c;d:e#f%g h"));
}

TEST_F(AppServerConnection, FileNamesStayOneSegmentOrAreRefused)
{
    // Line breaks and a zero have no place in a request path, and a bare "." or ".." is a step in
    // the path, not a name. Only the whole name counts for the last two: "../x" is accepted in the
    // table above, as one escaped segment.
    const QStringList names{QStringLiteral("a\nb"), QStringLiteral("a\rb"), QStringLiteral("a") + QChar(0),
                            QStringLiteral(".."), QStringLiteral(".")};
    for (const QString &name: names) {
        EXPECT_EQ(connection->getFileAsync(name, &collector, kVariantSlot), -1);
        EXPECT_EQ(connection->deleteFileAsync(name, &collector, kStatusSlot), -1);
        EXPECT_EQ(connection->listDirectoryAsync(name, &collector, kVariantSlot), -1);
        EXPECT_EQ(connection->addFileAsync(name, "xy", &collector, kStatusSlot), -1);
    }
    // A request known to be sent serves as the probe. takeRequest() accepts exactly one besides
    // the clock's, so anything sent by the refused calls would show up next to it.
    OvConnectInfoPtr info;
    connection->connectSync(info);
    EXPECT_EQ(takeRequest().objectName(), QByteArray("connect")) << "nothing else was sent";
}

TEST_F(AppServerConnection, MultipartUploadByteForByte)
{
    // A request that goes out has a handle above 0, unlike the -1 of a refused name.
    ASSERT_GT(connection->addFileAsync(QStringLiteral("a.txt"), "xy", &collector, kStatusSlot), 0);
    const FakeCentralRequest request = takeRequest();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, QByteArray("/api/putfile/"));
    EXPECT_EQ(request.rawQuery, kQuery);
    EXPECT_EQ(request.header("Content-Type"),
              QByteArray("multipart/form-data; boundary=------------------------------0d5e4fc23bba"));
    EXPECT_EQ(request.headerCount("Content-Length"), 1);
    // The whole body counts: 46 bytes for the opening boundary line, 67 for the disposition line,
    // 42 for the content type with the empty line after it, 4 for "xy" and its line break, and 48
    // for the closing boundary line, 207 in all. A change to the file name or the content changes
    // this number.
    EXPECT_EQ(request.header("Content-Length"), QByteArray("207"));
    // In the body a boundary line has two dashes more in front than the header's boundary, and the
    // closing one has two more behind it, as the multipart format requires.
    EXPECT_EQ(request.body, QByteArray("--------------------------------0d5e4fc23bba\r\n"
                                       "Content-Disposition: form-data; name=\"filedata\"; filename=\"a.txt\"\r\n"
                                       "Content-Type: application/octet-stream\r\n\r\n"
                                       "xy\r\n"
                                       "--------------------------------0d5e4fc23bba--\r\n"));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().status, 0);

    // A quote inside the name would end the filename parameter early, so it is sent as %22.
    connection->addFileAsync(QStringLiteral("say \"hi\".txt"), "", &collector, kStatusSlot);
    EXPECT_TRUE(takeRequest().body.contains("filename=\"say %22hi%22.txt\"\r\n"));
}

TEST_F(AppServerConnection, EmptyMailAndUnsupportedKindsSendNothing)
{
    TestMessageCapture warnings;
    // The message text is empty, and the mail is refused with -1 before a request is made.
    // Receiver and subject alone are not enough.
    EXPECT_EQ(connection->sendEmailAsync(QStringLiteral("ops@example.com"), QStringLiteral("S"), QString(), 300,
                                         &collector, kBoolSlot),
              -1);
    // A storage is a resource that this connection can neither save nor delete. Both calls return
    // 0, not the -1 of the refused mail, so a caller that waits for a reply has to treat 0 as no
    // handle too.
    const OvResourcePtr storage(new OvAbstractStorageResource());
    EXPECT_EQ(connection->saveAsync(storage, &collector, kResourcesSlot), 0);
    EXPECT_EQ(connection->deleteAsync(storage, &collector, kRawSlot), 0);
    EXPECT_TRUE(warnings.contains(QStringLiteral("Cannot delete resources of type OvAbstractStorageResource")));
    OvConnectInfoPtr info;
    connection->connectSync(info);
    EXPECT_EQ(takeRequest().objectName(), QByteArray("connect")) << "nothing else was sent";
}

TEST_F(AppServerConnection, TypedResults)
{
    OvConnectInfoPtr info;
    fake.setReply("connect", FakeCentralReply::ok(ConnectionBodies::connectInfo("2.1.0.5225", 7009)));
    EXPECT_EQ(connection->connectSync(info), 0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, OvSoftwareVersion(2, 1, 0, 5225));
    EXPECT_EQ(info->proxyPort, 7009);

    // The reply carries the auth key header twice, and the later value is the one returned.
    fake.setReply("server", FakeCentralReply::ok(ConnectionBodies::servers(7), {{"X-Halvern-AuthKey", "first"},
                                                                                {"X-Halvern-AuthKey", "second"}}));
    OvMediaServerResourceList servers;
    QByteArray authKey;
    EXPECT_EQ(connection->saveSync(ConnectionBodies::server(7), servers, authKey), 0);
    ASSERT_EQ(servers.size(), 1);
    EXPECT_EQ(servers[0]->getId(), OvId(7));
    EXPECT_EQ(authKey, QByteArray("second"));

    // An empty body decodes as a list of no servers, so the call succeeds. Both outputs still hold
    // something from before, which shows that they are overwritten and not just left as they were.
    fake.setReply("server", FakeCentralReply::ok(QByteArray()));
    authKey = "stale";
    EXPECT_EQ(connection->saveSync(ConnectionBodies::server(7), servers, authKey), 0);
    EXPECT_TRUE(servers.isEmpty());
    EXPECT_TRUE(authKey.isEmpty()) << "a reply without servers has no key";

    // The HTTP answer is a success and only the decoding fails, so the -1 is the client's own and
    // no network error.
    fake.setReply("resource", FakeCentralReply::ok(ConnectionBodies::garbage()));
    OvResourceList resources;
    EXPECT_EQ(connection->getResources(resources), -1);
    EXPECT_TRUE(resources.isEmpty());

    // Status and value say different things: the request went through, so the status is 0, but
    // "OK\n" is not read as a yes. A caller has to look at both.
    fake.setReply("email", FakeCentralReply::ok("OK\n"));
    connection->sendEmailAsync(QStringLiteral("a@b"), QStringLiteral("S"), QStringLiteral("M"), 300, &collector, kBoolSlot);
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().status, 0);
    EXPECT_EQ(collector.last().value, QVariant(false));

    fake.setReply("kvPair", FakeCentralReply::ok(ConnectionBodies::kvPairs()));
    const int handle = connection->getKvPairsAsync(&collector, kVariantSlot);
    // The collector keeps the earlier replies, so each wait names the total so far: 1 for the
    // mail, 2 here, 3 for the directory list.
    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_EQ(collector.last().handle, handle);
    EXPECT_EQ(collector.last().value.value<OvKvPairs>().size(), 1) << "a QVariant slot gets the generic signal";

    TestMessageCapture warnings;
    // The same handling as in the JSON tests of the abstract connection: an answer that is no JSON
    // gives status 1 and a warning with its text.
    fake.setReply("listdir", FakeCentralReply::ok("not json"));
    connection->listDirectoryAsync(QStringLiteral("logs"), &collector, kVariantSlot);
    ASSERT_TRUE(collector.waitFor(3));
    EXPECT_EQ(collector.last().status, 1);
    EXPECT_TRUE(warnings.contains(QStringLiteral("Error parsing JSON reply:\nnot json\n\n")));
}

TEST_F(AppServerConnection, ConnectToNobodyGivesTheErrorAndARecord)
{
    const QUrl url = urlOnAClosedPort(fake);
    OvConnectInfoPtr info;
    // A record is handed out even though nobody answered, with its fields at their defaults.
    // Whether the connect worked must therefore be read from the status and not from the pointer.
    EXPECT_EQ(OvAppServerConnectionFactory::createConnection(url)->connectSync(info),
              int(QNetworkReply::ConnectionRefusedError));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->proxyPort, 0);
}

TEST_F(AppServerConnection, CurrentTimeAndPanicMode)
{
    TestMessageCapture warnings;
    fake.setReply("time", FakeCentralReply::ok("1700000000123"));
    EXPECT_EQ(connection->getCurrentTime(), Q_INT64_C(1700000000123));

    // A lower bound for the fallback: the local clock is read after this moment, so its value
    // cannot be smaller, while a 0 or an error code would be.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    fake.setReply("time", FakeCentralReply::ok("soon"));
    EXPECT_GE(connection->getCurrentTime(), before) << "a body that is no number gives the local clock";
    fake.setReply("time", FakeCentralReply::error(500));
    EXPECT_GE(connection->getCurrentTime(), before);
    EXPECT_TRUE(warnings.contains(QStringLiteral("Can't read time from Vantrel")));

    // The returned bool tells whether the call failed, so code that tests it for true enters its
    // failure branch.
    EXPECT_FALSE(connection->setPanicMode(1)) << "accepted";
    fake.setReply("panic", FakeCentralReply::error(500));
    EXPECT_TRUE(connection->setPanicMode(1)) << "failed";
}

TEST_F(AppServerConnection, LoadersFillThePools)
{
    // The body names one type with id 55, which is looked up in the pool afterwards.
    fake.setReply("resourceType", FakeCentralReply::ok(ConnectionBodies::resourceTypes()));
    EXPECT_TRUE(initResourceTypes(connection));
    EXPECT_TRUE(OvResourceTypePool::instance()->getResourceType(OvId(55)));

    fake.setReply("cameraServerItem", FakeCentralReply::ok(ConnectionBodies::cameraHistory()));
    EXPECT_TRUE(initCameraHistory(connection));
    EXPECT_TRUE(OvCameraHistoryPool::instance()->getCameraHistory(QStringLiteral("AA-BB")));

    // Captures all levels, so that the texts are found whichever level the loaders write them
    // with.
    TestMessageCapture messages(TestMessageCapture::AllMessages);
    // The second load fails while the pool still holds type 55, so the check below can tell a kept
    // pool from an emptied one.
    fake.setReply("resourceType", FakeCentralReply::error(500));
    EXPECT_FALSE(initResourceTypes(connection));
    EXPECT_TRUE(OvResourceTypePool::instance()->getResourceType(OvId(55))) << "a failed load keeps the pool";
    EXPECT_TRUE(messages.contains(QStringLiteral("Can't get resource types: HTTP 500 Internal Server Error")));
    fake.setReply("cameraServerItem", FakeCentralReply::error(500));
    EXPECT_FALSE(initCameraHistory(connection));
    EXPECT_TRUE(messages.contains(QStringLiteral("OvMain::run(): Can't get cameras history. Reason: HTTP 500 Internal Server Error")));
}

TEST_F(AppServerConnection, StallingServerEndsEveryRequest)
{
    fake.setDefaultReply(FakeCentralReply::stall());
    // Replaces the 15 seconds of the fixture. With those, the four replies would not come within
    // the 10 seconds allowed below.
    sessionManager->setTransferTimeoutForTest(kTestStallTimeoutMs);
    QElapsedTimer timer;
    timer.start();
    // Four asynchronous requests with different kinds of reply are left open while a blocking one
    // is made, so each path has to notice the time-out and still report.
    connection->getKvPairsAsync(&collector, kVariantSlot);
    connection->connectAsync(&collector, kConnectSlot);
    connection->deleteAsync(5, &collector, kRawSlot);
    connection->addFileAsync(QStringLiteral("a"), "x", &collector, kStatusSlot);
    OvResourceList resources;
    EXPECT_NE(connection->getResources(resources), 0);
    ASSERT_TRUE(collector.waitFor(4, 10000));
    for (const CollectedReply &reply: collector.replies())
        EXPECT_NE(reply.status, 0);
    // Less than one time-out of the fixture for all five requests, so a request that kept the old
    // value would break this bound.
    EXPECT_LT(timer.elapsed(), 15000);
}

TEST_F(UnstartedSessionTest, RequestsBeforeTheClientStartsFail)
{
    FakeCentralServer fake;
    ConnectionBodies::CameraFactory factory;
    OvApiPbSerializer serializer;
    // Built directly, since this fixture sets no defaults for the factory to use.
    OvAppServerConnection connection(fake.url(), &factory, &serializer, QString(), QStringLiteral("K"));
    OvResourceList resources;
    EXPECT_EQ(connection.getResources(resources), -1);
    ReplyCollector collector;
    // No request reaches the fake, yet the slot is called. A receiver that waits for its reply is
    // thus released even without a running client.
    connection.getKvPairsAsync(&collector, kVariantSlot);
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().status, -1) << "the dropped request still finishes";
    EXPECT_TRUE(fake.requests().isEmpty());
}

TEST_F(AppServerConnection, CameraSavesAndTheServerClockGoThroughTheDefaultServer)
{
    // Neither this object nor the clock below is handed a connection. Both find the server through
    // the factory's default URL, which the fixture has pointed at the fake.
    const std::shared_ptr<OvCameraSaveConnection> saver = ovCreateCameraSaveConnection();
    ASSERT_TRUE(saver);
    EXPECT_EQ(saver->saveSync(camera(12)), 0);
    const FakeCentralRequest save = takeRequest();
    EXPECT_EQ(save.method + ' ' + save.path, QByteArray("POST /api/camera/"));

    const std::shared_ptr<OvServerTimeSource> clock = OvServerTimeSource::instance();
    ASSERT_TRUE(clock);
    EXPECT_TRUE(clock->isAvailable());
    qint64 serverTime = 0;
    EXPECT_TRUE(clock->requestTime(&serverTime));
    EXPECT_EQ(serverTime, Q_INT64_C(1700000000123));
    // Only a number above 0 is taken as a time. All three answers arrive as successes, so it is
    // the body that makes the call fail.
    for (const char *body: {"0", "-5", "later"}) {
        fake.setReply("time", FakeCentralReply::ok(body));
        EXPECT_FALSE(clock->requestTime(&serverTime)) << body;
    }
    fake.setReply("time", FakeCentralReply::error(500));
    QString failure;
    EXPECT_FALSE(clock->requestTime(&serverTime, &failure));
    EXPECT_EQ(failure, QStringLiteral("HTTP 500 Internal Server Error")) << "the reason the clock tells";

    // The clock looks at the default URL when it is asked, so clearing it takes effect on an
    // instance that already exists.
    OvAppServerConnectionFactory::setDefaultUrl(QUrl());
    EXPECT_FALSE(clock->isAvailable()) << "no default URL";
}

// A time request that never went out (refused by a client that is
// stopping, or ended by the stop while it was being made) is no failure of
// the central server's: the clock has nothing to tell. The client's thread
// is held meanwhile, so that the client still counts as ready.
TEST_F(AppServerConnection, ATimeRequestThatNeverWentOutLeavesNoFailure)
{
    const std::shared_ptr<OvServerTimeSource> clock = OvServerTimeSource::instance();
    ASSERT_TRUE(clock);
    OvSessionManager *manager = sessionManager;
    const struct
    {
        const char *name;
        bool stopWhileMade;
    } cases[] = {{"refused while the client stops", false}, {"ended by the stop while made", true}};
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        // Shared: the client's thread may reach the gate after the test.
        const auto gate = std::make_shared<QMutex>();
        // Locked before the lambda is queued, so that the client's thread is sure to stop at it.
        gate->lock();
        // Runs in the session manager's thread and blocks there on the gate. The stop is emitted
        // after this call and waits in the queue behind it, which is why isReady() stays true
        // until the gate is opened.
        QMetaObject::invokeMethod(manager, [gate] { QMutexLocker hold(gate.get()); }, Qt::QueuedConnection);
        // The two cases differ in when the stop comes. With the hook it is emitted once the
        // blocking call is registered, so it ends a request under way; without it the stop comes
        // first, and the request is refused.
        if (c.stopWhileMade) {
            OvSessionManager::setSyncCallRegisteredHookForTest([manager] { emit manager->aboutToBeStopped(); });
        } else {
            emit manager->aboutToBeStopped();
        }
        qint64 serverTime = 0;
        QString failure;
        EXPECT_FALSE(clock->requestTime(&serverTime, &failure));
        // The hook is static and would act on every later blocking call, so it is removed before
        // the next request.
        OvSessionManager::setSyncCallRegisteredHookForTest(nullptr);
        EXPECT_TRUE(manager->isReady()) << "the client's thread is held";
        EXPECT_EQ(failure.toStdString(), "");
        gate->unlock();

        // The opened gate lets the queued stop run. Waiting for its end makes sure that the
        // request below meets a stopped client and not one still stopping.
        ASSERT_TRUE(testWaitUntil([manager] { return !manager->isReady(); }));
        failure.clear();
        EXPECT_FALSE(clock->requestTime(&serverTime, &failure));
        EXPECT_EQ(failure.toStdString(), "") << "stopped";
        // Started again because the next case, and the check after the loop, need a running
        // client.
        emit manager->aboutToBeStarted();
        ASSERT_TRUE(testWaitUntil([manager] { return manager->isReady(); }));
    }
    // The counterpart: this request reaches the server and fails there, so the reason is filled
    // in. Without it, a clock that never told a reason would pass the cases above.
    fake.setReply("time", FakeCentralReply::error(500));
    QString failure;
    qint64 serverTime = 0;
    EXPECT_FALSE(clock->requestTime(&serverTime, &failure));
    EXPECT_EQ(failure.toStdString(), "HTTP 500 Internal Server Error") << "one that went out fails with its reason";
}

TEST_F(AppServerConnection, SecretsStayOutOfTheLog)
{
    // Debug messages are recorded as well, so the checks cover the detailed lines and not just
    // warnings.
    TestLogFile log(OV_LOG_DEBUG2);
    ovInstallLogMessageHandler();
    // The stalling reply below has to run into the time-out for several requests in a row, so it
    // is kept very short.
    sessionManager->setTransferTimeoutForTest(300);
    // Set before the connection is created, which is when the key is taken, and unusual enough to
    // be searched for in the log.
    OvAppServerConnectionFactory::setAuthKey(QStringLiteral("Key-77aa"));
    const OvAppServerConnectionPtr keyed = OvAppServerConnectionFactory::createConnection();
    const QUrl refusedUrl = urlOnAClosedPort(fake);
    const OvAppServerConnectionPtr refused = OvAppServerConnectionFactory::createConnection(refusedUrl);

    OvConnectInfoPtr info;
    OvResourceList resources;
    // Goes through the ways a request can fail: refused, answered with an error, not answered and
    // closed. Each can lead to a different log text. One error body contains a searched text
    // itself, so a log line that quoted the body would be found.
    for (const FakeCentralReply &reply: {FakeCentralReply::error(401), FakeCentralReply::error(500, "Pw-8f3Zq!"),
                                         FakeCentralReply::stall(), FakeCentralReply::drop()}) {
        fake.setDefaultReply(reply);
        keyed->connectSync(info);
        keyed->getResources(resources);
        keyed->getCurrentTime();
        // Writes the reason for a failed load to the log itself, so this text is covered too.
        initResourceTypes(keyed);
    }
    refused->connectSync(info);
    refused->getCurrentTime();

    const QString text = log.text();
    // Shows that the log did record the connections; on an empty log the three checks below would
    // prove nothing. The user name may appear in the URL, the password may not.
    EXPECT_TRUE(text.contains(QStringLiteral("Creating connection to the Vantrel https://admin@localhost:")));
    EXPECT_FALSE(text.contains(QStringLiteral("Pw-8f3Zq!"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Key-77aa"))) << text.toStdString();
    // The credentials travel in Base64 in the Authorization header, so they are searched for in
    // that form as well.
    EXPECT_FALSE(text.contains(QLatin1String(QByteArray("admin:Pw-8f3Zq!").toBase64()))) << text.toStdString();
}

// The loads without blocking: the raw reply reaches the receiver in its
// thread, and reading it gives what the blocking form gives, failures and
// their text included.
TEST_F(AppServerConnection, LoadsSentWithoutBlockingReadAsTheBlockingOnes)
{
    QByteArray rulesBody;
    serializer.serializeBusinessRules(OvBusinessEventRuleList{rule()}, rulesBody);
    const struct
    {
        const char *name;
        FakeCentralReply resources;
        FakeCentralReply rules;
        bool answer;
    } cases[] = {
        {"an answer", FakeCentralReply::ok(ConnectionBodies::servers(7)), FakeCentralReply::ok(rulesBody), true},
        {"a body that does not decode", FakeCentralReply::ok(ConnectionBodies::garbage()),
         FakeCentralReply::ok(ConnectionBodies::garbage()), false},
        {"500", FakeCentralReply::htmlPage(500), FakeCentralReply::htmlPage(500), false},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        const bool answer = c.answer;
        fake.setReply("resource", c.resources);
        fake.setReply("businessRule", c.rules);
        // A new connection for each case starts without an error from the one before. Its results
        // are the reference for the requests sent without blocking.
        const OvAppServerConnectionPtr blocking = OvAppServerConnectionFactory::createConnection();
        OvResourceList expectedResources;
        OvBusinessEventRuleList expectedRules;
        const int resourcesStatus = blocking->getResources(expectedResources);
        // Read right after the call it belongs to, because the next failing call on the same
        // connection may replace the text.
        const QByteArray resourcesError = blocking->lastErrorText();
        const int rulesStatus = blocking->getBusinessRules(expectedRules);
        const QByteArray rulesError = blocking->lastErrorText();
        EXPECT_EQ(resourcesStatus == 0, answer);
        EXPECT_EQ(rulesStatus == 0, answer);
        if (!answer)
            EXPECT_NE(rulesError, QByteArray("Unknown error")) << "the failure is told";

        QList<OvHTTPRawResponse> raw;
        QList<int> handles;
        // The callback writes to the two lists above, which are declared first so that they
        // outlive the receiver.
        OvRawReplyReceiver receiver([&](const OvHTTPRawResponse &response, int handle) {
            raw.append(response);
            handles.append(handle);
        });
        const char *const slot = SLOT(at_reply(OvHTTPRawResponse,int));
        const int resourcesHandle = connection->sendGetResources(&receiver, slot);
        // The second request is sent only after the first reply is there. That fixes the order, so
        // raw[0] holds the resources and raw[1] the rules.
        ASSERT_TRUE(testWaitUntil([&] { return raw.size() == 1; }));
        const int rulesHandle = connection->sendGetBusinessRules(&receiver, slot);
        ASSERT_TRUE(testWaitUntil([&] { return raw.size() == 2; }));
        EXPECT_EQ(handles, (QList<int>{resourcesHandle, rulesHandle}));

        OvResourceList resources;
        // Reading takes place on another connection than the reference calls, and also sets that
        // connection's error text, which is compared below.
        EXPECT_EQ(connection->readResources(raw[0], resources), resourcesStatus);
        EXPECT_EQ(resources.size(), expectedResources.size());
        if (!answer)
            EXPECT_EQ(connection->lastErrorText(), resourcesError);
        OvBusinessEventRuleList rules;
        EXPECT_EQ(connection->readBusinessRules(raw[1], rules), rulesStatus);
        EXPECT_EQ(rules.size(), expectedRules.size());
        if (!answer)
            EXPECT_EQ(connection->lastErrorText(), rulesError);
    }
    // Three cases with one blocking and one non-blocking request each make 6, so reading a raw
    // reply sends nothing of its own.
    EXPECT_EQ(fake.requestsFor("resource").size(), 6);
}

// Only a 2xx answer is one: a redirect that is not followed, an error page,
// each is a failure with its status, and the connection says why.
TEST_F(AppServerConnection, AnswersOutsideTwoHundredFailWithTheirStatus)
{
    struct Case
    {
        const char *name;
        FakeCentralReply reply;
        int httpStatus;
        const char *lastError;
    };
    const Case cases[] = {
        {"302 without a body", FakeCentralReply::redirect("/elsewhere/"), 302, "HTTP 302 Found"},
        {"302 with a page", FakeCentralReply::htmlPage(302, "/elsewhere/"), 302, "HTTP 302 Found"},
        {"401 with a page", FakeCentralReply::htmlPage(401), 401, "HTTP 401 Unauthorized"},
        {"403 with a page", FakeCentralReply::htmlPage(403), 403, "HTTP 403 Forbidden"},
        {"500 with a page", FakeCentralReply::htmlPage(500), 500, "HTTP 500 Internal Server Error"},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        fake.setReply("connect", c.reply);
        fake.setReply("resource", c.reply);
        // Created anew for each case, because a connection remembers its last error and the check
        // below expects that there is none yet.
        const OvAppServerConnectionPtr fresh = OvAppServerConnectionFactory::createConnection();
        EXPECT_EQ(fresh->lastErrorText(), QByteArray("Unknown error")) << "nothing failed yet";

        OvConnectInfoPtr info;
        EXPECT_NE(fresh->connectSync(info), 0);
        ASSERT_TRUE(info);
        // The record exists here as well, but with the default version, so a page that came with
        // the error has not been taken for connect data.
        EXPECT_EQ(info->version.toString(), QStringLiteral("0.0.0.0")) << "nothing read from the page";
        EXPECT_EQ(fresh->lastErrorText(), QByteArray(c.lastError));

        OvResourceList resources;
        EXPECT_NE(fresh->getResources(resources), 0);
        EXPECT_TRUE(resources.isEmpty());

        // The raw form hands out the response itself, so the HTTP status can be compared exactly.
        // The typed calls above only show that their status is not 0.
        OvHTTPRawResponse raw;
        EXPECT_NE(fresh->getObjects(QStringLiteral("resource"), QString(), raw), 0);
        EXPECT_EQ(raw.httpStatus, c.httpStatus);
    }

    // A network error names itself; a body that does not decode says so.
    fake.setReply("connect", FakeCentralReply::ok("not a message"));
    OvConnectInfoPtr info;
    // The request succeeds and the body does not decode, which gives -1 as in TypedResults. The
    // exact wording is left open: there must be a text, and it must not be the one for no failure.
    EXPECT_EQ(connection->connectSync(info), -1);
    EXPECT_FALSE(connection->lastErrorText().isEmpty());
    EXPECT_NE(connection->lastErrorText(), QByteArray("Unknown error"));
    const QUrl url = urlOnAClosedPort(fake);
    const OvAppServerConnectionPtr refused = OvAppServerConnectionFactory::createConnection(url);
    EXPECT_NE(refused->connectSync(info), 0);
    EXPECT_EQ(refused->lastErrorText(), QByteArray("Connection refused (ConnectionRefusedError)"));
}

// A server that closes the connection before it answers may have acted on
// the request already: a mail, a broadcast or a save is not sent again behind
// the caller's back, and the attempt fails as closed.
TEST_F(AppServerConnection, APostTheServerClosedOnIsSentOnceAndFails)
{
    const OvAbstractBusinessActionPtr action(new OvSystemHealthBusinessAction(5, OvId()));
    // The object name selects the fake's reply and also filters its recorded requests. send makes
    // one attempt and returns the status, whether it comes from a blocking call or through the
    // collector.
    struct Row
    {
        const char *object;
        std::function<int()> send;
    };
    const Row rows[] = {
        {"email",
         [&] {
             connection->sendEmailAsync(QStringLiteral("ops@example.com"), QStringLiteral("S"), QStringLiteral("M"),
                                        300, &collector, kBoolSlot);
             // The rows share one collector, so the wait is for one reply more than it already
             // holds.
             return collector.waitFor(collector.count() + 1) ? collector.last().status : 0;
         }},
        {"businessAction",
         [&] {
             connection->broadcastBusinessAction(action, &collector, kRawSlot);
             return collector.waitFor(collector.count() + 1) ? collector.last().status : 0;
         }},
        {"server", [&] { return connection->saveSync(ConnectionBodies::server(7)); }},
    };
    for (const Row &row: rows) {
        SCOPED_TRACE(row.object);
        fake.setReply(row.object, FakeCentralReply::drop());
        EXPECT_EQ(row.send(), int(QNetworkReply::RemoteHostClosedError));
        EXPECT_EQ(fake.requestsFor(row.object).size(), 1);
        // The error text is checked for the blocking save alone; the other two rows are judged by
        // the status delivered to the collector.
        if (QByteArray(row.object) == "server")
            EXPECT_EQ(connection->lastErrorText(), QByteArray("Connection closed (RemoteHostClosedError)"));

        fake.setReply(row.object, FakeCentralReply::ok());
        EXPECT_EQ(row.send(), 0) << "the next attempt goes out";
        // Nothing is cleared between the attempts, so the count includes the first: one that was
        // closed on and one that was answered.
        EXPECT_EQ(fake.requestsFor(row.object).size(), 2);
    }
}
