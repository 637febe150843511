/*
 * Tests how UPnP announcements become device records, on loopback addresses only. A message handed
 * to processSsdpMessage is checked, then answered from the cache or by downloading the description
 * it points to; a parsed description adds a record to the found list and an entry to the cache.
 * takeFoundDevicesSnapshot moves the found records into a snapshot, and deliverSnapshot offers
 * that to a consumer, which takes or leaves each record. The local servers here reply at once,
 * trickle or stay silent, to reach the limits on size, time and number of downloads. The clock
 * used by cache and deadlines is replaced, so expiry is tested without waiting.
 */
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "discovery/upnpdevicedescription.h"
#include "discovery/upnpdevicesearcher.h"
#include "support/discovery_tcpresponder.h"
#include "support/http_test_server.h"
#include "support/waituntil.h"

namespace {

// Holds three friendly names: a plain one, a prefixed one and one in an embedded device. The
// presentation URL ends with a slash, which the parser is expected to drop.
const char kDescription[] =
    "<?xml version=\"1.0\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<friendlyName>Root</friendlyName><manufacturer>Maker</manufacturer>"
    "<modelName>M1</modelName><serialNumber>SN1</serialNumber>"
    "<presentationURL>http://127.0.0.1/ui/</presentationURL>"
    "<upnp:friendlyName xmlns:upnp=\"urn:x\">Prefixed</upnp:friendlyName>"
    "<deviceList><device><friendlyName>Embedded</friendlyName></device></deviceList>"
    "</device></root>";

// Content-Length is taken from the body, so the client knows where the reply ends without the
// connection being closed.
QByteArray httpReply(const QByteArray &status, const QByteArray &body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The location is both the address to download from and the text whose host is compared with the
// sender. Tests that need separate devices pass a USN of their own.
QByteArray ssdpAnswer(const QString &location, const QByteArray &usn = "uuid:ABC::urn:x")
{
    return "HTTP/1.1 200 OK\r\nLocation: " + location.toLatin1() + "\r\nUsn: " + usn + "\r\n\r\n";
}

// Accepts the records whose friendly name is in the list; keeps the others.
class SelectingConsumer: public UpnpDeviceConsumer
{
public:
    explicit SelectingConsumer(const QStringList &names): m_names(names) {}
    // Every record offered is noted in "seen", including the refused ones. Returning true takes
    // the record out of the snapshot and false leaves it for the next consumer.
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

// For tests that call parseDescription directly, which reaches the found list and the cache
// without a download.
UpnpFoundDevice deviceWithKey(const QByteArray &key)
{
    UpnpFoundDevice device;
    device.deviceKey = key;
    device.senderAddress = QStringLiteral("127.0.0.1");
    return device;
}

// The name is inserted unescaped, so it must not contain XML markup characters.
QByteArray describe(const QString &name)
{
    return "<root><friendlyName>" + name.toUtf8() + "</friendlyName></root>";
}

// Answers one request on 127.0.0.1 with a head announcing a body of 4 MiB,
// sends the first 300 KiB of it and then one byte every 100 ms, so that the
// client's read time-out never ends the download: only the client closing
// does, which the server notices as a failed send.
class StreamingDescriptionServer
{
public:
    // Sends a head and firstBytes of body at once, then a byte every 100 ms.
    explicit StreamingDescriptionServer(int firstBytes = 300 * 1024):
        m_firstBytes(firstBytes)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves the port at 0, which lets the system pick a free one;
        // getsockname then reads it back.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(local);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0
            || ::listen(m_listener, 4) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
            // On failure the port stays 0 and no thread is started. The tests check the port
            // before they use the server.
            return;
        }
        m_port = ntohs(local.sin_port);
        // Started in the constructor's body, when all members are initialised, including those
        // declared after the thread. The socket is already listening, so a client can connect
        // before the thread reaches accept.
        m_thread = std::thread([this] { serve(); });
    }

    ~StreamingDescriptionServer()
    {
        // The flag is set first so that the loops in serve() see it, and the shutdown wakes a
        // thread still blocked in accept. The listener is closed only after the join, since its
        // number could otherwise be reused while the thread still works with it.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }
    bool clientGone() const { return m_clientGone.load(); }
    int trickled() const { return m_trickled.load(); }

private:
    void serve()
    {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        QByteArray head;
        char buffer[4096];
        // Reads up to the blank line that ends the request head, which may arrive in several
        // pieces.
        while (!head.contains("\r\n\r\n") && !m_stop) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            head.append(buffer, int(n));
        }
        const QByteArray start = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + QByteArray(m_firstBytes, ' ');
        // MSG_NOSIGNAL makes a send on a closed connection return an error. Without it SIGPIPE
        // would end the whole test program.
        bool sent = ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL) == start.size();
        // Bounded: the test gives up long before.
        for (int i = 0; sent && !m_stop && i < 1200; ++i) {
            QThread::msleep(100);
            sent = ::send(fd, " ", 1, MSG_NOSIGNAL) == 1;
            if (sent)
                ++m_trickled;
        }
        // Only a failed send counts as the client leaving. Ending through the stop flag or the
        // step limit leaves this false.
        m_clientGone = !sent;
        ::close(fd);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_clientGone{false};
    std::atomic<int> m_trickled{0};
    const int m_firstBytes;
};

} // namespace

TEST(UpnpDescriptionTest, FiveFieldsLastOneWinsPrefixedNamesIgnored)
{
    UpnpDeviceDetails details;
    ASSERT_TRUE(parseUpnpDeviceDescription(kDescription, &details));
    // The embedded device comes last in the text and overwrites "Root". The prefixed name stands
    // between the two and is ignored.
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
    // The friendly name is closed by the wrong tag. A parse failure must leave the caller's record
    // alone, even though text was read before the error.
    EXPECT_FALSE(parseUpnpDeviceDescription("<root><friendlyName>x</root>", &untouched));
    EXPECT_EQ(untouched.friendlyName, QStringLiteral("kept"));
    UpnpDeviceDetails empty;
    // Missing fields are no error; they just stay empty.
    EXPECT_TRUE(parseUpnpDeviceDescription("<root/>", &empty));
    EXPECT_TRUE(empty.friendlyName.isEmpty());
}

TEST(UpnpSearcherTest, AnswersLeadToOneDownloadThenCacheHitsUntilTheEntryIsOlderThan300000Ms)
{
    HttpTestServer server({HttpTestReply(httpReply("200 OK", kDescription))});
    UPNPDeviceSearcher searcher(kNoCycle);
    qint64 now = 0;
    // The clock reads a local variable, so the test moves time by assigning to it.
    searcher.setCacheClockForTest([&now] { return now; });
    const QString location = server.url(QStringLiteral("/d.xml"));

    searcher.processSsdpMessage(ssdpAnswer(location), QStringLiteral("127.0.0.1"));
    // The download runs in the background. Waiting for the count to drop to 0 as well makes sure
    // it has fully ended before the clock moves.
    ASSERT_TRUE(testWaitUntil([&] { return searcher.foundCountForTest() == 1 && searcher.downloadsInFlightForTest() == 0; }));
    EXPECT_EQ(server.heads().size(), 1);
    EXPECT_TRUE(server.heads().first().startsWith("GET /d.xml HTTP/1.1\r\n"));

    // The entry was stored at 0, so its age is now exactly 300000 ms and it still counts. At
    // 300001 it is too old and a second request follows.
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

    // The four messages named the same device and gave four records: the found list does not merge
    // repeats.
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
    // In order: a USN that does not begin with uuid, no location, no USN, and a search request
    // instead of an announcement. The last three have a valid USN but a location that must not be
    // fetched.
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
    // A download is counted as soon as processSsdpMessage starts it, so these checks need no
    // waiting.
    EXPECT_EQ(searcher.downloadsInFlightForTest(), 0);
    EXPECT_EQ(searcher.foundCountForTest(), 0);
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(UpnpSearcherTest, FailedOrMalformedOrOversizedDescriptionsRecordAndCacheNothing)
{
    HttpTestServer server;
    UPNPDeviceSearcher searcher(kNoCycle);
    const QString sender = QStringLiteral("127.0.0.1");
    // The first body is a valid description under an error status. The third is well-formed too,
    // since blanks may precede the root element, so its size alone must refuse it.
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
        // Without this wait a download that was never started would also satisfy the checks for 0
        // that follow.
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

// The size check runs on every piece that arrives: a description that
// keeps streaming in is given up at 256 KiB, not when it ends.
TEST(UpnpSearcherTest, ADescriptionOver256KiBIsCancelledWhileItStreamsIn)
{
    // The first 300 KiB already exceed the limit of 256 KiB, while the announced 4 MiB would never
    // be complete within the test.
    StreamingDescriptionServer server;
    ASSERT_NE(server.port(), 0);
    UPNPDeviceSearcher searcher(kNoCycle);
    // The whole-download deadline never passes here: only the size can end it.
    searcher.setCacheClockForTest([] { return qint64(0); });
    searcher.processSsdpMessage(ssdpAnswer(QStringLiteral("http://127.0.0.1:%1/d.xml").arg(server.port())),
        QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(testWaitUntil([&] { return server.clientGone(); }, 15000)) << "the download still runs";
    EXPECT_EQ(searcher.downloadsInFlightForTest(), 0);
    EXPECT_EQ(searcher.foundCountForTest(), 0);
    EXPECT_EQ(searcher.cacheSizeForTest(), 0);
}

// A description must arrive whole within its deadline: one that trickles in
// (each byte well within the read time-out) is given up once the deadline has
// passed, and a silent download gives its place back at the next
// announcement after it.
TEST(UpnpSearcherTest, ADownloadThatOutlivesItsDeadlineIsGivenUp)
{
    UPNPDeviceSearcher searcher(kNoCycle);
    // Atomic, because the test moves the clock while a download may be reading it.
    std::atomic<qint64> now{0};
    searcher.setCacheClockForTest([&now] { return now.load(); });
    const QString sender = QStringLiteral("127.0.0.1");

    // 16 bytes and a slow trickle stay far below the size limit, so only the deadline can end this
    // download.
    StreamingDescriptionServer trickling(16);
    ASSERT_NE(trickling.port(), 0);
    searcher.processSsdpMessage(ssdpAnswer(QStringLiteral("http://127.0.0.1:%1/d.xml").arg(trickling.port())), sender);
    // Three bytes after the head show that the body is really streaming and that the download was
    // not cut off at its start.
    ASSERT_TRUE(testWaitUntil([&] { return trickling.trickled() >= 3; }));
    EXPECT_EQ(searcher.downloadsInFlightForTest(), 1) << "still within its deadline";
    now = UPNPDeviceSearcher::maxDownloadMs + 1;
    EXPECT_TRUE(testWaitUntil([&] { return trickling.clientGone(); })) << "the download still runs";
    EXPECT_EQ(searcher.downloadsInFlightForTest(), 0);
    EXPECT_EQ(searcher.foundCountForTest(), 0);

    DiscoveryTcpResponder silent("127.0.0.1", 0, std::string());
    ASSERT_TRUE(silent.ok());
    // Fills all places of this sender with downloads that receive nothing. Each has a USN and a
    // path of its own, so they count as separate devices.
    for (int device = 0; device < UPNPDeviceSearcher::maxDownloadsPerSender; ++device) {
        searcher.processSsdpMessage(ssdpAnswer(QStringLiteral("http://127.0.0.1:%1/d%2.xml").arg(silent.port()).arg(device),
                                        "uuid:S" + QByteArray::number(device) + "::urn:x"),
            sender);
    }
    ASSERT_EQ(searcher.downloadsInFlightForTest(), UPNPDeviceSearcher::maxDownloadsPerSender);
    now += UPNPDeviceSearcher::maxDownloadMs + 1;
    HttpTestServer server({HttpTestReply(httpReply("200 OK", kDescription))});
    // This sender has no free place unless the overdue downloads are dropped first, so the record
    // found below also shows that they were.
    searcher.processSsdpMessage(ssdpAnswer(server.url(QStringLiteral("/d.xml"))), sender);
    // At once, well before the silent ones' read time-out: the two overdue
    // ones are gone, and the new one runs (or has already ended).
    EXPECT_LE(searcher.downloadsInFlightForTest(), 1) << "the overdue ones are given up";
    EXPECT_TRUE(testWaitUntil([&] { return searcher.foundCountForTest() == 1; }));
}

// Answers that point at listeners which never answer hold a connection each
// while their download runs: a sender gets two, all senders together 16, and
// a download that ends gives its place back.
TEST(UpnpSearcherTest, DownloadsInFlightAreBoundedPerSenderAndInAll)
{
    std::vector<std::unique_ptr<DiscoveryTcpResponder>> silent;
    for (int host = 1; host <= 12; ++host) {
        silent.push_back(std::make_unique<DiscoveryTcpResponder>("127.0.0." + std::to_string(host), 0, std::string()));
        ASSERT_TRUE(silent.back()->ok()) << host;
    }
    UPNPDeviceSearcher searcher(kNoCycle);
    const auto announce = [&](int host, int device) {
        const QString sender = QStringLiteral("127.0.0.%1").arg(host);
        // Hosts are counted from 1 and the vector from 0.
        const QString location = QStringLiteral("http://%1:%2/d%3.xml").arg(sender).arg(silent[host - 1]->port()).arg(device);
        searcher.processSsdpMessage(
            ssdpAnswer(location, "uuid:D" + QByteArray::number(host) + '-' + QByteArray::number(device) + "::urn:x"),
            sender);
    };

    // A download stays in flight until its read time-out (seconds), far
    // longer than the answers take; under load one may end early.
    for (int device = 0; device < 50; ++device)
        announce(1, device);
    EXPECT_LE(searcher.downloadsInFlightForTest(), UPNPDeviceSearcher::maxDownloadsPerSender) << "one sender";
    EXPECT_GE(searcher.downloadsInFlightForTest(), 1);
    // Twelve senders with two places each could reach 24, so it is the limit of 16 for all senders
    // that is tested here.
    for (int host = 2; host <= 12; ++host) {
        for (int device = 0; device < 3; ++device)
            announce(host, device);
    }
    EXPECT_LE(searcher.downloadsInFlightForTest(), UPNPDeviceSearcher::maxDownloads) << "all senders";
    // More than one sender's share must be running, or the upper bound above would prove nothing
    // about the total.
    EXPECT_GT(searcher.downloadsInFlightForTest(), UPNPDeviceSearcher::maxDownloadsPerSender);
    int connections = 0;
    // Counted at the listeners, which shows that refused announcements did not open a connection
    // either.
    for (const auto &responder: silent)
        connections += responder->connections();
    EXPECT_LE(connections, UPNPDeviceSearcher::maxDownloads);

    ASSERT_TRUE(testWaitUntil([&] { return searcher.downloadsInFlightForTest() == 0; }, 30000));
    HttpTestServer server({HttpTestReply(httpReply("200 OK", kDescription))});
    searcher.processSsdpMessage(ssdpAnswer(server.url(QStringLiteral("/d.xml"))), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(testWaitUntil([&] { return searcher.foundCountForTest() == 1; })) << "the sender's places are free";
}

TEST(UpnpSearcherTest, FoundListAndCacheAreBounded)
{
    UPNPDeviceSearcher searcher(kNoCycle);
    qint64 now = 0;
    searcher.setCacheClockForTest([&now] { return now; });
    for (int i = 0; i < UPNPDeviceSearcher::maxCacheEntries + 10; ++i) {
        // Every entry gets a time of its own, so it is clear which ones are the oldest.
        now = i;
        searcher.parseDescription(deviceWithKey("key" + QByteArray::number(i)), describe(QString::number(i)));
    }
    EXPECT_EQ(searcher.foundCountForTest(), UPNPDeviceSearcher::maxFoundDevices);
    EXPECT_EQ(searcher.cacheSizeForTest(), UPNPDeviceSearcher::maxCacheEntries);

    // The oldest found records went first.
    searcher.takeFoundDevicesSnapshot();
    SelectingConsumer consumer({});
    searcher.deliverSnapshot(&consumer);
    // Of N records numbered from 0, the last F are kept, so the first one left is N - F. With 15
    // records and room for 10 that would be number 5.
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
    // Takes two records from the middle and the end, so the next consumer must get the others in
    // their old order.
    SelectingConsumer some({QStringLiteral("b"), QStringLiteral("d")});
    searcher.deliverSnapshot(&some);
    SelectingConsumer rest({});
    searcher.deliverSnapshot(&rest);
    // Without a consumer the call must simply return.
    searcher.deliverSnapshot(nullptr);
    EXPECT_EQ(rest.seen, QStringList({QStringLiteral("a"), QStringLiteral("c")}));

    // A second stop request must be harmless.
    searcher.pleaseStop();
    searcher.pleaseStop();
    // A period of 0 selects the default one.
    EXPECT_EQ(UPNPDeviceSearcher(0).searchPeriod(), UPNPDeviceSearcher::defaultSearchPeriodMs);
}
