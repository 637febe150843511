#include <gtest/gtest.h>

#include <climits>

#include "discovery/upnpdevicedescription.h"
#include "discovery/upnpdevicesearcher.h"
#include "support/http_test_server.h"
#include "support/waituntil.h"

namespace {

const char kDescription[] =
    "<?xml version=\"1.0\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<friendlyName>Root</friendlyName><manufacturer>Maker</manufacturer>"
    "<modelName>M1</modelName><serialNumber>SN1</serialNumber>"
    "<presentationURL>http://127.0.0.1/ui/</presentationURL>"
    "<upnp:friendlyName xmlns:upnp=\"urn:x\">Prefixed</upnp:friendlyName>"
    "<deviceList><device><friendlyName>Embedded</friendlyName></device></deviceList>"
    "</device></root>";

QByteArray httpReply(const QByteArray &status, const QByteArray &body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray ssdpAnswer(const QString &location, const QByteArray &usn = "uuid:ABC::urn:x")
{
    return "HTTP/1.1 200 OK\r\nLocation: " + location.toLatin1() + "\r\nUsn: " + usn + "\r\n\r\n";
}

// Accepts the records whose friendly name is in the list; keeps the others.
class SelectingConsumer: public UpnpDeviceConsumer
{
public:
    explicit SelectingConsumer(const QStringList &names): m_names(names) {}
    bool acceptDevice(const QHostAddress &local, const QString &sender, const UpnpDeviceDetails &details,
        const QByteArray &xml) override
    {
        seen << details.friendlyName;
        if (!m_names.contains(details.friendlyName))
            return false;
        taken << details;
        locals << local;
        senders << sender;
        xmls << xml;
        return true;
    }

    QStringList seen;
    QList<UpnpDeviceDetails> taken;
    QList<QHostAddress> locals;
    QStringList senders;
    QList<QByteArray> xmls;

private:
    const QStringList m_names;
};

// No search cycle runs during a test: nothing is multicast from this machine.
constexpr int kNoCycle = INT_MAX;

UpnpFoundDevice deviceWithKey(const QByteArray &key)
{
    UpnpFoundDevice device;
    device.deviceKey = key;
    device.senderAddress = QStringLiteral("127.0.0.1");
    return device;
}

QByteArray describe(const QString &name)
{
    return "<root><friendlyName>" + name.toUtf8() + "</friendlyName></root>";
}

} // namespace

TEST(UpnpDescriptionTest, FiveFieldsLastOneWinsPrefixedNamesIgnored)
{
    UpnpDeviceDetails details;
    ASSERT_TRUE(parseUpnpDeviceDescription(kDescription, &details));
    EXPECT_EQ(details.friendlyName, QStringLiteral("Embedded"));
    EXPECT_EQ(details.manufacturer, QStringLiteral("Maker"));
    EXPECT_EQ(details.modelName, QStringLiteral("M1"));
    EXPECT_EQ(details.serialNumber, QStringLiteral("SN1"));
    EXPECT_EQ(details.presentationURL, QStringLiteral("http://127.0.0.1/ui"));

    struct Case { const char *text; const char *stored; };
    const Case cases[] = {{"http://a/", "http://a"}, {"http://a//", "http://a/"}, {"http://a", "http://a"}, {"/", ""}};
    for (const Case &c: cases) {
        UpnpDeviceDetails d;
        ASSERT_TRUE(parseUpnpDeviceDescription(
            QByteArray("<root><presentationURL>") + c.text + "</presentationURL></root>", &d));
        EXPECT_EQ(d.presentationURL, QLatin1String(c.stored)) << c.text;
    }

    UpnpDeviceDetails untouched;
    untouched.friendlyName = QStringLiteral("kept");
    EXPECT_FALSE(parseUpnpDeviceDescription("<root><friendlyName>x</root>", &untouched));
    EXPECT_EQ(untouched.friendlyName, QStringLiteral("kept"));
    UpnpDeviceDetails empty;
    EXPECT_TRUE(parseUpnpDeviceDescription("<root/>", &empty));
    EXPECT_TRUE(empty.friendlyName.isEmpty());
}

TEST(UpnpSearcherTest, AnswersLeadToOneDownloadThenCacheHitsUntilTheEntryIsOlderThan300000Ms)
{
    HttpTestServer server({HttpTestReply(httpReply("200 OK", kDescription))});
    UPNPDeviceSearcher searcher(kNoCycle);
    qint64 now = 0;
    searcher.setCacheClockForTest([&now] { return now; });
    const QString location = server.url(QStringLiteral("/d.xml"));

    searcher.processSsdpMessage(ssdpAnswer(location), QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(testWaitUntil([&] { return searcher.foundCountForTest() == 1 && searcher.downloadsInFlightForTest() == 0; }));
    EXPECT_EQ(server.heads().size(), 1);
    EXPECT_TRUE(server.heads().first().startsWith("GET /d.xml HTTP/1.1\r\n"));

    now = 300000;
    searcher.processSsdpMessage(ssdpAnswer(location), QStringLiteral("127.0.0.1"));
    // A NOTIFY that reaches the socket counts alike.
    searcher.processSsdpMessage("NOTIFY * HTTP/1.1\r\nLOCATION: " + location.toLatin1()
            + "\r\nNT: upnp:rootdevice\r\nUSN: uuid:ABC::urn:x\r\n\r\n",
        QStringLiteral("127.0.0.1"));
    EXPECT_EQ(searcher.foundCountForTest(), 3) << "cache hits are appended at once";
    EXPECT_EQ(server.heads().size(), 1);

    now = 300001;
    searcher.processSsdpMessage(ssdpAnswer(location), QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(testWaitUntil([&] { return searcher.foundCountForTest() == 4; }));
    EXPECT_EQ(server.heads().size(), 2);

    searcher.takeFoundDevicesSnapshot();
    SelectingConsumer consumer({QStringLiteral("Embedded")});
    searcher.deliverSnapshot(&consumer);
    ASSERT_EQ(consumer.taken.size(), 4);
    EXPECT_EQ(consumer.taken.first().presentationURL, QStringLiteral("http://127.0.0.1/ui"));
    EXPECT_EQ(consumer.senders.first(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(consumer.xmls.first(), QByteArray(kDescription));

    // Two snapshots with nothing in between: the second is empty.
    searcher.takeFoundDevicesSnapshot();
    SelectingConsumer second({QStringLiteral("Embedded")});
    searcher.deliverSnapshot(&second);
    EXPECT_TRUE(second.seen.isEmpty());
}

TEST(UpnpSearcherTest, MessagesThatNameNoFetchableOwnDescriptionAreIgnored)
{
    HttpTestServer server({HttpTestReply(httpReply("200 OK", kDescription))});
    UPNPDeviceSearcher searcher(kNoCycle);
    const QString location = server.url(QStringLiteral("/d.xml"));
    const QString sender = QStringLiteral("127.0.0.1");
    const QByteArray messages[] = {
        ssdpAnswer(location, "urn:schemas-upnp-org:device:X:1"),
        "HTTP/1.1 200 OK\r\nUSN: uuid:ABC\r\n\r\n",
        "HTTP/1.1 200 OK\r\nLocation: " + location.toLatin1() + "\r\n\r\n",
        "M-SEARCH  * HTTP/1.1\r\nLocation: " + location.toLatin1() + "\r\nUSN: uuid:ABC\r\n\r\n",
        // Another host than the sender, another scheme, a name.
        ssdpAnswer(QStringLiteral("http://127.0.0.2:%1/d.xml").arg(server.port())),
        ssdpAnswer(QStringLiteral("https://127.0.0.1:%1/d.xml").arg(server.port())),
        ssdpAnswer(QStringLiteral("http://localhost:%1/d.xml").arg(server.port())),
    };
    for (const QByteArray &message: messages)
        searcher.processSsdpMessage(message, sender);
    EXPECT_EQ(searcher.downloadsInFlightForTest(), 0);
    EXPECT_EQ(searcher.foundCountForTest(), 0);
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(UpnpSearcherTest, FailedOrMalformedOrOversizedDescriptionsRecordAndCacheNothing)
{
    HttpTestServer server;
    UPNPDeviceSearcher searcher(kNoCycle);
    const QString sender = QStringLiteral("127.0.0.1");
    const QByteArray bodies[] = {
        httpReply("404 Not Found", kDescription),
        httpReply("200 OK", "<root><friendlyName>x</root>"),
        httpReply("200 OK", QByteArray(UPNPDeviceSearcher::maxDescriptionBytes + 1, ' ') + "<root/>"),
    };
    int expectedRequests = 0;
    for (const QByteArray &body: bodies) {
        server.setReplies({HttpTestReply(body)});
        searcher.processSsdpMessage(ssdpAnswer(server.url(QStringLiteral("/d.xml"))), sender);
        ++expectedRequests;
        ASSERT_TRUE(server.waitForRequests(expectedRequests));
        ASSERT_TRUE(testWaitUntil([&] { return searcher.downloadsInFlightForTest() == 0; }));
        EXPECT_EQ(searcher.foundCountForTest(), 0);
        EXPECT_EQ(searcher.cacheSizeForTest(), 0);
    }
    // No negative caching: the next answer tries again.
    server.setReplies({HttpTestReply(httpReply("200 OK", kDescription))});
    searcher.processSsdpMessage(ssdpAnswer(server.url(QStringLiteral("/d.xml"))), sender);
    ASSERT_TRUE(testWaitUntil([&] { return searcher.foundCountForTest() == 1; }));
    EXPECT_EQ(searcher.cacheSizeForTest(), 1);
}

TEST(UpnpSearcherTest, FoundListAndCacheAreBounded)
{
    UPNPDeviceSearcher searcher(kNoCycle);
    qint64 now = 0;
    searcher.setCacheClockForTest([&now] { return now; });
    for (int i = 0; i < UPNPDeviceSearcher::maxCacheEntries + 10; ++i) {
        now = i;
        searcher.parseDescription(deviceWithKey("key" + QByteArray::number(i)), describe(QString::number(i)));
    }
    EXPECT_EQ(searcher.foundCountForTest(), UPNPDeviceSearcher::maxFoundDevices);
    EXPECT_EQ(searcher.cacheSizeForTest(), UPNPDeviceSearcher::maxCacheEntries);

    // The oldest found records went first.
    searcher.takeFoundDevicesSnapshot();
    SelectingConsumer consumer({});
    searcher.deliverSnapshot(&consumer);
    EXPECT_EQ(consumer.seen.first(), QString::number(UPNPDeviceSearcher::maxCacheEntries + 10 - UPNPDeviceSearcher::maxFoundDevices));

    // Expired entries are pruned at the next store.
    now += UPNPDeviceSearcher::cacheLifetimeMs + 20;
    searcher.parseDescription(deviceWithKey("fresh"), describe(QStringLiteral("fresh")));
    EXPECT_EQ(searcher.cacheSizeForTest(), 1);
}

TEST(UpnpSearcherTest, DeliverSnapshotKeepsWhatTheConsumerLeaves)
{
    UPNPDeviceSearcher searcher(kNoCycle);
    for (const char *name: {"a", "b", "c", "d"})
        searcher.parseDescription(deviceWithKey(name), describe(QLatin1String(name)));
    searcher.takeFoundDevicesSnapshot();
    SelectingConsumer some({QStringLiteral("b"), QStringLiteral("d")});
    searcher.deliverSnapshot(&some);
    SelectingConsumer rest({});
    searcher.deliverSnapshot(&rest);
    searcher.deliverSnapshot(nullptr);
    EXPECT_EQ(rest.seen, QStringList({QStringLiteral("a"), QStringLiteral("c")}));

    searcher.pleaseStop();
    searcher.pleaseStop();
    EXPECT_EQ(UPNPDeviceSearcher(0).searchPeriod(), UPNPDeviceSearcher::defaultSearchPeriodMs);
}
