#include "brindleplugin.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutex>

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/ovlog.h"
#include "foundation/ovrepeatedfailurelog.h"
#include "plugin/admission.h"
#include "plugin/hardwaredescriptions.h"
#include "plugin/lockorder.h"
#include "plugin/videodecoderswitcher.h"
#include "quicksync/d3d9layer.h"
#include "quicksync/mfxvideosessionex.h"
#include "quicksync/quicksyncvideodecoder.h"
#include "stree/resourcenametable.h"
#include "usage/pluginusagewatcher.h"
#include "usage/usagecalculator.h"

namespace {

constexpr unsigned int kInterfaceVersion = 0x01000000;
constexpr int kH264 = 28;
constexpr size_t kMaxDevices = 16;
constexpr DWORD kDeviceBehavior = D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE;
const char kConfigFileName[] = "hw_decoding_conf.xml";

QMutex &usageKeyMutex()
{
    static QMutex mutex;
    return mutex;
}

QString &usageKey()
{
    static QString key = QStringLiteral("45D92FCC-2B59-431e-BFF9-E11F2D6213DA");
    return key;
}

QString currentUsageKey()
{
    QMutexLocker lock(&usageKeyMutex());
    return usageKey();
}

bool logs(OvLogLevel level)
{
    return OvLog::instance()->logLevel() >= level;
}

// "Linux 6.1.0-18-amd64": the kernel's name and release.
QString operatingSystemName()
{
    utsname name;
    if (uname(&name) != 0)
        return QString();
    return QString::fromLocal8Bit(name.sysname) + QLatin1Char(' ') + QString::fromLocal8Bit(name.release);
}

int adapterNumberOf(mfxIMPL implementation)
{
    switch (implementation) {
    case MFX_IMPL_HARDWARE2: return 1;
    case MFX_IMPL_HARDWARE3: return 2;
    case MFX_IMPL_HARDWARE4: return 3;
    default: return 0;
    }
}

// Records named in the line of a refusal, the largest shares first.
constexpr int kMaxToldRecords = 8;

qint64 shareOf(const UsageRecord &record, int resourceId)
{
    switch (resourceId) {
    case DecoderResource::PixelsPerSecond: return qint64(record.pixelsPerSecond);
    case DecoderResource::VideoMemoryUsage: return qint64(record.videoMemoryUsage);
    default: return record.decoderCount;
    }
}

// "id 2 (1 decoders, framePictureSize 35651584, fps 120, ...)" for each
// record, the largest shares of the refused resource first.
QString describeRecords(QVector<UsageRecord> records, int resourceId)
{
    std::stable_sort(records.begin(), records.end(), [resourceId](const UsageRecord &a, const UsageRecord &b) {
        return shareOf(a, resourceId) > shareOf(b, resourceId);
    });
    QStringList told;
    for (int i = 0; i < records.size() && i < kMaxToldRecords; ++i) {
        const UsageRecord &r = records[i];
        told << QStringLiteral("id %1 (%2 decoders, framePictureSize %3, fps %4, pixelsPerSecond %5, videoMemoryUsage %6)")
                    .arg(QString::number(r.id), QString::number(r.decoderCount), QString::number(r.framePictureSize),
                         QString::number(r.fps), QString::number(r.pixelsPerSecond), QString::number(r.videoMemoryUsage));
    }
    if (records.size() > kMaxToldRecords)
        told << QStringLiteral("and %1 more records").arg(records.size() - kMaxToldRecords);
    return told.join(QStringLiteral(", "));
}

// One device of the pool, with a reference on each object.
struct DevicePoolEntry
{
    IDirect3DDevice9Ex *device = nullptr;
    IDirect3DDeviceManager9 *manager = nullptr;
    UINT resetToken = 0;
};

} // namespace

struct BrindlePlugin::Private
{
    DecoderResourceNameTable nameTable;
    std::unique_ptr<PluginUsageWatcher> usageWatcher;
    std::unique_ptr<PredefinedUsageCalculator> usageCalculator;
    // Open only during an initialisation.
    std::unique_ptr<MFXVideoSession> parentSession;
    std::unique_ptr<D3DGraphicsAdapterDescription> adapterDescription;
    std::unique_ptr<IntelCPUDescription> cpuDescription;
    int adapterNumber = 0;
    bool hardware = false;
    IDirect3D9Ex *direct3D = nullptr;
    QString sdkVersion;
    bool initialized = false;
    QString osName;
    HRESULT lastD3DResult = S_OK;
    QMutex mutex;
    std::vector<DevicePoolEntry> devicePool;
    // A host retries a failed initialisation with every create, and meets
    // a usage watcher that cannot share with every create: the first
    // failure is told, then one a minute with the count of those between.
    OvRepeatedFailureLog initFailureLog{QStringLiteral("failed initialisations")};
    OvRepeatedFailureLog lockFailureLog{QStringLiteral("decoders refused")};
    OvRepeatedFailureLog readFailureLog{QStringLiteral("decoders refused")};
    // The usage that other processes publish can fill the limits: any local
    // user may write the table, so the refusals it makes are told with the
    // records that make the sum.
    OvRepeatedFailureLog tableRefusalLog{QStringLiteral("decoders refused")};

    void reportInitFailure(const QString &text) { initFailureLog.report(text, OV_LOG_ERROR); }
    // The graphics memory the stream leaves, as resource 22 of the totals.
    void addAvailableVideoMemory(const stree::AbstractResourceReader &stream, stree::ResourceContainer *totals);
    // Tells a refusal that the records of other processes made (one that
    // this process's own decoders would make too is not told). Caller holds
    // the usage watcher's lock and has read the table.
    void reportRefusalByOtherProcesses(const stree::AbstractResourceReader &stream, const UsageRefusal &refusal);
};

BrindlePlugin::BrindlePlugin():
    d(new Private)
{
    d->osName = operatingSystemName();
}

BrindlePlugin::~BrindlePlugin()
{
    for (DevicePoolEntry &entry: d->devicePool) {
        if (entry.manager)
            entry.manager->Release();
        if (entry.device)
            entry.device->Release();
    }
    d->devicePool.clear();
    if (d->direct3D)
        d->direct3D->Release();
    d->cpuDescription.reset();
    d->adapterDescription.reset();
    d->parentSession.reset();
    d->usageCalculator.reset();
    d->usageWatcher.reset();
}

unsigned int BrindlePlugin::interfaceVersion() const
{
    return kInterfaceVersion;
}

void BrindlePlugin::initializeLog(OvLog *log)
{
    OvLog::setInstance(log);
}

bool BrindlePlugin::initialize()
{
    PluginMutexLocker lock(&d->mutex);
    if (!d->initialized)
        d->initialized = initializeHardware();
    return d->initialized;
}

QList<int> BrindlePlugin::supportedCodecTypes() const
{
    return QList<int>{kH264};
}

bool BrindlePlugin::isHardwareAccelerated() const
{
    PluginMutexLocker lock(&d->mutex);
    if (!d->initialized)
        d->initialized = const_cast<BrindlePlugin *>(this)->initializeHardware();
    return d->hardware;
}

bool BrindlePlugin::initializeHardware()
{
    // The usage watcher comes only once the hardware is there: a plug-in
    // that cannot decode has no business with the machine-wide lock.
    d->parentSession.reset(new MFXVideoSessionEx());
    mfxVersion version;
    version.Major = 1;
    version.Minor = 0;
    mfxStatus status = d->parentSession->Init(MFX_IMPL_AUTO_ANY, &version);
    if (status < MFX_ERR_NONE) {
        d->reportInitFailure(QStringLiteral("Failed to create Intel media SDK parent session. Status %1").arg(int(status)));
        d->parentSession.reset();
        return false;
    }
    status = d->parentSession->QueryVersion(&version);
    if (status < MFX_ERR_NONE) {
        d->reportInitFailure(QStringLiteral("Failed to read Intel media SDK version. Status %1").arg(int(status)));
        d->parentSession.reset();
        return false;
    }
    d->sdkVersion = QStringLiteral("%1.%2").arg(version.Major).arg(version.Minor);

    mfxIMPL implementation = MFX_IMPL_HARDWARE;
    d->parentSession->QueryIMPL(&implementation);
    if (implementation == MFX_IMPL_SOFTWARE) {
        d->hardware = false;
        return false;
    }
    d->parentSession.reset();
    d->adapterNumber = adapterNumberOf(implementation);

    if (!d->direct3D) {
        const HRESULT hr = Direct3DCreate9Ex(D3D_SDK_VERSION, &d->direct3D);
        if (FAILED(hr)) {
            d->direct3D = nullptr;
            d->lastD3DResult = hr;
            d->reportInitFailure(QStringLiteral("Failed to initialize IDirect3D9Ex. %1").arg(ovHResultText(hr)));
            return false;
        }
    }
    if (!createD3DDevice()) {
        d->reportInitFailure(QStringLiteral("Failed to initialize IDirect3DDevice9Ex. %1").arg(ovHResultText(d->lastD3DResult)));
        return false;
    }

    if (!d->usageWatcher) {
        // The watcher outlives the calculator made over it. One watcher
        // serves the plug-in's lifetime: a decoder keeps a pointer to it.
        d->usageWatcher.reset(new PluginUsageWatcher(currentUsageKey()));
        d->usageCalculator.reset(new PredefinedUsageCalculator(
            d->nameTable,
            QStringLiteral("%1/%2").arg(QCoreApplication::applicationDirPath(), QLatin1String(kConfigFileName)),
            d->usageWatcher.get()));
    }

    d->hardware = true;
    d->adapterDescription.reset(new D3DGraphicsAdapterDescription(d->direct3D, unsigned(d->adapterNumber)));
    d->cpuDescription.reset(new IntelCPUDescription());
    if (logs(OV_LOG_INFO))
        OV_LOG(QLatin1String("BrindlePlugin has been successfully initialized"), OV_LOG_INFO);
    return true;
}

bool BrindlePlugin::createD3DDevice()
{
    // No window and no screen here: the device decodes only, so the back
    // buffer takes its smallest size.
    D3DPRESENT_PARAMETERS parameters;
    std::memset(&parameters, 0, sizeof(parameters));
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 1;
    parameters.MultiSampleType = D3DMULTISAMPLE_NONE;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.Windowed = TRUE;
    parameters.EnableAutoDepthStencil = FALSE;
    parameters.Flags = D3DPRESENTFLAG_VIDEO;
    parameters.FullScreen_RefreshRateInHz = 0;
    parameters.PresentationInterval = D3DPRESENT_INTERVAL_ONE;

    DevicePoolEntry entry;
    const auto fail = [&](HRESULT hr) {
        d->lastD3DResult = hr;
        if (entry.manager)
            entry.manager->Release();
        if (entry.device)
            entry.device->Release();
        return false;
    };
    HRESULT hr = d->direct3D->CreateDeviceEx(UINT(d->adapterNumber), D3DDEVTYPE_HAL, nullptr, kDeviceBehavior, &parameters,
                                             nullptr, &entry.device);
    if (FAILED(hr)) {
        entry.device = nullptr;
        return fail(hr);
    }
    hr = entry.device->ResetEx(&parameters, nullptr);
    if (FAILED(hr))
        return fail(hr);
    hr = DXVA2CreateDirect3DDeviceManager9(&entry.resetToken, &entry.manager);
    if (FAILED(hr)) {
        entry.manager = nullptr;
        return fail(hr);
    }
    hr = entry.manager->ResetDevice(entry.device, entry.resetToken);
    if (FAILED(hr))
        return fail(hr);
    d->lastD3DResult = hr;
    d->devicePool.push_back(entry);
    return true;
}

OvAbstractVideoDecoder *BrindlePlugin::create(int codecId, QSharedPointer<const OvCompressedVideoData> firstFrame,
                                              const QOpenGLContext *, int currentDecoderCount)
{
    using namespace DecoderResource;
    PluginMutexLocker lock(&d->mutex);
    if (!d->initialized)
        d->initialized = initializeHardware();
    if (!d->hardware || codecId != kH264)
        return nullptr;
    if (d->devicePool.size() < kMaxDevices)
        createD3DDevice();
    const DevicePoolEntry &entry = d->devicePool[size_t(std::rand()) % d->devicePool.size()];

    if (logs(OV_LOG_INFO))
        OV_LOG(QLatin1String("BrindlePlugin. Creating decoder..."), OV_LOG_INFO);
    std::unique_ptr<VideoDecoderSwitcher> switcher(new VideoDecoderSwitcher(nullptr, firstFrame, this));
    // Declared after the switcher, its event receiver, so that it goes first.
    std::unique_ptr<QuickSyncVideoDecoder> decoder(new QuickSyncVideoDecoder(
        d->parentSession.get(), entry.manager, d->usageWatcher.get(), switcher.get(), d->adapterNumber));

    DecoderStreamDescription description;
    description.describeFirstFrame(*decoder, firstFrame);
    description.put(TotalCurrentNumberOfDecoders,
                    QVariant::fromValue<quint64>(d->usageWatcher->currentSessionCount() + quint64(qMax(0, currentDecoderCount))));
    if (!isDecoderAllowed(description, decoder.get()))
        return nullptr;

    decoder->setInitializeOnly(true);
    decoder->decode(firstFrame, nullptr);
    decoder->setInitializeOnly(false);
    // A decoder that came up registered itself, which keeps the place it
    // was admitted to; one that goes gives the place back.
    if (!decoder->isHardwareAccelerationEnabled())
        decoder.reset();
    {
        // Published at once, so that other processes see the new decoder's
        // own figures, or the place given back, before the watcher's next
        // round.
        UsageWatcherLocker locker(d->usageWatcher.get());
        if (locker.locked() && d->usageWatcher->readExternalUsage())
            d->usageWatcher->updateUsageRecord();
    }
    if (!decoder)
        return nullptr;
    // The switcher's mutex comes before the plug-in's (lockorder.h).
    lock.unlock();
    switcher->setDecoder(decoder.release());
    return switcher.release();
}

bool BrindlePlugin::isStreamSupported(const stree::AbstractResourceReader *streamParams)
{
    PluginMutexLocker lock(&d->mutex);
    if (!d->initialized || !streamParams)
        return false;
    return isDecoderAllowed(*streamParams);
}

bool BrindlePlugin::isDecoderAllowed(const stree::AbstractResourceReader &streamParams,
                                     const stree::AbstractResourceReader *reserveFor)
{
    using namespace DecoderResource;
    if (!d->usageWatcher || !d->usageCalculator)
        return false;
    DecoderStreamDescription local;
    local.put(SdkVersion, d->sdkVersion);
    local.put(DecoderName, QStringLiteral("quicksync"));
    local.put(OsName, d->osName);
    local.put(TotalCurrentNumberOfDecoders, QVariant::fromValue<quint64>(d->usageWatcher->currentSessionCount()));

    // Asked in this order: this plug-in, the adapter, the stream, the processor.
    const stree::MultiSourceResourceReader streamThenProcessor(&streamParams, d->cpuDescription.get());
    const stree::MultiSourceResourceReader adapterOnwards(d->adapterDescription.get(), &streamThenProcessor);
    const stree::MultiSourceResourceReader chain(&local, &adapterOnwards);

    // The refusal tells its cause in its own line: the watcher does not
    // write one of its own for it.
    QString problem;
    UsageWatcherLocker locker(d->usageWatcher.get(), &problem);
    if (!locker.locked()) {
        d->lockFailureLog.report(
            QStringLiteral("BrindlePlugin. Failed to lock shared usage watcher. Cannot create decoder: %1").arg(problem),
            OV_LOG_WARNING);
        return false;
    }
    if (!d->usageWatcher->readExternalUsage(&problem)) {
        d->readFailureLog.report(QStringLiteral("BrindlePlugin. Failed to read total usage. Cannot create decoder: %1").arg(problem),
                                 OV_LOG_WARNING);
        return false;
    }
    stree::ResourceContainer totals = d->usageWatcher->currentTotalUsage();
    d->addAvailableVideoMemory(chain, &totals);
    UsageRefusal refusal;
    if (d->usageCalculator->hasRoomForDecoder(chain, totals, &refusal))
        return !reserveFor || reserveAdmittedDecoder(reserveFor, streamParams);
    if (refusal.resourceId != 0)
        d->reportRefusalByOtherProcesses(chain, refusal);
    return false;
}

bool BrindlePlugin::reserveAdmittedDecoder(const stree::AbstractResourceReader *decoder,
                                           const stree::AbstractResourceReader &streamParams)
{
    // Still within the hold in which the table was read: published before
    // any other process reads it again. A reservation that cannot be
    // published (the failed write is told by the watcher) would let the
    // others admit past the limit, so the decoder is refused instead.
    d->usageWatcher->reserveDecoder(decoder, streamParams);
    if (d->usageWatcher->updateUsageRecord())
        return true;
    d->usageWatcher->cancelReservation(decoder);
    return false;
}

void BrindlePlugin::Private::addAvailableVideoMemory(const stree::AbstractResourceReader &stream, stree::ResourceContainer *totals)
{
    using namespace DecoderResource;
    if (devicePool.empty())
        return;
    quint64 used = 0;
    stree::getAs<quint64>(stream, VideoMemoryUsage, used);
    const quint64 available = devicePool.front().device->GetAvailableTextureMem();
    totals->put(AvailableVideoMemory, QVariant::fromValue<quint64>(remainingVideoMemory(available, used)));
}

void BrindlePlugin::Private::reportRefusalByOtherProcesses(const stree::AbstractResourceReader &stream, const UsageRefusal &refusal)
{
    // Only a refusal that this process's own decoders would not make.
    stree::ResourceContainer own = usageWatcher->currentTotalUsage(PluginUsageWatcher::ThisProcessOnly);
    addAvailableVideoMemory(stream, &own);
    if (!usageCalculator->hasRoomForDecoder(stream, own))
        return;
    qint64 ownShare = 0;
    qint64 streamShare = 0;
    stree::getAs<qint64>(own, refusal.resourceId, ownShare);
    stree::getAs<qint64>(stream, refusal.resourceId, streamShare);
    tableRefusalLog.report(
        QStringLiteral("BrindlePlugin. Cannot create decoder: %1 %2 reaches its limit %3, of which %4 this process's decoders, "
                       "%5 the new stream and %6 the records of other processes: %7")
            .arg(nameTable.findResourceById(refusal.resourceId).name, QString::number(refusal.sum),
                 QString::number(refusal.limit), QString::number(ownShare), QString::number(streamShare),
                 QString::number(refusal.sum - ownShare - streamShare),
                 describeRecords(usageWatcher->otherLiveRecords(), refusal.resourceId)),
        OV_LOG_WARNING);
}

void BrindlePlugin::setUsageKeyForTest(const QString &key)
{
    QMutexLocker lock(&usageKeyMutex());
    usageKey() = key;
}

void BrindlePlugin::advanceReportClockForTest(int ms)
{
    OvRepeatedFailureLog::advanceClockForTest(ms);
}

quint32 BrindlePlugin::usageRecordIdForTest() const
{
    PluginMutexLocker lock(&d->mutex);
    return d->usageWatcher ? d->usageWatcher->ownRecordIdForTest() : 0;
}
