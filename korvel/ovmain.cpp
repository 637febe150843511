#include "ovmain.h"

#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>

#include <atomic>

#include "business/ovbusinessmessagebus.h"
#include "business/ovbusinessruleprocessor.h"
#include "connection/ovappserverconnectionfactory.h"
#include "connection/ovcentralservertlspolicy.h"
#include "connection/ovcompatibilitychecker.h"
#include "connection/ovmessagesource.h"
#include "connection/ovsessionmanager.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovsoftwareversion.h"
#include "devices/ovvirtualcameraresource.h"
#include "discovery/ovresourcediscoverymanager.h"
#include "foundation/ovlog.h"
#include "foundation/ovretrylog.h"
#include "network/ovresolveaddress.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"
#include "resource/ovresourcepool.h"
#include "resource/ovresourcetype.h"
#include "resource/ovservercamerafactory.h"
#include "ovconnectorthread.h"
#include "ovkorvelservice.h"
#include "ovkorvelsettings.h"
#include "ovproxybusinessruleprocessor.h"
#include "ovproxyconnectionprocessor.h"
#include "ovproxymessageprocessor.h"
#include "ovproxyresourceprocessor.h"
#include "ovrelayworkers.h"
#include "ovtestenvironment.h"

namespace {

constexpr int kMaxConnections = 1000;

// The tests fill the slots with fewer connections through the environment;
// only fewer than the default are taken.
int maxConnections()
{
    return ovTestSettingFromEnvironment("KORVEL_MAX_CONNECTIONS", 1, kMaxConnections - 1, kMaxConnections);
}
// Retry periods of the connect phase and the loads.
constexpr int kConnectRetryMs = 1000;
constexpr int kResourceTypesRetryMs = 1000;
constexpr int kResolveRetryMs = 1000;
constexpr int kLoadRetryMs = 5500;
constexpr int kEventStreamReconnectMs = 3000;
// The first load waits this long at most for the event stream's first
// Initial (or its failure): a load taken after the Initial misses nothing
// that changed before the stream opened, so the stream's opening needs no
// second load.
constexpr int kStreamFirstOutcomeWaitMs = 5000;
// A load that starts over while its request waits sends the next at once and
// drops the answer that comes; at most this many such answers are awaited
// (a request that trickles may be slow to end), then the next waits.
constexpr int kMaxAbandonedLoadRequests = 2;
// The HTTP client's thread makes the client at once; this only bounds the
// wait should that thread be held up.
constexpr int kHttpClientStartMs = 10000;

const char *const kOwnComponent = "Korvel";
const char *const kCentralServerComponent = "VTS";

} // namespace

QList<OvCompatibilityItem> ovLocalCompatibilityItems()
{
    static const char *const rows[][3] = {
        {"2.0", "MediaServer", "2.1"}, {"2.0", "MediaServer", "1.6"}, {"2.1", "MediaServer", "2.0"},
        {"2.1", "MediaServer", "1.6"}, {"1.6", "MediaServer", "2.0"}, {"1.6", "MediaServer", "2.1"},
        {"2.0", "Client", "1.6"}, {"2.1", "Client", "2.0"}, {"2.1", "Client", "1.6"},
        {"1.6", "Client", "2.0"},
        {"2.0", "android", "2.1"}, {"2.1", "android", "2.0"}, {"2.1", "android", "1.6"},
        {"1.6", "android", "2.0"}, {"1.6", "android", "2.1"}, {"1.6", "android", "1.4"},
        {"1.6", "android", "1.5"}, {"1.6", "android", "1.6"},
        {"2.0", "mobile2", "2.1"}, {"2.0", "mobile2", "1.5"}, {"2.0", "mobile2", "1.6"},
        {"2.1", "mobile2", "2.0"}, {"2.1", "mobile2", "1.6"}, {"1.5", "mobile2", "2.0"},
        {"1.5", "mobile2", "1.6"}, {"1.6", "mobile2", "2.1"},
    };
    QList<OvCompatibilityItem> items;
    for (const auto &row: rows)
        items.append(OvCompatibilityItem(QLatin1String(row[0]), QLatin1String(row[1]), QLatin1String(row[2])));
    return items;
}

struct OvMain::Private
{
    int argc = 0;
    char **argv = nullptr;
    std::atomic<OvUniversalTcpListener *> listener{nullptr};
    // Made by the initial load; deleted by the teardown after the listener.
    std::unique_ptr<OvProxyResourceProcessor> resourceProcessor;
    // Published and handed the resource processor, never started. Made and
    // deleted in the main object's thread.
    std::unique_ptr<OvResourceDiscoveryManager> discoveryManager;
    bool tornDown = false;
    std::atomic<bool> started{false};
    // The load of resources and rules, in the main object's thread's event
    // loop: the step it is at and the timer of its next attempt (made by
    // run()). The first load and every reload go through it.
    enum class LoadStep { None, Resources, Rules };
    LoadStep loadStep = LoadStep::None;
    QTimer *loadTimer = nullptr;
    // The first attempt waits for the stream's first outcome.
    bool attemptMade = false;
    // The initial load has applied its resources, its rules.
    bool resourcesIn = false;
    bool rulesIn = false;
    // The stream has brought an Initial since the start.
    bool streamOpened = false;
    // Failed attempts of the step in a row, for the growing pause.
    int loadFailures = 0;
    // Takes the answers of the load's requests in this thread, whose event
    // loop runs (the stream is read) while they wait; made by run().
    OvRawReplyReceiver *loadReplies = nullptr;
    // The request that waits for its answer, with what was pushed since it
    // went out; null when none waits.
    std::unique_ptr<OvPendingLoad> pendingLoad;
    // Requests of loads that started over, whose answers are dropped.
    QSet<int> abandonedRequests;
    // The load started over while the request waited and no more may be
    // abandoned: its answer is dropped and the first step asked for again
    // once it (or an abandoned one) has come.
    bool requestSuperseded = false;

    OvRetryLog connectLog;
    OvRetryLog typesLog;
    OvRetryLog hostLog;
    OvRetryLog resourcesLog;
    OvRetryLog rulesLog;
    // The connect phase that repeats while the central server's version is
    // not ours, and the address it named last.
    OvRetryLog versionLog;
    QString toldUrl;
};

OvMain::OvMain(int argc, char **argv):
    d(new Private)
{
    d->argc = argc;
    d->argv = argv;
}

OvMain::~OvMain()
{
    teardown();
}

OvUniversalTcpListener *OvMain::listener() const
{
    return d->listener.load(std::memory_order_acquire);
}

void OvMain::pleaseStop()
{
    OvLongRunnable::pleaseStop();
    // Long loops of this thread (applying a load) look at it.
    requestInterruption();
    // After the flag: whatever the thread sends from now on sees the stop
    // first or is refused by the client.
    if (OvSessionManager *sessions = OvSessionManager::instance())
        emit sessions->aboutToBeStopped();
}

void OvMain::teardown()
{
    if (d->tornDown)
        return;
    d->tornDown = true;
    quit();
    stop();
    if (!d->started.load(std::memory_order_acquire))
        return; // never ran: nothing was built
    OV_LOG("OvMain: thread stopped", OV_LOG_DEBUG);
    delete d->listener.exchange(nullptr, std::memory_order_acq_rel);
    OV_LOG("OvMain: listener deleted", OV_LOG_DEBUG);
    d->resourceProcessor.reset();
    OV_LOG("OvMain: resource processor deleted", OV_LOG_DEBUG);
}

void OvMain::run()
{
    d->started.store(true, std::memory_order_release);
    // The business event connector is moved into this worker so its slots run
    // off the main object's thread.
    std::unique_ptr<QThread> worker(new OvConnectorThread());
    worker->start(QThread::InheritPriority);

    // Created here first, so the message processor belongs to this thread even
    // when a relay thread asks for it before the connect phase.
    OvProxyMessageProcessor *messages = OvProxyMessageProcessor::instance();
    // The loads run here, in this thread's event loop, like every message.
    QObject::connect(messages, &OvProxyMessageProcessor::connectionReset, messages, [this] { reloadAfterReset(); });
    QObject::connect(messages, &OvProxyMessageProcessor::streamOpened, messages, [this] { at_streamOpened(); });
    QObject::connect(messages, &OvProxyMessageProcessor::streamClosed, messages, [this] { at_streamClosed(); });
    QObject::connect(messages, &OvProxyMessageProcessor::streamReopened, messages, [this] { at_streamReopened(); });
    std::unique_ptr<OvRawReplyReceiver> loadReplies(new OvRawReplyReceiver(
        [this](const OvHTTPRawResponse &response, int handle) { at_loadReply(response, handle); }));
    d->loadReplies = loadReplies.get();
    std::unique_ptr<QTimer> loadTimer(new QTimer());
    loadTimer->setSingleShot(true);
    QObject::connect(loadTimer.get(), &QTimer::timeout, loadTimer.get(), [this] { continueLoad(); });
    d->loadTimer = loadTimer.get();

    // Their threads' descriptors are taken now: a client that comes first
    // may find none left.
    if (OvRelayWorkers *workers = OvRelayWorkers::instance())
        workers->start();

    const int port = ovProxyPort();
    // The sockets are IPv4: "any" means every IPv4 interface.
    auto *listener = new OvUniversalTcpListener(QHostAddress::AnyIPv4, port, maxConnections());
    listener->addHandler<OvProxyConnectionProcessor>("*", QStringLiteral("*"));
    // Serves the REST handlers registered at start-up ("onEvent").
    listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
    // Relayed requests are accepted and carried on by the relay's threads.
    OvProxyConnectionProcessor::relayInEventLoops(listener);
    d->listener.store(listener, std::memory_order_release);
    listener->start(QThread::InheritPriority);

    // Belongs to this thread; the message processor's slots fill it.
    std::unique_ptr<OvResourcePool> pool(new OvResourcePool());
    OvResourcePool::setInstance(pool.get());

    createRuleProcessor();

    while (!needToStop()) {
        if (connectToCentralServer())
            break;
        interruptibleSleep(kConnectRetryMs);
    }
    if (!needToStop()) {
        initResources();
        exec();
    }

    // No connection may reach the pool, the rules or the message processor
    // once they start to go: the listener and its connections end first.
    listener->stop();
    OV_LOG("OvMain: listener stopped", OV_LOG_DEBUG);
    d->loadTimer = nullptr;
    loadTimer.reset();
    // An answer still to come is dropped with its receiver.
    d->loadReplies = nullptr;
    loadReplies.reset();
    d->pendingLoad.reset();
    d->abandonedRequests.clear();
    QObject::disconnect(messages, &OvProxyMessageProcessor::connectionReset, messages, nullptr);
    QObject::disconnect(messages, &OvProxyMessageProcessor::streamOpened, messages, nullptr);
    QObject::disconnect(messages, &OvProxyMessageProcessor::streamClosed, messages, nullptr);
    QObject::disconnect(messages, &OvProxyMessageProcessor::streamReopened, messages, nullptr);
    messages->fini();
    worker->exit(0);
    worker->wait();
    worker.reset();
    destroyRuleProcessor();
    OvResourceDiscoveryManager::init(nullptr);
    d->discoveryManager.reset();
    OvResourcePool::setInstance(nullptr);
    pool.reset();
    OV_LOG("OvMain: resource pool released", OV_LOG_DEBUG);
}

void OvMain::initConnectionFactory(QSettings &settings)
{
    const QUrl url = ovCentralServerUrl(settings);
    // Once for the phases that repeat while the version is refused.
    const QString shown = url.toString(QUrl::RemovePassword);
    if (!d->versionLog.isFailing() || shown != d->toldUrl)
        OV_LOG(QStringLiteral("Connect to vantrel server ") + shown, OV_LOG_INFO);
    d->toldUrl = shown;
    OvAppServerConnectionFactory::setAuthKey(ovProxyAuthKey(settings));
    OvAppServerConnectionFactory::setDefaultUrl(url);
    OvAppServerConnectionFactory::setDefaultFactory(&OvServerCameraFactory::instance());
    // The central server is on this host: its port is one that the relay
    // may reach on 127.0.0.1.
    OvProxyMessageProcessor::instance()->setCentralServerPort(url.port());
}

bool OvMain::isCompatible(const OvConnectInfo &connectInfo) const
{
    // The central server's table counts only when it knows more than ours.
    const OvCompatibilityChecker remote(connectInfo.compatibilityItems);
    const OvCompatibilityChecker local(ovLocalCompatibilityItems());
    const OvCompatibilityChecker &checker = remote.size() > local.size() ? remote : local;
    return checker.isCompatible(QLatin1String(kOwnComponent), OvSoftwareVersion(kOvKorvelVersion),
                                QLatin1String(kCentralServerComponent), connectInfo.version);
}

bool OvMain::startHttpClient()
{
    OvSessionManager *sessions = OvSessionManager::instance();
    if (!sessions)
        return false;
    emit sessions->aboutToBeStarted();
    QElapsedTimer timer;
    timer.start();
    while (!sessions->isReady() && timer.elapsed() < kHttpClientStartMs) {
        if (needToStop())
            return false;
        QThread::msleep(2);
    }
    return !needToStop();
}

bool OvMain::connectToCentralServer()
{
    QSettings &settings = ovSettings();
    if (!startHttpClient())
        return false;
    initConnectionFactory(settings);

    const OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
    if (!connection)
        return false;
    OvConnectInfoPtr connectInfo(new OvConnectInfo());
    for (;;) {
        if (needToStop())
            return false;
        const int status = connection->connectSync(connectInfo);
        if (status == 0)
            break;
        if (needToStop())
            return false; // released by the stop: no failure of the server's
        const QByteArray reason = connection->lastErrorText();
        const QString failure = QStringLiteral("Can't connect to Vantrel: ") + QString::fromUtf8(reason);
        // A refused certificate is told by the policy that refused it; the
        // attempt is counted here all the same, for the line of the return.
        const bool refused = OvCentralServerTlsPolicy::isCertificateRefusal(status, connection->url());
        const OvLogLevel level = refused ? OV_LOG_DEBUG : OV_LOG_WARNING;
        // The first failure also says which settings name the server.
        d->connectLog.failed(d->connectLog.isFailing() ? failure : failure + QStringLiteral("; ") + ovCentralServerSettingsHint(),
                             failure, level);
        interruptibleSleep(kConnectRetryMs);
    }
    d->connectLog.succeeded(QStringLiteral("Connected to Vantrel"));

    OvAppServerConnectionFactory::setDefaultProxyPort(connectInfo->proxyPort);
    if (!isCompatible(*connectInfo)) {
        d->versionLog.failed(QStringLiteral("Incompatible Vantrel version detected! Giving up. Vantrel %1, Korvel %2.")
                                 .arg(connectInfo->version.toString(), QLatin1String(kOvKorvelVersion)),
                             QString(), OV_LOG_ERROR);
        return false;
    }
    d->versionLog.succeeded(QStringLiteral("The version of Vantrel is compatible: Vantrel %1, Korvel %2")
                                .arg(connectInfo->version.toString(), QLatin1String(kOvKorvelVersion)));

    for (;;) {
        if (needToStop())
            return false;
        QString failure;
        if (initResourceTypes(connection, &failure))
            break;
        if (needToStop())
            return false;
        d->typesLog.failed(QStringLiteral("Can't get resource types: ") + failure);
        interruptibleSleep(kResourceTypesRetryMs);
    }
    d->typesLog.succeeded(QStringLiteral("The resource types are in"));
    OvResource::startCommandProc();

    if (!waitForAppserverHost(settings))
        return false;
    initEventChannel(settings);
    OvProxyMessageProcessor::instance()->run();
    return true;
}

bool OvMain::waitForAppserverHost(QSettings &settings)
{
    const QString host = ovAppserverHost(settings);
    for (;;) {
        if (needToStop())
            return false;
        const QHostAddress address = resolveAddress(host);
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address.toIPv4Address() != 0) {
            d->hostLog.succeeded(QStringLiteral("appserverHost \"%1\" resolves").arg(host));
            return true;
        }
        d->hostLog.failed(QStringLiteral("Can't resolve appserverHost \"%1\"; trying again every second").arg(host));
        interruptibleSleep(kResolveRetryMs);
    }
}

void OvMain::initEventChannel(QSettings &settings)
{
    QUrl url = ovCentralServerUrl(settings);
    url.setPath(QStringLiteral("/events/"));
    url.setQuery(QStringLiteral("version=%1&format=pb").arg(QLatin1String(kOvKorvelVersion)));
    const QByteArray key = ovProxyAuthKey(settings).toLatin1();
    OvProxyMessageProcessor::instance()->init(url, key, kEventStreamReconnectMs);
}

void OvMain::loadFailed(bool resources, const QByteArray &reason)
{
    if (resources) {
        d->resourcesLog.failed(
            QStringLiteral("OvAppServerResourceSearcher::findResources(): Can't get resources from appserver. Reason: ")
            + QString::fromUtf8(reason));
    } else {
        d->rulesLog.failed(QStringLiteral("OvMain::run(): Can't get business rules. Reason: ")
                           + QString::fromUtf8(reason));
    }
}

void OvMain::initResources()
{
    d->resourceProcessor.reset(new OvProxyResourceProcessor());
    d->discoveryManager.reset(new OvResourceDiscoveryManager());
    OvResourceDiscoveryManager::init(d->discoveryManager.get());
    d->discoveryManager->setResourceProcessor(d->resourceProcessor.get());

    d->loadStep = Private::LoadStep::Resources;
    if (d->loadTimer)
        d->loadTimer->start(kStreamFirstOutcomeWaitMs);
}

void OvMain::at_streamOpened()
{
    if (d->streamOpened)
        return;
    d->streamOpened = true;
    if (!d->attemptMade) {
        startLoadAttempt();
        return;
    }
    // An attempt of the resources still to be sent sees what changed before.
    if (d->loadStep == Private::LoadStep::Resources && !d->pendingLoad)
        return;
    OV_LOG(QStringLiteral("The event stream opened after the load had begun: loading resources and rules "
                          "again for what changed meanwhile"),
           OV_LOG_INFO);
    restartLoad();
}

void OvMain::at_streamReopened()
{
    // Whatever the numbers of its first message say: across a restart of the
    // central server they show nothing of what changed.
    if (d->attemptMade) {
        OV_LOG(QStringLiteral("The event stream opened again: loading resources and rules again for what "
                              "changed while it was closed"),
               OV_LOG_INFO);
    }
    restartLoad();
}

void OvMain::at_streamClosed()
{
    // A stream that fails before it opens holds the first load no longer.
    if (!d->attemptMade && !d->streamOpened)
        startLoadAttempt();
}

void OvMain::reloadAfterReset()
{
    OV_LOG(QStringLiteral("Events from the central server were lost: loading resources and rules again"),
           OV_LOG_INFO);
    restartLoad();
}

void OvMain::restartLoad()
{
    // A load under way starts over: what it would bring is out of date.
    d->loadStep = Private::LoadStep::Resources;
    d->loadFailures = 0;
    d->requestSuperseded = false;
    if (d->pendingLoad) {
        if (d->abandonedRequests.size() >= kMaxAbandonedLoadRequests) {
            // The new request goes once an answer awaited has come.
            d->requestSuperseded = true;
            if (d->loadTimer)
                d->loadTimer->stop();
            return;
        }
        d->abandonedRequests.insert(d->pendingLoad->handle());
        d->pendingLoad.reset();
    }
    startLoadAttempt();
}

void OvMain::startLoadAttempt()
{
    // From the event loop, not inside the event source's signal.
    if (d->loadTimer)
        d->loadTimer->start(0);
}

int OvMain::loadRetryDelayMs() const
{
    // The stream's growing pause, never below the loads' own period.
    return int(qMax<qint64>(kLoadRetryMs, OvMessageSource::Pacing().backoffMs(d->loadFailures - 1)));
}

void OvMain::retryLoadLater()
{
    ++d->loadFailures;
    if (d->loadTimer)
        d->loadTimer->start(loadRetryDelayMs());
}

void OvMain::continueLoad()
{
    if (needToStop() || d->loadStep == Private::LoadStep::None || d->pendingLoad || !d->loadReplies)
        return;
    d->attemptMade = true;
    const bool resources = d->loadStep == Private::LoadStep::Resources;
    const OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
    if (!connection) {
        loadFailed(resources, QByteArrayLiteral("no connection"));
        retryLoadLater();
        return;
    }
    // Pushed from now on: applied at once, and over the answer.
    const bool first = resources ? !d->resourcesIn : !d->rulesIn;
    std::unique_ptr<OvPendingLoad> load = OvProxyMessageProcessor::instance()->startLoad(
        resources ? OvPendingLoad::Kind::Resources : OvPendingLoad::Kind::Rules,
        first ? OvPendingLoad::Purpose::FirstLoad : OvPendingLoad::Purpose::Reload);
    const char *const slot = SLOT(at_reply(OvHTTPRawResponse,int));
    const int handle = resources ? connection->sendGetResources(d->loadReplies, slot)
                                 : connection->sendGetBusinessRules(d->loadReplies, slot);
    if (handle < 0) {
        loadFailed(resources, QByteArrayLiteral("no HTTP client"));
        retryLoadLater();
        return;
    }
    load->setRequest(connection, handle);
    d->pendingLoad = std::move(load);
}

void OvMain::at_loadReply(const OvHTTPRawResponse &response, int handle)
{
    if (d->abandonedRequests.remove(handle)) {
        if (d->requestSuperseded && !needToStop())
            restartLoad();
        return;
    }
    if (!d->pendingLoad || handle != d->pendingLoad->handle())
        return;
    // Ends on every way out of here.
    std::unique_ptr<OvPendingLoad> load = std::move(d->pendingLoad);
    const OvAppServerConnectionPtr connection = load->connection();
    const bool forResources = load->kind() == OvPendingLoad::Kind::Resources;
    if (needToStop())
        return; // released by the stop: no failure of the server's
    if (d->requestSuperseded) {
        d->requestSuperseded = false;
        startLoadAttempt();
        return;
    }

    OvResourceList resources;
    OvBusinessEventRuleList rules;
    const int status = forResources ? connection->readResources(response, resources)
                                    : connection->readBusinessRules(response, rules);
    if (needToStop())
        return; // a large answer takes long to read
    if (status != 0) {
        loadFailed(forResources, connection->lastErrorText());
        retryLoadLater();
        return;
    }
    if (!load->notedPushesComplete()) {
        OV_LOG(QStringLiteral("More changes were pushed while the load waited for its answer than korvel notes: "
                              "asking for it again"),
               OV_LOG_INFO);
        startLoadAttempt();
        return;
    }
    if (forResources) {
        applyResources(std::move(load), resources);
        d->loadStep = Private::LoadStep::Rules;
        d->loadFailures = 0;
        continueLoad();
        return;
    }
    d->loadStep = Private::LoadStep::None;
    d->loadFailures = 0;
    // The load replaces the rules: rules pushed before it was asked for are
    // in it, or were deleted since; those pushed while it waited count over it.
    OvProxyMessageProcessor::instance()->applyLoadedRules(std::move(load), rules);
    if (!d->rulesIn) {
        d->rulesIn = true;
        d->rulesLog.succeeded(QStringLiteral("The business rules are in: %1 rules").arg(rules.size()),
                              OvRetryLog::Tell::Always);
    } else {
        d->rulesLog.succeeded(QStringLiteral("The business rules are in"));
        OV_LOG(QStringLiteral("Resources and rules loaded again: %1 rules").arg(rules.size()), OV_LOG_INFO);
    }
}

void OvMain::applyResources(std::unique_ptr<OvPendingLoad> &&load, const OvResourceList &resources)
{
    OvProxyMessageProcessor::instance()->applyLoadedResources(std::move(load), resources, !d->resourcesIn);
    if (d->resourcesIn) {
        d->resourcesLog.succeeded(QStringLiteral("The resources are in"));
        return;
    }
    d->resourcesIn = true;
    int servers = 0;
    int cameras = 0;
    for (const OvResourcePtr &resource: resources) {
        if (resource.dynamicCast<OvMediaServerResource>())
            ++servers;
        else if (resource.dynamicCast<OvVirtualCameraResource>() || resource.dynamicCast<OvServerCamera>())
            ++cameras;
    }
    d->resourcesLog.succeeded(QStringLiteral("The resources are in: %1 media servers, %2 cameras (%3 resources)")
                                  .arg(servers).arg(cameras).arg(resources.size()),
                              OvRetryLog::Tell::Always);
}

void OvMain::createRuleProcessor()
{
    OvBusinessRuleProcessor::init(new OvProxyBusinessRuleProcessor());
}

void OvMain::destroyRuleProcessor()
{
    // Both belong to this thread and go with it, before the pool: nothing of
    // theirs outlives the application object.
    OvBusinessRuleProcessor::fini();
    OvBusinessMessageBus::destroyInstance();
}
