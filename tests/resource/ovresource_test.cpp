/*
 * Tests the base resource: status changes, signals, reading from a field map, updating from
 * another resource, consumers and the shared pointer a resource knows itself by. Signals have to
 * be sent with the resource's mutex released, since a receiver may call back into the resource or
 * wait for a thread that does. Most tests use a resource bound to a shared pointer, because
 * signals carry that pointer and give null without it. Updates involve two resources and are
 * therefore also run crossed between threads.
 */
#include <gtest/gtest.h>

#include <QtCore/QThread>
#include <QtTest/QSignalSpy>

#include <atomic>
#include <memory>

#include "resource/ovresourceconsumer.h"
#include "resource/ovresourcetype.h"
#include "support/resource_testresources.h"

namespace {

// True when another thread can take the resource's mutex within a second, that
// is when the calling thread does not hold it.
bool mutexIsFree(OvResource *resource)
{
    // Shared with the thread, which may outlive this call when it is stuck.
    const auto done = std::make_shared<std::atomic<bool>>(false);
    // getName() needs the mutex, so the flag is set only if the thread got it. Another thread is
    // required, because a recursive mutex would let the caller in again.
    QThread *thread = QThread::create([resource, done] {
        resource->getName();
        *done = true;
    });
    thread->start();
    const bool finished = thread->wait(1000);
    if (!finished) {
        // The emitting thread holds the mutex; let it go on and join after.
        thread->setParent(nullptr);
        // Destroying a QThread that still runs ends the program, so the deletion is tied to its
        // finished signal.
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        return false;
    }
    delete thread;
    return *done;
}

// Keeps the order of the update hooks, so that a test can compare the whole sequence at once.
class RecordingConsumer: public OvResourceConsumer
{
public:
    using OvResourceConsumer::OvResourceConsumer;
    void beforeUpdate() override { events << QStringLiteral("before"); }
    void afterUpdate() override { events << QStringLiteral("after"); }
    QStringList events;
};

} // namespace

TEST(OvResourceTest, OfflineToOnlineInitialisesBeforeStatusChanged)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    bool initialisedAtSignal = false;
    OvResourcePtr carried;
    // The state is read inside the handler, because a check after setStatus() could not tell
    // whether initialisation came before or after the signal.
    QObject::connect(resource.data(), &OvResource::statusChanged, [&](const OvResourcePtr &r) {
        initialisedAtSignal = resource->isInitialized();
        carried = r;
    });

    resource->setStatus(OvResource::Online);
    EXPECT_TRUE(initialisedAtSignal);
    EXPECT_EQ(carried, OvResourcePtr(resource));
    EXPECT_TRUE(resource->getLastStatusUpdateTime().isValid());

    // Leaving Online for Unauthorized clears the initialised state, and going back does not
    // restore it. The call count therefore stays at 1.
    resource->setStatus(OvResource::Unauthorized);
    EXPECT_FALSE(resource->isInitialized());
    resource->setStatus(OvResource::Online);
    EXPECT_FALSE(resource->isInitialized()) << "only Offline->Online initialises";
    EXPECT_EQ(resource->initInternalCalls.load(), 1);
}

TEST(OvResourceTest, DisabledResourceIsNotInitialisedOnline)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    resource->setDisabled(true);
    resource->setStatus(OvResource::Online);
    EXPECT_EQ(resource->initInternalCalls.load(), 0);
}

TEST(OvResourceTest, SilencedStatusStoresOnly)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    QSignalSpy spy(resource.data(), &OvResource::statusChanged);
    // The second argument silences the change: the status is stored, but there is no signal, no
    // time stamp and no initialisation.
    resource->setStatus(OvResource::Online, true);
    EXPECT_EQ(resource->getStatus(), OvResource::Online);
    EXPECT_FALSE(resource->getLastStatusUpdateTime().isValid());
    EXPECT_FALSE(resource->isInitialized());
    // Online is already stored, so this is no change, and the skipped signal is not made up for
    // later.
    resource->setStatus(OvResource::Online);
    EXPECT_EQ(spy.count(), 0);
}

TEST(OvResourceTest, SettersSignalOnlyOnChangeWithTheMutexReleased)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    int names = 0, urls = 0, flags = 0, parents = 0, disabled = 0;
    bool allFree = true;
    // Builds one handler for each signal. It keeps the address of the caller's counter, as it
    // lives on after this function has returned.
    auto check = [&](int &counter) {
        return [&, counterPtr = &counter](const OvResourcePtr &r) {
            ++*counterPtr;
            // The test of allFree comes first, so after one failure the wait of up to a second is
            // not repeated for each further signal.
            allFree = allFree && mutexIsFree(resource.data()) && r == OvResourcePtr(resource);
        };
    };
    QObject::connect(resource.data(), &OvResource::nameChanged, check(names));
    QObject::connect(resource.data(), &OvResource::urlChanged, check(urls));
    QObject::connect(resource.data(), &OvResource::flagsChanged, check(flags));
    QObject::connect(resource.data(), &OvResource::parentIdChanged, check(parents));
    QObject::connect(resource.data(), &OvResource::disabledChanged, check(disabled));

    // The second round sets the same values again, so a counter of 1 proves that only a real
    // change is announced.
    for (int i = 0; i < 2; ++i) {
        resource->setName(QStringLiteral("Door"));
        resource->setUrl(QStringLiteral("http://h/"));
        resource->addFlags(OvResource::media);
        resource->setParentId(OvId(7));
        resource->setDisabled(true);
    }
    resource->removeFlags(OvResource::video); // not set: no change
    EXPECT_EQ(names, 1);
    EXPECT_EQ(urls, 1);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(parents, 2) << "parentIdChanged fires also for an unchanged value";
    EXPECT_EQ(disabled, 1);
    EXPECT_TRUE(allFree);
}

TEST(OvResourceTest, UnboundResourceSignalsCarryNull)
{
    // Lives on the stack, so no shared pointer owns it and there is none to pass along.
    TestResource resource(QStringLiteral("u1"));
    // Starts out non-null; otherwise the final check would also pass if the handler had never run.
    OvResourcePtr carried(new TestResource());
    QObject::connect(&resource, &OvResource::nameChanged, [&](const OvResourcePtr &r) { carried = r; });
    resource.setName(QStringLiteral("x"));
    EXPECT_TRUE(carried.isNull());
}

TEST(OvResourceTest, FlagsAndTextForms)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("A1"));
    resource->setName(QStringLiteral("Door"));
    EXPECT_EQ(resource->toString(), QStringLiteral("Door  A1"));
    EXPECT_EQ(resource->toSearchString(), QStringLiteral("Door  A1"));
    // An empty set of flags is contained in any other.
    EXPECT_TRUE(resource->hasFlags(OvResource::Flags()));
    resource->setFlags(OvResource::live | OvResource::media);
    // hasFlags() wants all the bits asked for, and live with media covers only some of live_cam.
    EXPECT_FALSE(resource->hasFlags(OvResource::live_cam));
    resource->setFlags(OvResource::live_cam);
    EXPECT_TRUE(resource->hasFlags(OvResource::live | OvResource::sync));
    // Pins the combined values, so that a bit moved or dropped from a combination is noticed.
    EXPECT_EQ(int(OvResource::local_live_cam), 0x242AD);
    EXPECT_EQ(int(OvResource::server_archive), 0x86C);
    EXPECT_EQ(int(OvResource::ARCHIVE), 0x26E);
    EXPECT_EQ(int(OvResource::SINGLE_SHOT), 0x30E);
}

TEST(OvResourceTest, PropertiesReadThroughTheMetaObject)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("A1"), OvId(12));
    resource->setName(QStringLiteral("Door"));
    EXPECT_EQ(resource->property("id").value<OvId>(), OvId(12));
    EXPECT_EQ(resource->property("uniqueId").toString(), QStringLiteral("A1"));
    EXPECT_EQ(resource->property("searchString").toString(), QStringLiteral("Door  A1"));
    // For a name that is not declared, setProperty() would add a dynamic property and return
    // false, so true shows that the declared one was written.
    EXPECT_TRUE(resource->setProperty("status", QVariant::fromValue(OvResource::Online)));
    EXPECT_EQ(resource->getStatus(), OvResource::Online);
}

TEST(OvResourceTest, DeserializeReadsFieldsWithoutSignals)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    QSignalSpy names(resource.data(), &OvResource::nameChanged);
    QSignalSpy urls(resource.data(), &OvResource::urlChanged);
    QSignalSpy parents(resource.data(), &OvResource::parentIdChanged);
    QSignalSpy statuses(resource.data(), &OvResource::statusChanged);

    // All values arrive as text. The status is a number, and 2 reads back as Online, yet reading
    // it neither initialises the resource nor stamps the time.
    resource->deserialize({{QStringLiteral("id"), QStringLiteral("15")},
        {QStringLiteral("typeId"), QStringLiteral("4")},
        {QStringLiteral("parentId"), QStringLiteral("3")},
        {QStringLiteral("name"), QStringLiteral("Gate")},
        {QStringLiteral("url"), QStringLiteral("http://x/")},
        {QStringLiteral("status"), QStringLiteral("2")},
        {QStringLiteral("disabled"), QStringLiteral("yes")}});

    EXPECT_EQ(resource->getId(), OvId(15));
    EXPECT_EQ(resource->getTypeId(), OvId(4));
    EXPECT_EQ(resource->getParentId(), OvId(3));
    EXPECT_EQ(resource->getName(), QStringLiteral("Gate"));
    EXPECT_EQ(resource->getUrl(), QStringLiteral("http://x/"));
    EXPECT_EQ(resource->getStatus(), OvResource::Online);
    EXPECT_FALSE(resource->isDisabled()) << "a disabled text that is no number reads 0";
    EXPECT_FALSE(resource->isInitialized());
    EXPECT_FALSE(resource->getLastStatusUpdateTime().isValid());
    EXPECT_EQ(names.count() + urls.count() + parents.count() + statuses.count(), 0);
    // Signals are silent only during the call; a block left in place would mute the resource from
    // then on.
    EXPECT_FALSE(resource->signalsBlocked());
}

TEST(OvResourceTest, DeserializeReadsAnUnknownStatusAsOffline)
{
    // Covers numbers that name no status as well as the status written out as a word.
    for (const char *text: {"7", "-1", "Online", "4"}) {
        TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
        // Starts from Recording so that Offline must have been written by deserialize() and is not
        // just left over.
        resource->setStatus(OvResource::Recording, true);
        resource->deserialize({{QStringLiteral("status"), QLatin1String(text)}});
        EXPECT_EQ(resource->getStatus(), OvResource::Offline) << text;
    }
}

TEST(OvResourceTest, UpdateCopiesFieldsAndAnnounces)
{
    TestResourcePtr target = makeTestResource(QStringLiteral("u1"), OvId(1));
    TestResourcePtr source = makeTestResource(QStringLiteral("u2"), OvId(2));
    source->setName(QStringLiteral("New"));
    source->setUrl(QStringLiteral("rtsp://n/"));
    source->setTags({QStringLiteral("t")});
    source->setGuid(QStringLiteral("g2"));
    source->setParentId(OvId(9));
    source->setStatus(OvResource::Unauthorized);
    source->setDisabled(true);

    // Registers with the target on construction, which is how it receives the hooks around the
    // update.
    RecordingConsumer consumer(target);
    QSignalSpy changed(target.data(), &OvResource::resourceChanged);
    QSignalSpy statuses(target.data(), &OvResource::statusChanged);
    QSignalSpy names(target.data(), &OvResource::nameChanged);
    target->update(source);

    // The id and the disabled state are copied as well, although the two resources started out
    // with different ids.
    EXPECT_EQ(target->getId(), OvId(2));
    EXPECT_EQ(target->getName(), QStringLiteral("New"));
    EXPECT_EQ(target->getUrl(), QStringLiteral("rtsp://n/"));
    EXPECT_EQ(target->getTags(), QStringList{QStringLiteral("t")});
    EXPECT_EQ(target->getParentId(), OvId(9));
    // The source has "g2", but the guid is not part of an update.
    EXPECT_TRUE(target->getGuid().isEmpty());
    EXPECT_EQ(target->getStatus(), OvResource::Unauthorized);
    EXPECT_TRUE(target->isDisabled());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(statuses.count(), 1);
    // The new name is covered by the one resourceChanged; besides it, only the status sends its
    // own signal.
    EXPECT_EQ(names.count(), 0);
    EXPECT_EQ(consumer.events, (QStringList{QStringLiteral("before"), QStringLiteral("after")}));
}

TEST(OvResourceTest, UpdateFromAForeignerTakesTheStatusSilently)
{
    TestResourcePtr target = makeTestResource(QStringLiteral("u1"));
    TestResourcePtr source = makeTestResource(QStringLiteral("u1"));
    // This flag on the source makes the target store the status without statusChanged, while
    // resourceChanged is still sent.
    source->addFlags(OvResource::foreigner);
    source->setStatus(OvResource::Online, true);
    QSignalSpy statuses(target.data(), &OvResource::statusChanged);
    QSignalSpy changed(target.data(), &OvResource::resourceChanged);
    target->update(source);
    EXPECT_EQ(target->getStatus(), OvResource::Online);
    EXPECT_EQ(statuses.count(), 0);
    EXPECT_EQ(changed.count(), 1);
}

TEST(OvResourceTest, UpdateWithItselfDoesNotDeadlock)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"), OvId(3));
    // Source and target are one object here, so both sides of the copy are guarded by the same
    // mutex.
    resource->update(resource);
    EXPECT_EQ(resource->getId(), OvId(3));
}

TEST(OvResourceTest, CrossedUpdatesFromTwoThreadsNeverDeadlock)
{
    TestResourcePtr a = makeTestResource(QStringLiteral("a"), OvId(1));
    TestResourcePtr b = makeTestResource(QStringLiteral("b"), OvId(2));
    constexpr int kRounds = 3000;
    // One thread updates a from b while the other updates b from a. If each locked its own target
    // first and then the source, both could end up waiting for the other; many rounds make such an
    // overlap likely.
    QThread *first = QThread::create([&] {
        for (int i = 0; i < kRounds; ++i)
            a->update(b);
    });
    QThread *second = QThread::create([&] {
        for (int i = 0; i < kRounds; ++i)
            b->update(a);
    });
    first->start();
    second->start();
    // The time limits turn a deadlock into a failed test instead of a run that never ends.
    const bool finished = first->wait(20000) && second->wait(20000);
    ASSERT_TRUE(finished) << "crossed updates deadlocked";
    delete first;
    delete second;
}

TEST(OvResourceTest, UpdateCopiesStoredParametersOnly)
{
    OvResourceTypePtr type(new OvResourceType());
    type->setId(OvId(0x0F00001));
    for (const char *name: {"stored", "memory"}) {
        OvParamTypePtr paramType(new OvParamType());
        paramType->type = OvParamType::Value;
        paramType->name = QLatin1String(name);
        type->addParamType(paramType);
    }
    // The resources below are given only the type's id, so the type has to be in the pool before a
    // parameter can be set by name.
    OvResourceTypePool::instance()->addResourceType(type);

    TestResourcePtr target = makeTestResource(QStringLiteral("u1"));
    TestResourcePtr source = makeTestResource(QStringLiteral("u1"));
    target->setTypeId(type->getId());
    source->setTypeId(type->getId());
    ASSERT_TRUE(source->setParam(QStringLiteral("stored"), 5, OvDomainStored));
    ASSERT_TRUE(source->setParam(QStringLiteral("memory"), 6, OvDomainInMemory));

    target->update(source);
    const OvParamList params = target->getResourceParamList();
    EXPECT_EQ(params.value(QStringLiteral("stored")).value(), QVariant(5));
    EXPECT_EQ(params.value(QStringLiteral("stored")).domain(), OvDomainStored);
    // Holds whether the name is missing or present without a value; what counts is that 6 was not
    // copied.
    EXPECT_FALSE(params.value(QStringLiteral("memory")).value().isValid());
}

TEST(OvResourceConsumerTest, RegistrationCopiesAndDuplicates)
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    {
        OvResourceConsumer consumer(resource);
        EXPECT_TRUE(consumer.isConnectedToResource());
        {
            // A copy refers to the same resource but is not registered with it, so its destruction
            // must not remove the original.
            OvResourceConsumer copy(consumer);
            EXPECT_FALSE(copy.isConnectedToResource());
        }
        EXPECT_TRUE(consumer.isConnectedToResource()) << "destroying a copy leaves the original registered";

        resource->addConsumer(&consumer); // warned, kept once
        EXPECT_EQ(resource->getAllConsumers().size(), 1);

        consumer.disconnectFromResource();
        EXPECT_FALSE(consumer.isConnectedToResource());
        // Disconnecting ends the registration only; the consumer still holds its resource.
        EXPECT_EQ(consumer.getResource(), OvResourcePtr(resource));
    }
    EXPECT_TRUE(resource->getAllConsumers().isEmpty());
}

TEST(OvResourceConsumerTest, DisconnectAllAsksBeforeDetaching)
{
    struct Consumer: OvResourceConsumer
    {
        using OvResourceConsumer::OvResourceConsumer;
        // Records whether the consumer was still registered when asked. It would stay false if the
        // hook came after the detaching or not at all.
        void beforeDisconnectFromResource() override { asked = isConnectedToResource(); }
        bool asked = false;
    };
    TestResourcePtr resource = makeTestResource(QStringLiteral("u1"));
    Consumer one(resource);
    Consumer two(resource);
    resource->disconnectAllConsumers();
    EXPECT_TRUE(one.asked);
    EXPECT_TRUE(two.asked);
    EXPECT_FALSE(one.isConnectedToResource());
    EXPECT_FALSE(two.isConnectedToResource());
}

TEST(OvSharedResourcePointerTest, SelfReferenceAndFiltering)
{
    TestResource *raw = new TestResource(QStringLiteral("u1"));
    // The object has no shared pointer to itself until one takes ownership of it.
    EXPECT_TRUE(raw->toSharedPointer().isNull());
    // From here on the object belongs to this pointer and must not be deleted through raw.
    OvResourcePtr pointer(raw);
    EXPECT_EQ(raw->toSharedPointer(), pointer);
    EXPECT_EQ((toSharedPointer<TestResourcePtr>(raw)).data(), raw);
    EXPECT_TRUE((toSharedPointer<TestResourcePtr>(static_cast<TestResource *>(nullptr))).isNull());

    OvNetworkResourcePtr net(new OvNetworkResource());
    // Mixes another resource type and a null pointer with the wanted one; filtering has to pass
    // over both.
    const OvResourceList list{pointer, OvResourcePtr(), net};
    const OvNetworkResourceList nets = list.filtered<OvNetworkResource>();
    ASSERT_EQ(nets.size(), 1);
    EXPECT_EQ(nets.first(), net);
}
