/*
 * Runs the discovery manager's thread against scripted searchers and checks what reaches the
 * resource processor. In a pass the searchers' results are merged, filtered by rules, by the pool
 * and by recent removals, and then handed on; file searchers run once per start, network searchers
 * only while network discovery is on. Tests set up the manager, its searchers and the processor
 * first, then start it, wait for a count to be reached and stop it. The resource pool is shared by
 * all tests, so the fixture clears it on both sides. The final test covers createResource, which
 * needs no running thread.
 */
#include <gtest/gtest.h>

#include <QtCore/QMutex>

#include <atomic>

#include "devices/ovabstractstorageresource.h"
#include "devices/ovstoragepluginfactory.h"
#include "discovery/ovdiscoveryrulelist.h"
#include "discovery/ovresourcediscoverymanager.h"
#include "discoveryfakes.h"
#include "support/camera_testcamera.h"
#include "support/devices_teststorage.h"
#include "support/messagecapture.h"
#include "support/resource_testresources.h"
#include "support/waituntil.h"

namespace {

// A camera whose vendor and model are set by the test.
class VendorCamera: public CameraTestCamera
{
public:
    // Model and physical id are set through the base class, while the vendor is kept here because
    // it is asked for through a virtual method.
    VendorCamera(const QString &vendor, const QString &model, const QString &physicalId): m_vendor(vendor)
    {
        setModel(model);
        setPhysicalId(physicalId);
    }
    QString getVendorName() const override { return m_vendor; }

private:
    const QString m_vendor;
};

OvResourcePtr makeCamera(const QString &vendor, const QString &model, const QString &physicalId)
{
    return OvResourcePtr(new VendorCamera(vendor, model, physicalId));
}

// Keeps the order of the list, so comparisons check the order of delivery as well as the content.
QStringList physicalIds(const OvResourceList &resources)
{
    QStringList ids;
    for (const OvResourcePtr &resource: resources)
        ids << resource->getUniqueId();
    return ids;
}

// The processor is a member of the fixture, so it outlives a manager declared inside a test body.
class DiscoveryManagerTest: public ::testing::Test
{
protected:
    void SetUp() override { discoveryTestPool()->clear(); }
    void TearDown() override { discoveryTestPool()->clear(); }

    // Must be called before start(), so that the first pass already finds the processor. Searchers
    // and network discovery are left for the test to set.
    void configure(OvResourceDiscoveryManager &manager)
    {
        manager.setTimingsForTest(0, 10, 10);
        manager.setResourceProcessor(&processor);
    }

    RecordingProcessor processor;
};

} // namespace

TEST_F(DiscoveryManagerTest, FileSearchersRunOncePerStartAndNothingElseWhileDisabled)
{
    // The manager is declared before its searchers and so destroyed after them. Tests stop it
    // before their end, so that its thread does not use a searcher that is gone.
    OvResourceDiscoveryManager manager;
    configure(manager);
    FakeFileSearcher empty;
    FakeFileSearcher files({makeNetworkResource(QStringLiteral("F1"))});
    FakeSearcher network;
    network.results = [](int) { return OvResourceList{makeNetworkResource(QStringLiteral("N1"))}; };
    manager.addSearcher(&empty);
    manager.addSearcher(&network);
    manager.addSearcher(&files);
    manager.start();

    // Two deliveries are due, one per file searcher in the order they were added. The network
    // searcher added between them contributes none.
    ASSERT_TRUE(testWaitUntil([&] { return processor.count() == 2; }));
    EXPECT_TRUE(processor.calls().at(0).isEmpty()) << "an empty result is handed on too";
    EXPECT_EQ(physicalIds(processor.calls().at(1)), QStringList({QStringLiteral("F1")}));

    // The thread keeps waking, and with network discovery off does nothing.
    const int passes = manager.passCountForTest();
    ASSERT_TRUE(testWaitUntil([&] { return manager.passCountForTest() >= passes + 5; }));
    EXPECT_EQ(processor.count(), 2);
    EXPECT_EQ(empty.searches, 1);
    EXPECT_EQ(files.searches, 1);
    EXPECT_EQ(network.searches, 0);

    // A new start begins with the file searchers again.
    manager.stop();
    manager.start();
    // Each start adds two deliveries, so the total goes from 2 to 4.
    ASSERT_TRUE(testWaitUntil([&] { return processor.count() == 4; }));
    manager.stop();
    EXPECT_EQ(files.searches, 2);
}

TEST_F(DiscoveryManagerTest, APassDropsDuplicatesRefusedCamerasAndWhatThePoolHolds)
{
    // The pool holds one network resource and one plain resource. Only the first kind may hold
    // back a found resource with the same id.
    const OvNetworkResourcePtr pooled = makeNetworkResource(QStringLiteral("POOL"), QStringLiteral("http://10.0.0.1/"));
    pooled->setId(OvId(11));
    discoveryTestPool()->addResource(pooled);
    discoveryTestPool()->addResource(makeTestResource(QStringLiteral("PLAIN"), OvId(13)));

    OvDiscoveryRuleList rules;
    // The rule covers vendor Acme with models starting with "AB-". CAM-AB fits and is dropped,
    // while CAM-CD, with model CD-1, gets through.
    rules.addRule(QStringLiteral("Other"), QStringLiteral("Acme"), QStringLiteral("AB-*"));
    OvResourceDiscoveryManager manager(&rules);
    configure(manager);
    FakeSearcher first;
    first.results = [](int) {
        return OvResourceList{makeNetworkResource(QStringLiteral("P1"), QStringLiteral("http://a/")),
                              makeCamera(QStringLiteral("Acme"), QStringLiteral("AB-1"), QStringLiteral("CAM-AB")),
                              makeCamera(QStringLiteral("acme"), QStringLiteral("CD-1"), QStringLiteral("CAM-CD"))};
    };
    FakeSearcher second;
    // Results of a local searcher must carry the local flag, which is checked below on P2. P1 is
    // delivered without it because its first copy came from the other searcher.
    second.setLocal(true);
    second.results = [](int) {
        return OvResourceList{makeNetworkResource(QStringLiteral("P1"), QStringLiteral("http://b/")),
                              makeNetworkResource(QStringLiteral("POOL"), QStringLiteral("http://10.0.0.2/")),
                              makeNetworkResource(QStringLiteral("P2")),
                              makeNetworkResource(QStringLiteral("PLAIN"))};
    };
    manager.addSearcher(&first);
    manager.addSearcher(&second);
    manager.setNetworkDiscoveryEnabled(true);
    manager.start();
    // Passes go on until the stop, so there may be more than one delivery by then; the checks
    // below use the first.
    ASSERT_TRUE(testWaitUntil([&] { return processor.count() >= 1; }));
    manager.stop();

    const OvResourceList delivered = processor.calls().first();
    // Seven resources are found and four are left: the second P1 is a duplicate, CAM-AB falls to
    // the rule, and POOL is already known. The rest keep the order in which the searchers found
    // them.
    EXPECT_EQ(physicalIds(delivered), QStringList({QStringLiteral("P1"), QStringLiteral("CAM-CD"), QStringLiteral("P2"), QStringLiteral("PLAIN")}))
        << "a pool resource that is no network resource holds nothing back";
    EXPECT_EQ(delivered.at(0)->getUrl(), QStringLiteral("http://a/")) << "the first of equal physical ids wins";
    EXPECT_FALSE(delivered.at(0)->flags() & OvResource::local);
    EXPECT_TRUE(delivered.at(2)->flags() & OvResource::local);
    EXPECT_EQ(pooled->getUrl(), QStringLiteral("http://10.0.0.2/")) << "the pool's resource takes the found URL";
}

TEST_F(DiscoveryManagerTest, AResourceRemovedFromThePoolSkipsOnePass)
{
    const OvNetworkResourcePtr pooled = makeNetworkResource(QStringLiteral("GONE"));
    pooled->setId(OvId(12));
    discoveryTestPool()->addResource(pooled);

    // Notes the pass in the discovery thread as it hands GONE on: the test's
    // thread may see the delivery only once the next pass has searched.
    class PassRecorder: public RecordingProcessor
    {
    public:
        explicit PassRecorder(const FakeSearcher &searcher): m_searcher(searcher) {}
        void processResources(const OvResourceList &resources) override
        {
            int none = 0;
            // The exchange succeeds only while the value is still 0, so later deliveries cannot
            // overwrite the pass of the first one.
            deliveredAt.compare_exchange_strong(none, m_searcher.searches.load());
            RecordingProcessor::processResources(resources);
        }
        std::atomic<int> deliveredAt{0};

    private:
        const FakeSearcher &m_searcher;
    };

    OvResourceDiscoveryManager manager;
    configure(manager);
    FakeSearcher searcher;
    PassRecorder recorder(searcher);
    // Takes the place of the processor that configure() has set.
    manager.setResourceProcessor(&recorder);
    searcher.results = [&](int call) {
        // Removing the resource inside the second search puts the removal in the middle of a pass
        // at a fixed point, without depending on how the two threads are timed. In that pass the
        // pool no longer holds GONE, so only the memory of the removal can keep it back.
        if (call == 2)
            discoveryTestPool()->removeResource(pooled);
        return OvResourceList{makeNetworkResource(QStringLiteral("GONE"))};
    };
    manager.addSearcher(&searcher);
    manager.setNetworkDiscoveryEnabled(true);
    manager.start();
    ASSERT_TRUE(testWaitUntil([&] { return recorder.count() >= 1; }));
    manager.stop();
    const int deliveredAt = recorder.deliveredAt.load();
    // Pass 1: still in the pool; pass 2: just removed; pass 3: handed on.
    EXPECT_EQ(deliveredAt, 3);
}

// Only a network pass uses and empties the removed ids: a manager that is
// never started, or runs with network discovery off, keeps none of them.
TEST_F(DiscoveryManagerTest, RemovalsAreKeptOnlyForANetworkPassThatWillRun)
{
    // Ids and names are built from the running number, and the two calls use 0 to 199 and 200 to
    // 399, so no resource repeats an earlier one.
    auto addAndRemove = [](int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const OvNetworkResourcePtr resource = makeNetworkResource(QStringLiteral("R%1").arg(i));
            resource->setId(OvId(1000 + i));
            discoveryTestPool()->addResource(resource);
            discoveryTestPool()->removeResource(resource);
        }
    };
    OvResourceDiscoveryManager manager;
    configure(manager);
    addAndRemove(0, 200);
    EXPECT_EQ(manager.recentlyDeletedCountForTest(), 0) << "never started";

    manager.start();
    ASSERT_TRUE(testWaitUntil([&] { return manager.passCountForTest() >= 2; }));
    addAndRemove(200, 200);
    // The pass under way at this moment may have begun before the last removal. Waiting for two
    // more guarantees a whole pass after it.
    const int passes = manager.passCountForTest();
    ASSERT_TRUE(testWaitUntil([&] { return manager.passCountForTest() >= passes + 2; }));
    EXPECT_EQ(manager.recentlyDeletedCountForTest(), 0) << "running, network discovery off";
    manager.stop();
}

TEST_F(DiscoveryManagerTest, ADisabledVendorsSearcherNeverRuns)
{
    OvResourceDiscoveryManager manager;
    configure(manager);
    // The list is applied when a searcher is added, so it has to be set before addSearcher.
    // Emptying it afterwards does not bring the disabled searcher back.
    manager.setDisabledVendors({QStringLiteral("VendorX")});
    FakeSearcher disabled(QStringLiteral("VendorX"));
    FakeSearcher other(QStringLiteral("vendorx"));
    manager.addSearcher(&disabled);
    manager.addSearcher(&other);
    manager.setDisabledVendors({});
    EXPECT_FALSE(disabled.shouldBeUsed());
    EXPECT_TRUE(other.shouldBeUsed()) << "vendor names compare exactly";
    manager.setNetworkDiscoveryEnabled(true);
    manager.start();
    // The disabled searcher was added first, so by the second search of the other one it would
    // have had its turn.
    ASSERT_TRUE(testWaitUntil([&] { return other.searches >= 2; }));
    manager.stop();
    EXPECT_EQ(disabled.searches, 0);
}

TEST_F(DiscoveryManagerTest, LocalInterfacesChangedOnlyOnChangesAfterTheFirstPass)
{
    const QHostAddress a(QStringLiteral("10.0.0.1"));
    const QHostAddress b(QStringLiteral("10.0.0.2"));
    // One entry per query of the local addresses. Queries 1 and 2 agree; 3 adds an address, 4 only
    // swaps the order, 5 repeats 4, and 6 loses all of them. Signals are therefore due at 3, 4 and
    // 6, and none for the first query, which has nothing to be compared with.
    const QList<QList<QHostAddress>> script{{a}, {a}, {a, b}, {b, a}, {b, a}, {}};
    std::atomic<int> call{0};
    QMutex mutex;
    QList<int> signalledAt;

    OvResourceDiscoveryManager manager;
    configure(manager);
    manager.setLocalAddressesSourceForTest([&] {
        const int index = call++;
        // After the script has run out, its last entry is repeated, so further passes see no
        // change.
        return script.value(qMin(index, script.size() - 1));
    });
    // The direct connection runs the lambda in the thread that emits, before that thread can ask
    // for addresses again. A queued call would read a later query number. The mutex guards the
    // list, which the test's thread reads at the end.
    QObject::connect(&manager, &OvResourceDiscoveryManager::localInterfacesChanged, &manager, [&] {
        QMutexLocker lock(&mutex);
        signalledAt << call.load();
    }, Qt::DirectConnection);
    manager.setNetworkDiscoveryEnabled(true);
    manager.start();
    // One query more than the script has entries: once the seventh is made, the sixth has been
    // compared and its signal sent.
    ASSERT_TRUE(testWaitUntil([&] { return call.load() >= script.size() + 1; }));
    manager.stop();
    QMutexLocker lock(&mutex);
    EXPECT_EQ(signalledAt, QList<int>({3, 4, 6}));
}

namespace {

// Asks for a stop at the start of the known-resource filter.
class StoppingManager: public OvResourceDiscoveryManager
{
public:
    std::atomic<int> drops{0};
    // Runs in the discovery thread. The base filter still does its work after the stop request, so
    // S1 gets through it and only the request can keep the processor from being called.
    bool dropKnownResources(OvResourceList &resources) override
    {
        ++drops;
        pleaseStop();
        return OvResourceDiscoveryManager::dropKnownResources(resources);
    }
};

} // namespace

TEST_F(DiscoveryManagerTest, AStopDuringTheKnownResourceFilterCallsNoProcessor)
{
    StoppingManager manager;
    configure(manager);
    FakeSearcher searcher;
    searcher.results = [](int) { return OvResourceList{makeNetworkResource(QStringLiteral("S1"))}; };
    manager.addSearcher(&searcher);
    manager.setNetworkDiscoveryEnabled(true);
    manager.start();
    // The thread has to end by itself after pleaseStop(); the test does not call stop().
    ASSERT_TRUE(manager.wait(5000));
    EXPECT_EQ(manager.drops, 1);
    EXPECT_EQ(processor.count(), 0);
}

TEST_F(DiscoveryManagerTest, WithoutAProcessorResultsAreDroppedWithAWarning)
{
    TestMessageCapture capture;
    OvResourceDiscoveryManager manager;
    // configure() is not used here because it would set a processor.
    manager.setTimingsForTest(0, 10, 10);
    FakeFileSearcher files({makeNetworkResource(QStringLiteral("F1"))});
    manager.addSearcher(&files);
    manager.start();
    ASSERT_TRUE(testWaitUntil([&] { return capture.contains(QStringLiteral("No resource processor")); }));
    manager.stop();
}

namespace {

// Namespace scope, because the factory function below is a plain function and can capture nothing.
std::atomic<int> g_defaultStorages{0};

OvStorageResource *countingDefaultStorage()
{
    ++g_defaultStorages;
    return new DevicesNullStorage();
}

// The type goes into the process-wide pool and is not taken out again, so a test should use ids of
// its own.
OvId addType(int id, const QString &name)
{
    OvResourceTypePtr type(new OvResourceType());
    type->setId(OvId(id));
    type->setName(name);
    OvResourceTypePool::instance()->addResourceType(type);
    return OvId(id);
}

} // namespace

TEST_F(DiscoveryManagerTest, CreateResourceGoesToTheStorageFactoryOrTheFirstSearcherThatMakesIt)
{
    const OvId storageType = addType(9101, QStringLiteral("Storage"));
    const OvId cameraType = addType(9102, QStringLiteral("SomeCamera"));
    // The last argument makes this plugin the default, the one used for a storage without a URL.
    OvStoragePluginFactory::instance()->registerStoragePlugin(QStringLiteral("discoverytest"), &countingDefaultStorage, true);

    OvResourceDiscoveryManager manager;
    FakeSearcher none;
    FakeSearcher maker;
    const OvResourcePtr made = makeTestResource(QStringLiteral("made"));
    // Makes a resource for one type only. The searchers on either side have no create function and
    // show who was asked and when the search ended.
    maker.create = [&](OvId type, const QMap<QString, QString> &) { return type == cameraType ? made : OvResourcePtr(); };
    FakeSearcher late;
    manager.addSearcher(&none);
    manager.addSearcher(&maker);
    manager.addSearcher(&late);

    // The counter runs for the whole process, so the check uses the difference from here.
    const int before = g_defaultStorages;
    const OvResourcePtr storage = manager.createResource(storageType, {{QStringLiteral("name"), QStringLiteral("disk")}});
    ASSERT_TRUE(storage);
    EXPECT_EQ(g_defaultStorages, before + 1) << "a URL-less storage goes to the default factory";
    EXPECT_EQ(storage->getName(), QStringLiteral("disk"));
    EXPECT_EQ(none.creates, 0);

    // The first searcher is asked and makes nothing, the second returns its resource, and the
    // third is not reached.
    EXPECT_EQ(manager.createResource(cameraType, {}), made);
    EXPECT_EQ(none.creates, 1);
    EXPECT_EQ(late.creates, 0);

    EXPECT_FALSE(manager.createResource(OvId(9199), {}));
    // The 2 comes from the camera call alone, one for each of the first two searchers. Neither the
    // storage nor the unknown type adds to it.
    EXPECT_EQ(none.creates + maker.creates + late.creates, 2) << "an unknown type asks no searcher";
}
