/*
 * Drives manual camera search and the manual camera registry of the discovery manager with fake
 * searchers, whose check functions stand in for real devices. A search over a range first finds
 * the hosts that answer on a port and then asks the searchers about each; without an end address
 * the start text goes straight to the searchers. The manager gets plain pointers to the searchers,
 * so each test declares them before the manager and they outlive it. The fixture sets up the
 * shared resource pool before any manager is made.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <memory>
#include <vector>

#include "discovery/ovresourcediscoverymanager.h"
#include "discoveryfakes.h"
#include "foundation/ovlog.h"
#include "support/camera_testcamera.h"
#include "support/discovery_tcpresponder.h"
#include "support/resource_testresources.h"

namespace {

// The type goes into a process-wide pool and is not taken out again, so each call needs an id and
// a name that no other test uses.
OvId cameraTypeOf(const QString &name, const QString &vendor, int id)
{
    OvResourceTypePtr type(new OvResourceType());
    type->setId(OvId(id));
    type->setName(name);
    type->setManufacture(vendor);
    OvResourceTypePool::instance()->addResourceType(type);
    return OvId(id);
}

// The host serves as physical id, which lets tests recognise a camera by its address. A null type
// leaves the camera's type id untouched.
OvResourcePtr cameraAt(const QUrl &url, OvId type = OvId())
{
    CameraTestCameraPtr camera(new CameraTestCamera());
    camera->setUrl(url.toString());
    camera->setPhysicalId(url.host());
    if (!type.isNull())
        camera->setTypeId(type);
    return camera;
}

class ManualSearchTest: public ::testing::Test
{
protected:
    // Runs before each test body. The first call makes the pool; later ones get the same pool
    // back.
    void SetUp() override { discoveryTestPool(); }
};

} // namespace

// Five of the nine addresses in the range answer, one more than a group holds, so a second group
// has to start.
TEST_F(ManualSearchTest, HostsAreCheckedFourAtATimeInHostOrder)
{
    std::vector<std::unique_ptr<DiscoveryTcpResponder>> hosts;
    hosts.emplace_back(new DiscoveryTcpResponder("127.0.0.1", 0, "HTTP/1.1 200 OK\r\n\r\n"));
    ASSERT_TRUE(hosts.front()->ok());
    const unsigned short port = hosts.front()->port();
    for (int i = 2; i <= 5; ++i) {
        hosts.emplace_back(new DiscoveryTcpResponder("127.0.0." + std::to_string(i), port, "HTTP/1.1 200 OK\r\n\r\n"));
        ASSERT_TRUE(hosts.back()->ok());
    }

    // The check function runs on several threads at once, so the counters and the event list are
    // touched only under this mutex.
    QMutex mutex;
    int inFlight = 0;
    int maxInFlight = 0;
    QStringList events;
    FakeSearcher searcher;
    searcher.check = [&](const QUrl &url, const QAuthenticator &auth, bool fullCheck) {
        EXPECT_TRUE(fullCheck);
        EXPECT_EQ(auth.user(), QStringLiteral("admin"));
        EXPECT_EQ(url.port(), int(port));
        {
            // The inner block releases the lock before the sleep. Held across it, the lock would
            // let the checks through one at a time and maxInFlight could not rise above 1.
            QMutexLocker lock(&mutex);
            maxInFlight = qMax(maxInFlight, ++inFlight);
            events << QStringLiteral("start ") + url.host();
        }
        QThread::msleep(30); // holds the probe open so that a group overlaps
        QMutexLocker lock(&mutex);
        --inFlight;
        events << QStringLiteral("end ") + url.host();
        return OvResourceList{cameraAt(url)};
    };

    OvResourceDiscoveryManager manager;
    manager.addSearcher(&searcher);
    QAuthenticator auth;
    auth.setUser(QStringLiteral("admin"));
    auth.setPassword(QStringLiteral("secret"));
    const OvResourceList found = manager.manualSearch(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.9"), auth, port);

    // The checks overlap and may end in any order, yet the result must follow the host order.
    ASSERT_EQ(found.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(found.at(i)->getUniqueId(), QStringLiteral("127.0.0.%1").arg(i + 1));
    QMutexLocker lock(&mutex);
    EXPECT_LE(maxInFlight, 4);
    // All four ends must come before the fifth start. This demands whole groups: a scheme that
    // starts the next host as soon as one slot is free would also keep to four at a time, but
    // would fail here.
    const int fifthStart = events.indexOf(QStringLiteral("start 127.0.0.5"));
    for (int i = 1; i <= 4; ++i)
        EXPECT_LT(events.indexOf(QStringLiteral("end 127.0.0.%1").arg(i)), fifthStart) << qPrintable(events.join(", "));
}

// A null end text and an empty one mean different things: QString() is null and asks for the start
// text alone, while an empty literal is not null and is taken as a range. Nothing has to listen at
// the start address, since no online probe comes first.
TEST_F(ManualSearchTest, WithoutAnEndAddressOnlyTheStartTextIsAskedUnprobed)
{
    QList<QUrl> asked;
    FakeSearcher searcher;
    searcher.check = [&](const QUrl &url, const QAuthenticator &, bool) {
        asked << url;
        return OvResourceList();
    };
    OvResourceDiscoveryManager manager;
    manager.addSearcher(&searcher);

    EXPECT_TRUE(manager.manualSearch(QStringLiteral("http://cam.example:8080/x"), QString(), QAuthenticator(), 0).isEmpty());
    EXPECT_TRUE(manager.manualSearch(QStringLiteral("127.0.0.99"), QString(), QAuthenticator(), 8554).isEmpty());
    // An empty end text is an end address: an inverted range, nothing asked.
    EXPECT_TRUE(manager.manualSearch(QStringLiteral("127.0.0.99"), QStringLiteral(""), QAuthenticator(), 8554).isEmpty());

    // The third call must not have added a URL.
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked.at(0), QUrl(QStringLiteral("http://cam.example:8080/x"))) << "port 0 keeps the URL's port";
    EXPECT_EQ(asked.at(1).host(), QStringLiteral("127.0.0.99"));
    EXPECT_EQ(asked.at(1).port(), 8554);
    EXPECT_TRUE(asked.at(1).scheme().isEmpty());
}

TEST_F(ManualSearchTest, AHostEndsAtTheFirstSearcherWithAResult)
{
    // Without a check function the fake returns an empty list but still counts the call, so it is
    // asked and the search moves on.
    FakeSearcher empty;
    FakeSearcher two;
    two.check = [](const QUrl &url, const QAuthenticator &, bool) {
        // Another host gives the second camera a physical id of its own.
        QUrl second = url;
        second.setHost(QStringLiteral("127.0.0.98"));
        return OvResourceList{cameraAt(url), cameraAt(second)};
    };
    FakeSearcher third;
    FakeFileSearcher files; // not a network searcher: skipped
    OvResourceDiscoveryManager manager;
    manager.addSearcher(&files);
    manager.addSearcher(&empty);
    manager.addSearcher(&two);
    manager.addSearcher(&third);
    EXPECT_EQ(manager.manualSearch(QStringLiteral("127.0.0.97"), QString(), QAuthenticator(), 0).size(), 2);
    EXPECT_EQ(empty.checks, 1);
    EXPECT_EQ(third.checks, 0);
}

// The log is a process-wide object and has to be opened before the search for its lines to land in
// this file.
TEST_F(ManualSearchTest, TheLogNamesTheSearchButNeverThePassword)
{
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/manual");
    ASSERT_TRUE(OvLog::instance()->create(base, 1 << 20, 1, OV_LOG_INFO));
    OvResourceDiscoveryManager manager;
    QAuthenticator auth;
    auth.setUser(QStringLiteral("admin"));
    auth.setPassword(QStringLiteral("s3cr3t-pw"));
    // Nothing listens on port 9 of these loopback addresses.
    EXPECT_TRUE(manager.manualSearch(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.9"), auth, 9).isEmpty());

    QFile log(base + QStringLiteral(".log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Line ends are made uniform so that the expected text below can include one.
    const QString text = QString::fromUtf8(log.readAll()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // The line break straight after "admin/" is the point: it proves that nothing is written where
    // the password would stand. The last check then covers the rest of the log.
    EXPECT_TRUE(text.contains(
        QStringLiteral("Looking for cameras... StartAddr = 127.0.0.1  EndAddr = 127.0.0.9   login/pass = admin/\n")))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("Checking for online addresses....")));
    EXPECT_TRUE(text.contains(QStringLiteral("Found 0 IPs:")));
    EXPECT_TRUE(text.contains(QStringLiteral("Found 0 new resources")));
    EXPECT_FALSE(text.contains(QStringLiteral("s3cr3t-pw")));
}

// early and late share the vendor of RegCam, and late was added after early, so only late is asked
// about the camera. foreign was added last of all but has another vendor, so it does not take over
// the binding.
TEST_F(ManualSearchTest, TheRegistryBindsEachCameraToTheLastSearcherOfItsType)
{
    const OvId type = cameraTypeOf(QStringLiteral("RegCam"), QStringLiteral("VendorS"), 9201);
    const OvId otherType = cameraTypeOf(QStringLiteral("OtherCam"), QStringLiteral("VendorO"), 9202);
    FakeSearcher early;
    FakeSearcher late;
    FakeSearcher foreign(QStringLiteral("VendorO"));
    late.check = [&](const QUrl &url, const QAuthenticator &, bool fullCheck) {
        // The registry asks for a light check, whereas a manual search asks for a full one.
        EXPECT_FALSE(fullCheck);
        return OvResourceList{cameraAt(url, type), OvResourcePtr(makeTestResource(QStringLiteral("not a camera")))};
    };
    OvResourceDiscoveryManager manager;
    manager.addSearcher(&early);
    manager.addSearcher(&late);
    manager.addSearcher(&foreign);

    const QString url = QStringLiteral("http://127.0.0.50/");
    // The call returns true although the second entry names an unknown type; that entry is simply
    // not kept, as the lookups below show.
    EXPECT_TRUE(manager.registerManualCameras({
        {url, OvManualCameraInfo(QUrl(url), QAuthenticator(), QStringLiteral("RegCam"))},
        {QStringLiteral("http://127.0.0.51/"), OvManualCameraInfo(QUrl(), QAuthenticator(), QStringLiteral("NoSuchType"))},
    }));
    EXPECT_TRUE(manager.hasManualCamera(url));
    EXPECT_FALSE(manager.hasManualCamera(QStringLiteral("http://127.0.0.51/")));

    OvResourceList found;
    manager.appendManualCameras(found);
    EXPECT_EQ(early.checks, 0);
    EXPECT_EQ(late.checks, 1);
    // late returned a camera and a plain resource; only the camera is passed on, marked as
    // manually added.
    ASSERT_EQ(found.size(), 1) << "only cameras";
    EXPECT_TRUE(found.first().dynamicCast<OvVirtualCameraResource>()->isManuallyAdded());

    // Removal from the pool takes the entry only for the same URL and type.
    const OvResourcePtr sameUrlOtherType = cameraAt(QUrl(url), otherType);
    manager.at_resourceDeleted(sameUrlOtherType);
    EXPECT_TRUE(manager.hasManualCamera(url));
    // This is a newly made object, so the entry is matched by its URL and type and not by the
    // identity of the resource.
    manager.at_resourceDeleted(cameraAt(QUrl(url), type));
    EXPECT_FALSE(manager.hasManualCamera(url));
}
