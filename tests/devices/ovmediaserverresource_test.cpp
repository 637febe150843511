/*
 * Checks how a media server resource copies an update, caches its API connection and finds out
 * which of its addresses reaches the server. A probe test sets reply bodies by path, calls
 * update() with a copy that has another address list, and then waits for serverIfFound or for the
 * resource to be destroyed. The probe client is a process-wide pointer, so the fixture sets it
 * before each test and clears it afterwards. Replies come in through the event loop and a running
 * probe keeps its resource alive, so destruction marks the point after which no further answer can
 * be counted.
 */
#include <memory>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

#include "connection/ovmediaserverconnection.h"
#include "connection/ovsessionmanager.h"
#include "devices/ovmediaserverresource.h"
#include "foundation/ovcommonmodule.h"
#include "support/devices_loopbackhttp.h"
#include "support/devices_printers.h"

namespace {

const QHostAddress kApiHost(QStringLiteral("127.0.0.1"));
const QHostAddress kFirstAddress(QStringLiteral("127.0.0.2"));
const QHostAddress kSecondAddress(QStringLiteral("127.0.0.3"));
// Nothing listens here: requests to it are refused.
const QHostAddress kDeadAddress(QStringLiteral("127.0.0.4"));

// The ping goes to each listed address; the time request goes to the API URL itself and serves as
// the proxy test.
const QString kPing = QStringLiteral("/api/ping/");
const QString kGetTime = QStringLiteral("/api/gettime/");

OvMediaServerResourcePtr makeServer(const QString &apiUrl, const QList<QHostAddress> &addresses,
                                    const QString &guid = QStringLiteral("{guid-1}"))
{
    OvMediaServerResourcePtr server(new OvMediaServerResource());
    server->setId(7);
    server->setGuid(guid);
    server->setApiUrl(apiUrl);
    server->setUrl(QStringLiteral("rtsp://%1:50000/stream").arg(QUrl(apiUrl).host()));
    server->setNetAddrList(addresses);
    return server;
}

// The newer copy that an update applies: same server, the given addresses.
OvMediaServerResourcePtr copyWithAddresses(const OvMediaServerResourcePtr &server,
                                           const QList<QHostAddress> &addresses)
{
    OvMediaServerResourcePtr copy(new OvMediaServerResource());
    copy->setId(server->getId());
    copy->setGuid(server->getGuid());
    // Both URLs are carried over unchanged, so any URL change that a test sees comes from the
    // probe and not from the copying in update().
    copy->setApiUrl(server->getApiUrl());
    copy->setUrl(server->getUrl());
    copy->setNetAddrList(addresses);
    return copy;
}

// Records serverIfFound without holding the resource (a QSignalSpy would keep
// a strong pointer and so the resource alive).
struct FoundRecorder
{
    // The lambda writes through this, so the recorder must stay in place for as long as the server
    // can emit. The server is also the context object, which ends the connection when it is
    // destroyed.
    explicit FoundRecorder(OvMediaServerResource *server)
    {
        QObject::connect(server, &OvMediaServerResource::serverIfFound, server,
                         [this](const OvMediaServerResourcePtr &, const QString &primaryIf,
                                const QString &previousApiUrl) {
                             interfaces.append(primaryIf);
                             previousApiUrls.append(previousApiUrl);
                         });
    }

    int count() const { return interfaces.size(); }
    // Looks at what has been recorded and not for a new signal, so an answer that arrived before
    // the call counts as well.
    bool wait() { return testWaitUntil([this] { return !interfaces.isEmpty(); }); }

    QStringList interfaces;
    QStringList previousApiUrls;
};

// Three loopback HTTP servers on one port: the API host and two addresses.
class MediaServerProbe: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The port is free on the API host only; on the other two addresses
        // another process may hold it (a client's source port, say), so try
        // a few fresh ports.
        bool listening = false;
        for (int attempt = 0; attempt < 20 && !listening; ++attempt) {
            ASSERT_TRUE(api.listen(kApiHost));
            // The second address is tried only if the first one could listen, so a failed round
            // may leave some servers open and others not.
            listening = first.listen(kFirstAddress, api.port())
                && second.listen(kSecondAddress, api.port());
            if (!listening) {
                // All three are closed, the API host included, because the next round calls
                // listen() on it again to get another port.
                api.close();
                first.close();
                second.close();
            }
        }
        ASSERT_TRUE(listening);
        ovSetProbeHttpClient(&client);
        // User name, password and port are part of the URL so that tests can check that the pings
        // carry them over to the other hosts.
        apiUrl = QStringLiteral("http://user:pw@127.0.0.1:%1/").arg(api.port());
    }

    // The client is a member of the fixture and dies with it, so the global pointer has to be
    // cleared before that.
    void TearDown() override { ovSetProbeHttpClient(nullptr); }

    // Starts a probe through an update and waits until the resource, kept
    // alive only by its guard, has handled every reply and gone.
    void probeToCompletion(OvMediaServerResourcePtr &server, const QList<QHostAddress> &addresses)
    {
        // A QPointer does not own the object and turns null when it is deleted, which makes it
        // usable as a sign of the end of the probe.
        QPointer<OvMediaServerResource> watch(server.data());
        server->update(copyWithAddresses(server, addresses));
        // The pointer is taken by reference, so this drops the caller's own one and leaves it
        // null. The caller may hold no other strong pointer, or the wait below could not succeed.
        server.reset();
        ASSERT_TRUE(testWaitUntil([&] { return watch.isNull(); }));
    }

    DevicesLoopbackHttpServer api;
    DevicesLoopbackHttpServer first;
    DevicesLoopbackHttpServer second;
    DevicesTestProbeClient client;
    QString apiUrl;
};

} // namespace

// A server without an id still gets a local one, at least 1073741824 (2 to the power of 30), and
// its unique id is the name followed by that number. An id that was set is used as it is, so 42
// gives "Server 42".
TEST(MediaServerResource, ConstructionAndUniqueId)
{
    OvMediaServerResource server;
    EXPECT_TRUE(server.hasFlags(OvResource::remote_server));
    EXPECT_FALSE(server.hasFlags(OvResource::media));
    EXPECT_EQ(server.getName(), QStringLiteral("Server"));

    const QString uniqueId = server.getUniqueId();
    const OvId assigned = server.getId();
    EXPECT_GE(assigned.toInt(), 1073741824);
    EXPECT_EQ(uniqueId, QStringLiteral("Server ") + assigned.toString());
    EXPECT_EQ(server.getUniqueId(), uniqueId) << "the local id is kept";

    OvMediaServerResource numbered;
    numbered.setId(42);
    EXPECT_EQ(numbered.getUniqueId(), QStringLiteral("Server 42"));
}

TEST(MediaServerResource, ApiConnectionIsCachedUntilTheApiUrlChanges)
{
    OvMediaServerResource server;
    EXPECT_FALSE(server.apiConnection()) << "no connection without an API URL";
    EXPECT_TRUE(server.getProxyHost().isEmpty());
    EXPECT_EQ(server.getProxyPort(), 0);

    server.setApiUrl(QStringLiteral("http://127.0.0.1:7001/"));
    std::shared_ptr<OvMediaServerConnection> first = server.apiConnection();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url(), QUrl(QStringLiteral("http://127.0.0.1:7001/")));
    // The shared pointer owns the connection; a QObject parent would be a second owner and could
    // delete it too.
    EXPECT_EQ(first->parent(), nullptr);
    EXPECT_EQ(server.apiConnection(), first);
    EXPECT_TRUE(server.getProxyHost().isEmpty());
    EXPECT_EQ(server.getProxyPort(), 0);

    server.setApiUrl(QStringLiteral("http://127.0.0.1:7001/"));
    EXPECT_EQ(server.apiConnection(), first) << "the same text keeps the connection";

    // Another host gives a new connection, and the server lets go of the old one. From here on the
    // test's own pointer is the last that keeps the old connection alive.
    server.setApiUrl(QStringLiteral("http://127.0.0.2:7001/"));
    const std::shared_ptr<OvMediaServerConnection> second = server.apiConnection();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->url().host(), QStringLiteral("127.0.0.2"));

    // The last pointer dropped: deleted by the event loop of its thread, not at once.
    QPointer<OvMediaServerConnection> watch(first.get());
    first.reset();
    EXPECT_FALSE(watch.isNull());
    // No event loop runs in this test, so the pending deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
}

TEST(MediaServerResource, FactoryDeserializesAndBinds)
{
    OvMediaServerResourceFactory factory;
    const QMap<QString, QString> params{{QStringLiteral("id"), QStringLiteral("12")},
                                        {QStringLiteral("name"), QStringLiteral("Hall")}};
    OvResourcePtr resource = factory.createResource(OvId(999), params);
    ASSERT_TRUE(resource.dynamicCast<OvMediaServerResource>());
    // The id comes from the parameters, 12, and not from the OvId(999) passed as the first
    // argument.
    EXPECT_EQ(resource->getId(), OvId(12));
    EXPECT_EQ(resource->getName(), QStringLiteral("Hall"));
    EXPECT_EQ(resource->toSharedPointer(), resource);
}

// The storages of the newer copy replace the old ones as objects, but a storage whose id was
// already known takes over the old index. Id 5 had index 3, so sameId ends up with 3, while the
// new id 6 keeps its own 9. The update therefore writes into storages that belong to the other
// server.
TEST(MediaServerResource, UpdateCopiesFieldsAndKeepsStorageIndex)
{
    OvMediaServerResourcePtr server(new OvMediaServerResource());
    OvAbstractStorageResourcePtr kept(new OvAbstractStorageResource());
    kept->setId(5);
    kept->setStorageIndex(3);
    server->setStorages({kept});

    OvMediaServerResourcePtr other(new OvMediaServerResource());
    OvAbstractStorageResourcePtr sameId(new OvAbstractStorageResource());
    sameId->setId(5);
    OvAbstractStorageResourcePtr fresh(new OvAbstractStorageResource());
    fresh->setId(6);
    fresh->setStorageIndex(9);
    other->setStorages({sameId, fresh});
    other->setPanicMode(2);
    other->setReserve(true);
    other->setStreamingUrl(QStringLiteral("rtsp://h/"));
    other->setVersion(OvSoftwareVersion(QStringLiteral("2.1.3.77")));

    QSignalSpy panic(server.data(), &OvMediaServerResource::panicModeChanged);
    server->update(other);
    EXPECT_EQ(panic.count(), 1);
    EXPECT_EQ(server->getPanicMode(), 2);
    EXPECT_TRUE(server->getReserve());
    EXPECT_EQ(server->getStreamingUrl(), QStringLiteral("rtsp://h/"));
    EXPECT_EQ(server->getVersion(), OvSoftwareVersion(2, 1, 3, 77));
    ASSERT_EQ(server->getStorages().size(), 2);
    EXPECT_EQ(server->getStorages()[0], sameId);
    EXPECT_EQ(sameId->getStorageIndex(), 3);
    EXPECT_EQ(fresh->getStorageIndex(), 9);

    server->update(other);
    EXPECT_EQ(panic.count(), 1) << "an unchanged panic mode is not announced";
}

TEST_F(MediaServerProbe, ChangedListPingsEveryAddressInOrderThenTestsTheProxy)
{
    // Only the first address gets a ping body that counts, so the winner is known in advance
    // although both are pinged.
    first.setBody(kPing, "Requested method is absent");
    OvMediaServerResourcePtr server = makeServer(apiUrl, {});
    // Saved before the update, because the winning address changes the server's API URL and the
    // signal has to report the former one.
    const QString oldApiUrl = server->getApiUrl();
    FoundRecorder found(server.data());

    server->update(copyWithAddresses(server, {kFirstAddress, kSecondAddress}));
    // The pings go out synchronously, in list order, on the API URL's scheme,
    // port and user information.
    ASSERT_EQ(client.sentUrls().size(), 2);
    EXPECT_EQ(client.sentUrls()[0],
              QStringLiteral("http://user:pw@127.0.0.2:%1/api/ping/").arg(api.port()));
    EXPECT_EQ(client.sentUrls()[1],
              QStringLiteral("http://user:pw@127.0.0.3:%1/api/ping/").arg(api.port()));

    ASSERT_TRUE(found.wait());
    ASSERT_TRUE(testWaitUntil([&] { return client.sentUrls().size() == 3; }));
    // The proxy test goes to the API URL as it is 5 ms later: already
    // pointing at the winner when the answer came that fast.
    EXPECT_TRUE(client.sentUrls()[2].endsWith(QStringLiteral(":%1/api/gettime/").arg(api.port())));

    EXPECT_EQ(found.interfaces[0], QStringLiteral("127.0.0.2"));
    EXPECT_EQ(found.previousApiUrls[0], oldApiUrl);
    EXPECT_EQ(server->getPrimaryIf(), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(QUrl(server->getApiUrl()).host(), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(QUrl(server->getApiUrl()).port(), api.port());
    EXPECT_EQ(server->getUrl(), QStringLiteral("rtsp://127.0.0.2:50000/stream"));

    QPointer<OvMediaServerResource> watch(server.data());
    server.reset();
    ASSERT_TRUE(testWaitUntil([&] { return watch.isNull(); }));
    // Counted only after the resource is gone, when no late reply can add another signal.
    EXPECT_EQ(found.count(), 1);
    EXPECT_EQ(second.requests(), QStringList{kPing});
    // One ping and one proxy test, wherever the latter went: one request on each server if the API
    // URL still had its old host, or two on the first address if it had already changed.
    EXPECT_EQ(first.requests().size() + api.requests().size(), 2);
}

TEST_F(MediaServerProbe, ProbesThroughTheSessionManager)
{
    int argc = 0;
    OvCommonModule module(argc, nullptr);
    OvSessionManager *sessionManager = OvSessionManager::instance();
    // Creating the module has replaced the client that SetUp() installed, so this test's requests
    // go through the real session manager and client.sentUrls() would not show them.
    ASSERT_EQ(ovProbeHttpClient(), sessionManager) << "the session manager is the probe client";
    // Starts the session manager by hand; the probe must wait until it is ready to send.
    emit sessionManager->aboutToBeStarted();
    ASSERT_TRUE(testWaitUntil([&] { return sessionManager->isReady(); }));

    second.setBody(kPing, "Requested method is absent");
    OvMediaServerResourcePtr server = makeServer(apiUrl, {});
    FoundRecorder found(server.data());
    // The first address refuses the connection, which must not end the search: the second one
    // still wins.
    server->update(copyWithAddresses(server, {kDeadAddress, kSecondAddress}));
    ASSERT_TRUE(found.wait());
    EXPECT_EQ(found.interfaces[0], QStringLiteral("127.0.0.3"));
    // value(0) gives an empty string for an empty list, so a missing request fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(second.requests().value(0), kPing);

    QPointer<OvMediaServerResource> watch(server.data());
    server.reset();
    // The wait has to end inside the test body, while the module and its session manager still
    // exist to deliver the replies.
    ASSERT_TRUE(testWaitUntil([&] { return watch.isNull(); })) << "every reply came back";
}

TEST_F(MediaServerProbe, UnchangedListSendsNothingReorderedListProbes)
{
    OvMediaServerResourcePtr server = makeServer(apiUrl, {kFirstAddress, kSecondAddress});
    server->update(copyWithAddresses(server, {kFirstAddress, kSecondAddress}));
    // Checking at once is enough for the pings, since they go out within update() itself.
    EXPECT_TRUE(client.sentUrls().isEmpty());

    probeToCompletion(server, {kSecondAddress, kFirstAddress});
    // Two pings and the proxy test. The order of the addresses is part of the list, so swapping
    // them counts as a change.
    ASSERT_EQ(client.sentUrls().size(), 3);
    EXPECT_TRUE(client.sentUrls()[0].contains(QStringLiteral("127.0.0.3")));
}

// Starting with one address makes the empty list a change. With nothing to ping, the proxy test is
// the single request, and its answer names "proxy" as the interface while both URLs stay as they
// were.
TEST_F(MediaServerProbe, EmptyListChoosesProxyAndKeepsUrls)
{
    api.setBody(kGetTime, "<time><clock>2026-12-15T03:00:00</clock></time>");
    OvMediaServerResourcePtr server = makeServer(apiUrl, {kFirstAddress});
    const QString oldUrl = server->getUrl();
    FoundRecorder found(server.data());

    server->update(copyWithAddresses(server, {}));
    ASSERT_TRUE(found.wait());
    EXPECT_EQ(client.sentUrls().size(), 1);
    EXPECT_EQ(found.interfaces[0], QStringLiteral("proxy"));
    EXPECT_EQ(found.previousApiUrls[0], apiUrl);
    EXPECT_EQ(server->getPrimaryIf(), QStringLiteral("proxy"));
    EXPECT_EQ(server->getApiUrl(), apiUrl);
    EXPECT_EQ(server->getUrl(), oldUrl);
}

// Both pings and the proxy test get bodies that count, so which one wins depends on timing. The
// test therefore checks that there is exactly one winner and not which one it is.
TEST_F(MediaServerProbe, TwoAnswersOnlyTheFirstCounts)
{
    first.setBody(kPing, "{guid-1}");
    second.setBody(kPing, "{guid-1}");
    api.setBody(kGetTime, "<time><clock>0</clock></time>");
    OvMediaServerResourcePtr server = makeServer(apiUrl, {});
    FoundRecorder found(server.data());
    int urlChanges = 0;
    // The lambda refers to a local variable; that holds because probeToCompletion() sees the
    // server destroyed before the test returns.
    QObject::connect(server.data(), &OvResource::urlChanged, [&urlChanges] { ++urlChanges; });

    probeToCompletion(server, {kFirstAddress, kSecondAddress});
    ASSERT_EQ(found.count(), 1);
    // A winning address changes the URL once, whereas the proxy leaves it alone.
    EXPECT_EQ(urlChanges, found.interfaces[0] == QLatin1String("proxy") ? 0 : 1);
}

// Which reply bodies prove that the answer came from this server.
struct AnswerCase
{
    const char *name;
    QString guid;
    QByteArray body;
    // Whether serverIfFound is expected for this body.
    bool counts;
};

// GoogleTest finds this overload by the argument type and prints the case name in place of the raw
// bytes.
void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class MediaServerAnswer: public MediaServerProbe, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(MediaServerAnswer, DecidesByBodyOnly)
{
    const AnswerCase &c = GetParam();
    first.setBody(kPing, c.body);
    OvMediaServerResourcePtr server = makeServer(apiUrl, {}, c.guid);
    FoundRecorder found(server.data());
    const QString oldApiUrl = server->getApiUrl();

    probeToCompletion(server, {kFirstAddress});
    // The API host has no body set for the time request, so a signal can come from the ping alone.
    // Zero is final here, because the resource is already gone.
    ASSERT_EQ(found.count(), c.counts ? 1 : 0);
    if (c.counts) {
        EXPECT_EQ(found.interfaces[0], QStringLiteral("127.0.0.2"));
        EXPECT_EQ(found.previousApiUrls[0], oldApiUrl);
    }
}

// The first three bodies each hold one accepted mark: the phrase about the absent method, the
// server's own guid, or a clock element. The empty guid needs its own case because every text
// contains the empty string, so a plain search would accept "OK". The case names become part of
// the test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MediaServerAnswer,
    ::testing::Values(
        AnswerCase{"MethodAbsent", QStringLiteral("{g}"), "x Requested method is absent y", true},
        AnswerCase{"Guid", QStringLiteral("{g}"), "<pong>{g}</pong>", true},
        AnswerCase{"Clock", QStringLiteral("{g}"), "<time><clock>1</clock></time>", true},
        AnswerCase{"OkWithoutMarker", QStringLiteral("{g}"), "OK", false},
        AnswerCase{"OtherGuid", QStringLiteral("{g}"), "<pong>{h}</pong>", false},
        AnswerCase{"EmptyGuidProvesNothing", QString(), "OK", false}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

// A refused request leaves no reply text to recognise, and with an empty guid a plain search would
// match even that. Both requests, the ping and the proxy test, have to go by without a signal.
TEST_F(MediaServerProbe, RefusedRequestWithEmptyGuidNeverCounts)
{
    OvMediaServerResourcePtr server = makeServer(apiUrl, {}, QString());
    FoundRecorder found(server.data());
    // The resource outlives the pool's pointer until its last reply.
    QPointer<OvMediaServerResource> watch(server.data());
    server->update(copyWithAddresses(server, {kDeadAddress}));
    server.reset();
    EXPECT_FALSE(watch.isNull());
    ASSERT_TRUE(testWaitUntil([&] { return watch.isNull(); }));
    EXPECT_EQ(client.sentUrls().size(), 2);
    EXPECT_EQ(found.count(), 0);
}

// Runs without the fixture, so no probe client is set and no reply will ever come. The probe still
// has to give up its hold on the resource, or the resource would never be deleted.
TEST(MediaServerResourceNoClient, ProbeWithoutClientReleasesItself)
{
    OvMediaServerResourcePtr server = makeServer(QStringLiteral("http://127.0.0.1:1/"), {});
    QPointer<OvMediaServerResource> watch(server.data());
    server->update(copyWithAddresses(server, {kFirstAddress}));
    server.reset();
    ASSERT_TRUE(testWaitUntil([&] { return watch.isNull(); }));
}
