#include <gtest/gtest.h>

#include <QtCore/QUrl>

#include "api/serializer/ovapipbserializer.h"
#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinessmessagebus.h"
#include "business_ruletestsupport.h"
#include "connection/ovappserverconnectionfactory.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovuserresource.h"
#include "support/http_test_server.h"
#include "support/signalrecorder.h"
#include "support/testlogfile.h"

using namespace OvBusiness;

namespace {

// The proxy port of the central server is a loopback HTTP server; two media
// servers own a camera each, a third camera's parent is a user.
class ActionExecution: public RuleProcessorTest
{
protected:
    void SetUp() override
    {
        RuleProcessorTest::SetUp();
        addServerResourceType();
        OvAppServerConnectionFactory::setDefaultUrl(QUrl(QStringLiteral("https://admin:Pw-8f3Zq!@127.0.0.1:7443")));
        OvAppServerConnectionFactory::setDefaultProxyPort(proxy.port());
        serverA = addServer(20, QStringLiteral("G-A"), QStringLiteral("http://127.0.0.3:7001"));
        serverB = addServer(30, QStringLiteral("G-B"), QStringLiteral("http://127.0.0.4:7002"));
        OvUserResourcePtr user(new OvUserResource());
        user->setId(OvId(40));
        user->setName(QStringLiteral("operator"));
        pool.addResource(user);
        onA = addCamera(21, serverA->getId());
        onB = addCamera(31, serverB->getId());
        orphan = addCamera(41, OvId(40));
    }

    void TearDown() override
    {
        // The bus outlives the test: its replies must not reach the next one.
        QCoreApplication::processEvents();
        EXPECT_TRUE(testWaitUntil([] { return OvBusinessMessageBus::instance()->pendingCountForTest() == 0; }));
        OvAppServerConnectionFactory::setDefaultProxyPort(0);
        OvAppServerConnectionFactory::setDefaultUrl(QUrl());
        RuleProcessorTest::TearDown();
    }

    OvMediaServerResourcePtr addServer(int id, const QString &guid, const QString &apiUrl)
    {
        OvMediaServerResourcePtr server(new OvMediaServerResource());
        server->setId(OvId(id));
        server->setGuid(guid);
        server->setName(QStringLiteral("server%1").arg(id));
        server->setApiUrl(apiUrl);
        pool.addResource(server);
        return server;
    }

    // The bus posts from this thread's event loop.
    bool waitForPosts(int count)
    {
        return testWaitUntil([&] { return proxy.heads().size() >= count; });
    }

    static OvAbstractBusinessActionPtr action(ActionType type, const OvResourceList &resources,
                                              ToggleState state = TS_NotDefined)
    {
        OvAbstractBusinessActionPtr a = OvBusinessActionFactory::createAction(type, OvBusinessEventParameters());
        a->setResources(resources);
        a->setToggleState(state);
        a->setBusinessRuleId(OvId(9));
        return a;
    }

    static QByteArray header(const QByteArray &head, const QByteArray &name)
    {
        for (const QByteArray &line: head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }

    HttpTestServer proxy;
    OvMediaServerResourcePtr serverA;
    OvMediaServerResourcePtr serverB;
    CameraTestCameraPtr onA;
    CameraTestCameraPtr onB;
    CameraTestCameraPtr orphan;
};

} // namespace

TEST_F(ActionExecution, ActionWithoutResourcesRunsHereWithTheBareStateKey)
{
    processor->executeAction(action(AT_CameraRecording, {}, TS_On));
    ASSERT_EQ(processor->runCount(), 1);
    EXPECT_FALSE(processor->runs()[0].resource);
    EXPECT_EQ(processor->toggleCountsForTest().keys(), QStringList{QStringLiteral("Camera recording")});
}

TEST_F(ActionExecution, CamerasOfOtherServersAreForwardedToTheirServer)
{
    OvBusinessMessageBus *bus = OvBusinessMessageBus::instance();
    SignalRecorder delivered(bus, &OvBusinessMessageBus::actionDelivered);
    processor->executeAction(action(AT_CameraOutputInstant, {onA, onB, orphan}));

    ASSERT_EQ(processor->runCount(), 1) << "the camera without media server runs here";
    EXPECT_EQ(processor->runs()[0].resource, OvResourcePtr(orphan));
    ASSERT_TRUE(waitForPosts(2));
    ASSERT_TRUE(delivered.wait(2));

    QStringList lines;
    for (const QByteArray &head: proxy.heads())
        lines << QString::fromLatin1(head.left(head.indexOf('\r')));
    lines.sort();
    EXPECT_EQ(lines, (QStringList{
        QStringLiteral("POST /proxy/127.0.0.3:7001/api/execAction?resource=21 HTTP/1.1"),
        QStringLiteral("POST /proxy/127.0.0.4:7002/api/execAction?resource=31 HTTP/1.1")}));
    const QByteArray basic = "Basic " + QByteArray("admin:Pw-8f3Zq!").toBase64();
    for (int i = 0; i < 2; ++i) {
        const QByteArray head = proxy.heads()[i];
        EXPECT_EQ(header(head, "Content-Type"), QByteArray("application/data"));
        EXPECT_EQ(header(head, "Authorization"), basic);
        EXPECT_EQ(head.count("Authorization"), 1);
        OvAbstractBusinessActionPtr decoded;
        OvApiPbSerializer().deserializeBusinessAction(decoded, proxy.bodies()[i]);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->getActionType(), AT_CameraOutputInstant);
        EXPECT_EQ(decoded->getBusinessRuleId(), OvId(9));
    }
}

// The host goes into the path as the server names it, however it reads: a
// scoped address's "%1" is not filled with the port.
TEST_F(ActionExecution, ServerWithAScopedAddressKeepsItInTheForwardedPath)
{
    const OvMediaServerResourcePtr scoped = addServer(50, QStringLiteral("G-C"), QStringLiteral("http://[fe80::1%251]:7003"));
    const CameraTestCameraPtr onScoped = addCamera(51, scoped->getId());
    processor->executeAction(action(AT_CameraOutputInstant, {onScoped}));
    ASSERT_TRUE(waitForPosts(1));
    const QByteArray head = proxy.heads()[0];
    EXPECT_EQ(head.left(head.indexOf('\r')), QByteArray("POST /proxy/fe80::1%251:7003/api/execAction?resource=51 HTTP/1.1"));
}

TEST_F(ActionExecution, ActionsThatNeverLeave)
{
    OvAbstractBusinessActionPtr remote = action(AT_CameraOutputInstant, {onA, onB});
    remote->setReceivedFromRemoteHost(true);
    const struct
    {
        const char *name;
        OvAbstractBusinessActionPtr action;
        int localRuns;
    } cases[] = {
        {"received from a remote host", remote, 2},
        {"diagnostics", action(AT_Diagnostics, {onA, onB}), 2},
        {"mail for users only", action(AT_SendMail, {pool.getResourceById(OvId(40))}), 1},
    };
    for (const auto &c: cases) {
        processor->clearRuns();
        processor->executeAction(c.action);
        EXPECT_EQ(processor->runCount(), c.localRuns) << c.name;
    }
    // The forwarded action after them is the first request the proxy sees.
    processor->executeAction(action(AT_CameraOutputInstant, {onA}));
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(proxy.heads().size(), 1);
}

TEST_F(ActionExecution, ToggledActionsDispatchOncePerResourceUntilTheLastOff)
{
    const struct
    {
        ToggleState state;
        bool dispatched;
        int countAfter;
    } steps[] = {
        {TS_On, true, 1}, {TS_On, false, 2}, {TS_Off, false, 1}, {TS_Off, true, 0}, {TS_Off, true, 0},
    };
    const QString key = QStringLiteral("Camera recording_") + orphan->getUniqueId();
    int step = 0;
    for (const auto &s: steps) {
        // Recording is not run by this program: a dispatched request gives
        // false, one that stops at the count true.
        const bool handled = processor->executeActionInternal(action(AT_CameraRecording, {orphan}, s.state), orphan);
        EXPECT_EQ(!handled, s.dispatched) << "step " << step;
        EXPECT_EQ(processor->toggleCountsForTest().value(key, 0), s.countAfter) << "step " << step;
        EXPECT_EQ(processor->toggleCountsForTest().contains(key), s.countAfter > 0) << "step " << step;
        ++step;
    }
}

TEST_F(ActionExecution, ForwardedUrlIsNeverLoggedWithItsPassword)
{
    TestLogFile log(OV_LOG_DEBUG2);
    ASSERT_TRUE(log.isValid());
    processor->executeAction(action(AT_CameraOutputInstant, {onA}));
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_TRUE(log.contains(QStringLiteral("/proxy/127.0.0.3:7001/api/execAction"))) << log.text().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Pw-8f3Zq!")));
}

TEST_F(ActionExecution, BusQueryItemsAndFailures)
{
    OvBusinessMessageBus *bus = OvBusinessMessageBus::instance();
    SignalRecorder failed(bus, &OvBusinessMessageBus::actionDeliveryFail);
    SignalRecorder delivered(bus, &OvBusinessMessageBus::actionDelivered);
    const OvAbstractBusinessActionPtr a = action(AT_Diagnostics, {});
    bus->postAction(a, OvResourcePtr(), QUrl(proxy.url(QStringLiteral("/api/execAction?x=1"))));
    ASSERT_TRUE(waitForPosts(1));
    bus->postAction(a, onA, QUrl(proxy.url(QStringLiteral("/api/execAction?x=1"))));
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_TRUE(proxy.heads()[0].startsWith("POST /api/execAction?x=1 HTTP/1.1"));
    EXPECT_TRUE(proxy.heads()[1].startsWith("POST /api/execAction?x=1&resource=21 HTTP/1.1"));

    ASSERT_TRUE(delivered.wait(2));

    // Nothing listens on port 1: each post fails once.
    bus->postAction(a, onA, QUrl(QStringLiteral("http://127.0.0.1:1/api/execAction")));
    bus->postAction(a, onA, QUrl(QStringLiteral("http://127.0.0.1:1/api/execAction")));
    ASSERT_TRUE(failed.wait(2));
    ASSERT_TRUE(testWaitUntil([&] { return bus->pendingCountForTest() == 0; }));
    EXPECT_EQ(failed.count(), 2);
    EXPECT_EQ(delivered.count(), 2);
    EXPECT_EQ(failed.at(0).first().value<OvAbstractBusinessActionPtr>(), a);
}
