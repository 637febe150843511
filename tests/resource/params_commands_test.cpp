/*
 * Exercises parameter changes on a resource, made directly with setParam() and queued through the
 * process-wide command processor. Signal spies record whether a change was announced and whether
 * the operation reported success. For the queued cases the fixture parks the processor inside a
 * gate command, lets the test line up its commands, then opens the gate and waits for a marker
 * queued behind them. Results are read after that marker, when the commands before it have been
 * dealt with.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QSemaphore>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>

#include "foundation/ovlog.h"
#include "resource/ovresourcecommand.h"
#include "resource/ovresourcecommandprocessor.h"
#include "resource/ovresourcetype.h"
#include "support/messagecapture.h"
#include "support/resource_testresources.h"

namespace {

OvParamTypePtr paramType(const QString &name, OvParamType::DataType type, const QVariant &defaultValue,
                         bool readOnly = false, bool physical = true)
{
    OvParamTypePtr t(new OvParamType);
    t->name = name;
    t->type = type;
    t->readOnly = readOnly;
    t->physical = physical;
    // The range 0 to 10 admits the default 5 and the values the tests set, and makes 11 a value to
    // refuse.
    if (type == OvParamType::MinMaxStep) {
        t->minValue = 0;
        t->maxValue = 10;
    }
    t->setDefaultValue(defaultValue);
    return t;
}

// A resource type with one parameter of each kind the tests need, in the
// process-wide type pool.
OvId paramsTypeId()
{
    // The initializer of a static local runs once, so the type is registered a single time,
    // whichever test asks for it first.
    static const OvId id = [] {
        OvResourceTypePtr type(new OvResourceType);
        type->setId(OvId(0x5150));
        type->setName(QStringLiteral("Resource2ParamsType"));
        type->addParamType(paramType("level", OvParamType::MinMaxStep, 5));
        type->addParamType(paramType("text", OvParamType::Value, QString("a")));
        type->addParamType(paramType("fixed", OvParamType::Value, QString("f"), true));
        type->addParamType(paramType("nope", OvParamType::Nope, QVariant()));
        type->addParamType(paramType("ptzCapabilities", OvParamType::Value, 0));
        OvResourceTypePool::instance()->addResourceType(type);
        return type->getId();
    }();
    return id;
}

// Each call creates a new resource whose parameters start at the type's defaults, even when the
// unique id repeats.
OvResourcePtr paramsResource(const QString &uniqueId)
{
    OvResourcePtr resource = makeTestResource(uniqueId);
    resource->setTypeId(paramsTypeId());
    return resource;
}

} // namespace

TEST(ResourceParams, ChangeCarriesPreviousValueAndNewDomain)
{
    const OvResourcePtr r = paramsResource("p1");
    QSignalSpy changed(r.data(), &OvResource::parameterValueChanged);
    QSignalSpy done(r.data(), &OvResource::asyncParamSetDone);

    ASSERT_TRUE(r->setParam("level", 7, OvDomainStored));
    ASSERT_EQ(changed.count(), 1);
    // The signal mixes old and new: the parameter it carries holds the previous value 5 but
    // already the domain of the new one. The current value has to be read from the resource.
    const OvParam param = changed.at(0).at(1).value<OvParam>();
    EXPECT_EQ(param.value().toInt(), 5);
    EXPECT_EQ(param.domain(), OvDomainStored);
    EXPECT_EQ(r->getResourceParamList().value("level").value().toInt(), 7);

    ASSERT_TRUE(r->setParam("level", 7, OvDomainInMemory));
    EXPECT_EQ(changed.count(), 1) << "an equal value is no change";
    // Setting an equal value emits no change signal, yet the call still succeeds and reports
    // completion, hence two reports for one change.
    EXPECT_EQ(done.count(), 2);
}

TEST(ResourceParams, ReadOnlyParameterIsRefusedInEveryDomain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The log goes to the temporary directory so that the warning can be read back below.
    ASSERT_TRUE(OvLog::instance()->create(dir.path() + "/params", 1 << 20, 1, OV_LOG_WARNING));

    const OvResourcePtr r = paramsResource("p2");
    QSignalSpy done(r.data(), &OvResource::asyncParamSetDone);
    for (OvDomain domain: {OvDomainInMemory, OvDomainStored, OvDomainDevice})
        EXPECT_FALSE(r->setParam("fixed", QString("g"), domain)) << domain;
    ASSERT_EQ(done.count(), 3);
    // Argument 3 of asyncParamSetDone is the success flag. A refusal is reported too, once per
    // call.
    EXPECT_FALSE(done.at(0).at(3).toBool());

    QFile log(dir.path() + "/params.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("(WARNING): setParam: cannot set readonly param!"));
    // The log instance outlives this test, so the level set above would otherwise carry over into
    // later ones.
    OvLog::instance()->setLogLevel(OV_LOG_UNKNOWN);
}

TEST(ResourceParams, RefusedValueKeepsValueAndDomain)
{
    const OvResourcePtr r = paramsResource("p3");
    QSignalSpy changed(r.data(), &OvResource::parameterValueChanged);
    // 11 lies above the maximum of 10. The domain differs from the current one on purpose, to show
    // that a refusal does not change it either.
    EXPECT_FALSE(r->setParam("level", 11, OvDomainStored));
    const OvParam param = r->getResourceParamList().value("level");
    EXPECT_EQ(param.value().toInt(), 5);
    EXPECT_EQ(param.domain(), OvDomainInMemory);
    EXPECT_EQ(changed.count(), 0);
}

TEST(ResourceParams, NopeParameterAnnouncesNoChangeThatDidNotHappen)
{
    const OvResourcePtr r = paramsResource("p4");
    QSignalSpy changed(r.data(), &OvResource::parameterValueChanged);
    QSignalSpy done(r.data(), &OvResource::asyncParamSetDone);
    EXPECT_FALSE(r->setParam("nope", 3, OvDomainInMemory));
    EXPECT_EQ(changed.count(), 0);
    ASSERT_EQ(done.count(), 1);
    EXPECT_FALSE(done.at(0).at(3).toBool());
    // The value remains the invalid QVariant it got as its default.
    EXPECT_FALSE(r->getResourceParamList().value("nope").value().isValid());
}

TEST(ResourceParams, DeprecatedPtzBitsReadAsCurrentOnes)
{
    const OvResourcePtr r = paramsResource("p5");
    struct Case { int stored; int read; };
    // Bit 0x1 reads as 0xC0 and bit 0x2 as 0x80, while other bits pass through. So 0x3 gives 0xC0
    // | 0x80 = 0xC0, and 0x21 gives 0xC0 | 0x20 = 0xE0.
    for (const Case &c: {Case{0x3, 0xC0}, Case{0x21, 0xE0}, Case{0x1, 0xC0}, Case{0x2, 0x80}, Case{0x100, 0x100}}) {
        ASSERT_TRUE(r->setParam("ptzCapabilities", c.stored, OvDomainStored));
        EXPECT_EQ(int(r->getPtzCapabilities()), c.read) << std::hex << c.stored;
    }

    // This resource does not get the test type, so it lacks the "ptzCapabilities" parameter.
    const OvResourcePtr plain = makeTestResource("p6");
    QSignalSpy ptz(plain.data(), &OvResource::ptzCapabilitiesChanged);
    plain->setPtzCapabilities(Ov::AbsolutePtzCapability);
    EXPECT_EQ(ptz.count(), 1) << "announced also without the parameter";
}

namespace {

// Holds the command processor inside execute() until released, so that the
// commands behind it are queued together.
class GateCommand: public OvResourceCommand
{
public:
    GateCommand(const OvResourcePtr &resource, QSemaphore *entered, QSemaphore *release):
        OvResourceCommand(resource), m_entered(entered), m_release(release) {}

    bool execute() override
    {
        // Tells the test that the processor is now busy here; what is queued from this point on
        // stays waiting.
        m_entered->release();
        // The time limit keeps a test that never opens the gate from blocking the shared processor
        // for good.
        return m_release->tryAcquire(1, 5000);
    }

private:
    // Not owned: both semaphores belong to the fixture, which has to outlive the command.
    QSemaphore *m_entered;
    QSemaphore *m_release;
};

// Signals that the processor has reached it.
class MarkerCommand: public OvResourceCommand
{
public:
    MarkerCommand(const OvResourcePtr &resource, QSemaphore *reached):
        OvResourceCommand(resource), m_reached(reached) {}

    // Commands are taken in order, so reaching this one means that those queued before it were run
    // or dropped.
    bool execute() override
    {
        m_reached->release();
        return true;
    }

private:
    QSemaphore *m_reached;
};

// Gate and marker belong to a resource of their own. A failing command drops later ones with the
// same unique id, so a marker on the tested resource could vanish and the drain would time out.
class CommandProcessorTest: public ::testing::Test
{
protected:
    void SetUp() override { OvResource::startCommandProc(); }

    // Blocks the processor; returns once it is inside the gate.
    void closeGate()
    {
        OvResource::addCommandToProc(OvResourceCommandPtr(new GateCommand(gateResource, &entered, &release)));
        ASSERT_TRUE(entered.tryAcquire(1, 5000));
    }

    void openGateAndDrain()
    {
        // The marker is queued while the gate is still closed, which places it behind the test's
        // commands before any of them runs.
        OvResource::addCommandToProc(OvResourceCommandPtr(new MarkerCommand(gateResource, &reached)));
        release.release();
        ASSERT_TRUE(reached.tryAcquire(1, 5000));
    }

    OvResourcePtr gateResource = makeTestResource("gate");
    QSemaphore entered, release, reached;
};

} // namespace

TEST_F(CommandProcessorTest, FailedCommandDropsLaterCommandsOfTheSameResource)
{
    const OvResourcePtr first = paramsResource("cam-a");
    const OvResourcePtr twin = paramsResource("cam-a"); // another object, same unique id
    const OvResourcePtr other = paramsResource("cam-b");
    QSignalSpy firstDone(first.data(), &OvResource::asyncParamSetDone);
    QSignalSpy twinDone(twin.data(), &OvResource::asyncParamSetDone);
    QSignalSpy otherDone(other.data(), &OvResource::asyncParamSetDone);

    // With the gate closed, the four commands below are in the queue together before the first one
    // fails.
    closeGate();
    TestMessageCapture capture;
    // The type has no such parameter, so this command fails and takes the later ones for "cam-a"
    // with it.
    first->setParamAsync("missing", 1, OvDomainInMemory);
    first->setParamAsync("level", 6, OvDomainInMemory);
    twin->setParamAsync("level", 7, OvDomainInMemory);
    other->setParamAsync("level", 8, OvDomainInMemory);
    EXPECT_TRUE(first->hasUnprocessedCommands());
    EXPECT_GE(OvResource::commandProcQueueSize(), 4);
    openGateAndDrain();

    ASSERT_EQ(firstDone.count(), 1);
    EXPECT_FALSE(firstDone.at(0).at(3).toBool());
    // Dropping goes by unique id, not by object: the twin's command is discarded too, and a
    // dropped command emits no report.
    EXPECT_EQ(twinDone.count(), 0);
    ASSERT_EQ(otherDone.count(), 1);
    EXPECT_TRUE(otherDone.at(0).at(3).toBool());
    // Still the default, as the command that would have set 6 never ran.
    EXPECT_EQ(first->getResourceParamList().value("level").value().toInt(), 5);
    EXPECT_EQ(other->getResourceParamList().value("level").value().toInt(), 8);
    EXPECT_FALSE(first->hasUnprocessedCommands());
    EXPECT_TRUE(capture.contains("Can't set parameter. Parameter \"missing\" does not exists for resource"));
}

TEST_F(CommandProcessorTest, GetCommandReportsThroughTheResource)
{
    const OvResourcePtr r = paramsResource("cam-c");
    QSignalSpy got(r.data(), &OvResource::asyncParamGetDone);
    closeGate();
    r->getParamAsync("text", OvDomainInMemory);
    openGateAndDrain();
    ASSERT_EQ(got.count(), 1);
    // Argument 2 carries the value read, here the default of "text"; argument 3 is again the
    // success flag.
    EXPECT_EQ(got.at(0).at(2).toString(), QString("a"));
    EXPECT_TRUE(got.at(0).at(3).toBool());
}

TEST_F(CommandProcessorTest, DetachedCommandFailsWithoutReport)
{
    const OvResourcePtr r = paramsResource("cam-d");
    QSignalSpy done(r.data(), &OvResource::asyncParamSetDone);
    closeGate();
    r->setParamAsync("level", 3, OvDomainInMemory);
    // The command is still queued at this point. Detaching clears the resource's pending count at
    // once, before the processor gets to the command.
    r->disconnectAllConsumers();
    EXPECT_FALSE(r->hasUnprocessedCommands());
    openGateAndDrain();
    // A detached command has no resource to report through, so not even a failure is signalled.
    EXPECT_EQ(done.count(), 0);
}

TEST(CommandProcessorQueue, HoldsAThousandBeforeRefusingMore)
{
    OvResourceCommandProcessor processor; // not started: nothing is taken out
    for (int i = 0; i < 999; ++i)
        processor.putData(OvAbstractDataPacketPtr(new OvAbstractDataPacket));
    EXPECT_TRUE(processor.canAcceptData());
    // The thousandth packet is still stored, but from then on canAcceptData() is false: 999
    // waiting is accepted, 1000 is the limit.
    processor.putData(OvAbstractDataPacketPtr(new OvAbstractDataPacket));
    EXPECT_FALSE(processor.canAcceptData());
    EXPECT_EQ(processor.queueSize(), 1000);
}
