/*
 * Keeps a camera's configuration in a private object and answers trait queries from resource
 * parameters. The parameter readers mostly go through one helper, and the derived motion type
 * builds on them until a type is configured. Setters change the stored state first and only then
 * call the device hooks or emit signals. Input monitoring follows a listener count: the first
 * attach starts it, the last detach stops it, and the end of initialisation starts it if listeners
 * are already waiting. Merging from another camera object reuses the region setter, so changed
 * masks also reach the device.
 */
#include "devices/ovsecuritycamresource.h"

#include <QtCore/QMutexLocker>

#include <atomic>

#include "devices/ovcameraconnections.h"
#include "resource/ovabstractstreamdataprovider.h"

namespace {

// The two fps defaults apply only when the matching parameter is absent or cannot be read; a
// stored value takes precedence, even 0.
constexpr int kDefaultMaxFps = 15;
constexpr int kDefaultReservedSecondStreamFps = 2;
constexpr int kInitialRegionCount = 4;

const QString kCameraCapabilitiesParam = QStringLiteral("cameraCapabilities");
const QString kSupportedMotionParam = QStringLiteral("supportedMotion");

} // namespace

// Compares the ids as well as the settings, so two entries with the same times and quality but
// different ids are unequal. A field added to the struct has to be added here too, or changes to
// it go unnoticed.
bool OvScheduleTask::operator==(const OvScheduleTask &other) const
{
    return id == other.id && sourceId == other.sourceId && dayOfWeek == other.dayOfWeek
        && startTime == other.startTime && endTime == other.endTime && recordType == other.recordType
        && beforeThreshold == other.beforeThreshold && afterThreshold == other.afterThreshold
        && streamQuality == other.streamQuality && fps == other.fps && doRecordAudio == other.doRecordAudio;
}

class OvSecurityCamResourcePrivate
{
public:
    // One region per channel, indexed by channel number. The setter for a single channel never
    // grows this list; only replacing the whole list changes its length.
    QList<OvMotionRegion> motionRegions{QList<OvMotionRegion>() << OvMotionRegion() << OvMotionRegion()
                                                                << OvMotionRegion() << OvMotionRegion()};
    OvDataProviderFactory *dataProviderFactory = nullptr;
    OvScheduleTaskList scheduleTasks;
    // 0 (MT_Default) until set or first read; the first read installs the
    // derived type with a compare-and-swap.
    std::atomic<int> motionType{Ov::MT_Default};
    // Changed only under the initialisation mutex, which keeps each count change together with the
    // start or stop it causes.
    std::atomic<int> inputPortListenerCount{0};
    // Has no mutex of its own; the detach loop keeps it from falling below 0.
    std::atomic<int> recordingEventCount{0};
    QString groupName;
    QString groupId;
    std::atomic<int> secondaryQuality{OvSecurityCamResource::SecondaryMedium};
    std::atomic<bool> cameraControlDisabled{false};
    std::atomic<int> statusFlags{0};
};

OvSecurityCamResource::OvSecurityCamResource():
    d(new OvSecurityCamResourcePrivate)
{
    Q_ASSERT(d->motionRegions.size() == kInitialRegionCount);
    addFlags(OvResource::live_cam);
    // The direct connection runs the slot in the thread that emits the signal, before the emission
    // returns, so monitoring has been switched by the time the emitter continues.
    connect(this, &OvResource::disabledChanged, this, &OvSecurityCamResource::at_disabledChanged, Qt::DirectConnection);
    initMediaResource();
    // The connector is known here only as a QObject, so the connection is made by signature text
    // and resolved at run time. A change to either signature would compile and fail only when the
    // connection is attempted. Without a connector the signal is simply left unconnected.
    if (QObject *connector = ovBusinessEventConnector()) {
        connect(this, SIGNAL(cameraInput(OvResourcePtr, QString, bool, qint64)),
                connector, SLOT(at_cameraInput(OvResourcePtr, QString, bool, qint64)));
    }
}

OvSecurityCamResource::~OvSecurityCamResource() = default;

bool OvSecurityCamResource::setParam(const QString &name, const QVariant &value, OvDomain domain)
{
    if (!OvNetworkResource::setParam(name, value, domain))
        return false;
    // Reached only after the base class accepted the write, so a rejected value causes no signal.
    // setCameraCapabilities also writes through here and therefore notifies in the same way.
    if (name == kCameraCapabilitiesParam)
        emit cameraCapabilitiesChanged(toSharedPointer().dynamicCast<OvSecurityCamResource>());
    return true;
}

bool OvSecurityCamResource::toggleOutputPort(const QString &portId, bool active)
{
    return setOutputPortState(portId, active);
}

// Reads the in-memory value and returns the fallback if the read fails. With checkExists the
// parameter must also be known to the resource before it is read. The conversion gives 0 for text
// that is not a number, so a "MaxFPS" of "abc" yields 0 and not 15.
int OvSecurityCamResource::intParamOr(const QString &name, int fallback, bool checkExists)
{
    if (checkExists && !hasParam(name))
        return fallback;
    QVariant value;
    if (!getParam(name, value, OvDomainInMemory))
        return fallback;
    return value.toInt();
}

int OvSecurityCamResource::getMaxFps()
{
    return intParamOr(QStringLiteral("MaxFPS"), kDefaultMaxFps, true);
}

int OvSecurityCamResource::reservedSecondStreamFps()
{
    return intParamOr(QStringLiteral("reservedSecondStreamFps"), kDefaultReservedSecondStreamFps, true);
}

QSize OvSecurityCamResource::getMaxSensorSize()
{
    const QString width = QStringLiteral("MaxSensorWidth");
    const QString height = QStringLiteral("MaxSensorHeight");
    // Both names are checked first so that a half-known size is never returned: a width of 1920
    // without a height gives 0 x 0, not 1920 x 0.
    if (!hasParam(width) || !hasParam(height))
        return QSize(0, 0);
    return QSize(intParamOr(width, 0, false), intParamOr(height, 0, false));
}

QRect OvSecurityCamResource::getCropRect() const
{
    return QRect(0, 0, 100, 100);
}

void OvSecurityCamResource::setCropRect(const QRect &rect, OvDomain domain)
{
    const QRect copy = rect;
    setCropRectPhysical(copy, domain);
}

bool OvSecurityCamResource::hasDualStreaming()
{
    return intParamOr(QStringLiteral("hasDualStreaming"), 0, true) != 0;
}

// The match is exact and case-sensitive. A missing parameter, an unknown word or a different
// spelling such as "sharefps" all end in sharePixels.
Ov::StreamFpsSharingMethod OvSecurityCamResource::streamFpsSharingMethod()
{
    const QString name = QStringLiteral("streamFpsSharing");
    if (!hasParam(name))
        return Ov::sharePixels;
    QVariant value;
    getParam(name, value, OvDomainInMemory);
    const QString text = value.toString();
    if (text == QLatin1String("shareFps"))
        return Ov::shareFps;
    if (text == QLatin1String("noSharing"))
        return Ov::noSharing;
    return Ov::sharePixels;
}

QStringList OvSecurityCamResource::getRelayOutputList() const
{
    return QStringList();
}

QStringList OvSecurityCamResource::getInputPortList() const
{
    return QStringList();
}

bool OvSecurityCamResource::hasCustomControls() const
{
    return false;
}

QObject *OvSecurityCamResource::createCustomController()
{
    return nullptr;
}

OvAbstractStreamDataProvider *OvSecurityCamResource::createArchiveDataProvider()
{
    return nullptr;
}

QString OvSecurityCamResource::getVendorName() const
{
    return getDriverName();
}

QString OvSecurityCamResource::getDriverName() const
{
    return QString();
}

QString OvSecurityCamResource::getGroupName() const
{
    QMutexLocker lock(resourceMutex());
    return d->groupName;
}

void OvSecurityCamResource::setGroupName(const QString &name)
{
    QMutexLocker lock(resourceMutex());
    d->groupName = name;
}

QString OvSecurityCamResource::getGroupId() const
{
    QMutexLocker lock(resourceMutex());
    return d->groupId;
}

void OvSecurityCamResource::setGroupId(const QString &id)
{
    QMutexLocker lock(resourceMutex());
    d->groupId = id;
}

void OvSecurityCamResource::setMotionType(Ov::MotionType type)
{
    d->motionType.store(type);
}

// Returns a configured type directly; otherwise derives one from the parameters and stores it, so
// later reads no longer follow parameter changes.
Ov::MotionType OvSecurityCamResource::getMotionType()
{
    int current = d->motionType.load();
    if (current != Ov::MT_Default)
        return static_cast<Ov::MotionType>(current);
    const int derived = getDefaultMotionType();
    // A concurrent setMotionType wins over the derived value.
    if (d->motionType.compare_exchange_strong(current, derived))
        return static_cast<Ov::MotionType>(derived);
    // A failed exchange has loaded the value that got in first into current, so this returns the
    // type that is really stored.
    return static_cast<Ov::MotionType>(current);
}

QList<OvMotionRegion> OvSecurityCamResource::getMotionRegionList() const
{
    QMutexLocker lock(resourceMutex());
    return d->motionRegions;
}

// An unchanged list returns early and sends nothing to the device. After a change, a mask call is
// made for each channel of the video layout, whatever the length of the list; with a layout of 2
// channels and 4 regions, only channels 0 and 1 are pushed.
void OvSecurityCamResource::setMotionRegionList(const QList<OvMotionRegion> &list, OvDomain domain)
{
    {
        QMutexLocker lock(resourceMutex());
        if (d->motionRegions == list)
            return;
        d->motionRegions = list;
    }
    // The mutex is already released here, because an override of the mask hook may read the new
    // region through getMotionRegion, which takes the same mutex. Software motion needs no device
    // call.
    if (domain == OvDomainDevice && d->motionType.load() != Ov::MT_SoftwareGrid) {
        const int count = getVideoLayout()->channelCount();
        for (int i = 0; i < count; ++i)
            setMotionMaskPhysical(i);
    }
}

void OvSecurityCamResource::setMotionRegion(const OvMotionRegion &region, OvDomain domain, int channel)
{
    {
        // The range check and the write share one lock, since setMotionRegionList may replace the
        // list with a shorter one at any moment.
        QMutexLocker lock(resourceMutex());
        if (channel < 0 || channel >= d->motionRegions.size())
            return;
        if (d->motionRegions[channel] == region)
            return;
        d->motionRegions[channel] = region;
    }
    if (domain == OvDomainDevice && d->motionType.load() != Ov::MT_SoftwareGrid)
        setMotionMaskPhysical(channel);
}

OvMotionRegion OvSecurityCamResource::getMotionRegion(int channel) const
{
    QMutexLocker lock(resourceMutex());
    // value() returns a default-constructed region for a negative or too large index, where
    // operator[] would require a valid one.
    return d->motionRegions.value(channel);
}

QRegion OvSecurityCamResource::getMotionMask(int channel) const
{
    QMutexLocker lock(resourceMutex());
    return d->motionRegions.value(channel).getMotionMask();
}

OvScheduleTaskList OvSecurityCamResource::getScheduleTasks() const
{
    QMutexLocker lock(resourceMutex());
    return d->scheduleTasks;
}

void OvSecurityCamResource::setScheduleTasks(const OvScheduleTaskList &tasks)
{
    {
        QMutexLocker lock(resourceMutex());
        d->scheduleTasks = tasks;
    }
    // Emitted outside the lock so that a directly connected slot can call getScheduleTasks.
    emit scheduleTasksChanged(toSharedPointer().dynamicCast<OvSecurityCamResource>());
}

void OvSecurityCamResource::setSecondaryStreamQuality(int quality)
{
    d->secondaryQuality.store(quality);
}

int OvSecurityCamResource::getSecondaryStreamQuality() const
{
    return d->secondaryQuality.load();
}

// Low gives 2, high gives 12, and everything else gives 7, including medium, SecondaryDontChange
// and a number outside the enum, since the setter stores any int.
int OvSecurityCamResource::getSecondaryStreamRate() const
{
    switch (d->secondaryQuality.load()) {
    case SecondaryLow:
        return 2;
    case SecondaryHigh:
        return 12;
    default:
        return 7;
    }
}

// Only the high setting is raised to 2; low, medium and SecondaryDontChange all give 0.
int OvSecurityCamResource::getSecondaryStreamQualityLevel() const
{
    return d->secondaryQuality.load() == SecondaryHigh ? 2 : 0;
}

void OvSecurityCamResource::setCameraControlDisabled(bool disabled)
{
    d->cameraControlDisabled.store(disabled);
}

bool OvSecurityCamResource::isCameraControlDisabled() const
{
    return d->cameraControlDisabled.load();
}

void OvSecurityCamResource::setStatusFlags(StatusFlags flags)
{
    d->statusFlags.store(int(flags));
}

OvSecurityCamResource::StatusFlags OvSecurityCamResource::getStatusFlags() const
{
    return StatusFlags(d->statusFlags.load());
}

// True when at least one of the given flags is set, not necessarily all of them; an empty set
// gives false.
bool OvSecurityCamResource::hasStatusFlags(StatusFlags flags) const
{
    return (d->statusFlags.load() & int(flags)) != 0;
}

void OvSecurityCamResource::addStatusFlags(StatusFlags flags)
{
    // The atomic or, like the atomic and in removeStatusFlags, changes only the given bits, so
    // concurrent updates of different flags do not overwrite each other.
    d->statusFlags.fetch_or(int(flags));
}

void OvSecurityCamResource::removeStatusFlags(StatusFlags flags)
{
    d->statusFlags.fetch_and(~int(flags));
}

bool OvSecurityCamResource::isDtsBased()
{
    return intParamOr(QStringLiteral("dts"), 0, true) != 0;
}

bool OvSecurityCamResource::isAnalog()
{
    return intParamOr(QStringLiteral("analog"), 0, true) != 0;
}

bool OvSecurityCamResource::hasGroupPlayParam()
{
    return hasParam(QStringLiteral("groupplay"));
}

// The three window counts give 0 both for a missing parameter and for a stored 0; callers cannot
// tell the two apart.
int OvSecurityCamResource::motionWindowCount()
{
    return intParamOr(QStringLiteral("motionWindowCnt"), 0, false);
}

int OvSecurityCamResource::motionMaskWindowCount()
{
    return intParamOr(QStringLiteral("motionMaskWindowCnt"), 0, false);
}

int OvSecurityCamResource::motionSensWindowCount()
{
    return intParamOr(QStringLiteral("motionSensWindowCnt"), 0, false);
}

bool OvSecurityCamResource::isAudioSupported()
{
    QVariant value;
    if (!getParam(QStringLiteral("isAudioSupported"), value, OvDomainInMemory))
        return false;
    return value.toUInt() != 0;
}

Ov::CameraCapabilities OvSecurityCamResource::getCameraCapabilities()
{
    return Ov::CameraCapabilities(intParamOr(kCameraCapabilitiesParam, 0, false));
}

void OvSecurityCamResource::setCameraCapabilities(Ov::CameraCapabilities capabilities)
{
    setParam(kCameraCapabilitiesParam, int(capabilities), OvDomainStored);
}

// Tests for an overlap: when several capabilities are passed, one match is enough.
bool OvSecurityCamResource::hasCameraCapabilities(Ov::CameraCapabilities capabilities)
{
    return (getCameraCapabilities() & capabilities) != 0;
}

// Reads the whole set, changes one bit and writes the set back. The steps are not atomic together,
// so callers changing capabilities of the same camera at once must take turns or one change is
// lost.
void OvSecurityCamResource::setCameraCapability(Ov::CameraCapability capability, bool on)
{
    Ov::CameraCapabilities capabilities = getCameraCapabilities();
    if (on)
        capabilities |= capability;
    else
        capabilities &= ~Ov::CameraCapabilities(capability);
    setCameraCapabilities(capabilities);
}

// Only channel 0 can own the address, and only without the share-IP capability; any other channel
// gives false without reading the capabilities.
bool OvSecurityCamResource::isExclusiveIpOwner()
{
    return getChannel() == 0 && !hasCameraCapabilities(Ov::shareIpCapability);
}

// Builds a set from a comma-separated list, ignoring case, surrounding spaces and unknown words.
// "HardwareGrid, SoftwareGrid" gives both grid types if the camera has dual streaming. A missing
// parameter gives MT_NoMotion, whereas getDefaultMotionType answers MT_MotionWindow.
Ov::MotionTypes OvSecurityCamResource::getSupportedMotionType()
{
    QVariant value;
    if (!getParam(kSupportedMotionParam, value, OvDomainInMemory))
        return Ov::MT_NoMotion;
    Ov::MotionTypes result;
    for (const QString &part: value.toString().split(QLatin1Char(','))) {
        const QString name = part.toLower().trimmed();
        if (name == QLatin1String("hardwaregrid"))
            result |= Ov::MT_HardwareGrid;
        else if (name == QLatin1String("softwaregrid"))
            result |= Ov::MT_SoftwareGrid;
        else if (name == QLatin1String("motionwindow"))
            result |= Ov::MT_MotionWindow;
    }
    // Software motion stays in the set only if there is a second stream or the camera declares
    // that its primary stream may be used for it.
    if (!hasDualStreaming() && !hasCameraCapabilities(Ov::PrimaryStreamSoftMotionCapability))
        result &= ~Ov::MotionTypes(Ov::MT_SoftwareGrid);
    return result;
}

// The first usable entry wins, so the order in the parameter is a preference. For
// "softwaregrid,motionwindow" a camera without dual streaming skips the first entry and gets
// MT_MotionWindow. A list with no usable entry gives MT_NoMotion.
Ov::MotionType OvSecurityCamResource::getDefaultMotionType()
{
    QVariant value;
    if (!getParam(kSupportedMotionParam, value, OvDomainInMemory))
        return Ov::MT_MotionWindow;
    // Unlike the supported set, the parts are not trimmed here.
    for (const QString &part: value.toString().split(QLatin1Char(','))) {
        const QString name = part.toLower();
        if (name == QLatin1String("hardwaregrid"))
            return Ov::MT_HardwareGrid;
        if (name == QLatin1String("softwaregrid") && hasDualStreaming())
            return Ov::MT_SoftwareGrid;
        if (name == QLatin1String("motionwindow"))
            return Ov::MT_MotionWindow;
    }
    return Ov::MT_NoMotion;
}

// Never returns software motion, and prefers the hardware grid whatever the order of the list:
// "motionwindow,hardwaregrid" gives MT_HardwareGrid here but MT_MotionWindow from
// getDefaultMotionType.
Ov::MotionType OvSecurityCamResource::getCameraBasedMotionType()
{
    const Ov::MotionTypes supported = getSupportedMotionType();
    if (supported & Ov::MT_HardwareGrid)
        return Ov::MT_HardwareGrid;
    if (supported & Ov::MT_MotionWindow)
        return Ov::MT_MotionWindow;
    return Ov::MT_NoMotion;
}

void OvSecurityCamResource::setDataProviderFactory(OvDataProviderFactory *factory)
{
    QMutexLocker lock(resourceMutex());
    d->dataProviderFactory = factory;
}

bool OvSecurityCamResource::isRecordingEventAttached() const
{
    return d->recordingEventCount.load() > 0;
}

// Only the step from 0 to 1 starts monitoring. Two attaches followed by two detaches take the
// count through 1, 2, 1, 0, with one start and one stop.
void OvSecurityCamResource::inputPortListenerAttached()
{
    QMutexLocker lock(initMutex());
    if (d->inputPortListenerCount.fetch_add(1) == 0)
        startInputPortMonitoring();
}

void OvSecurityCamResource::inputPortListenerDetached()
{
    QMutexLocker lock(initMutex());
    // A detach without a matching attach is ignored; a negative count would keep the next attach
    // from seeing 0 and starting monitoring.
    if (d->inputPortListenerCount.load() <= 0)
        return;
    const int before = d->inputPortListenerCount.fetch_sub(1);
    if (before == 1)
        stopInputPortMonitoring();
    else if (before < 1)
        d->inputPortListenerCount.fetch_add(1);
}

void OvSecurityCamResource::recordingEventAttached()
{
    d->recordingEventCount.fetch_add(1);
}

void OvSecurityCamResource::recordingEventDetached()
{
    int current = d->recordingEventCount.load();
    // A failed exchange reloads current, so the loop retries with the fresh count and ends once
    // the decrement succeeds or the count is 0. A plain subtraction after a separate check could
    // go below 0 when two detaches race for the last event.
    while (current > 0 && !d->recordingEventCount.compare_exchange_weak(current, current - 1)) {
    }
}

void OvSecurityCamResource::at_disabledChanged()
{
    // A camera flagged as foreigner is left alone, so enabling or disabling it here neither starts
    // nor stops monitoring.
    if (flags() & OvResource::foreigner)
        return;
    if (isDisabled())
        stopInputPortMonitoring();
    else
        startInputPortMonitoring();
}

void OvSecurityCamResource::updateInner(const OvResourcePtr &other)
{
    OvNetworkResource::updateInner(other);
    OvMediaResource::updateInner(other);

    // If the other resource is not a camera, only the base class parts are merged.
    OvSecurityCamResource *camera = qobject_cast<OvSecurityCamResource *>(other.data());
    if (!camera)
        return;
    const int channels = getVideoLayout()->channelCount();
    // Copied before the regions, because setMotionRegion looks at this type to decide whether to
    // push a mask. The raw value is taken, so a type still unset on the other side stays unset and
    // is not derived by the copy.
    d->motionType.store(camera->d->motionType.load());
    // Both region lists may be shorter than the layout: a channel missing
    // on either side keeps what this camera has.
    const int common = qMin(channels, camera->d->motionRegions.size());
    // With a layout of 4 channels and 2 regions on the other side, only channels 0 and 1 are
    // visited. Regions that are equal already cause no device call.
    for (int i = 0; i < common; ++i)
        setMotionRegion(camera->d->motionRegions[i], OvDomainDevice, i);
    d->scheduleTasks = camera->d->scheduleTasks;
    d->groupId = camera->d->groupId;
    d->groupName = camera->d->groupName;
    d->secondaryQuality.store(camera->d->secondaryQuality.load());
    d->cameraControlDisabled.store(camera->d->cameraControlDisabled.load());
    d->statusFlags.store(camera->d->statusFlags.load());
}

// Live roles are served by the camera itself and never reach the factory. An archive request tries
// the camera's own provider first and then the factory, which also gets every role not named in
// the switch.
OvAbstractStreamDataProvider *OvSecurityCamResource::createDataProviderInternal(ConnectionRole role)
{
    switch (role) {
    case Role_SecondaryLiveVideo:
        // A secondary stream is refused without dual streaming; otherwise it is created like the
        // other live roles and told apart by the role set on the provider.
        if (!hasDualStreaming())
            return nullptr;
        Q_FALLTHROUGH();
    case Role_Default:
    case Role_LiveVideo:
        if (OvAbstractStreamDataProvider *provider = createLiveDataProvider()) {
            provider->setRole(role);
            return provider;
        }
        return nullptr;
    case Role_Archive:
        if (OvAbstractStreamDataProvider *provider = createArchiveDataProvider())
            return provider;
        break;
    }

    OvDataProviderFactory *factory;
    {
        // The lock covers only the read of the pointer, so the factory runs without the resource
        // mutex held.
        QMutexLocker lock(resourceMutex());
        factory = d->dataProviderFactory;
    }
    return factory ? factory->createDataProvider(toSharedPointer(), role) : nullptr;
}

// The base class finishes first, so overrides of initializationDone run on a resource whose
// network part has completed this step.
void OvSecurityCamResource::afterInit()
{
    OvNetworkResource::afterInit();
    initializationDone();
}

void OvSecurityCamResource::initializationDone()
{
    // Covers listeners that attached before initialisation finished: their attach has already
    // moved the count past 0, so no later attach would start monitoring for them.
    if (d->inputPortListenerCount.load() > 0)
        startInputPortMonitoring();
}

// Does nothing by default; a camera kind that keeps masks on the device overrides it and can fetch
// the region by channel number.
void OvSecurityCamResource::setMotionMaskPhysical(int)
{
}

// The default monitors nothing and reports false. Callers in this class ignore the result, so the
// listener count does not depend on whether the start succeeded.
bool OvSecurityCamResource::startInputPortMonitoring()
{
    return false;
}

void OvSecurityCamResource::stopInputPortMonitoring()
{
}

bool OvSecurityCamResource::isInputPortMonitored() const
{
    return false;
}
