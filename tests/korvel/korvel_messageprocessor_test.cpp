#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>

#include <memory>

#include "business/ovbusinesseventrule.h"
#include "business/ovbusinessruleprocessor.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovuserresource.h"
#include "ovproxybusinessruleprocessor.h"
#include "ovproxymessageprocessor.h"
#include "resource/ovresourcepool.h"
#include "resource/ovservercamerafactory.h"

namespace {

QHostAddress ip(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

OvMediaServerResourcePtr server(int id, const QList<QHostAddress> &addresses)
{
    OvMediaServerResourcePtr result(new OvMediaServerResource());
    result->setId(OvId(id));
    result->setName(QStringLiteral("S%1").arg(id));
    result->setNetAddrList(addresses);
    return result;
}

OvResourcePtr camera(int id, int parentId)
{
    OvServerCameraPtr result(new OvServerCamera());
    result->setId(OvId(id));
    result->setParentId(OvId(parentId));
    result->setPhysicalId(QStringLiteral("P%1").arg(id));
    return result;
}

// A pool of its own, published for the test; the process-wide processor is
// left without servers afterwards.
class MessageProcessorTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        pool.reset(new OvResourcePool());
        OvResourcePool::setInstance(pool.get());
        processor = OvProxyMessageProcessor::instance();
    }

    void TearDown() override
    {
        processor->applyReload(OvResourceList());
        // A server whose addresses changed probes them and keeps itself
        // alive until its probe timer (a few ms, in this thread) has run.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        OvResourcePool::setInstance(nullptr);
        pool.reset();
    }

    std::unique_ptr<OvResourcePool> pool;
    OvProxyMessageProcessor *processor = nullptr;
};

TEST_F(MessageProcessorTest, ChangesAndDeletesFollowTheServersAddresses)
{
    processor->applyResourceChange(server(8, {ip("127.0.0.4")}));
    EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.4")));
    EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.1"))) << "not listed: only the ports the installation names";
    ASSERT_TRUE(pool->getResourceById(OvId(8)));

    // A new address list: the old address goes, the pool keeps its object.
    const OvResourcePtr pooled = pool->getResourceById(OvId(8));
    processor->applyResourceChange(server(8, {ip("127.0.0.5")}));
    EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.4")));
    EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.5")));
    EXPECT_EQ(pool->getResourceById(OvId(8)), pooled);
    EXPECT_EQ(pooled.dynamicCast<OvMediaServerResource>()->getNetAddrList(), QList<QHostAddress>{ip("127.0.0.5")});

    // Another server listing the same address keeps it allowed.
    processor->applyResourceChange(server(9, {ip("127.0.0.5")}));
    processor->applyResourceDelete(OvId(8));
    EXPECT_FALSE(pool->getResourceById(OvId(8)));
    EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.5")));
    processor->applyResourceDelete(OvId(9));
    EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.5")));
    // An unknown id changes nothing.
    processor->applyResourceChange(server(9, {ip("127.0.0.5")}));
    processor->applyResourceDelete(OvId(4242));
    EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.5")));
}

TEST_F(MessageProcessorTest, CamerasAreKeptForeignAndOtherKindsAreDropped)
{
    processor->applyResourceChange(camera(20, 8));
    const OvResourcePtr pooled = pool->getResourceById(OvId(20), true);
    ASSERT_TRUE(pooled);
    EXPECT_TRUE(pooled->hasFlags(OvResource::foreigner));
    EXPECT_FALSE(pool->getResourceById(OvId(20))) << "not among the own resources";

    OvUserResourcePtr user(new OvUserResource());
    user->setId(OvId(21));
    user->setGuid(QStringLiteral("{user-21}"));
    processor->applyResourceChange(user);
    EXPECT_TRUE(pool->getResourceById(OvId(21)));

    OvLayoutResourcePtr layout(new OvLayoutResource());
    layout->setId(OvId(22));
    layout->setGuid(QStringLiteral("{layout-22}"));
    processor->applyResourceChange(layout);
    EXPECT_FALSE(pool->getResourceById(OvId(22), true));

    processor->applyResourceDelete(OvId(20));
    EXPECT_FALSE(pool->getResourceById(OvId(20), true));
}

TEST_F(MessageProcessorTest, ReloadReplacesThePoolAndTheServerMap)
{
    processor->applyResourceChange(server(7, {ip("127.0.0.2")}));
    processor->applyResourceChange(server(8, {ip("127.0.0.4")}));
    processor->applyResourceChange(camera(20, 8));
    OvUserResourcePtr user(new OvUserResource());
    user->setId(OvId(21));
    user->setGuid(QStringLiteral("{user-21}"));
    processor->applyResourceChange(user);

    // Server 8, its camera and the user are gone from the load; server 7 moved.
    OvLayoutResourcePtr layout(new OvLayoutResource());
    layout->setId(OvId(22));
    layout->setGuid(QStringLiteral("{layout-22}"));
    processor->applyReload(OvResourceList{server(7, {ip("127.0.0.6")}), camera(23, 7), layout});
    EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.4")));
    EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.2")));
    EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.6")));
    EXPECT_FALSE(pool->getResourceById(OvId(8), true));
    EXPECT_FALSE(pool->getResourceById(OvId(20), true));
    EXPECT_FALSE(pool->getResourceById(OvId(21), true));
    EXPECT_TRUE(pool->getResourceById(OvId(7)));
    EXPECT_TRUE(pool->getResourceById(OvId(23), true));
    EXPECT_TRUE(pool->getResourceById(OvId(22))) << "a full load keeps every kind";

    // A load without servers allows nothing.
    processor->applyReload(OvResourceList());
    EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.6")));
    EXPECT_FALSE(pool->getResourceById(OvId(7)));
}

OvMessage pushed(int type, const OvResourcePtr &resource, int id = 0)
{
    OvMessage message;
    message.messageType = type;
    message.resource = resource;
    message.resourceId = resource ? resource->getId().toInt() : id;
    return message;
}

// What is pushed while a load's request waits is applied at once and wins
// over the answer, which may be older: on the first load as on a reload.
TEST_F(MessageProcessorTest, ResourcesPushedWhileALoadWaitsWinOverItsAnswer)
{
    for (const bool firstLoad: {true, false}) {
        SCOPED_TRACE(firstLoad ? "the first load" : "a reload");
        processor->applyReload(OvResourceList());
        if (!firstLoad)
            processor->applyReload(OvResourceList{server(7, {ip("127.0.0.2")}), server(8, {ip("127.0.0.4")})});

        std::unique_ptr<OvPendingLoad> load = processor->startLoad(
            OvPendingLoad::Kind::Resources, firstLoad ? OvPendingLoad::Purpose::FirstLoad : OvPendingLoad::Purpose::Reload);
        processor->at_messageReceived(pushed(OvMessageType::ResourceDelete, OvResourcePtr(), 7));
        processor->at_messageReceived(pushed(OvMessageType::ResourceChange, server(8, {ip("127.0.0.5")})));
        processor->at_messageReceived(pushed(OvMessageType::ResourceChange, server(9, {ip("127.0.0.9")})));
        EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.2"))) << "applied at once";
        EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.9"))) << "applied at once";
        ASSERT_TRUE(load->notedPushesComplete());

        // Taken before the pushes.
        processor->applyLoadedResources(
            std::move(load), OvResourceList{server(7, {ip("127.0.0.2")}), server(8, {ip("127.0.0.4")}), camera(20, 7)},
            firstLoad);
        EXPECT_FALSE(load) << "the answer ends the load";
        EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.2")));
        EXPECT_FALSE(pool->getResourceById(OvId(7)));
        EXPECT_FALSE(processor->isAllowedAddress(ip("127.0.0.4")));
        EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.5")));
        EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.9")));
        EXPECT_TRUE(pool->getResourceById(OvId(9)));
        EXPECT_TRUE(pool->getResourceById(OvId(20), true)) << "what was not pushed comes from the answer";

        // The answer ended the noting: the next load takes what it brings.
        processor->at_messageReceived(pushed(OvMessageType::ResourceDelete, OvResourcePtr(), 9));
        processor->applyLoadedResources(processor->startLoad(OvPendingLoad::Kind::Resources, OvPendingLoad::Purpose::Reload),
                                        OvResourceList{server(9, {ip("127.0.0.9")})}, false);
        EXPECT_TRUE(processor->isAllowedAddress(ip("127.0.0.9")));
    }
}

TEST_F(MessageProcessorTest, RulesPushedWhileTheirLoadWaitsAreAppliedAgainOverTheAnswer)
{
    QStringList emitted;
    QObject context;
    QObject::connect(processor, &OvProxyMessageProcessor::businessRuleChanged, &context,
                     [&](const OvBusinessEventRulePtr &rule) { emitted << QStringLiteral("change %1").arg(rule->getId().toInt()); });
    QObject::connect(processor, &OvProxyMessageProcessor::businessRuleDeleted, &context,
                     [&](int id) { emitted << QStringLiteral("delete %1").arg(id); });
    QObject::connect(processor, &OvProxyMessageProcessor::businessRuleReset, &context,
                     [&](const OvBusinessEventRuleList &rules) { emitted << QStringLiteral("reset %1").arg(rules.size()); });
    OvBusinessEventRulePtr rule(new OvBusinessEventRule());
    rule->setId(OvId(41));

    std::unique_ptr<OvPendingLoad> load = processor->startLoad(OvPendingLoad::Kind::Rules, OvPendingLoad::Purpose::Reload);
    OvMessage change = pushed(OvMessageType::BusinessRuleInsertOrUpdate, OvResourcePtr());
    change.businessRule = rule;
    const OvMessage removal = pushed(OvMessageType::BusinessRuleDelete, OvResourcePtr(), 42);
    OvMessage reset = pushed(OvMessageType::BusinessRuleReset, OvResourcePtr());
    reset.businessRules = OvBusinessEventRuleList{rule};
    for (const OvMessage &message: {change, removal, reset})
        processor->at_messageReceived(message);
    // A resource push is none of the rules' load.
    processor->at_messageReceived(pushed(OvMessageType::ResourceDelete, OvResourcePtr(), 7));
    EXPECT_EQ(emitted, (QStringList{"change 41", "delete 42", "reset 1"})) << "applied at once";

    emitted.clear();
    processor->applyLoadedRules(std::move(load), OvBusinessEventRuleList());
    EXPECT_EQ(emitted, (QStringList{"change 41", "delete 42", "reset 1"})) << "again, in their order";
    emitted.clear();
    processor->applyLoadedRules(nullptr, OvBusinessEventRuleList());
    EXPECT_TRUE(emitted.isEmpty()) << "once";
}

// More than can be noted: the answer is out of date, whichever its kind.
TEST_F(MessageProcessorTest, AnAnswerIsNotTrustedOnceMoreWasPushedThanCanBeNoted)
{
    for (const OvPendingLoad::Kind kind: {OvPendingLoad::Kind::Resources, OvPendingLoad::Kind::Rules}) {
        const bool rules = kind == OvPendingLoad::Kind::Rules;
        SCOPED_TRACE(rules ? "rules" : "resources");
        const int type = rules ? OvMessageType::BusinessRuleDelete : OvMessageType::ResourceDelete;
        std::unique_ptr<OvPendingLoad> load = processor->startLoad(kind, OvPendingLoad::Purpose::Reload);
        for (int id = 1; id <= OvPendingLoad::kMaxNotedPushes; ++id)
            processor->at_messageReceived(pushed(type, OvResourcePtr(), 1000 + id));
        EXPECT_TRUE(load->notedPushesComplete());
        processor->at_messageReceived(pushed(type, OvResourcePtr(), 999));
        EXPECT_FALSE(load->notedPushesComplete());
        EXPECT_TRUE(load->pushedResources().isEmpty()) << "what was noted is dropped";
        EXPECT_TRUE(load->pushedRules().isEmpty()) << "what was noted is dropped";
        load = processor->startLoad(kind, OvPendingLoad::Purpose::Reload);
        EXPECT_TRUE(load->notedPushesComplete());
    }
}

// Only the newest load notes, and a load that ended notes nothing: the
// processor never notes into one that is gone.
TEST_F(MessageProcessorTest, OnlyTheNewestLiveLoadNotesThePushes)
{
    std::unique_ptr<OvPendingLoad> older = processor->startLoad(OvPendingLoad::Kind::Resources, OvPendingLoad::Purpose::Reload);
    processor->at_messageReceived(pushed(OvMessageType::ResourceDelete, OvResourcePtr(), 7));
    std::unique_ptr<OvPendingLoad> newer = processor->startLoad(OvPendingLoad::Kind::Resources, OvPendingLoad::Purpose::Reload);
    processor->at_messageReceived(pushed(OvMessageType::ResourceDelete, OvResourcePtr(), 8));
    EXPECT_EQ(older->pushedResources(), QSet<OvId>{OvId(7)});
    EXPECT_EQ(newer->pushedResources(), QSet<OvId>{OvId(8)});
    // The older one ending leaves the newer one noting.
    older.reset();
    processor->at_messageReceived(pushed(OvMessageType::ResourceDelete, OvResourcePtr(), 9));
    EXPECT_EQ(newer->pushedResources(), (QSet<OvId>{OvId(8), OvId(9)}));
    // Nothing notes now: the notes end with their load, and a push reaches
    // none.
    const std::weak_ptr<OvPendingLoad::Notes> notes = newer->notes();
    newer.reset();
    EXPECT_TRUE(notes.expired()) << "the ended load's notes are kept";
    processor->at_messageReceived(pushed(OvMessageType::ResourceDelete, OvResourcePtr(), 10));
}

// 127.0.0.1 is a target only on the ports the installation names, and only
// while a server is known; a server that lists 127.0.0.1 opens all of it.
TEST_F(MessageProcessorTest, LoopbackIsATargetOnlyOnTheNamedPorts)
{
    const QHostAddress loopback = ip("127.0.0.1");
    processor->setCentralServerPort(7001);
    EXPECT_FALSE(processor->isAllowedTarget(loopback, 7001)) << "no server known yet";

    OvMediaServerResourcePtr s1 = server(8, {ip("127.0.0.4")});
    s1->setUrl(QStringLiteral("rtsp://10.0.0.5:8554/"));
    s1->setApiUrl(QStringLiteral("http://10.0.0.5/"));
    processor->applyResourceChange(s1);
    struct Case
    {
        const char *address;
        int port;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", 7001, true}, // the central server
        {"127.0.0.1", 8554, true}, // "url"
        {"127.0.0.1", 80, true}, // "apiUrl", by its scheme
        {"127.0.0.1", 554, false},
        {"127.0.0.1", 22, false},
        {"127.0.0.1", 0, false},
        {"127.0.0.2", 7001, false}, // other loopback addresses are not 127.0.0.1
        {"127.0.0.4", 22, true}, // a listed address: every port
    };
    for (const Case &c: cases)
        EXPECT_EQ(processor->isAllowedTarget(ip(c.address), c.port), c.allowed) << c.address << ":" << c.port;

    OvMediaServerResourcePtr s2 = server(9, {ip("127.0.0.1")});
    processor->applyResourceChange(s2);
    EXPECT_TRUE(processor->isAllowedTarget(loopback, 22));
    processor->applyResourceDelete(OvId(9));
    EXPECT_FALSE(processor->isAllowedTarget(loopback, 22));

    processor->setCentralServerPort(0);
    EXPECT_FALSE(processor->isAllowedTarget(loopback, 7001));
    EXPECT_TRUE(processor->isAllowedTarget(loopback, 8554));
    processor->applyResourceDelete(OvId(8));
    EXPECT_FALSE(processor->isAllowedTarget(loopback, 8554));
    EXPECT_FALSE(processor->isAllowedTarget(QHostAddress(), 8554));
}

// A stop (the interruption of the applying thread) ends every loop that
// applies a load: before it files anything, between its parts, and between
// the removals of a reload. The loops look for it at each step.
TEST_F(MessageProcessorTest, AStopEndsTheApplicationOfALoadAtItsNextStep)
{
    enum class StopAt { Start, FirstAdded, FirstRemoved };
    struct Case
    {
        const char *what;
        bool first;
        // Loaded (not stopped) before, then by the stopped load.
        OvResourceList before;
        OvResourceList load;
        StopAt stopAt;
        QList<int> pooled;
        QList<int> absent;
        QList<const char *> allowed;
        QList<const char *> refused;
    };
    OvLayoutResourcePtr layout(new OvLayoutResource());
    layout->setId(OvId(22));
    layout->setGuid(QStringLiteral("{layout-22}"));
    const Case cases[] = {
        {"the first load, stopped before it starts", true, {}, {server(8, {ip("127.0.0.4")}), camera(20, 8)},
         StopAt::Start, {}, {8, 20}, {}, {"127.0.0.4"}},
        {"the first load, stopped while the pool files it", true, {}, {server(8, {ip("127.0.0.4")})},
         StopAt::FirstAdded, {8}, {}, {}, {"127.0.0.4"}},
        {"a reload, stopped before it starts", false, {server(8, {ip("127.0.0.4")})}, {server(9, {ip("127.0.0.5")})},
         StopAt::Start, {8}, {9}, {"127.0.0.4"}, {"127.0.0.5"}},
        {"a reload, stopped at its first removal", false,
         {server(8, {ip("127.0.0.4")}), server(9, {ip("127.0.0.5")}), camera(20, 8), layout}, {},
         StopAt::FirstRemoved, {}, {}, {}, {}},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.what);
        processor->applyReload(OvResourceList());
        if (!c.before.isEmpty())
            processor->applyLoadedResources(nullptr, c.before, true);
        // Own or foreign: the first load files the camera among the own ones.
        const auto held = [&] {
            int count = 0;
            for (const int id: {8, 9, 20, 22})
                count += pool->getResourceById(OvId(id), true) ? 1 : 0;
            return count;
        };
        const int heldBefore = held();

        std::unique_ptr<QThread> thread(QThread::create([&] {
            QThread *self = QThread::currentThread();
            if (c.stopAt == StopAt::Start)
                self->requestInterruption();
            const QMetaObject::Connection added = QObject::connect(pool.get(), &OvResourcePool::resourceAdded,
                [&] { if (c.stopAt == StopAt::FirstAdded) self->requestInterruption(); });
            const QMetaObject::Connection removed = QObject::connect(pool.get(), &OvResourcePool::resourceRemoved,
                [&] { if (c.stopAt == StopAt::FirstRemoved) self->requestInterruption(); });
            processor->applyLoadedResources(nullptr, c.load, c.first);
            QObject::disconnect(added);
            QObject::disconnect(removed);
        }));
        thread->start();
        ASSERT_TRUE(thread->wait(60000));

        for (const int id: c.pooled)
            EXPECT_TRUE(pool->getResourceById(OvId(id), true)) << id;
        for (const int id: c.absent)
            EXPECT_FALSE(pool->getResourceById(OvId(id), true)) << id;
        for (const char *address: c.allowed)
            EXPECT_TRUE(processor->isAllowedAddress(ip(address))) << address;
        for (const char *address: c.refused)
            EXPECT_FALSE(processor->isAllowedAddress(ip(address))) << address;
        if (c.stopAt == StopAt::FirstRemoved) {
            EXPECT_EQ(held(), heldBefore - 1) << "one removal, then the stop";
        }
    }

    {
        SCOPED_TRACE("the rules of a load, stopped before they are applied");
        const auto rule = [](int id) {
            OvBusinessEventRulePtr result(new OvBusinessEventRule());
            result->setId(OvId(id));
            return result;
        };
        OvBusinessRuleProcessor::init(new OvProxyBusinessRuleProcessor());
        OvBusinessRuleProcessor *rules = OvBusinessRuleProcessor::instance();
        rules->at_businessRuleReset({rule(41)});
        std::unique_ptr<OvPendingLoad> load =
            processor->startLoad(OvPendingLoad::Kind::Rules, OvPendingLoad::Purpose::Reload);
        OvMessage change = pushed(OvMessageType::BusinessRuleInsertOrUpdate, OvResourcePtr());
        change.businessRule = rule(43);
        processor->at_messageReceived(change);
        QStringList appliedAgain;
        QObject context;
        QObject::connect(processor, &OvProxyMessageProcessor::businessRuleChanged, &context,
                         [&](const OvBusinessEventRulePtr &r) { appliedAgain << QString::number(r->getId().toInt()); },
                         Qt::DirectConnection);
        std::unique_ptr<QThread> thread(QThread::create([&] {
            QThread::currentThread()->requestInterruption();
            processor->applyLoadedRules(std::move(load), {rule(42)});
        }));
        thread->start();
        ASSERT_TRUE(thread->wait(60000));
        QList<int> stored;
        for (const OvBusinessEventRulePtr &r: rules->rulesForTest())
            stored << r->getId().toInt();
        EXPECT_FALSE(stored.contains(42)) << "the reset stored the load's rules";
        EXPECT_TRUE(appliedAgain.isEmpty()) << "the pushes were applied again: " << appliedAgain.join(' ').toStdString();
        OvBusinessRuleProcessor::fini();
    }
}

} // namespace
