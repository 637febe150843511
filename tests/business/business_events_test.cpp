#include <gtest/gtest.h>

#include <QtCore/QThread>

#include "business/ovbusinessevents.h"
#include "business/ovbusinessmetatypes.h"
#include "support/camera_testcamera.h"
#include "support/resource_testresources.h"
#include "support/waituntil.h"

using namespace OvBusiness;

namespace {

OvResourcePtr resourceWithId(int id, const QString &url = QString())
{
    TestResourcePtr resource = makeTestResource(QStringLiteral("r%1").arg(id), OvId(id));
    resource->setUrl(url);
    return resource;
}

OvBusinessEventParameters rulePort(const QString &port)
{
    OvBusinessEventParameters params;
    params.setInputPortId(port);
    return params;
}

} // namespace

TEST(BusinessEvents, RuleStateAndPortDecideTheCondition)
{
    const OvResourcePtr camera = resourceWithId(3);
    const OvCameraDisconnectedBusinessEvent instant(camera, 10);
    const OvMotionBusinessEvent motionOff(camera, TS_Off, 10, OvAbstractDataPacketPtr());
    const OvCameraInputEvent input(camera, TS_On, 10, QStringLiteral("2"));
    struct Case
    {
        const char *name;
        const OvAbstractBusinessEvent &event;
        ToggleState ruleState;
        QString rulePort;
        bool taken;
    };
    const Case cases[] = {
        {"instant, rule on", instant, TS_On, QString(), false},
        {"instant, rule off", instant, TS_Off, QString(), false},
        {"instant, any state", instant, TS_NotDefined, QString(), true},
        {"motion off, rule off", motionOff, TS_Off, QString(), true},
        {"motion off, any state", motionOff, TS_NotDefined, QString(), true},
        {"motion off, rule on", motionOff, TS_On, QString(), false},
        {"input, any port", input, TS_On, QString(), true},
        {"input, same port", input, TS_On, QStringLiteral("2"), true},
        {"input, other port", input, TS_On, QStringLiteral("3"), false},
        {"input, port with a trailing blank", input, TS_NotDefined, QStringLiteral("2 "), false},
        {"input, wrong state", input, TS_Off, QStringLiteral("2"), false},
    };
    for (const Case &c: cases)
        EXPECT_EQ(c.event.checkCondition(c.ruleState, rulePort(c.rulePort)), c.taken) << c.name;
    EXPECT_EQ(instant.getToggleState(), TS_NotDefined);
}

TEST(BusinessEvents, RuntimeParametersCarryWhatEachKindKnows)
{
    const OvResourcePtr server = resourceWithId(7);
    const OvResourcePtr storage = resourceWithId(8, QStringLiteral("smb://nas/rec"));
    const qint64 t = Q_INT64_C(1700000000000000);

    const OvBusinessEventParameters motion =
        OvMotionBusinessEvent(OvResourcePtr(), TS_On, t, OvAbstractDataPacketPtr(new OvAbstractDataPacket))
            .getRuntimeParams();
    OvBusinessEventParameters expected;
    expected.setEventType(ET_CameraMotion);
    expected.setEventTimestamp(t);
    EXPECT_EQ(motion, expected) << "no resource: id 0; the metadata stays out";

    const OvBusinessEventParameters storageFailure =
        OvStorageFailureBusinessEvent(server, t, ER_StorageIoError, storage).getRuntimeParams();
    EXPECT_EQ(storageFailure.getEventType(), ET_StorageFailure);
    EXPECT_EQ(storageFailure.getEventResourceId(), OvId(7));
    EXPECT_EQ(storageFailure.getReasonCode(), ER_StorageIoError);
    EXPECT_EQ(storageFailure.getReasonText(), QStringLiteral("smb://nas/rec"));
    EXPECT_TRUE(OvStorageFailureBusinessEvent(server, t, ER_StorageTooSlow, OvResourcePtr())
                    .getRuntimeParams()
                    .getReasonText()
                    .isEmpty());

    const OvBusinessEventParameters network =
        OvNetworkIssueBusinessEvent(server, t, ER_NetworkNoFrame, QStringLiteral("5")).getRuntimeParams();
    EXPECT_EQ(network.getEventType(), ET_NetworkIssue);
    EXPECT_EQ(network.getReasonText(), QStringLiteral("5"));

    const OvBusinessEventParameters failure = OvMServerFailureBusinessEvent(server, t, ER_ServerStarted).getRuntimeParams();
    EXPECT_EQ(failure.getEventType(), ET_MediaServerFailure);
    EXPECT_EQ(failure.getReasonCode(), ER_ServerStarted);

    const OvBusinessEventParameters input =
        OvCameraInputEvent(server, TS_Off, t, QStringLiteral("in2")).getRuntimeParams();
    EXPECT_EQ(input.getEventType(), ET_CameraInput);
    EXPECT_EQ(input.getInputPortId(), QStringLiteral("in2"));

    const OvBusinessEventParameters ip =
        OvIPConflictBusinessEvent(server, QHostAddress(QStringLiteral("10.0.0.9")),
                                  {QStringLiteral("AA-01"), QStringLiteral("AA-02")}, t)
            .getRuntimeParams();
    EXPECT_EQ(ip.getEventType(), ET_CameraIpConflict);
    EXPECT_EQ(ip.getEventTimestamp(), t) << "the timestamp is the last argument";
    EXPECT_EQ(ip.getSource(), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(ip.getConflicts(), (QStringList{QStringLiteral("AA-01"), QStringLiteral("AA-02")}));
}

TEST(BusinessEvents, ServerConflictTakesItsSourceFromTheFirstEntry)
{
    struct Case
    {
        QList<QByteArray> entries;
        QString source;
        QStringList conflicts;
    };
    const Case cases[] = {
        {{}, QString(), {}},
        {{"10.0.0.1:7001"}, QStringLiteral("10.0.0.1:7001"), {}},
        {{"a", "b\xc3\xa9", "c"}, QStringLiteral("a"), {QStringLiteral("b\u00e9"), QStringLiteral("c")}},
    };
    for (const Case &c: cases) {
        const OvMServerConflictBusinessEvent event(OvResourcePtr(), 5, c.entries);
        EXPECT_EQ(event.getEventType(), ET_MediaServerConflict);
        EXPECT_EQ(event.getSource(), c.source);
        EXPECT_EQ(event.getConflicts(), c.conflicts);
        EXPECT_EQ(event.getRuntimeParams().getConflicts(), c.conflicts);
    }
}

TEST(BusinessEvents, CamerasThatCanProduceMotionAndInput)
{
    const QMap<QString, QVariant> motionParams{{QStringLiteral("supportedMotion"), QStringLiteral("hardwaregrid")},
                                               {QStringLiteral("cameraCapabilities"), 0}};
    CameraTestCameraPtr good = makeCameraTestCamera(motionParams);
    good->setScheduleDisabled(false);
    good->setCameraCapabilities(Ov::RelayInputCapability);
    CameraTestCameraPtr unscheduled = makeCameraTestCamera(motionParams);
    unscheduled->setScheduleDisabled(true);
    CameraTestCameraPtr noMotionType = makeCameraTestCamera(motionParams);
    noMotionType->setScheduleDisabled(false);
    noMotionType->setMotionType(Ov::MT_NoMotion);
    CameraTestCameraPtr noSupport = makeCameraTestCamera({{QStringLiteral("cameraCapabilities"), 0}});
    noSupport->setScheduleDisabled(false);
    noSupport->setCameraCapabilities(Ov::RelayOutputCapability);

    EXPECT_TRUE(OvMotionBusinessEvent::isResourceValid(good));
    EXPECT_FALSE(OvMotionBusinessEvent::isResourceValid(unscheduled));
    EXPECT_FALSE(OvMotionBusinessEvent::isResourceValid(noMotionType));
    EXPECT_FALSE(OvMotionBusinessEvent::isResourceValid(noSupport));
    EXPECT_TRUE(OvCameraInputEvent::isResourceValid(good));
    EXPECT_FALSE(OvCameraInputEvent::isResourceValid(noSupport));

    const OvResourceList mixed{good, resourceWithId(4), unscheduled, noSupport};
    EXPECT_FALSE(OvMotionBusinessEvent::isResourcesListValid(mixed));
    EXPECT_EQ(OvMotionBusinessEvent::invalidResourcesCount(mixed), 2) << "the plain resource is no camera";
    EXPECT_FALSE(OvCameraInputEvent::isResourcesListValid(mixed));

    const OvResourceList noCameras{resourceWithId(4)};
    for (const OvResourceList &list: {OvResourceList(), noCameras}) {
        EXPECT_TRUE(OvMotionBusinessEvent::isResourcesListValid(list));
        EXPECT_EQ(OvMotionBusinessEvent::invalidResourcesCount(list), 0);
        EXPECT_TRUE(OvCameraInputEvent::isResourcesListValid(list));
    }
    EXPECT_TRUE(OvMotionBusinessEvent::isResourcesListValid({good, resourceWithId(4)}));
    EXPECT_TRUE(OvCameraInputEvent::isResourcesListValid({good}));
}

namespace {

class EventSender: public QObject
{
    Q_OBJECT

signals:
    void eventHappened(const OvAbstractBusinessEventPtr &event, OvBusiness::EventReason reason);
};

class EventReceiver: public QObject
{
    Q_OBJECT

public slots:
    void at_eventHappened(const OvAbstractBusinessEventPtr &event, OvBusiness::EventReason reason)
    {
        received = event;
        receivedReason = reason;
        receiverThread = QThread::currentThread();
    }

public:
    OvAbstractBusinessEventPtr received;
    OvBusiness::EventReason receivedReason = ER_None;
    QThread *receiverThread = nullptr;
};

} // namespace

TEST(BusinessEvents, QueuedSignalCarriesAnEventAndAReasonBetweenThreads)
{
    ovRegisterBusinessMetaTypes();
    ASSERT_NE(QMetaType::type("OvAbstractBusinessEventPtr"), int(QMetaType::UnknownType));
    ASSERT_NE(QMetaType::type("OvBusiness::EventReason"), int(QMetaType::UnknownType));

    QThread worker;
    EventSender sender;
    sender.moveToThread(&worker);
    EventReceiver receiver;
    // Connected by signature text: the types must be known by name.
    ASSERT_TRUE(QObject::connect(&sender, SIGNAL(eventHappened(OvAbstractBusinessEventPtr, OvBusiness::EventReason)),
                                 &receiver, SLOT(at_eventHappened(OvAbstractBusinessEventPtr, OvBusiness::EventReason)),
                                 Qt::QueuedConnection));
    worker.start();

    OvAbstractBusinessEventPtr event(new OvMServerFailureBusinessEvent(OvResourcePtr(), 42, ER_ServerTerminated));
    QMetaObject::invokeMethod(
        &sender, [&sender, event] { emit sender.eventHappened(event, ER_ServerTerminated); }, Qt::QueuedConnection);
    EXPECT_TRUE(testWaitUntil([&] { return receiver.received != nullptr; }));
    worker.quit();
    worker.wait();

    EXPECT_EQ(receiver.received, event);
    EXPECT_EQ(receiver.receivedReason, ER_ServerTerminated);
    EXPECT_EQ(receiver.receiverThread, QThread::currentThread());
}

#include "business_events_test.moc"
