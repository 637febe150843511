/*
 * Searches for devices on a thread of its own and hands what it finds to a resource processor.
 * run() arms a single-shot timer, and each time-out makes one pass: the first delivers the results
 * of file searchers, later ones gather from the searchers and the manual cameras while network
 * discovery is enabled, dropping resources that were just deleted or are already pooled. Other
 * threads may meanwhile register manual cameras, create resources or call manualSearch, which
 * probes hosts without the timer. searchersMutex guards the tables they share with the passes, and
 * slow searches work on copies taken under it.
 */
#include "ovresourcediscoverymanager.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QTimer>

#include <atomic>
#include <set>

#include "devices/ovabstractstorageresource.h"
#include "devices/ovstoragepluginfactory.h"
#include "devices/ovvirtualcameraresource.h"
#include "discovery/ovdiscoveryrulelist.h"
#include "discovery/oviprangechecker.h"
#include "discovery/ovnetworktools.h"
#include "discovery/ovresourceprocessor.h"
#include "discovery/upnpdevicesearcher.h"
#include "foundation/ovlog.h"
#include "resource/ovnetworkresource.h"
#include "resource/ovresourcepool.h"

namespace {

constexpr int kFirstDelayMs = 0;
constexpr int kPeriodMs = 1000;
constexpr int kPauseMs = 1000;
constexpr int kManualSearchGroupSize = 4;
constexpr int kDefaultHttpPort = 80;

// Not owned; init() only stores the pointer, and null clears it.
std::atomic<OvResourceDiscoveryManager *> g_instance{nullptr};

// Caller text on a log line: control characters as \xNN.
QString forLog(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c: text) {
        // A newline becomes \x0a, so caller text cannot start a log line of its own.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            result += c;
    }
    return result;
}

} // namespace

// The searcher is not set here; registerManualCameras fills it in, and it skips an entry whose
// resource type is null.
OvManualCameraInfo::OvManualCameraInfo(const QUrl &url, const QAuthenticator &auth, const QString &resourceTypeName):
    url(url),
    resourceType(OvResourceTypePool::instance()->getResourceTypeByName(resourceTypeName)),
    auth(auth)
{
}

// Runs on a pool thread and writes only its own record. Searchers are asked in list order until
// one finds something; when none does, resources ends up empty.
void ManualSearcherHelper::probe()
{
    if (!searchers)
        return;
    for (OvAbstractResourceSearcher *searcher: *searchers) {
        auto *network = dynamic_cast<OvAbstractNetworkResourceSearcher *>(searcher);
        if (!network)
            continue;
        resources = network->checkHost(url, auth, true);
        if (!resources.isEmpty())
            return;
    }
}

OvResourceDiscoveryManagerTimeoutDelegate::OvResourceDiscoveryManagerTimeoutDelegate(OvResourceDiscoveryManager *manager):
    m_manager(manager)
{
}

void OvResourceDiscoveryManagerTimeoutDelegate::onTimeout()
{
    m_manager->runDiscoveryPass();
}

// searchersMutex guards the searchers, processor, manual cameras, external sources, disabled
// vendors and recentlyDeleted. The timer, state, localAddresses and test settings are used without
// a lock, so they must not be changed from another thread during a pass.
struct OvResourceDiscoveryManager::Private
{
    // Held only while dropKnownResources compares findings with the pool.
    QMutex discoveryMutex;
    mutable QMutex searchersMutex;
    QList<OvAbstractResourceSearcher *> searchers;
    OvResourceProcessor *resourceProcessor = nullptr;
    QMap<QString, OvManualCameraInfo> manualCameras;
    std::atomic<bool> networkDiscoveryEnabled{false};
    QList<QHostAddress> localAddresses;
    QVector<OvExternalCameraSource *> externalSources;
    QSet<QString> disabledVendorsForAutoSearch;
    QTimer *timer = nullptr;
    OvDiscoveryState state = InitialSearch;
    // Unique ids removed from the pool while a pass may already have found the same devices.
    QSet<QString> recentlyDeleted;
    // May be null, in which case every camera is allowed.
    const OvDiscoveryRuleList *rules = nullptr;

    int firstDelayMs = kFirstDelayMs;
    int periodMs = kPeriodMs;
    int pauseMs = kPauseMs;
    std::function<QList<QHostAddress>()> localAddressesSource;
    std::atomic<int> passes{0};

    // Copies pointers, not searchers, so a searcher has to outlive every pass or search that took
    // a copy.
    QList<OvAbstractResourceSearcher *> searchersCopy() const
    {
        QMutexLocker lock(&searchersMutex);
        return searchers;
    }
};

OvResourceDiscoveryManager::OvResourceDiscoveryManager(const OvDiscoveryRuleList *rules):
    d(new Private())
{
    d->rules = rules;
    if (OvResourcePool *pool = OvResourcePool::instance()) {
        // A direct connection runs the slot in the removing thread, so the id is recorded before
        // the removal signal returns and not at some later turn of an event loop.
        connect(pool, &OvResourcePool::resourceRemoved, this, &OvResourceDiscoveryManager::at_resourceDeleted,
            Qt::DirectConnection);
    } else {
        ovWarning(QStringLiteral("No resource pool: removed resources are not followed."));
    }
}

OvResourceDiscoveryManager::~OvResourceDiscoveryManager()
{
    // The thread has to end before the private data that run() uses goes away.
    stop();
}

void OvResourceDiscoveryManager::init(OvResourceDiscoveryManager *manager)
{
    g_instance.store(manager);
}

OvResourceDiscoveryManager *OvResourceDiscoveryManager::instance()
{
    return g_instance.load();
}

void OvResourceDiscoveryManager::setResourceProcessor(OvResourceProcessor *processor)
{
    QMutexLocker lock(&d->searchersMutex);
    d->resourceProcessor = processor;
}

void OvResourceDiscoveryManager::addSearcher(OvAbstractResourceSearcher *searcher)
{
    if (!searcher)
        return;
    QMutexLocker lock(&d->searchersMutex);
    // The disabled vendors are consulted at this moment only.
    searcher->setShouldBeUsed(!d->disabledVendorsForAutoSearch.contains(searcher->manufacture()));
    d->searchers.append(searcher);
}

// Searchers that were already added keep their setting, so this has to be called before
// addSearcher to have an effect on them.
void OvResourceDiscoveryManager::setDisabledVendors(const QStringList &vendors)
{
    QMutexLocker lock(&d->searchersMutex);
    d->disabledVendorsForAutoSearch = QSet<QString>(vendors.begin(), vendors.end());
}

void OvResourceDiscoveryManager::addExternalSource(OvExternalCameraSource *source)
{
    QMutexLocker lock(&d->searchersMutex);
    d->externalSources.append(source);
}

void OvResourceDiscoveryManager::setNetworkDiscoveryEnabled(bool enabled)
{
    d->networkDiscoveryEnabled = enabled;
}

bool OvResourceDiscoveryManager::isNetworkDiscoveryEnabled() const
{
    return d->networkDiscoveryEnabled;
}

// The discovery thread reads these plain integers without a lock, so they are to be set before
// start().
void OvResourceDiscoveryManager::setTimingsForTest(int firstDelayMs, int periodMs, int pauseMs)
{
    d->firstDelayMs = firstDelayMs;
    d->periodMs = periodMs;
    d->pauseMs = pauseMs;
}

void OvResourceDiscoveryManager::setLocalAddressesSourceForTest(std::function<QList<QHostAddress>()> source)
{
    d->localAddressesSource = std::move(source);
}

void OvResourceDiscoveryManager::start(QThread::Priority priority)
{
    OvLongRunnable::start(priority);
}

// Searchers are told first so that a search in progress can return; then the stop flag is set, and
// quit() ends the event loop that run() waits in.
void OvResourceDiscoveryManager::pleaseStop()
{
    if (isRunning()) {
        QMutexLocker lock(&d->searchersMutex);
        for (OvAbstractResourceSearcher *searcher: d->searchers)
            searcher->pleaseStop();
    }
    OvLongRunnable::pleaseStop();
    quit();
}

void OvResourceDiscoveryManager::run()
{
    initSystemThreadId();
    delete d->timer;
    // Made here because a timer fires in the thread it was created in. Being single-shot, it is
    // armed again only at the end of a pass, so timer passes never overlap however long one takes.
    d->timer = new QTimer();
    d->timer->setSingleShot(true);
    // Lives on this thread's stack and so belongs to this thread. The manager object belongs to
    // the thread that created it, and a slot of its own would be called over there.
    OvResourceDiscoveryManagerTimeoutDelegate delegate(this);
    connect(d->timer, &QTimer::timeout, &delegate, &OvResourceDiscoveryManagerTimeoutDelegate::onTimeout);
    d->timer->start(d->firstDelayMs);
    // A manager that is started again begins with the file searchers once more.
    d->state = InitialSearch;
    // A stop requested before this point is honoured without entering the event loop.
    if (!needToStop())
        exec();
    // The timer has to be destroyed in its own thread, before run() returns.
    delete d->timer;
    d->timer = nullptr;
    forgetRecentlyDeleted();
}

OvResourceProcessor *OvResourceDiscoveryManager::processor() const
{
    QMutexLocker lock(&d->searchersMutex);
    return d->resourceProcessor;
}

void OvResourceDiscoveryManager::deliver(const OvResourceList &resources)
{
    // processor() has released the mutex by now, so the processor may call back into the manager.
    if (OvResourceProcessor *target = processor()) {
        target->processResources(resources);
        return;
    }
    ovWarning(QStringLiteral("No resource processor: %1 found resources dropped.").arg(resources.size()));
}

void OvResourceDiscoveryManager::runDiscoveryPass()
{
    // Comes first so that the snapshot is in place before any searcher of this pass runs.
    if (UPNPDeviceSearcher *upnp = UPNPDeviceSearcher::instance())
        upnp->takeFoundDevicesSnapshot();

    const QList<OvAbstractResourceSearcher *> searchers = d->searchersCopy();
    if (d->state == InitialSearch) {
        // Runs whether or not network discovery is enabled. The results go straight to the
        // processor, without the rule, duplicate and pool checks of collectNewResources.
        for (OvAbstractResourceSearcher *searcher: searchers) {
            if (searcher->shouldBeUsed() && dynamic_cast<OvAbstractFileResourceSearcher *>(searcher))
                deliver(searcher->search());
        }
        d->state = PeriodicSearch;
    } else if (d->networkDiscoveryEnabled) {
        updateLocalInterfaces();
        const OvResourceList found = collectNewResources();
        if (!found.isEmpty())
            deliver(found);
        // Adds to the timer's period: by default 1000 ms of pause and 1000 ms of timer lie between
        // two network passes.
        interruptibleSleep(d->pauseMs);
    } else {
        // Removals seen while discovery was being switched off.
        forgetRecentlyDeleted();
    }
    ++d->passes;
    // There is no timer when the pass is called outside run(); then it happens just once.
    if (d->timer)
        d->timer->start(d->periodMs);
}

int OvResourceDiscoveryManager::passCountForTest() const
{
    return d->passes;
}

int OvResourceDiscoveryManager::recentlyDeletedCountForTest() const
{
    QMutexLocker lock(&d->searchersMutex);
    return d->recentlyDeleted.size();
}

void OvResourceDiscoveryManager::forgetRecentlyDeleted()
{
    QMutexLocker lock(&d->searchersMutex);
    d->recentlyDeleted.clear();
}

void OvResourceDiscoveryManager::updateLocalInterfaces()
{
    const QList<QHostAddress> addresses = d->localAddressesSource ? d->localAddressesSource() : localIPv4Addresses();
    // The order counts: the same addresses listed differently are a change. The first non-empty
    // list is stored without a signal, as there was nothing to change from.
    if (addresses == d->localAddresses)
        return;
    if (!d->localAddresses.isEmpty())
        emit localInterfacesChanged();
    d->localAddresses = addresses;
}

// Gathers first and drops afterwards, so that the checks against deletions and the pool happen as
// late as possible. External handles are refreshed only when something new is left.
OvResourceList OvResourceDiscoveryManager::collectNewResources()
{
    OvResourceList result;
    std::set<QString> physicalIds;
    for (OvAbstractResourceSearcher *searcher: d->searchersCopy()) {
        // Ends only the gathering; the stop takes full effect in dropKnownResources, which then
        // returns false.
        if (needToStop())
            break;
        if (!searcher->shouldBeUsed())
            continue;
        const OvResourceList found = searcher->search();
        for (const OvResourcePtr &resource: found) {
            // Rules apply to cameras alone; other resources pass unchecked.
            if (d->rules) {
                if (const auto camera = resource.dynamicCast<OvVirtualCameraResource>()) {
                    if (!d->rules->isAllowed(searcher->manufacture(), camera->getVendorName(), camera->getModel()))
                        continue;
                }
            }
            if (const auto network = resource.dynamicCast<OvNetworkResource>()) {
                // insert() reports false for an id already seen, so when two searchers find the
                // same device the one added earlier wins.
                if (!physicalIds.insert(network->getPhysicalId()).second)
                    continue;
            }
            if (searcher->isLocal())
                resource->addFlags(OvResource::local);
            result.append(resource);
        }
    }

    // Added after the loop, so neither the rules nor the physical id check applies to manual
    // cameras.
    appendManualCameras(result);

    {
        QMutexLocker lock(&d->searchersMutex);
        // Walks backwards so that a removal does not shift the indexes still to be visited.
        // Without this step a device removed from the pool during the search would be delivered
        // straight back. The set is then emptied, so the next pass may find the device anew.
        for (int i = result.size() - 1; i >= 0; --i) {
            if (d->recentlyDeleted.contains(result.at(i)->getUniqueId()))
                result.removeAt(i);
        }
        d->recentlyDeleted.clear();
    }

    if (!dropKnownResources(result))
        return OvResourceList();
    updateExternalHandles();
    return result;
}

// False means either that a stop was requested or that nothing new is left; the caller drops the
// list in both cases.
bool OvResourceDiscoveryManager::dropKnownResources(OvResourceList &resources)
{
    QMutexLocker lock(&d->discoveryMutex);
    OvResourcePool *pool = OvResourcePool::instance();
    for (int i = 0; i < resources.size();) {
        if (needToStop())
            return false;
        // Without a pool nothing counts as known and the whole list stays.
        const OvResourcePtr pooled = pool ? pool->getResourceByUniqId(resources.at(i)->getUniqueId()) : OvResourcePtr();
        // Only a pooled network resource makes the finding redundant. It takes over the newly
        // found URL before the finding is dropped, so a device that moved to another address is
        // followed.
        if (const auto pooledNetwork = pooled.dynamicCast<OvNetworkResource>()) {
            if (const auto found = resources.at(i).dynamicCast<OvNetworkResource>())
                pooledNetwork->updateUrlFrom(found);
            resources.removeAt(i);
            // The next element has moved to index i, so i must not advance.
            continue;
        }
        ++i;
    }
    return !resources.isEmpty();
}

void OvResourceDiscoveryManager::updateExternalHandles()
{
    QVector<OvExternalCameraSource *> sources;
    {
        QMutexLocker lock(&d->searchersMutex);
        // Copied so that cameraHandles() runs without the mutex.
        sources = d->externalSources;
    }
    OvResourcePool *pool = OvResourcePool::instance();
    if (!pool)
        return;
    for (OvExternalCameraSource *source: sources) {
        for (const OvExternalCameraHandle &record: source->cameraHandles()) {
            const auto camera = pool->getResourceByUniqId(record.uniqueId).dynamicCast<OvVirtualCameraResource>();
            if (!camera)
                continue;
            camera->lockMutex();
            camera->setExternalHandle(record.handle);
            camera->unlockMutex();
        }
    }
}

OvResourcePtr OvResourceDiscoveryManager::createResource(OvId resourceTypeId, const QMap<QString, QString> &parameters)
{
    const OvResourceTypePtr type = OvResourceTypePool::instance()->getResourceType(resourceTypeId);
    if (!type)
        return OvResourcePtr();
    // Storages come from the plugin factory alone; the searchers are not asked even when it yields
    // nothing.
    if (type->getName() == QLatin1String("Storage")) {
        OvStoragePluginFactory *factory = OvStoragePluginFactory::instance();
        OvResourcePtr storage(factory ? factory->createStorage(parameters.value(QStringLiteral("url")), true) : nullptr);
        if (storage)
            storage->deserialize(parameters);
        return storage;
    }
    for (OvAbstractResourceSearcher *searcher: d->searchersCopy()) {
        // The first searcher that returns a resource wins; null when none does.
        if (OvResourcePtr resource = searcher->createResource(resourceTypeId, parameters))
            return resource;
    }
    return OvResourcePtr();
}

// An entry is stored once a searcher supports its type, and one that nobody supports is left out;
// hasManualCamera tells which happened. When several support it, each overwrites the stored
// searcher, so the last one in the list stays.
bool OvResourceDiscoveryManager::registerManualCameras(const QMap<QString, OvManualCameraInfo> &cameras)
{
    QMutexLocker lock(&d->searchersMutex);
    for (auto it = cameras.cbegin(); it != cameras.cend(); ++it) {
        for (OvAbstractResourceSearcher *searcher: d->searchers) {
            if (!it->resourceType || !searcher->isResourceTypeSupported(it->resourceType->getId()))
                continue;
            OvManualCameraInfo &stored = d->manualCameras[it.key()];
            stored = it.value();
            stored.searcher = searcher;
        }
    }
    return true;
}

bool OvResourceDiscoveryManager::hasManualCamera(const QString &url) const
{
    QMutexLocker lock(&d->searchersMutex);
    return d->manualCameras.contains(url);
}

// Works on a copy because checkHost may wait for the network, and the mutex must stay free
// meanwhile. Findings that are not cameras are left out.
void OvResourceDiscoveryManager::appendManualCameras(OvResourceList &resources)
{
    QMap<QString, OvManualCameraInfo> cameras;
    {
        QMutexLocker lock(&d->searchersMutex);
        cameras = d->manualCameras;
    }
    for (const OvManualCameraInfo &info: cameras) {
        auto *network = dynamic_cast<OvAbstractNetworkResourceSearcher *>(info.searcher);
        if (!network)
            continue;
        for (const OvResourcePtr &resource: network->checkHost(info.url, info.auth, false)) {
            if (const auto camera = resource.dynamicCast<OvVirtualCameraResource>()) {
                camera->setManuallyAdded(true);
                resources.append(resource);
            }
        }
    }
}

// Blocks the calling thread until every host has been probed. The findings are returned only, not
// passed to the processor or checked against the pool.
OvResourceList OvResourceDiscoveryManager::manualSearch(const QString &startAddress, const QString &endAddress,
    const QAuthenticator &auth, int port)
{
    OvLog *log = OvLog::instance();
    // Only the user name is written; the password stays out of the log.
    log->log(QStringLiteral("Looking for cameras... StartAddr = ") + forLog(startAddress)
            + QStringLiteral("  EndAddr = ") + forLog(endAddress)
            + QStringLiteral("   login/pass = ") + forLog(auth.user()) + QLatin1Char('/'),
        OV_LOG_INFO);

    OvIprangeChecker checker;
    log->log(QStringLiteral("Checking for online addresses...."), OV_LOG_INFO);
    QStringList hosts;
    // A null end address means a single host, taken as given and not checked for being online. An
    // end address that is empty but not null still goes to the range check.
    if (endAddress.isNull()) {
        hosts.append(startAddress);
    } else {
        hosts = checker.findOnlineHosts(QHostAddress(startAddress), QHostAddress(endAddress),
            port ? port : kDefaultHttpPort);
    }

    log->log(QStringLiteral("Found %1 IPs:").arg(hosts.size()), OV_LOG_INFO);
    for (const QString &host: hosts)
        log->log(forLog(host), OV_LOG_INFO);

    const QList<OvAbstractResourceSearcher *> searchers = d->searchersCopy();
    QList<ManualSearcherHelper> records;
    for (const QString &host: hosts) {
        ManualSearcherHelper record;
        const QUrl parsed(host);
        if (parsed.scheme().isEmpty()) {
            record.url = QUrl();
            record.url.setHost(host);
        } else {
            record.url = parsed;
        }
        if (port)
            record.url.setPort(port);
        record.auth = auth;
        // Points at the local list, which outlives the probes because blockingMap returns only
        // when they are done.
        record.searchers = &searchers;
        records.append(record);
    }

    // Limits the hosts probed at once to 4: ten records run as groups of 4, 4 and 2, each finished
    // before the next begins.
    for (int begin = 0; begin < records.size(); begin += kManualSearchGroupSize) {
        const auto first = records.begin() + begin;
        const auto last = records.begin() + qMin(begin + kManualSearchGroupSize, records.size());
        QtConcurrent::blockingMap(first, last, &ManualSearcherHelper::probe);
    }

    OvResourceList result;
    for (const ManualSearcherHelper &record: records)
        result.append(record.resources);

    log->log(QStringLiteral("Found %1 new resources").arg(result.size()), OV_LOG_INFO);
    for (const OvResourcePtr &resource: result)
        log->log(forLog(resource->toString()), OV_LOG_INFO);
    return result;
}

// Only a resource that was Offline or Unauthorized is raised to Online; any other status is left
// as it is. A failed initialization changes nothing.
void OvResourceDiscoveryManager::onInitAsyncFinished(const OvResourcePtr &resource, bool initialized)
{
    const auto network = resource.dynamicCast<OvNetworkResource>();
    if (!initialized || !network)
        return;
    const OvResource::Status status = network->getStatus();
    if (status == OvResource::Offline || status == OvResource::Unauthorized)
        network->setStatus(OvResource::Online, false);
}

// Called in whichever thread removes the resource, hence the lock on the shared tables.
void OvResourceDiscoveryManager::at_resourceDeleted(const OvResourcePtr &resource)
{
    if (!resource)
        return;
    // Only a network pass empties the set: a manager that is not running
    // (korvel never starts its one) or does not search the network would
    // keep every id the pool ever gave up.
    const bool keptForThePass = isRunning() && d->networkDiscoveryEnabled;
    QMutexLocker lock(&d->searchersMutex);
    const auto it = d->manualCameras.find(resource->getUrl());
    // Forgets the manual camera so that later passes do not find it again. The type has to match
    // too, so another kind of resource with the same URL leaves the entry in place.
    if (it != d->manualCameras.end() && it->resourceType && it->resourceType->getId() == resource->getTypeId())
        d->manualCameras.erase(it);
    if (keptForThePass)
        d->recentlyDeleted.insert(resource->getUniqueId());
}
