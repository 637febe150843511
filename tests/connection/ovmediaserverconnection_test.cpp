#include <QtCore/QUrlQuery>
#include <QtGui/QImage>
#include <QtNetwork/QNetworkProxy>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "connection/ovmediaserverconnection.h"
#include "connection_testsupport.h"
#include "devices/ovenumnamemapper.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "resource/ovnetworkresource.h"
#include "support/devices_loopbackhttp.h"
#include "support/http_test_server.h"
#include "support/messagecapture.h"

namespace ovtest {

// Typed results of the media-server requests, kept as QVariants.
class MediaServerCollector: public ReplyCollector
{
    Q_OBJECT

public slots:
    void at_time(int status, const OvTimeReply &value, int handle) { at_variant(status, QVariant::fromValue(value), handle); }
    void at_statistics(int status, const OvStatisticsReply &value, int handle)
    {
        at_variant(status, QVariant::fromValue(value), handle);
    }
    void at_image(int status, const QImage &value, int handle) { at_variant(status, QVariant::fromValue(value), handle); }
    void at_cameras(int status, const OvCamerasFoundInfoList &value, int handle)
    {
        at_variant(status, QVariant::fromValue(value), handle);
    }
};

} // namespace ovtest

using ovtest::MediaServerCollector;

namespace {

typedef QList<QPair<QString, QString>> Items;

OvNetworkResourcePtr camera(const QString &physicalId)
{
    OvNetworkResourcePtr resource(new OvNetworkResource());
    resource->setPhysicalId(physicalId);
    return resource;
}

QString pathOf(const QString &target)
{
    return target.section(QLatin1Char('?'), 0, 0);
}

Items itemsOf(const QString &target)
{
    return QUrlQuery(QUrl(target).query()).queryItems(QUrl::FullyDecoded);
}

Items items(std::initializer_list<std::pair<const char *, QString>> list)
{
    Items result;
    for (const auto &item: list)
        result.append(qMakePair(QString::fromLatin1(item.first), item.second));
    return result;
}

class MediaServerConnectionTest: public SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        ASSERT_TRUE(server.listen(QHostAddress(QStringLiteral("127.0.0.5"))));
        apiUrl = QUrl(QStringLiteral("http://127.0.0.5:%1").arg(server.port()));
        connection.reset(new OvMediaServerConnection(apiUrl));
    }

    void TearDown() override
    {
        connection.reset();
        SessionTest::TearDown();
        // A test may have replaced the application's factory.
        OvNetworkProxyFactory::resetForTest();
    }

    // Sends one request and returns the target the server received.
    QString sendAndTake(const std::function<int()> &send)
    {
        const int before = server.requests().size();
        const int handle = send();
        EXPECT_GT(handle, 0);
        if (!testWaitUntil([&] { return server.requests().size() > before; }))
            return QString();
        return server.requests().last();
    }

    DevicesLoopbackHttpServer server;
    QUrl apiUrl;
    std::unique_ptr<OvMediaServerConnection> connection;
    MediaServerCollector collector;
};

} // namespace

TEST(MediaServerConnectionNames, NewConnectionHasNoProxyAndTheObjectTable)
{
    OvMediaServerConnection connection(QUrl(QStringLiteral("http://10.0.0.5:7001")));
    EXPECT_TRUE(connection.getProxyHost().isEmpty());
    EXPECT_EQ(connection.getProxyPort(), 0);
    EXPECT_EQ(connection.url(), QUrl(QStringLiteral("http://10.0.0.5:7001")));
    EXPECT_EQ(connection.nameMapper()->name(OvMediaServerConnection::TimePeriodsObject),
              QStringLiteral("RecordedTimePeriods"));
    EXPECT_EQ(connection.nameMapper()->name(OvMediaServerConnection::CameraDiagnosticsObject),
              QStringLiteral("doCameraDiagnosticsStep"));
    EXPECT_EQ(connection.nameMapper()->valueToName.size(), 17);
}

TEST_F(MediaServerConnectionTest, RequestsCarryTheirQueryItemsInOrder)
{
    const OvNetworkResourcePtr cam = camera(QStringLiteral("cam-1"));
    const QUuid sequence = QUuid::createUuid();
    const QString seqId = sequence.toString();
    OvLayoutResourcePtr layout(new OvLayoutResource());
    MediaServerCollector *c = &collector;
    const char *slot = SLOT(at_variant(int, QVariant, int));

    struct Case
    {
        const char *name;
        std::function<int()> send;
        const char *path;
        Items expected;
    };
    const Case cases[] = {
        {"time", [&] { return connection->getTimeAsync(c, slot); }, "/api/gettime/", {}},
        {"storage space", [&] { return connection->getStorageSpaceAsync(c, slot); }, "/api/storageSpace/", {}},
        {"statistics", [&] { return connection->getStatisticsAsync(c, slot); }, "/api/statistics/", {}},
        {"storage status", [&] { return connection->getStorageStatusAsync(QStringLiteral("smb://nas/x"), c, slot); },
         "/api/storageStatus/", items({{"path", "smb://nas/x"}})},
        {"time periods",
         [&] {
             return connection->getTimePeriodsAsync({camera("c1"), camera("c2")}, 1000, 2000, 100,
                                                    {QRegion(0, 0, 10, 5), QRegion(), QRegion(2, 2, 1, 1)}, c, slot);
         },
         "/api/RecordedTimePeriods/",
         items({{"physicalId", "c1"}, {"physicalId", "c2"}, {"startTime", "1000"}, {"endTime", "2000"},
                {"detail", "100"}, {"format", "bin"}, {"motionRegions", "0,0,10,5::2,2,1,1"}})},
        {"time periods without cameras or regions",
         [&] { return connection->getTimePeriodsAsync({}, 1, Q_INT64_C(9000000000000), 5, {}, c, slot); },
         "/api/RecordedTimePeriods/",
         items({{"startTime", "1"}, {"endTime", "9000000000000"}, {"detail", "5"}, {"format", "bin"}})},
        {"space mapper", [&] { return connection->ptzGetSpaceMapperAsync(cam, c, slot); }, "/api/ptz/getSpaceMapper/",
         items({{"res_id", "cam-1"}})},
        {"position", [&] { return connection->ptzGetPosAsync(cam, c, slot); }, "/api/ptz/getPosition/",
         items({{"res_id", "cam-1"}})},
        {"move to",
         [&] { return connection->ptzMoveToAsync(cam, QVector3D(0.12345678f, -1.0f, 2.5f), sequence, 4, c, slot); },
         "/api/ptz/moveTo/",
         items({{"res_id", "cam-1"}, {"xPos", "0.123457"}, {"yPos", "-1"}, {"zoomPos", "2.5"}, {"seqId", seqId},
                {"seqNum", "4"}})},
        {"stop", [&] { return connection->ptzStopAsync(cam, sequence, 5, c, slot); }, "/api/ptz/stop/",
         items({{"res_id", "cam-1"}, {"seqId", seqId}, {"seqNum", "5"}})},
        {"continuous move",
         [&] { return connection->ptzContinuousMoveAsync(cam, QVector3D(0.5f, 0, -0.25f), sequence, 6, c, slot); },
         "/api/ptz/move/",
         items({{"res_id", "cam-1"}, {"xSpeed", "0.5"}, {"ySpeed", "0"}, {"zoomSpeed", "-0.25"}, {"seqId", seqId},
                {"seqNum", "6"}})},
        {"get params",
         [&] { return connection->getParamsAsync(cam, {QStringLiteral("brightness"), QStringLiteral("zoom")}, c, slot); },
         "/api/getCameraParam/", items({{"res_id", "cam-1"}, {"brightness", ""}, {"zoom", ""}})},
        {"set params",
         [&] {
             return connection->setParamsAsync(cam, {qMakePair(QStringLiteral("brightness"), QVariant(50)),
                                                     qMakePair(QStringLiteral("mode"), QVariant(QStringLiteral("day")))},
                                               c, slot);
         },
         "/api/setCameraParam/", items({{"res_id", "cam-1"}, {"brightness", "50"}, {"mode", "day"}})},
        {"search without end address",
         [&] {
             return connection->searchCameraAsync(QStringLiteral("10.0.0.1"), QString(), QStringLiteral("admin"),
                                                  QStringLiteral("pw"), 80, c, slot);
         },
         "/api/manualCamera/search/",
         items({{"start_ip", "10.0.0.1"}, {"user", "admin"}, {"password", "pw"}, {"port", "80"}})},
        {"search with end address",
         [&] {
             return connection->searchCameraAsync(QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.9"),
                                                  QStringLiteral("u"), QStringLiteral("p"), 8080, c, slot);
         },
         "/api/manualCamera/search/",
         items({{"start_ip", "10.0.0.1"}, {"end_ip", "10.0.0.9"}, {"user", "u"}, {"password", "p"}, {"port", "8080"}})},
        {"add cameras",
         [&] {
             return connection->addCameraAsync({QStringLiteral("http://a"), QStringLiteral("http://b"),
                                                QStringLiteral("http://c")},
                                               {QStringLiteral("M1"), QStringLiteral("M2")}, QStringLiteral("u"),
                                               QStringLiteral("p"), c, slot);
         },
         "/api/manualCamera/add/",
         items({{"url", "http://a"}, {"manufacturer", "M1"}, {"url", "http://b"}, {"manufacturer", "M2"},
                {"user", "u"}, {"password", "p"}})},
        {"events log with defaults",
         [&] {
             return connection->getEventLogAsync(5, std::numeric_limits<qint64>::max(), {cam, layout}, 8, 10, 0, c,
                                                 slot);
         },
         "/api/events/", items({{"from", "5"}, {"res_id", "cam-1"}})},
        {"events log with every filter",
         [&] { return connection->getEventLogAsync(5, 6, {layout, cam, cam}, 1, 2, 3, c, slot); }, "/api/events/",
         items({{"from", "5"}, {"to", "6"}, {"res_id", "cam-1"}, {"res_id", "cam-1"}, {"brule_id", "3"},
                {"event", "1"}, {"action", "2"}})},
        {"thumbnail without size",
         [&] { return connection->getThumbnailAsync(cam, 77, QSize(), QStringLiteral("jpg"), 7, c, slot); },
         "/api/image/", items({{"res_id", "cam-1"}, {"time", "77"}, {"format", "jpg"}, {"method", "before"}})},
        {"thumbnail with width",
         [&] { return connection->getThumbnailAsync(cam, 77, QSize(320, 0), QStringLiteral("png"), 1, c, slot); },
         "/api/image/",
         items({{"res_id", "cam-1"}, {"time", "77"}, {"width", "320"}, {"format", "png"}, {"method", "precise"}})},
        {"thumbnail after",
         [&] { return connection->getThumbnailAsync(cam, -1, QSize(0, 240), QStringLiteral("png"), 2, c, slot); },
         "/api/image/",
         items({{"res_id", "cam-1"}, {"time", "-1"}, {"height", "240"}, {"format", "png"}, {"method", "after"}})},
        {"diagnostics",
         [&] {
             return connection->doCameraDiagnosticsStepAsync(OvId(-2), CameraDiagnostics::Step::mediaStreamAvailability,
                                                             c, slot);
         },
         "/api/doCameraDiagnosticsStep/", items({{"res_id", "4294967294"}, {"type", "mediaStreamAvailability"}})},
    };
    for (const Case &testCase: cases) {
        const QString target = sendAndTake(testCase.send);
        EXPECT_EQ(pathOf(target), QString::fromLatin1(testCase.path)) << testCase.name;
        EXPECT_EQ(itemsOf(target), testCase.expected) << testCase.name << ": " << target.toStdString();
    }
    EXPECT_TRUE(collector.waitFor(int(sizeof(cases) / sizeof(cases[0]))));
}

TEST_F(MediaServerConnectionTest, RepliesReachTypedSlots)
{
    server.setBody(QStringLiteral("/api/gettime/"), R"({"reply":{"utcTime":9007199254740993,"timeZoneOffset":7200}})");
    server.setBody(QStringLiteral("/api/image/"), testPngOf(QSize(5, 2)));
    server.setBody(QStringLiteral("/api/manualCamera/search/"),
                   "<reply><resource><url>u</url><name>n</name><manufacturer>m</manufacturer><exists>1</exists>"
                   "</resource></reply>");

    const int timeHandle = connection->getTimeAsync(&collector, SLOT(at_time(int, OvTimeReply, int)));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().handle, timeHandle);
    EXPECT_EQ(collector.last().status, 0);
    EXPECT_EQ(collector.last().value.value<OvTimeReply>().utcTime, Q_INT64_C(9007199254740993));

    connection->getThumbnailAsync(camera(QStringLiteral("c")), 1, QSize(), QStringLiteral("png"), 1, &collector,
                                  SLOT(at_image(int, QImage, int)));
    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_EQ(collector.last().value.value<QImage>().size(), QSize(5, 2));

    connection->searchCameraAsync(QStringLiteral("10.0.0.1"), QString(), QString(), QString(), 80, &collector,
                                  SLOT(at_cameras(int, OvCamerasFoundInfoList, int)));
    ASSERT_TRUE(collector.waitFor(3));
    ASSERT_EQ(collector.last().value.value<OvCamerasFoundInfoList>().size(), 1);
    EXPECT_TRUE(collector.last().value.value<OvCamerasFoundInfoList>()[0].exists);

    const int stopHandle = connection->ptzStopAsync(camera(QStringLiteral("c")), QUuid(), 0, &collector,
                                                    SLOT(at_status(int, int)));
    ASSERT_TRUE(collector.waitFor(4));
    EXPECT_EQ(collector.last().handle, stopHandle);
    EXPECT_FALSE(collector.last().value.isValid());
}

TEST(MediaServerConnectionSync, ParameterRequestsReturnStatusAndTypedLists)
{
    int argc = 0;
    OvCommonModule module(argc, nullptr);
    emit OvSessionManager::instance()->aboutToBeStarted();
    ASSERT_TRUE(testWaitUntil([] { return OvSessionManager::instance()->isReady(); }));

    const QByteArray values = "brightness=50\nzoom=2";
    const QByteArray results = "ok:brightness\nerror:zoom";
    auto answer = [](const QByteArray &body) {
        return HttpTestReply("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
                             + "\r\n\r\n" + body);
    };
    HttpTestServer server({answer(values), answer(results)});
    OvMediaServerConnection connection(QUrl(server.url()));
    const OvNetworkResourcePtr cam = camera(QStringLiteral("cam 1"));

    OvStringVariantPairList read;
    EXPECT_EQ(connection.getParamsSync(cam, {QStringLiteral("brightness"), QStringLiteral("zoom")}, &read), 0);
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0], qMakePair(QStringLiteral("brightness"), QVariant(QStringLiteral("50"))));
    EXPECT_EQ(read[1], qMakePair(QStringLiteral("zoom"), QVariant(QStringLiteral("2"))));

    OvStringBoolPairList written;
    EXPECT_EQ(connection.setParamsSync(cam, {qMakePair(QStringLiteral("brightness"), QVariant(1))}, &written), 0);
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written[0], qMakePair(QStringLiteral("brightness"), true));
    EXPECT_EQ(written[1], qMakePair(QStringLiteral("zoom"), false));

    const QList<QByteArray> heads = server.heads();
    ASSERT_EQ(heads.size(), 2);
    EXPECT_TRUE(heads[0].startsWith("GET /api/getCameraParam/?res_id=cam%201&brightness=&zoom= HTTP/1.1"))
        << heads[0].constData();
    EXPECT_TRUE(heads[1].startsWith("GET /api/setCameraParam/?res_id=cam%201&brightness=1 HTTP/1.1"))
        << heads[1].constData();
}

TEST(NetworkProxyFactory, QueryChoosesTheProxyOfARegisteredServer)
{
    OvNetworkProxyFactory factory;
    factory.addToProxyList(QUrl(QStringLiteral("http://10.0.0.5:7001")), QStringLiteral("10.0.0.1"), 7009);
    factory.addToProxyList(QUrl(QStringLiteral("http://10.0.0.8:7001")), QStringLiteral("10.0.0.2"), 1);
    factory.addToProxyList(QUrl(QStringLiteral("http://10.0.0.8:7001")), QStringLiteral("10.0.0.3"), 3128);

    struct Case
    {
        const char *url;
        QNetworkProxy::ProxyType type;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {"http://10.0.0.5:7001/api/statistics/", QNetworkProxy::HttpProxy, "10.0.0.1", 7009},
        {"http://user:secret@10.0.0.5:7001/api/events/?from=1", QNetworkProxy::HttpProxy, "10.0.0.1", 7009},
        {"http://10.0.0.8:7001/api/gettime/", QNetworkProxy::HttpProxy, "10.0.0.3", 3128},
        {"http://10.0.0.5:7001/api/ping/", QNetworkProxy::NoProxy, "", 0},
        {"http://10.0.0.5:7001", QNetworkProxy::NoProxy, "", 0},
        {"http://10.0.0.5:7002/api/statistics/", QNetworkProxy::NoProxy, "", 0},
        {"https://10.0.0.5:7001/api/statistics/", QNetworkProxy::NoProxy, "", 0},
    };
    for (const Case &c: cases) {
        const QList<QNetworkProxy> proxies = factory.queryProxy(QNetworkProxyQuery(QUrl(QString::fromLatin1(c.url))));
        ASSERT_EQ(proxies.size(), 1) << c.url;
        EXPECT_EQ(proxies[0].type(), c.type) << c.url;
        EXPECT_EQ(proxies[0].hostName(), QString::fromLatin1(c.host)) << c.url;
        EXPECT_EQ(int(proxies[0].port()), c.port) << c.url;
        EXPECT_TRUE(proxies[0].user().isEmpty());
    }
    QNetworkProxyQuery bare;
    bare.setUrl(QUrl(QStringLiteral("http://10.0.0.5:7001")));
    QUrl relative = bare.url();
    relative.setPath(QStringLiteral("api/ping/"));
    bare.setUrl(relative);
    EXPECT_EQ(factory.queryProxy(bare)[0].type(), QNetworkProxy::NoProxy) << "a path without its slash";

    factory.removeFromProxyList(QUrl(QStringLiteral("http://10.0.0.5:7001")));
    EXPECT_EQ(factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://10.0.0.5:7001/api/x/"))))[0].type(),
              QNetworkProxy::NoProxy);
}

// The process-wide factory is installed once per process (the fixture lets the
// next test install it afresh) and replaced at the end, so the whole sequence
// stays in one test.
TEST_F(MediaServerConnectionTest, RegisteredServerIsReachedThroughItsProxyUntilRemoved)
{
    DevicesLoopbackHttpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress(QStringLiteral("127.0.0.6"))));
    proxy.setBody(QStringLiteral("/api/statistics/"), "<cpuinfo><load>0.75</load></cpuinfo>");
    DevicesLoopbackHttpServer otherPort;
    ASSERT_TRUE(otherPort.listen(QHostAddress(QStringLiteral("127.0.0.5"))));
    DevicesLoopbackHttpServer otherHost;
    ASSERT_TRUE(otherHost.listen(QHostAddress(QStringLiteral("127.0.0.7"))));

    connection->setProxyAddr(apiUrl, QStringLiteral("127.0.0.6"), proxy.port());
    EXPECT_EQ(connection->getProxyHost(), QStringLiteral("127.0.0.6"));
    EXPECT_EQ(connection->getProxyPort(), int(proxy.port()));

    connection->getStatisticsAsync(&collector, SLOT(at_statistics(int, OvStatisticsReply, int)));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().value.value<OvStatisticsReply>().statistics.value(0).value, 0.75);
    ASSERT_EQ(proxy.requestLines().size(), 1);
    EXPECT_EQ(proxy.requestLines()[0],
              QStringLiteral("GET http://127.0.0.5:%1/api/statistics/ HTTP/1.1").arg(server.port()));
    EXPECT_TRUE(server.requests().isEmpty());

    // Direct: the server's ping, another port of the same host, another host.
    const char *raw = SLOT(at_raw(OvHTTPRawResponse, int));
    sessionManager->sendAsyncGetRequest(apiUrl, QStringLiteral("ping"), &collector, raw);
    sessionManager->sendAsyncGetRequest(QUrl(QStringLiteral("http://127.0.0.5:%1").arg(otherPort.port())),
                                        QStringLiteral("statistics"), &collector, raw);
    sessionManager->sendAsyncGetRequest(QUrl(QStringLiteral("http://127.0.0.7:%1").arg(otherHost.port())),
                                        QStringLiteral("connect"), &collector, raw);
    ASSERT_TRUE(collector.waitFor(4));
    EXPECT_EQ(server.requests(), QStringList{QStringLiteral("/api/ping/")});
    EXPECT_EQ(otherPort.requests(), QStringList{QStringLiteral("/api/statistics/")});
    EXPECT_EQ(otherHost.requests(), QStringList{QStringLiteral("/api/connect/")});
    EXPECT_EQ(proxy.requestLines().size(), 1);

    connection->setProxyAddr(apiUrl, QString(), 0);
    connection->getStatisticsAsync(&collector, SLOT(at_statistics(int, OvStatisticsReply, int)));
    ASSERT_TRUE(collector.waitFor(5));
    EXPECT_EQ(server.requests().size(), 2) << "direct once the entry is removed";
    EXPECT_EQ(proxy.requestLines().size(), 1);

    // The application's factory replaced: registrations go to a reserve that steers nothing.
    OvNetworkProxyFactory *installed = OvNetworkProxyFactory::instance();
    EXPECT_EQ(OvNetworkProxyFactory::instance(), installed);
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    OvNetworkProxyFactory *reserve = OvNetworkProxyFactory::instance();
    ASSERT_NE(reserve, nullptr);
    EXPECT_EQ(OvNetworkProxyFactory::instance(), reserve);
    connection->setProxyAddr(apiUrl, QStringLiteral("127.0.0.6"), proxy.port());
    connection->getStatisticsAsync(&collector, SLOT(at_statistics(int, OvStatisticsReply, int)));
    ASSERT_TRUE(collector.waitFor(6));
    EXPECT_EQ(server.requests().size(), 3);
    EXPECT_EQ(proxy.requestLines().size(), 1);
    connection->setProxyAddr(apiUrl, QString(), 0);
}

TEST_F(MediaServerConnectionTest, CredentialsNeverReachTheLog)
{
    DevicesLoopbackHttpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress(QStringLiteral("127.0.0.5"))));
    const quint16 port = closed.port();
    closed.close();

    TestMessageCapture capture(TestMessageCapture::AllMessages);
    OvMediaServerConnection refused(QUrl(QStringLiteral("http://admin:s3cr3tpw@127.0.0.5:%1").arg(port)));
    refused.searchCameraAsync(QStringLiteral("10.0.0.1"), QString(), QStringLiteral("admin"),
                              QStringLiteral("hunter2pw"), 80, &collector, SLOT(at_variant(int, QVariant, int)));
    refused.getTimeAsync(&collector, SLOT(at_variant(int, QVariant, int)));
    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_NE(collector.replies()[0].status, 0);
    EXPECT_TRUE(capture.contains(QStringLiteral("Camera search failed")));
    EXPECT_TRUE(capture.contains(QStringLiteral("Error processing request")));
    EXPECT_FALSE(capture.contains(QStringLiteral("s3cr3tpw"))) << capture.all().toStdString();
    EXPECT_FALSE(capture.contains(QStringLiteral("hunter2pw"))) << capture.all().toStdString();
}

TEST_F(MediaServerConnectionTest, MediaServerResourceReadsTheProxyOfItsConnection)
{
    OvMediaServerResource resource;
    resource.setApiUrl(apiUrl.toString());
    const std::shared_ptr<OvMediaServerConnection> held = resource.apiConnection();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->url(), apiUrl);
    held->setProxyAddr(QUrl(QStringLiteral("http://127.0.0.250:1")), QStringLiteral("127.0.0.9"), 3128);
    EXPECT_EQ(resource.getProxyHost(), QStringLiteral("127.0.0.9"));
    EXPECT_EQ(resource.getProxyPort(), 3128);
    held->setProxyAddr(QUrl(QStringLiteral("http://127.0.0.250:1")), QString(), 0);
}

#include "ovmediaserverconnection_test.moc"
