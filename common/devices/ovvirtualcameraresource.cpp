/*
 * Keeps a camera's stored settings, saves them through a connection created for each call, and
 * tracks recent issues. A new issue or an all-clear updates the issue flag under the resource
 * mutex, then saves after unlocking; the asynchronous reply only logs a failure. Simple switches
 * are atomics, while texts and issue times rely on the mutex. The physical camera adds the channel
 * taken from its URL, and bitrate and resolution choices computed from their arguments alone.
 */
#include "devices/ovvirtualcameraresource.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>
#include <QtCore/QUrlQuery>

#include <atomic>
#include <cmath>
#include <deque>

#include "devices/ovcameraconnections.h"
#include "foundation/ovlog.h"
#include "foundation/ovsystemutils.h"
#include "resource/ovresourcetype.h"

namespace {

// One minute in microseconds, the unit of the issue clock.
constexpr quint64 kIssueWindowUsec = 60000000;
constexpr size_t kIssuesToMark = 3;

// Shared by every camera in the process; atomic because a test may set it while other threads read
// it.
std::atomic<quint64 (*)()> g_issueClockForTest{nullptr};

quint64 issueClock()
{
    // Loaded once, so the pointer tested is the pointer called even if it is replaced in between.
    if (quint64 (*clock)() = g_issueClockForTest.load())
        return clock();
    return usecTimer();
}

// The slot is named by text, which the compiler does not check: a new name or parameter list of
// at_saveAsyncFinished must be repeated here.
const char *const kSaveReplySlot = "at_saveAsyncFinished(int,OvResourceList,int)";

} // namespace

// The atomics can be read without the resource mutex. The accessors of model and firmware and the
// issue methods take it, since strings and the queue cannot be changed and read at the same time.
class OvVirtualCameraResourcePrivate
{
public:
    // A new camera starts with its schedule disabled.
    std::atomic<bool> scheduleDisabled{true};
    std::atomic<bool> audioEnabled{false};
    std::atomic<bool> manuallyAdded{false};
    std::atomic<bool> auxiliaryFlag{false};
    QString model;
    QString firmware;
    std::atomic<quint64> externalHandle{0};
    // Oldest time at the front; noCameraIssues relies on this order when it drops from the front.
    std::deque<quint64> issueTimes;
};

OvVirtualCameraResource::OvVirtualCameraResource(): d(new OvVirtualCameraResourcePrivate) {}

OvVirtualCameraResource::~OvVirtualCameraResource() = default;

void OvVirtualCameraResource::deserialize(const QMap<QString, QString> &parameters)
{
    // The base goes first, so the motion test below sees the camera after the parameters have been
    // read.
    OvNetworkResource::deserialize(parameters);
    if (!isDtsBased() && getSupportedMotionType() != Ov::MotionTypes(Ov::MT_NoMotion))
        addFlags(OvResource::motion);
}

QString OvVirtualCameraResource::getUniqueId() const
{
    // Keeps foreign cameras with equal physical ids apart: "ABC" under parents 4 and 7 becomes
    // "ABC4" and "ABC7".
    if (flags() & OvResource::foreigner)
        return getPhysicalId() + QString::number(getParentId().toInt());
    return getPhysicalId();
}

QString OvVirtualCameraResource::toSearchString() const
{
    QString manufacturer;
    // Without a type pool or a known type the manufacturer stays empty, and the search string is
    // still built from the rest.
    if (OvResourceTypePool *types = OvResourceTypePool::instance()) {
        if (OvResourceTypePtr type = types->getResourceType(getTypeId()))
            manufacturer = type->getManufacture();
    }
    return OvNetworkResource::toSearchString() + QLatin1Char(' ') + getModel() + QLatin1Char(' ')
        + getFirmware() + QLatin1Char(' ') + manufacturer;
}

bool OvVirtualCameraResource::isScheduleDisabled() const
{
    return d->scheduleDisabled.load();
}

void OvVirtualCameraResource::setScheduleDisabled(bool value)
{
    {
        // The lock makes comparing and storing one step among concurrent setters, so a single
        // change is not announced twice. The signal follows after the unlock.
        QMutexLocker lock(resourceMutex());
        if (d->scheduleDisabled.load() == value)
            return;
        d->scheduleDisabled.store(value);
    }
    emit scheduleDisabledChanged(toSharedPointer().dynamicCast<OvVirtualCameraResource>());
}

void OvVirtualCameraResource::setAudioEnabled(bool enabled) { d->audioEnabled.store(enabled); }
bool OvVirtualCameraResource::isAudioEnabled() const { return d->audioEnabled.load(); }
void OvVirtualCameraResource::setManuallyAdded(bool value) { d->manuallyAdded.store(value); }
bool OvVirtualCameraResource::isManuallyAdded() const { return d->manuallyAdded.load(); }
void OvVirtualCameraResource::setAuxiliaryFlag(bool value) { d->auxiliaryFlag.store(value); }
bool OvVirtualCameraResource::auxiliaryFlag() const { return d->auxiliaryFlag.load(); }

QString OvVirtualCameraResource::getModel() const
{
    QMutexLocker lock(resourceMutex());
    return d->model;
}

void OvVirtualCameraResource::setModel(const QString &model)
{
    QMutexLocker lock(resourceMutex());
    d->model = model;
}

QString OvVirtualCameraResource::getFirmware() const
{
    QMutexLocker lock(resourceMutex());
    return d->firmware;
}

void OvVirtualCameraResource::setFirmware(const QString &firmware)
{
    QMutexLocker lock(resourceMutex());
    d->firmware = firmware;
}

void OvVirtualCameraResource::setExternalHandle(quint64 handle) { d->externalHandle.store(handle); }
quint64 OvVirtualCameraResource::getExternalHandle() const { return d->externalHandle.load(); }
// Takes the same mutex as the accessors above. Each call needs a matching unlockMutex() on the
// same thread.
void OvVirtualCameraResource::lockMutex() { resourceMutex()->lock(); }
void OvVirtualCameraResource::unlockMutex() { resourceMutex()->unlock(); }

int OvVirtualCameraResource::saveAsync(QObject *receiver, const char *slot)
{
    std::shared_ptr<OvCameraSaveConnection> connection = ovCreateCameraSaveConnection();
    if (!connection) {
        ovWarning(QStringLiteral("no central-server connection; camera %1 not saved").arg(getPhysicalId()));
        // No request was sent, so no reply to the slot follows from this call.
        return -1;
    }
    return connection->saveAsync(toSharedPointer(), receiver, slot);
}

void OvVirtualCameraResource::saveParams()
{
    std::shared_ptr<OvCameraSaveConnection> connection = ovCreateCameraSaveConnection();
    // A missing connection counts as status -1 and is logged below with a substitute text, as
    // there is nobody to ask for the error.
    const int status = connection ? connection->saveSync(toSharedPointer()) : -1;
    if (status == 0)
        return;
    const QByteArray error = connection ? connection->lastErrorText() : QByteArray("Unknown error");
    qCritical() << "OvPlOnvifResource::init: can't save resource params to Vantrel. Resource physicalId: "
                << getPhysicalId() << ". Description: " << error;
}

void OvVirtualCameraResource::setIssueClockForTest(quint64 (*usecClock)())
{
    // Times already queued keep the values of the earlier clock and are compared with the new one.
    g_issueClockForTest.store(usecClock);
}

void OvVirtualCameraResource::issueOccured()
{
    {
        QMutexLocker lock(resourceMutex());
        // The clock is read under the lock, so times enter the queue in the order they were taken.
        d->issueTimes.push_back(issueClock());
        // The first two issues are only queued. Once the flag is set, later ones are queued
        // without another save, but they still delay the all-clear.
        if (d->issueTimes.size() < kIssuesToMark || hasStatusFlags(HasIssuesFlag))
            return;
        addStatusFlags(HasIssuesFlag);
    }
    saveIssueState();
}

void OvVirtualCameraResource::noCameraIssues()
{
    {
        QMutexLocker lock(resourceMutex());
        const quint64 now = issueClock();
        // Unsigned: a clock younger than the window keeps everything.
        while (!d->issueTimes.empty() && now >= kIssueWindowUsec && d->issueTimes.front() < now - kIssueWindowUsec)
            d->issueTimes.pop_front();
        // One remaining issue keeps the mark, though setting it took three. A camera without the
        // mark needs no save.
        if (!d->issueTimes.empty() || !hasStatusFlags(HasIssuesFlag))
            return;
        removeStatusFlags(HasIssuesFlag);
    }
    saveIssueState();
}

void OvVirtualCameraResource::saveIssueState()
{
    saveAsync(this, kSaveReplySlot);
}

void OvVirtualCameraResource::at_saveAsyncFinished(int status, const OvResourceList &, int handle)
{
    // The three-argument arg() fills all places in one pass, so a "%2" inside the physical id is
    // not taken for a placeholder.
    if (status != 0)
        ovWarning(QStringLiteral("saving camera %1 failed with status %2 (request %3)")
                      .arg(getPhysicalId(), QString::number(status), QString::number(handle)));
}

void OvVirtualCameraResource::updateInner(const OvResourcePtr &other)
{
    OvSecurityCamResource::updateInner(other);
    auto *camera = qobject_cast<OvVirtualCameraResource *>(other.data());
    if (!camera)
        return;
    // Stored directly, not through setScheduleDisabled, so merging emits no
    // scheduleDisabledChanged. The auxiliary flag, external handle and issue times are not taken
    // over.
    d->scheduleDisabled.store(camera->d->scheduleDisabled.load());
    d->audioEnabled.store(camera->d->audioEnabled.load());
    d->manuallyAdded.store(camera->d->manuallyAdded.load());
    d->model = camera->d->model;
    d->firmware = camera->d->firmware;
}

// --- physical camera -------------------------------------------------------

class OvPhysicalCameraResourcePrivate
{
public:
    // Counted from 0 and guarded by the resource mutex.
    int channel = 0;
};

OvPhysicalCameraResource::OvPhysicalCameraResource(): d(new OvPhysicalCameraResourcePrivate)
{
    setFlags(OvResource::local_live_cam);
}

OvPhysicalCameraResource::~OvPhysicalCameraResource() = default;

void OvPhysicalCameraResource::setUrl(const QString &url)
{
    OvVirtualCameraResource::setUrl(url);
    const QString item = QUrlQuery(QUrl(url).query()).queryItemValue(QStringLiteral("channel"));
    // A missing or non-numeric item gives 0, which stays 0 and means the first channel;
    // "channel=3" gives 2.
    int channel = item.toInt();
    if (channel > 0)
        --channel;
    QMutexLocker lock(resourceMutex());
    d->channel = channel;
}

int OvPhysicalCameraResource::getChannel() const
{
    QMutexLocker lock(resourceMutex());
    return d->channel;
}

int OvPhysicalCameraResource::suggestBitrate(int quality, const QSize &resolution, int fps) const
{
    const int pixels = resolution.width() * resolution.height();
    // Relative to 1920 x 1080 and 30 fps. The square root makes the rate grow more slowly than the
    // pixel count: a quarter of the pixels still gets half the rate.
    const float resolutionFactor = powf(float(double(pixels) / 1920.0 / 1080.0), 0.5f);
    const float frameRateFactor = powf(float(double(fps) / 30.0), 0.4f);
    // Quality 2 gives 4608 + 1024 = 5632, which is also the result at 1920 x 1080 and 30 fps; 960
    // x 540 gives 2816.
    const int base = (quality * 9 * 1024) / 4 + 1024;
    const int value = int(resolutionFactor * frameRateFactor * float(base));
    return value > 192 ? value : 192;
}

float OvPhysicalCameraResource::getResolutionAspectRatio(const QSize &resolution)
{
    if (resolution.height() == 0)
        return 0.0f;
    // Only these exact sizes count as 4:3; 704 x 576 gives its plain quotient, about 1.22.
    if (resolution.width() == 720 && (resolution.height() == 480 || resolution.height() == 576))
        return 4.0f / 3.0f;
    return float(double(resolution.width()) / double(resolution.height()));
}

QSize OvPhysicalCameraResource::getNearestResolution(const QSize &resolution, float aspectRatio,
                                                     double maxResolutionSquare, const QList<QSize> &resolutionList)
{
    const double requestSquare = double(resolution.width() * resolution.height());
    const double eps = double(0.01f);
    // An empty request, or one above the pixel limit, has no nearest entry.
    if (requestSquare < eps || requestSquare > maxResolutionSquare)
        return QSize(0, 0);

    int bestIndex = -1;
    // Starting from the limit's own ratio shuts out larger entries: with a limit of 2073600 and a
    // request of 921600 it is 2.25. Smaller entries further away than that factor drop out too.
    double bestRatio = maxResolutionSquare > eps ? maxResolutionSquare / requestSquare : 2147483647.0;
    for (int i = 0; i < resolutionList.size(); ++i) {
        const int w = resolutionList[i].width();
        const int h = resolutionList[i].height();
        // The two ratios span sizes rounded to multiples of 8. For 1920 x 1080 they are 1928/1072
        // = 1.799 and 1912/1088 = 1.757, so a wanted 16:9 (1.778) fits.
        const float ar1 = getResolutionAspectRatio(QSize((w & ~7) + 8, (h - 1) & ~7));
        const float ar2 = getResolutionAspectRatio(QSize((w - 1) & ~7, (h & ~7) + 8));
        if (aspectRatio != 0.0f && !(qMin(ar1, ar2) <= aspectRatio && aspectRatio < qMax(ar1, ar2)))
            continue;
        const double square = double(w * h);
        // An entry without pixels would make the division below divide by zero.
        if (square < eps)
            continue;
        const double ratio = qMax(square, requestSquare) / qMin(square, requestSquare);
        // The tolerance lets a later entry win a tie, so the list order matters among sizes of
        // equal pixel count.
        if (bestRatio + eps >= ratio) {
            bestIndex = i;
            bestRatio = ratio;
        }
    }
    return bestIndex >= 0 ? resolutionList[bestIndex] : QSize(0, 0);
}
