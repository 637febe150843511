/*
 * Checks how a camera resource derives its traits from stored parameters and when it calls out to
 * its collaborators. Each test builds a camera with makeCameraTestCamera(), drives it, and reads
 * results from the camera's getters, its counters or a QSignalSpy. Saving, time, data providers
 * and input events are replaced by fakes. The save results and the clock are globals, since the
 * hooks take plain function pointers; the CameraIssues fixture resets them before each of its
 * tests and removes the hooks afterwards.
 */
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include <cmath>
#include <memory>

#include "support/messagecapture.h"
#include "support/camera_testcamera.h"
#include "devices/ovcameraconnections.h"
#include "resource/ovresourcetype.h"

namespace {

const QString kSupportedMotion = QStringLiteral("supportedMotion");
const QString kDual = QStringLiteral("hasDualStreaming");

// Counts saves; installed as the central-server connection.
struct FakeSaves
{
    // Also numbers the requests: saveAsync() returns 40 plus this count, so the first save after a
    // reset is request 41.
    int asyncCount = 0;
    QByteArray lastSlot;
    QObject *lastReceiver = nullptr;
    // Returned by saveSync(). The default 0 stands for success; a test sets another value to make
    // saveParams() report a failure.
    int syncStatus = 0;
};
FakeSaves g_saves;

class FakeSaveConnection: public OvCameraSaveConnection
{
public:
    // Records the call and does nothing more, so no reply arrives by itself. A test that needs the
    // reply calls the camera's at_saveAsyncFinished() slot directly.
    int saveAsync(const OvResourcePtr &, QObject *receiver, const char *slot) override
    {
        ++g_saves.asyncCount;
        g_saves.lastSlot = slot;
        g_saves.lastReceiver = receiver;
        return 40 + g_saves.asyncCount;
    }
    int saveSync(const OvResourcePtr &) override { return g_saves.syncStatus; }
    QByteArray lastErrorText() const override { return "Unknown error"; }
};

// A new object may be made for every request because the connection has no state of its own; the
// counts live in g_saves and outlast it.
std::shared_ptr<OvCameraSaveConnection> makeFakeConnection()
{
    return std::make_shared<FakeSaveConnection>();
}

// Time in microseconds. It stands still until a test adds to it, which makes the limits on issue
// times exact and free of real waiting.
quint64 g_nowUsec = 0;
quint64 fakeClock()
{
    return g_nowUsec;
}

// Needed by each test that reports camera issues or saves: without the two hooks the camera would
// use the real clock and a real connection factory.
class CameraIssues: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Counts from an earlier test would shift both the expected number of saves and the
        // request numbers.
        g_saves = FakeSaves();
        g_nowUsec = 1000000000;
        OvVirtualCameraResource::setIssueClockForTest(&fakeClock);
        ovSetCameraSaveConnectionFactory(&makeFakeConnection);
    }
    void TearDown() override
    {
        // Both hooks belong to the process, not to one camera, so leaving them set would carry the
        // fakes into tests that run later.
        OvVirtualCameraResource::setIssueClockForTest(nullptr);
        ovSetCameraSaveConnectionFactory(nullptr);
    }
};

// Makes a fresh provider per call and hands it over by raw pointer; the tests take ownership with
// a unique_ptr. The counter shows whether the camera asked the factory at all, which a null result
// alone can't tell.
class CountingFactory: public OvDataProviderFactory
{
public:
    OvAbstractStreamDataProvider *createDataProvider(const OvResourcePtr &resource, OvResource::ConnectionRole role) override
    {
        ++calls;
        lastRole = role;
        return new CameraTestProvider(resource);
    }
    int calls = 0;
    // -1 until the first call, so an unused factory can't be mistaken for one asked with a real
    // role.
    int lastRole = -1;
};

// Stands in for the business event connector. Its slot takes the same arguments as the cameraInput
// signal, and Q_OBJECT here is why the .moc file is included at the end of the source.
class InputReceiver: public QObject
{
    Q_OBJECT

public slots:
    void at_cameraInput(OvResourcePtr resource, const QString &port, bool value, qint64 timestamp)
    {
        lastResource = resource;
        lastPort = port;
        lastValue = value;
        lastTimestamp = timestamp;
        ++calls;
    }

public:
    OvResourcePtr lastResource;
    QString lastPort;
    bool lastValue = false;
    qint64 lastTimestamp = 0;
    int calls = 0;
};

} // namespace

// Fixes the fallback of each trait when the parameter is absent, so a changed default shows up
// here and not as a side effect elsewhere.
TEST(SecurityCamera, TraitsHaveTheirDefaultsWithoutParameters)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    EXPECT_EQ(camera->getMaxFps(), 15);
    EXPECT_EQ(camera->reservedSecondStreamFps(), 2);
    EXPECT_EQ(camera->getMaxSensorSize(), QSize(0, 0));
    EXPECT_FALSE(camera->hasDualStreaming());
    EXPECT_EQ(camera->streamFpsSharingMethod(), Ov::sharePixels);
    EXPECT_FALSE(camera->isDtsBased());
    EXPECT_FALSE(camera->isAnalog());
    EXPECT_FALSE(camera->hasGroupPlayParam());
    EXPECT_EQ(camera->motionWindowCount(), 0);
    EXPECT_EQ(camera->motionMaskWindowCount(), 0);
    EXPECT_EQ(camera->motionSensWindowCount(), 0);
    EXPECT_FALSE(camera->isAudioSupported());
    EXPECT_EQ(int(camera->getCameraCapabilities()), 0);
    EXPECT_EQ(camera->getSecondaryStreamQuality(), int(OvSecurityCamResource::SecondaryMedium));
    EXPECT_EQ(camera->getSecondaryStreamRate(), 7);
    EXPECT_EQ(camera->getCropRect(), QRect(0, 0, 100, 100));
    EXPECT_TRUE(camera->isExclusiveIpOwner());
    // Four region slots exist from the start, although the default layout has one channel. Valid
    // motion channels are therefore 0 to 3.
    EXPECT_EQ(camera->getMotionRegionList().size(), 4);
    EXPECT_TRUE(camera->hasFlags(OvResource::local_live_cam));
    // New cameras start with the schedule switched off. Later tests build on this: setting true
    // again changes nothing, setting false is a real change.
    EXPECT_TRUE(camera->isScheduleDisabled());
}

// Gives each parameter a value that differs from its default, so that a getter which ignored its
// parameter would fail.
TEST(SecurityCamera, TraitsReadTheirParameters)
{
    CameraTestCameraPtr camera = makeCameraTestCamera({
        {QStringLiteral("MaxFPS"), 30},
        {QStringLiteral("reservedSecondStreamFps"), 5},
        {QStringLiteral("MaxSensorWidth"), 1920},
        {QStringLiteral("MaxSensorHeight"), 1080},
        {kDual, 1},
        {QStringLiteral("streamFpsSharing"), QStringLiteral("noSharing")},
        {QStringLiteral("dts"), 1},
        {QStringLiteral("groupplay"), 0},
        {QStringLiteral("motionWindowCnt"), 4},
        {QStringLiteral("isAudioSupported"), 1},
        {QStringLiteral("cameraCapabilities"), int(Ov::shareIpCapability)},
    });
    EXPECT_EQ(camera->getMaxFps(), 30);
    EXPECT_EQ(camera->reservedSecondStreamFps(), 5);
    EXPECT_EQ(camera->getMaxSensorSize(), QSize(1920, 1080));
    EXPECT_TRUE(camera->hasDualStreaming());
    EXPECT_EQ(camera->streamFpsSharingMethod(), Ov::noSharing);
    EXPECT_TRUE(camera->isDtsBased());
    // The parameter was given as 0, and the result is still true: its presence counts, not its
    // value.
    EXPECT_TRUE(camera->hasGroupPlayParam());
    EXPECT_EQ(camera->motionWindowCount(), 4);
    EXPECT_TRUE(camera->isAudioSupported());
    // Follows from shareIpCapability in the parameters above; with no capabilities the same getter
    // returns true.
    EXPECT_FALSE(camera->isExclusiveIpOwner());

    // Width without height is no usable size. The result is (0, 0) and not (1920, 0), so callers
    // need to test for one empty value.
    EXPECT_EQ(makeCameraTestCamera({{QStringLiteral("MaxSensorWidth"), 1920}})->getMaxSensorSize(), QSize(0, 0));
    // An unknown spelling falls back to the default sharePixels. The next check, with the exact
    // text, shows that the letter case alone made the difference.
    EXPECT_EQ(makeCameraTestCamera({{QStringLiteral("streamFpsSharing"), QStringLiteral("sharefps")}})->streamFpsSharingMethod(),
              Ov::sharePixels) << "case-sensitive";
    EXPECT_EQ(makeCameraTestCamera({{QStringLiteral("streamFpsSharing"), QStringLiteral("shareFps")}})->streamFpsSharingMethod(),
              Ov::shareFps);
}

// Each successful change of a capability is one parameter write and one signal, and it leaves the
// other bits as they were.
TEST(SecurityCamera, CapabilitiesAreWrittenThroughSetParamWithOneSignal)
{
    CameraTestCameraPtr camera = makeCameraTestCamera({{QStringLiteral("cameraCapabilities"), 0}});
    QSignalSpy spy(camera.data(), &OvSecurityCamResource::cameraCapabilitiesChanged);
    camera->setCameraCapability(Ov::RelayInputCapability, true);
    camera->setCameraCapability(Ov::shareIpCapability, true);
    camera->setCameraCapability(Ov::RelayInputCapability, false);
    // Two bits were set and the relay input bit was cleared again, which leaves the share bit
    // alone. The three calls give three signals.
    EXPECT_EQ(int(camera->getCameraCapabilities()), int(Ov::shareIpCapability));
    EXPECT_EQ(spy.count(), 3);
    // Holds although the relay output bit isn't set: one matching bit of the mask is enough.
    EXPECT_TRUE(camera->hasCameraCapabilities(Ov::shareIpCapability | Ov::RelayOutputCapability));

    // This camera has no cameraCapabilities parameter, so the write fails. Listeners must not be
    // told of a value that wasn't stored.
    CameraTestCameraPtr without = makeCameraTestCamera();
    QSignalSpy none(without.data(), &OvSecurityCamResource::cameraCapabilitiesChanged);
    TestMessageCapture capture;
    without->setCameraCapabilities(Ov::RelayInputCapability);
    EXPECT_EQ(none.count(), 0) << "a failed write emits nothing";
}

// Derives three answers from one comma-separated list: the mask of usable types, the default type
// and the type the camera detects itself. They don't follow the same rules, so each row states all
// three.
TEST(SecurityCamera, MotionTypesFollowTheSupportedList)
{
    struct Case
    {
        const char *supported; // null: no parameter
        bool dual;
        // In the rows, hardware grid adds 1, software grid 2 and motion window 4, so
        // "motionwindow,hardwaregrid" gives 5. An absent parameter gives 8, while a list without a
        // known type gives 0.
        int supportedTypes;
        // The rows agree with taking the first listed type that is usable.
        // "softwaregrid,motionwindow" without dual streaming drops the software grid and yields
        // the motion window.
        Ov::MotionType defaultType;
        // Software grid doesn't count here, and hardware grid wins over motion window whatever the
        // order in the list.
        Ov::MotionType cameraBased;
    };
    // Names match in either letter case. The leading space in " softwaregrid" matters: the mask
    // still finds the type and gives 2, but the default lookup doesn't and gives MT_NoMotion.
    const Case cases[] = {
        {"HardwareGrid, SoftwareGrid", false, 1, Ov::MT_HardwareGrid, Ov::MT_HardwareGrid},
        {"motionwindow,hardwaregrid", false, 5, Ov::MT_MotionWindow, Ov::MT_HardwareGrid},
        {" softwaregrid", true, 2, Ov::MT_NoMotion, Ov::MT_NoMotion},
        {"softwaregrid", true, 2, Ov::MT_SoftwareGrid, Ov::MT_NoMotion},
        {"softwaregrid,motionwindow", false, 4, Ov::MT_MotionWindow, Ov::MT_MotionWindow},
        {"none", false, 0, Ov::MT_NoMotion, Ov::MT_NoMotion},
        {nullptr, false, 8, Ov::MT_MotionWindow, Ov::MT_NoMotion},
    };
    for (const Case &c: cases) {
        QMap<QString, QVariant> params{{kDual, c.dual ? 1 : 0}};
        // A null entry leaves the parameter out altogether, which is a different case from an
        // empty or unknown text: it gives 8 with a motion window default, where "none" gives 0 and
        // no motion.
        if (c.supported)
            params.insert(kSupportedMotion, QString::fromLatin1(c.supported));
        CameraTestCameraPtr camera = makeCameraTestCamera(params);
        const char *label = c.supported ? c.supported : "(absent)";
        EXPECT_EQ(int(camera->getSupportedMotionType()), c.supportedTypes) << label;
        EXPECT_EQ(camera->getDefaultMotionType(), c.defaultType) << label;
        EXPECT_EQ(camera->getCameraBasedMotionType(), c.cameraBased) << label;
        EXPECT_EQ(camera->getMotionType(), c.defaultType) << "the first read fixes the default; " << label;
    }

    // Software grid normally needs dual streaming, which this camera lacks. The capability for
    // soft motion on the primary stream takes its place.
    CameraTestCameraPtr soft = makeCameraTestCamera({{kSupportedMotion, QStringLiteral("softwaregrid")},
                                                     {QStringLiteral("cameraCapabilities"), int(Ov::PrimaryStreamSoftMotionCapability)}});
    EXPECT_EQ(int(soft->getSupportedMotionType()), 2) << "soft motion on the primary stream";
    // The mask is 2, without hardware grid, and the setter takes the type all the same: it doesn't
    // check against the supported list.
    soft->setMotionType(Ov::MT_HardwareGrid);
    EXPECT_EQ(soft->getMotionType(), Ov::MT_HardwareGrid);
}

// The role decides who makes the provider: live roles go to the camera itself, the archive role to
// the installed factory. Either way the caller owns the result.
TEST(SecurityCamera, DataProvidersByRole)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    CountingFactory factory;

    std::unique_ptr<OvAbstractStreamDataProvider> live(camera->createDataProvider(OvResource::Role_LiveVideo));
    ASSERT_TRUE(live);
    // The cast relies on the test camera making its live providers as CameraTestProvider.
    EXPECT_EQ(static_cast<CameraTestProvider *>(live.get())->roleForTest(), int(OvResource::Role_LiveVideo));

    EXPECT_EQ(camera->createDataProvider(OvResource::Role_Archive), nullptr) << "no factory";
    camera->setDataProviderFactory(&factory);
    // Refused before any provider is made. The unchanged factory count and the live count, still 1
    // from the first request, show it together.
    EXPECT_EQ(camera->createDataProvider(OvResource::Role_SecondaryLiveVideo), nullptr);
    EXPECT_EQ(factory.calls, 0) << "no dual streaming: the factory is not asked";
    EXPECT_EQ(camera->liveProvidersMade.load(), 1);

    std::unique_ptr<OvAbstractStreamDataProvider> archive(camera->createDataProvider(OvResource::Role_Archive));
    EXPECT_TRUE(archive);
    EXPECT_EQ(factory.calls, 1);
    EXPECT_EQ(factory.lastRole, int(OvResource::Role_Archive));

    CameraTestCameraPtr dual = makeCameraTestCamera({{kDual, 1}});
    // Makes the camera's own live provider call return null. The attempt is still counted, so the
    // 1 below proves that the null came from that call and not from an early refusal.
    dual->nullLiveProvider = true;
    EXPECT_EQ(dual->createDataProvider(OvResource::Role_SecondaryLiveVideo), nullptr) << "a null provider is no crash";
    EXPECT_EQ(dual->liveProvidersMade.load(), 1);
}

// Listeners are counted, and monitoring starts on the step from 0 to 1 and stops on the step from
// 1 to 0. The expected numbers are running totals over the whole test.
TEST(SecurityCamera, MonitoringRunsFromFirstAttachToLastDetach)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    camera->inputPortListenerAttached();
    camera->inputPortListenerAttached();
    camera->inputPortListenerDetached();
    EXPECT_EQ(camera->monitoringStarts.load(), 1);
    EXPECT_EQ(camera->monitoringStops.load(), 0);
    camera->inputPortListenerDetached();
    // One detach too many. If it took the count to -1, the next attach would only bring it back to
    // 0 and monitoring wouldn't start.
    camera->inputPortListenerDetached();
    EXPECT_EQ(camera->monitoringStarts.load(), 1);
    EXPECT_EQ(camera->monitoringStops.load(), 1) << "a detach at 0 does nothing";

    // Second start. init() below adds the third, since a listener is attached by then.
    camera->inputPortListenerAttached();
    ASSERT_TRUE(camera->init());
    EXPECT_EQ(camera->monitoringStarts.load(), 3) << "initialisation starts it for attached listeners";

    // Disabling stops monitoring while the listener stays attached, which is why enabling the
    // camera again can start it without a new attach.
    camera->setDisabled(true);
    EXPECT_EQ(camera->monitoringStops.load(), 2);
    camera->setDisabled(false);
    EXPECT_EQ(camera->monitoringStarts.load(), 4);

    // From here on the camera counts as foreign, so disabling it must leave the number of stops at
    // 2.
    camera->addFlags(OvResource::foreigner);
    camera->setDisabled(true);
    EXPECT_EQ(camera->monitoringStops.load(), 2) << "foreign cameras are not touched";

    // Detaching at 0 must not go below 0, or the single attach that follows would end at 0 and the
    // getter would return false.
    camera->recordingEventDetached();
    EXPECT_FALSE(camera->isRecordingEventAttached());
    camera->recordingEventAttached();
    EXPECT_TRUE(camera->isRecordingEventAttached());
}

// A camera picks up the connector when it is built. Changing the global connector later affects
// neither cameras that already have one nor those made without one.
TEST(SecurityCamera, InputSignalReachesTheConnector)
{
    // Declared before the cameras so that it is destroyed after them.
    InputReceiver receiver;
    ovSetBusinessEventConnector(&receiver);
    CameraTestCameraPtr connected = makeCameraTestCamera();
    // Cleared between the two constructions: the first camera keeps its connection, the second
    // gets none. It also keeps the global from pointing at this local object after the test.
    ovSetBusinessEventConnector(nullptr);
    CameraTestCameraPtr unconnected = makeCameraTestCamera();

    emit connected->cameraInput(connected, QStringLiteral("in1"), true, 77);
    emit unconnected->cameraInput(unconnected, QStringLiteral("in2"), true, 78);
    // Two signals were sent and one arrived, from the camera built while the connector was set.
    EXPECT_EQ(receiver.calls, 1);
    EXPECT_EQ(receiver.lastResource, OvResourcePtr(connected));
    EXPECT_EQ(receiver.lastPort, QStringLiteral("in1"));
    EXPECT_EQ(receiver.lastTimestamp, 77);
}

// A mask is sent to the device if the region differs from the stored one, the write has the device
// domain, the channel exists and the motion type isn't software grid. maskChannels lists the
// channels that were sent.
TEST(SecurityCamera, MotionRegionsReachTheDeviceOnlyWhenChanged)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    OvMotionRegion masked;
    masked.addRect(0, QRect(0, 0, 4, 4));

    camera->setMotionRegion(OvMotionRegion(), OvDomainDevice, 1);
    EXPECT_TRUE(camera->maskChannels.isEmpty()) << "equal to the stored region";
    // The region is stored although the device isn't told. That is why the empty region in the
    // next call counts as a change and is sent.
    camera->setMotionRegion(masked, OvDomainInMemory, 1);
    EXPECT_TRUE(camera->maskChannels.isEmpty()) << "not the device domain";
    camera->setMotionRegion(OvMotionRegion(), OvDomainDevice, 1);
    EXPECT_EQ(camera->maskChannels, QList<int>{1});
    EXPECT_EQ(camera->getMotionMask(1), QRegion());

    camera->setMotionType(Ov::MT_SoftwareGrid);
    camera->setMotionRegion(masked, OvDomainDevice, 2);
    EXPECT_EQ(camera->maskChannels, QList<int>{1}) << "software motion keeps masks in the program";
    // Not sending the mask doesn't mean dropping it: the region is stored and can be read back.
    EXPECT_EQ(camera->getMotionMask(2), QRegion(0, 0, 4, 4));

    // Channels 4 and -1 lie just outside the four slots 0 to 3. The list must neither grow nor be
    // indexed with them.
    camera->setMotionRegion(masked, OvDomainDevice, 4);
    camera->setMotionRegion(masked, OvDomainDevice, -1);
    EXPECT_EQ(camera->getMotionRegionList().size(), 4) << "channels outside the list are ignored";
    // Reading outside the list gives an empty region.
    EXPECT_EQ(camera->getMotionRegion(9), OvMotionRegion());

    camera->setMotionType(Ov::MT_HardwareGrid);
    // Emptied after the switch of type, so that the next check sees just the channels sent by the
    // list write.
    camera->maskChannels.clear();
    // Two regions are given, but the default layout has one channel, so channel 0 alone reaches
    // the device.
    camera->setMotionRegionList({masked, masked}, OvDomainDevice);
    EXPECT_EQ(camera->maskChannels, QList<int>{0}) << "one channel in the default layout";
}

// update() has to stay within two lengths here: the target's layout has 4 x 2 = 8 channels, while
// the source brings two regions. Each source value differs from the target's default, so a field
// that isn't copied shows up.
TEST(SecurityCamera, UpdateCopiesConfigurationWithinBothRegionLists)
{
    const QMap<QString, QVariant> quad{{QStringLiteral("VideoLayout"), QStringLiteral("width=4;height=2")}};
    CameraTestCameraPtr target = makeCameraTestCamera(quad);
    CameraTestCameraPtr source(new CameraTestCamera);
    source->setTypeId(target->getTypeId());

    OvMotionRegion masked;
    masked.addRect(0, QRect(1, 1, 2, 2));
    source->setMotionRegionList({masked, masked}, OvDomainInMemory); // shorter than the layout
    source->setMotionType(Ov::MT_HardwareGrid);
    source->setGroupName(QStringLiteral("lobby"));
    source->setGroupId(QStringLiteral("g1"));
    source->setSecondaryStreamQuality(OvSecurityCamResource::SecondaryHigh);
    source->setCameraControlDisabled(true);
    source->setStatusFlags(OvSecurityCamResource::HasIssuesFlag);
    source->setModel(QStringLiteral("M-1"));
    // Differs from the default true. Without this line the check of the copied value would pass
    // even if nothing was copied.
    source->setScheduleDisabled(false);
    OvScheduleTask task;
    task.dayOfWeek = 3;
    source->setScheduleTasks({task});
    DewarpingParams dewarping;
    dewarping.viewMode = 4;
    source->setDewarpingParams(dewarping);

    QSignalSpy scheduleSignals(target.data(), &OvVirtualCameraResource::scheduleDisabledChanged);
    target->update(source);
    EXPECT_EQ(target->getMotionRegion(0), masked);
    EXPECT_EQ(target->getMotionRegion(1), masked);
    // Past the end of the source list the target keeps its empty region.
    EXPECT_EQ(target->getMotionRegion(2), OvMotionRegion());
    // The source stored its regions in memory, yet applying them to the target sends channels 0
    // and 1 to the device.
    EXPECT_EQ(target->maskChannels, (QList<int>{0, 1}));
    EXPECT_EQ(target->getMotionType(), Ov::MT_HardwareGrid);
    EXPECT_EQ(target->getGroupName(), QStringLiteral("lobby"));
    EXPECT_EQ(target->getGroupId(), QStringLiteral("g1"));
    EXPECT_EQ(target->getSecondaryStreamQualityLevel(), 2);
    EXPECT_TRUE(target->isCameraControlDisabled());
    EXPECT_TRUE(target->hasStatusFlags(OvSecurityCamResource::HasIssuesFlag));
    EXPECT_EQ(target->getScheduleTasks(), OvScheduleTaskList{task});
    EXPECT_EQ(target->getModel(), QStringLiteral("M-1"));
    EXPECT_FALSE(target->isScheduleDisabled());
    // The value did change from true to false: update() copies it without sending the change
    // signal that setScheduleDisabled() would.
    EXPECT_EQ(scheduleSignals.count(), 0);
    EXPECT_EQ(target->getDewarpingParams().viewMode, 4);
}

TEST(VirtualCamera, IdentityAndSearchText)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    camera->setPhysicalId(QStringLiteral("ABC"));
    camera->setParentId(OvId(12));
    EXPECT_EQ(camera->getUniqueId(), QStringLiteral("ABC"));
    // A foreign camera appends its parent id to the physical id, here "ABC" and "12", so the same
    // device seen under two parents gets two ids.
    camera->addFlags(OvResource::foreigner);
    EXPECT_EQ(camera->getUniqueId(), QStringLiteral("ABC12"));

    // The maker belongs to the shared type in the pool, not to the camera. The name set here
    // therefore stays with the type after this test.
    OvResourceTypePtr type = OvResourceTypePool::instance()->getResourceType(camera->getTypeId());
    type->setManufacture(QStringLiteral("Maker"));
    camera->setModel(QStringLiteral("M2"));
    camera->setFirmware(QStringLiteral("1.0"));
    // Checks the end of the text alone: model, firmware and maker in this order, each after a
    // space. What comes before them is left open.
    EXPECT_TRUE(camera->toSearchString().endsWith(QStringLiteral(" M2 1.0 Maker"))) << qPrintable(camera->toSearchString());

    QSignalSpy spy(camera.data(), &OvVirtualCameraResource::scheduleDisabledChanged);
    camera->setScheduleDisabled(true);
    EXPECT_EQ(spy.count(), 0) << "already switched off";
    camera->setScheduleDisabled(false);
    EXPECT_EQ(spy.count(), 1);
}

// deserialize() sets the motion flag if supportedMotion is present and the camera isn't DTS based.
// The unknown value "nothing" still sets it, while "dts" takes it away even with a known type. The
// parameters must be in place before the call.
TEST(VirtualCamera, DeserializeAddsMotionUnlessUnsupported)
{
    struct Case
    {
        QMap<QString, QVariant> params;
        bool motion;
    };
    const Case cases[] = {
        {{}, false},
        {{{kSupportedMotion, QStringLiteral("hardwaregrid")}}, true},
        {{{kSupportedMotion, QStringLiteral("nothing")}}, true},
        {{{kSupportedMotion, QStringLiteral("hardwaregrid")}, {QStringLiteral("dts"), 1}}, false},
    };
    for (const Case &c: cases) {
        CameraTestCameraPtr camera = makeCameraTestCamera(c.params);
        camera->deserialize({{QStringLiteral("name"), QStringLiteral("cam")}});
        EXPECT_EQ(camera->hasFlags(OvResource::motion), c.motion) << qPrintable(c.params.keys().join(QLatin1Char(',')));
    }
}

TEST_F(CameraIssues, ThirdIssueMarksTheCameraWithOneSave)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    for (int i = 0; i < 2; ++i) {
        camera->issueOccured();
        // One hour. The three issues fall at 0, 1 and 2 hours, so issues this far apart still add
        // up.
        g_nowUsec += 3600000000ull;
    }
    EXPECT_FALSE(camera->hasStatusFlags(OvSecurityCamResource::HasIssuesFlag));
    camera->issueOccured();
    EXPECT_TRUE(camera->hasStatusFlags(OvSecurityCamResource::HasIssuesFlag));
    EXPECT_EQ(g_saves.asyncCount, 1);
    EXPECT_EQ(g_saves.lastReceiver, camera.data());
    // The slot is called by its name as text, so renaming it or changing its argument types would
    // compile and fail at run time. 41 is the number the fake gave to the first save.
    EXPECT_TRUE(QMetaObject::invokeMethod(camera.data(), "at_saveAsyncFinished", Q_ARG(int, 0),
                                          Q_ARG(OvResourceList, OvResourceList()), Q_ARG(int, 41)))
        << "the reply slot exists under its name";
    camera->issueOccured();
    EXPECT_EQ(g_saves.asyncCount, 1) << "already marked";
}

// The minute counts from the last issue. Setting the mark and clearing it each cost one save, and
// calls that change nothing cost none.
TEST_F(CameraIssues, MarkClearsOnlyAfterAMinuteWithoutIssues)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    // All three at the same instant, so the clock values below measure the time since the last
    // issue directly.
    for (int i = 0; i < 3; ++i)
        camera->issueOccured();
    ASSERT_EQ(g_saves.asyncCount, 1);

    g_nowUsec += 59000000;
    camera->noCameraIssues();
    EXPECT_TRUE(camera->hasStatusFlags(OvSecurityCamResource::HasIssuesFlag)) << "59 s keeps the mark";
    EXPECT_EQ(g_saves.asyncCount, 1);

    // 59 s + 2 s = 61 s after the last issue. The call at 59 s didn't restart the minute,
    // otherwise just 2 s would have passed here.
    g_nowUsec += 2000000;
    camera->noCameraIssues();
    EXPECT_FALSE(camera->hasStatusFlags(OvSecurityCamResource::HasIssuesFlag));
    EXPECT_EQ(g_saves.asyncCount, 2);
    camera->noCameraIssues();
    EXPECT_EQ(g_saves.asyncCount, 2) << "already clear";
}

// Covers both ways a save can fail: the reply to an asynchronous request and the status returned
// by a synchronous one. Status 0 must log nothing.
TEST_F(CameraIssues, FailedSavesAreLogged)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    camera->setPhysicalId(QStringLiteral("P1"));
    TestMessageCapture capture;
    camera->at_saveAsyncFinished(0, OvResourceList(), 3);
    EXPECT_TRUE(capture.messages().isEmpty());
    camera->at_saveAsyncFinished(2, OvResourceList(), 3);
    EXPECT_TRUE(capture.contains(QStringLiteral("saving camera P1 failed"))) << qPrintable(capture.messages().join('|'));

    // A status other than 0 makes saveParams() write its message, which ends with the text from
    // the fake's lastErrorText().
    g_saves.syncStatus = 5;
    camera->saveParams();
    EXPECT_TRUE(capture.contains(QStringLiteral(
        "OvPlOnvifResource::init: can't save resource params to Vantrel. Resource physicalId:  \"P1\" . Description:  \"Unknown error\"")))
        << qPrintable(capture.messages().join('|'));

    // The id comes from the central server: written as it stands.
    camera->setPhysicalId(QStringLiteral("%2%1"));
    // With chained QString::arg() calls, the markers inside the id would be replaced by the later
    // values, and the 2 and 3 would land in the id.
    camera->at_saveAsyncFinished(2, OvResourceList(), 3);
    EXPECT_TRUE(capture.contains(QStringLiteral("saving camera %2%1 failed with status 2 (request 3)")))
        << qPrintable(capture.messages().join('|'));
}

// URLs count channels from 1, getChannel() from 0: "channel=3" gives 2. Numbers below 1 are kept
// as they are, so 0 stays 0 and -2 stays -2, and text that isn't a number reads as 0.
TEST(PhysicalCamera, ChannelFollowsTheUrl)
{
    const struct
    {
        const char *url;
        int channel;
    } cases[] = {
        {"http://10.0.0.1/video?channel=3", 2}, {"http://10.0.0.1/video?channel=1", 0},
        {"http://10.0.0.1/video", 0},            {"http://10.0.0.1/video?channel=0", 0},
        {"http://10.0.0.1/video?channel=-2", -2}, {"http://10.0.0.1/video?channel=x", 0},
    };
    CameraTestCameraPtr camera = makeCameraTestCamera();
    QSignalSpy spy(camera.data(), &OvResource::urlChanged);
    for (const auto &c: cases) {
        camera->setUrl(QLatin1String(c.url));
        EXPECT_EQ(camera->getChannel(), c.channel) << c.url;
        EXPECT_EQ(camera->getUrl(), QLatin1String(c.url));
    }
    // Six URLs, each different from the one before, give one signal each, even where the channel
    // stays 0.
    EXPECT_EQ(spy.count(), 6);
    // Gives channel 1. A channel above 0 is enough to deny sole ownership of the address, without
    // any share capability.
    camera->setUrl(QStringLiteral("http://10.0.0.1/video?channel=2"));
    EXPECT_FALSE(camera->isExclusiveIpOwner()) << "a further channel of a shared device";
}

// For a fixed size and frame rate the steps between qualities are equal: 1024 + 2304 = 3328, and
// so on up to 12544.
TEST(PhysicalCamera, SuggestedBitrates)
{
    CameraTestCameraPtr camera = makeCameraTestCamera();
    const int expected[] = {1024, 3328, 5632, 7936, 10240, 12544};
    for (int quality = 0; quality < 6; ++quality)
        EXPECT_EQ(camera->suggestBitrate(quality, QSize(1920, 1080), 30), expected[quality]) << quality;
    // Not a plain proportion: 27 times fewer pixels and 30 times fewer frames would leave about 1
    // from 1024, yet the result is 192.
    EXPECT_EQ(camera->suggestBitrate(0, QSize(320, 240), 1), 192);
}

TEST(PhysicalCamera, AspectRatiosAndNearestResolution)
{
    // 720 / 576 is 1.25 and 720 / 480 is 1.5, but both count as 4:3, because these TV formats
    // don't have square pixels.
    EXPECT_EQ(OvPhysicalCameraResource::getResolutionAspectRatio(QSize(720, 576)), 1.3333334f);
    EXPECT_EQ(OvPhysicalCameraResource::getResolutionAspectRatio(QSize(720, 480)), 1.3333334f);
    // The comparison is exact, so the expected value is divided as double and then rounded to
    // float.
    EXPECT_EQ(OvPhysicalCameraResource::getResolutionAspectRatio(QSize(1920, 1080)), float(1920.0 / 1080.0));
    // Zero height gives 0 instead of a division by zero.
    EXPECT_EQ(OvPhysicalCameraResource::getResolutionAspectRatio(QSize(5, 0)), 0.0f);

    const QList<QSize> list{QSize(1920, 1080), QSize(1280, 720), QSize(640, 480), QSize(800, 600)};
    // An upper limit in pixels, 2073600, not a width or height.
    const double max = 1920.0 * 1080.0;
    // Ratio 0 means that any shape will do. The request has 840000 pixels; 1280 x 720 is 81600
    // away and 800 x 600 is 360000 away.
    EXPECT_EQ(OvPhysicalCameraResource::getNearestResolution(QSize(1200, 700), 0, max, list), QSize(1280, 720));
    EXPECT_EQ(OvPhysicalCameraResource::getNearestResolution(QSize(1200, 700), 0, max, list + QList<QSize>{QSize(720, 1280)}),
              QSize(720, 1280)) << "equal pixel counts: the later entry wins";
    // With a ratio, just the two 4:3 entries compete. Of 350000 requested pixels, 640 x 480 misses
    // by 42800 and 800 x 600 by 130000.
    EXPECT_EQ(OvPhysicalCameraResource::getNearestResolution(QSize(700, 500), 4.0f / 3.0f, max, list), QSize(640, 480));
    // No entry has this ratio. Like an empty request, one above the pixel limit or a NaN ratio, it
    // gives (0, 0) and not some closest guess.
    EXPECT_EQ(OvPhysicalCameraResource::getNearestResolution(QSize(700, 500), 2.5f, max, list), QSize(0, 0));
    EXPECT_EQ(OvPhysicalCameraResource::getNearestResolution(QSize(0, 0), 0, max, list), QSize(0, 0));
    EXPECT_EQ(OvPhysicalCameraResource::getNearestResolution(QSize(4000, 3000), 0, max, list), QSize(0, 0));
    EXPECT_EQ(OvPhysicalCameraResource::getNearestResolution(QSize(640, 480), std::nanf(""), max, list), QSize(0, 0));
}

#include "camera_resource_test.moc"
