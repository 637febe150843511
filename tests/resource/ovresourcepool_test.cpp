/*
 * Covers the resource pool: merging by unique id, the order of announcements, id assignment,
 * initialisation on add, lookups, forwarding of changes, and removal together with the layout
 * items that name the removed camera. The fixture gives each test a fresh pool, while the type
 * pool and the local id counter are shared by the process. Spies are created after the preparing
 * steps whose signals should not count. Forwarded changes reach the pool through the event loop,
 * so a test has to wait for them or process events before it counts.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtTest/QSignalSpy>

#include <functional>

#include "devices/ovlayoutresource.h"
#include "devices/ovuserresource.h"
#include "devices/ovvirtualcameraresource.h"
#include "resource/ovresourcepool.h"
#include "resource/ovresourcetype.h"
#include "support/camera_testcamera.h"
#include "support/resource_testresources.h"

namespace {

// The physical id also serves as the camera's unique id, which is how items and lookups name it
// below. Without an id argument the camera has the empty id.
OvVirtualCameraResourcePtr makeCamera(const QString &physicalId, OvId id = OvId())
{
    OvVirtualCameraResourcePtr camera(new CameraTestCamera());
    camera->setScheduleDisabled(false); // recording cameras count as active
    camera->setPhysicalId(physicalId);
    camera->setId(id);
    return camera;
}

OvLayoutResourcePtr makeLayout(const QString &guid, OvId id)
{
    OvLayoutResourcePtr layout(new OvLayoutResource());
    layout->setGuid(guid);
    layout->setId(id);
    return layout;
}

// An item can name its resource by id, by path or by both; the path is matched with the unique id.
// The fresh uuid identifies the item itself for later updates and removals.
OvLayoutItemData item(OvId id, const QString &path)
{
    OvLayoutItemData data;
    data.uuid = QUuid::createUuid();
    data.resourceId = id;
    data.resourcePath = path;
    return data;
}

// Keeps the order of emission, so a comparison checks the sequence as well as the content.
QList<OvResourcePtr> announced(const QSignalSpy &spy)
{
    QList<OvResourcePtr> result;
    for (const QList<QVariant> &args: spy)
        result << args.at(0).value<OvResourcePtr>();
    return result;
}

class OvResourcePoolTest: public ::testing::Test
{
protected:
    OvResourcePool pool;
};

} // namespace

TEST_F(OvResourcePoolTest, ReAddingAKnownUniqueIdUpdatesAndAnnouncesNothing)
{
    TestResourcePtr first = makeTestResource(QStringLiteral("u1"), OvId(5));
    pool.addResource(first);
    QSignalSpy added(&pool, &OvResourcePool::resourceAdded);

    TestResourcePtr again = makeTestResource(QStringLiteral("u1"));
    again->setName(QStringLiteral("renamed"));
    // The newcomer is merged into the filed object instead of replacing it, so pointers that
    // others hold to the first one stay current.
    pool.addResource(again);

    EXPECT_EQ(added.count(), 0);
    EXPECT_EQ(pool.getResourceByUniqId(QStringLiteral("u1")), OvResourcePtr(first));
    EXPECT_EQ(first->getName(), QStringLiteral("renamed"));
    EXPECT_EQ(first->getId(), OvId(5)) << "the newcomer took over the known id";
    // The newcomer also gets the pool pointer, although it is not filed: the pool still holds one
    // resource. A set pool pointer therefore does not prove membership.
    EXPECT_EQ(again->getResourcePool(), &pool);
    EXPECT_EQ(pool.getResources().size(), 1);
}

TEST_F(OvResourcePoolTest, LayoutsAreAnnouncedFirstInAscendingIdOrder)
{
    QSignalSpy added(&pool, &OvResourcePool::resourceAdded);
    const OvResourcePtr camera9 = makeCamera(QStringLiteral("c9"), OvId(9));
    const OvResourcePtr layout7 = makeLayout(QStringLiteral("l7"), OvId(7));
    const OvResourcePtr user2 = makeTestResource(QStringLiteral("u2"), OvId(2));
    const OvResourcePtr layout3 = makeLayout(QStringLiteral("l3"), OvId(3));
    const OvResourcePtr negative = makeTestResource(QStringLiteral("n"), OvId(-4));
    // Passed in as 9, 7, 2, -4, 3 and announced as 3, 7, 2, 9, -4. Layouts go first, and the
    // negative id comes after the positive ones, where plain signed order would put it before 2.
    pool.addResources({camera9, layout7, user2, negative, layout3});

    EXPECT_EQ(announced(added), (QList<OvResourcePtr>{layout3, layout7, user2, camera9, negative}));
}

TEST_F(OvResourcePoolTest, TwoNewResourcesSharingAnIdAreBothAnnounced)
{
    QSignalSpy added(&pool, &OvResourcePool::resourceAdded);
    TestResourcePtr a = makeTestResource(QStringLiteral("a"), OvId(4));
    TestResourcePtr b = makeTestResource(QStringLiteral("b"), OvId(4));
    // Only online resources are initialised when added, so this status makes isInitialized() below
    // a sign that each of the two was processed despite the shared id.
    a->setStatus(OvResource::Online, true);
    b->setStatus(OvResource::Online, true);
    pool.addResources({a, b});

    EXPECT_EQ(announced(added), (QList<OvResourcePtr>{a, b}));
    EXPECT_TRUE(a->isInitialized());
    EXPECT_TRUE(b->isInitialized());
    QSignalSpy changed(&pool, &OvResourcePool::resourceChanged);
    a->setName(QStringLiteral("x")); // no forwarded signal
    a->setDisabled(true);
    b->setDisabled(true);
    EXPECT_TRUE(changed.wait(2000));
    // wait() returns after the first signal, and the second may still be queued. Waiting again
    // only when needed avoids idling for the full 2 s if both have already arrived.
    if (changed.count() < 2)
        changed.wait(2000);
    EXPECT_EQ(changed.count(), 2) << "both are connected";
}

TEST_F(OvResourcePoolTest, IdsAreGivenToResourcesWithout)
{
    TestResourcePtr known = makeTestResource(QStringLiteral("k"), OvId(21));
    pool.addResource(known);
    TestResourcePtr fresh = makeTestResource(QStringLiteral("f"));
    pool.addResource(fresh);
    EXPECT_TRUE(fresh->getId().isLocal());

    TestResourcePtr foreignTwin = makeTestResource(QStringLiteral("k"));
    foreignTwin->addFlags(OvResource::foreigner);
    pool.addResource(foreignTwin);
    // The foreign resource shares the unique id "k" with the known one and so receives its id 21
    // rather than a new local id.
    EXPECT_EQ(foreignTwin->getId(), OvId(21)) << "matched against the own table";

    // The counter is shared by the process, so it is saved here and restored at the end for the
    // tests that follow.
    const int saved = OvId::localIdCounterForTest();
    // The largest 32-bit signed value leaves no next id to hand out. The resource then keeps the
    // empty id instead of getting one from an overflowed counter.
    OvId::setLocalIdCounterForTest(0x7FFFFFFF);
    TestResourcePtr late = makeTestResource(QStringLiteral("late"));
    pool.addResource(late);
    EXPECT_EQ(late->getId(), OvId());
    OvId::setLocalIdCounterForTest(saved);
}

TEST_F(OvResourcePoolTest, InitialisationOnAdd)
{
    struct Case { const char *what; OvResource::Status status; bool disabled; bool foreign; bool initialised; };
    // Only the online, enabled and own resource is initialised, but all four are announced.
    const Case cases[] = {
        {"online", OvResource::Online, false, false, true},
        {"offline", OvResource::Offline, false, false, false},
        {"disabled", OvResource::Online, true, false, false},
        {"foreign", OvResource::Online, false, true, false},
    };
    int n = 0;
    for (const Case &c: cases) {
        // The cases share one pool, so each needs its own unique id, "i0" to "i3". A repeated one
        // would count as an update and announce nothing.
        TestResourcePtr resource = makeTestResource(QStringLiteral("i%1").arg(n++));
        resource->setStatus(c.status, true);
        resource->setDisabled(c.disabled);
        if (c.foreign)
            resource->addFlags(OvResource::foreigner);
        QSignalSpy added(&pool, &OvResourcePool::resourceAdded);
        pool.addResource(resource);
        EXPECT_EQ(resource->isInitialized(), c.initialised) << c.what;
        EXPECT_EQ(added.count(), 1) << c.what;
    }
}

TEST_F(OvResourcePoolTest, RemovingACameraRemovesItsLayoutItemsFirst)
{
    OvVirtualCameraResourcePtr camera = makeCamera(QStringLiteral("cam"), OvId(30));
    OvVirtualCameraResourcePtr other = makeCamera(QStringLiteral("other"), OvId(31));
    OvLayoutResourcePtr one = makeLayout(QStringLiteral("l1"), OvId(40));
    OvLayoutResourcePtr two = makeLayout(QStringLiteral("l2"), OvId(41));
    // Four items in all: one names the camera by id 30, one by the path "cam", one names the other
    // camera and one names nothing. Two must therefore remain.
    one->addItem(item(OvId(30), QString()));
    one->addItem(item(OvId(31), QStringLiteral("other")));
    two->addItem(item(OvId(), QStringLiteral("cam")));
    two->addItem(item(OvId(), QString()));
    pool.addResources({camera, other, one, two});

    // No size can be -1, so a signal that does not come is told apart from a count of zero.
    int itemsLeftAtSignal = -1;
    OvResourcePtr removedSignal;
    // Counts the items at the moment of the signal. Finding 2 shows that the camera's items are
    // gone before listeners hear of the removal.
    QObject::connect(&pool, &OvResourcePool::resourceRemoved, [&](const OvResourcePtr &r) {
        removedSignal = r;
        itemsLeftAtSignal = one->getItems().size() + two->getItems().size();
    });
    pool.removeResource(camera);

    EXPECT_EQ(removedSignal, OvResourcePtr(camera));
    EXPECT_EQ(itemsLeftAtSignal, 2);
    EXPECT_EQ(one->getItems().size(), 1);
    EXPECT_EQ(two->getItems().size(), 1) << "an item with no reference refers to nothing";
    EXPECT_EQ(camera->getResourcePool(), nullptr);
    EXPECT_TRUE(pool.getResourceById(OvId(30)).isNull());
}

TEST_F(OvResourcePoolTest, RemovalActsOnTheObjectItErased)
{
    TestResourcePtr stored = makeTestResource(QStringLiteral("s"), OvId(50));
    pool.addResource(stored);
    // Has the same id as the stored resource but another unique id, and is not added. The removal
    // goes by id 50 and so takes out the stored object, which is also the one the signal names.
    TestResourcePtr stranger = makeTestResource(QStringLiteral("x"), OvId(50));
    QSignalSpy removed(&pool, &OvResourcePool::resourceRemoved);
    pool.removeResource(stranger); // warned: not in the pool

    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.first().at(0).value<OvResourcePtr>(), OvResourcePtr(stored));
    EXPECT_EQ(stored->getResourcePool(), nullptr);
    EXPECT_TRUE(pool.getResources().isEmpty());

    QSignalSpy changed(&pool, &OvResourcePool::resourceChanged);
    stored->setDisabled(true);
    // A change still forwarded would wait in the event queue, so the count of 0 means something
    // only after the queue has been processed.
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 0) << "the erased object is disconnected";

    pool.removeResource(stranger);
    EXPECT_EQ(removed.count(), 1) << "nothing left to remove";
}

TEST_F(OvResourcePoolTest, ChangesArriveInThePoolsThread)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("t"), OvId(60));
    pool.addResource(resource);
    QThread *receivedIn = nullptr;
    int statuses = 0;
    // Connected without a context object, so the lambda runs in whichever thread emits the signal.
    // That makes it show the thread in which the pool itself emits.
    QObject::connect(&pool, &OvResourcePool::resourceChanged, [&] { receivedIn = QThread::currentThread(); });
    QObject::connect(&pool, &OvResourcePool::statusChanged, [&] { ++statuses; });
    QSignalSpy changed(&pool, &OvResourcePool::resourceChanged);

    QThread *worker = QThread::create([&] { resource->setStatus(OvResource::Unauthorized); });
    worker->start();
    ASSERT_TRUE(worker->wait(5000));
    delete worker;
    // The worker has already ended here; its change is delivered when wait() runs this thread's
    // event loop.
    ASSERT_TRUE(changed.wait(2000));
    EXPECT_EQ(receivedIn, QThread::currentThread());
    EXPECT_EQ(statuses, 1);
}

TEST_F(OvResourcePoolTest, LookupByIdFollowsIdChangesAndKeepsForeignApart)
{
    TestResourcePtr own = makeTestResource(QStringLiteral("o"), OvId(70));
    TestResourcePtr foreign = makeTestResource(QStringLiteral("f"), OvId(71));
    foreign->addFlags(OvResource::foreigner);
    TestResourcePtr foreignTwin = makeTestResource(QStringLiteral("o2"), OvId(70));
    foreignTwin->addFlags(OvResource::foreigner);
    pool.addResources({own, foreign, foreignTwin});

    // Own resource and foreign twin both have id 70. The second argument admits foreign resources,
    // but the own one takes precedence.
    EXPECT_EQ(pool.getResourceById(OvId(70), true), OvResourcePtr(own));
    EXPECT_TRUE(pool.getResourceById(OvId(71), false).isNull());
    EXPECT_EQ(pool.getResourceById(OvId(71), true), OvResourcePtr(foreign));
    // The lookup by unique id does not see foreign resources.
    EXPECT_TRUE(pool.getResourceByUniqId(QStringLiteral("f")).isNull());

    // The id can change through setId(), update() and deserialize(), and the lookup has to follow
    // each of them.
    own->setId(OvId(72));
    EXPECT_EQ(pool.getResourceById(OvId(72)), OvResourcePtr(own));
    // With 70 given up by the own resource, the foreign twin behind it becomes visible.
    EXPECT_EQ(pool.getResourceById(OvId(70), true), OvResourcePtr(foreignTwin));

    TestResourcePtr source = makeTestResource(QStringLiteral("o"), OvId(73));
    own->update(source);
    EXPECT_EQ(pool.getResourceById(OvId(73)), OvResourcePtr(own));
    EXPECT_TRUE(pool.getResourceById(OvId(72)).isNull());

    own->deserialize({{QStringLiteral("id"), QStringLiteral("74")}});
    EXPECT_EQ(pool.getResourceById(OvId(74)), OvResourcePtr(own));
}

TEST_F(OvResourcePoolTest, LookupsByTheirKeys)
{
    OvResourceTypePtr type(new OvResourceType());
    type->setId(OvId(0x0D000001));
    type->setName(QStringLiteral("PoolLookupType"));
    OvResourceTypePool::instance()->addResourceType(type);

    OvVirtualCameraResourcePtr camera = makeCamera(QStringLiteral("phys"), OvId(80));
    camera->setUrl(QStringLiteral("http://127.0.0.7:80/"));
    // Set with dashes and looked up below with colons: MAC addresses are compared as addresses.
    // URLs are compared as exact text, so the upper-case scheme finds nothing.
    camera->setMAC(OvMacAddress(QStringLiteral("00-11-22-33-44-55")));
    camera->setGuid(QStringLiteral("{g}"));
    camera->setTypeId(type->getId());
    camera->setParentId(OvId(90));
    camera->setTags({QStringLiteral("a")});
    OvUserResourcePtr admin(new OvUserResource());
    admin->setGuid(QStringLiteral("admin"));
    admin->setAdmin(true);
    admin->setTags({QStringLiteral("a"), QStringLiteral("b")});
    pool.addResources({camera, admin});

    EXPECT_EQ(pool.getResourceByGuid(QStringLiteral("{g}")), OvResourcePtr(camera));
    EXPECT_EQ(pool.getResourceByUrl(QStringLiteral("http://127.0.0.7:80/")), OvResourcePtr(camera));
    EXPECT_TRUE(pool.getResourceByUrl(QStringLiteral("HTTP://127.0.0.7:80/")).isNull());
    EXPECT_EQ(pool.getNetResourceByPhysicalId(QStringLiteral("phys")), OvNetworkResourcePtr(camera));
    EXPECT_EQ(pool.getNetResourceByMac(QStringLiteral("00:11:22:33:44:55")), OvNetworkResourcePtr(camera));
    EXPECT_EQ(pool.getAllNetResourceByHostAddress(QHostAddress(QStringLiteral("127.0.0.7"))).size(), 1);
    EXPECT_TRUE(pool.getAllNetResourceByHostAddress(QStringLiteral("127.0.0.8")).isEmpty());
    EXPECT_EQ(pool.getResourcesWithTypeId(type->getId()).size(), 1);
    EXPECT_EQ(pool.getResourcesByTypeName(QStringLiteral("PoolLookupType")).size(), 1);
    EXPECT_TRUE(pool.getResourcesByTypeName(QStringLiteral("NoSuchType")).isEmpty());
    EXPECT_EQ(pool.getResourcesWithParentId(OvId(90)).size(), 1);
    // An empty set of flags asks for nothing and so matches both resources.
    EXPECT_EQ(pool.getResourcesWithFlag(OvResource::Flags()).size(), 2);
    EXPECT_EQ(pool.getResourcesWithFlag(OvResource::user).size(), 1);
    EXPECT_EQ(pool.getAdministrator(), admin);
    QStringList tags = pool.getAllTags();
    // Sorted because the order of the tags is not part of the check. The "a" appears twice: tags
    // are collected per resource without removing duplicates.
    tags.sort();
    EXPECT_EQ(tags, (QStringList{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(pool.hasResourceWithUniqId(QStringLiteral("phys")));
    EXPECT_EQ(pool.activeDigital(), 1);
    EXPECT_EQ(pool.activeAnalog(), 0);

    // The server is not added to the pool; the lookup needs only its id 90, which the camera has
    // as parent id.
    OvResourcePtr server = makeTestResource(QStringLiteral("srv"), OvId(90));
    EXPECT_EQ(pool.getAllEnabledCameras(server).size(), 1);
    EXPECT_TRUE(pool.getAllEnabledCameras(makeTestResource(QStringLiteral("s2"), OvId(91))).isEmpty());
    EXPECT_EQ(pool.getAllEnabledCameras().size(), 1);
    camera->setDisabled(true);
    EXPECT_TRUE(pool.getAllEnabledCameras().isEmpty());
    EXPECT_EQ(pool.activeDigital(), 0);
}

TEST_F(OvResourcePoolTest, EnabledLookupFallsBackToATwinWithThePhysicalId)
{
    OvVirtualCameraResourcePtr disabled = makeCamera(QStringLiteral("twin"), OvId(100));
    disabled->setDisabled(true);
    pool.addResource(disabled);
    EXPECT_TRUE(pool.getEnabledResourceByUniqId(QStringLiteral("twin")).isNull());

    // Added under another physical id on purpose: with "twin" it would be merged into the disabled
    // camera instead of being filed as a second one.
    OvVirtualCameraResourcePtr enabled = makeCamera(QStringLiteral("elsewhere"), OvId(101));
    pool.addResource(enabled);
    enabled->setPhysicalId(QStringLiteral("twin")); // filed under its former unique id
    EXPECT_EQ(pool.getEnabledResourceByUniqId(QStringLiteral("twin")), OvResourcePtr(enabled));
}

TEST_F(OvResourcePoolTest, ParentResourceAndClear)
{
    TestResourcePtr parent = makeTestResource(QStringLiteral("p"), OvId(110));
    TestResourcePtr child = makeTestResource(QStringLiteral("c"), OvId(111));
    child->setParentId(OvId(110));
    // The parent is looked up through the pool, so a parent id alone resolves to nothing before
    // both are added.
    EXPECT_TRUE(child->getParentResource().isNull());
    pool.addResources({parent, child});
    EXPECT_EQ(child->getParentResource(), OvResourcePtr(parent));

    QSignalSpy removed(&pool, &OvResourcePool::resourceRemoved);
    pool.clear();
    EXPECT_TRUE(pool.getResources().isEmpty());
    // Unlike removeResource(), clear() sends no removal signals and leaves the pool pointer set in
    // the resources it drops.
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(parent->getResourcePool(), &pool);
}

TEST_F(OvResourcePoolTest, AnUnboundResourceIsBoundWhenAdded)
{
    // The raw pointer is kept only to look at the object; from the next line on the shared pointer
    // owns it.
    TestResource *raw = new TestResource(QStringLiteral("raw"));
    QSharedPointer<OvResource> plain(raw); // not through OvSharedResourcePointer
    ASSERT_TRUE(raw->toSharedPointer().isNull());
    pool.addResource(OvResourcePtr(plain));
    // Adding binds the object to the ownership it already has, so toSharedPointer() now gives a
    // pointer to the same object.
    EXPECT_EQ(raw->toSharedPointer(), OvResourcePtr(plain));
}

// A removal takes out the items that name the resource as they are then,
// whatever happened to the layouts and their items since they were filed;
// layouts no longer filed keep theirs.
TEST_F(OvResourcePoolTest, ARemovalFindsTheItemsAsTheyAreNow)
{
    // The first two items name the camera of the loop below, by id 30 and by path "cam"; the third
    // names a resource that is not in those pools.
    const OvLayoutItemData byId = item(OvId(30), QString());
    const OvLayoutItemData byPath = item(OvId(), QStringLiteral("cam"));
    const OvLayoutItemData elsewhere = item(OvId(31), QStringLiteral("other"));
    struct Case
    {
        const char *what;
        // The layout's items before it is filed, and what is done after.
        OvLayoutItemDataList filed;
        // Runs after the layout is filed and before the camera is removed, so it can make the
        // items differ from what the pool saw on adding.
        std::function<void(OvResourcePool &, const OvLayoutResourcePtr &)> change;
        int itemsLeft;
    };
    // Take "removed, then another added": the layout is filed with byId, then holds byPath and
    // elsewhere. Removing the camera takes byPath, so 1 item is left.
    const Case cases[] = {
        {"named when filed", {byId, byPath, elsewhere}, [](OvResourcePool &, const OvLayoutResourcePtr &) {}, 1},
        {"added afterwards", {elsewhere},
         [&](OvResourcePool &, const OvLayoutResourcePtr &layout) {
             layout->addItem(byId);
             layout->addItem(byPath);
         },
         1},
        {"changed to name it", {elsewhere},
         [&](OvResourcePool &, const OvLayoutResourcePtr &layout) {
             // The copy keeps the uuid and changes only the reference, so the layout still has a
             // single item, which now names the camera and goes with it.
             OvLayoutItemData changed = elsewhere;
             changed.resourceId = OvId();
             changed.resourcePath = QStringLiteral("cam");
             layout->updateItem(elsewhere.uuid, changed);
         },
         0},
        {"changed away", {byId},
         [&](OvResourcePool &, const OvLayoutResourcePtr &layout) {
             OvLayoutItemData changed = byId;
             changed.resourceId = OvId(31);
             layout->updateItem(byId.uuid, changed);
         },
         1},
        {"removed, then another added", {byId},
         [&](OvResourcePool &, const OvLayoutResourcePtr &layout) {
             layout->removeItem(byId.uuid);
             layout->addItem(byPath);
             layout->addItem(elsewhere);
         },
         1},
        {"replaced by a newer copy", {elsewhere},
         [&](OvResourcePool &pool, const OvLayoutResourcePtr &layout) {
             // The same guid and id make this an update of the filed layout rather than a second
             // entry. The items are counted on the original layout, not on the copy.
             OvLayoutResourcePtr copy = makeLayout(layout->getGuid(), layout->getId());
             copy->setItems(OvLayoutItemDataList{byId, elsewhere});
             pool.addResource(copy);
         },
         1},
        {"filed under a new unique id", {byId, elsewhere},
         [&](OvResourcePool &pool, const OvLayoutResourcePtr &layout) { pool.updateUniqId(layout, QStringLiteral("l9")); },
         1},
        {"taken out of the pool", {byId, elsewhere},
         [&](OvResourcePool &pool, const OvLayoutResourcePtr &layout) {
             // From here on the layout is no longer the pool's concern. Its two filed items and
             // the one added next all stay, including the two that name the camera, hence 3.
             pool.removeResource(layout);
             layout->addItem(byPath);
         },
         3},
    };
    for (const Case &c: cases) {
        // A new pool for each case, since every case uses the same camera and layout ids.
        OvResourcePool local;
        OvVirtualCameraResourcePtr camera = makeCamera(QStringLiteral("cam"), OvId(30));
        OvLayoutResourcePtr layout = makeLayout(QStringLiteral("l1"), OvId(40));
        layout->setItems(c.filed);
        local.addResources({camera, layout});
        c.change(local, layout);
        local.removeResource(camera);
        EXPECT_EQ(layout->getItems().size(), c.itemsLeft) << c.what;
    }

    // A layout may outlive the pool that filed it, and change after it.
    OvLayoutResourcePtr survivor = makeLayout(QStringLiteral("l2"), OvId(41));
    {
        // The pool is destroyed at the end of this block while the layout lives on. The item added
        // afterwards must not lead the layout back to the destroyed pool, and it stays in place.
        OvResourcePool local;
        local.addResource(survivor);
    }
    survivor->addItem(byId);
    EXPECT_EQ(survivor->getItems().size(), 1);
}
