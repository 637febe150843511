#include "ovmain.h"

#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>

#include <atomic>

#include "business/ovbusinessmessagebus.h"
#include "business/ovbusinessruleprocessor.h"
#include "connection/ovappserverconnectionfactory.h"
#include "connection/ovcompatibilitychecker.h"
#include "connection/ovsessionmanager.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovsoftwareversion.h"
#include "devices/ovvirtualcameraresource.h"
#include "discovery/ovresourcediscoverymanager.h"
#include "foundation/ovlog.h"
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
    // The reload after lost events, in the main object's thread: the step it
    // is at and the timer of its next attempt (made by run()).
    enum class ReloadStep { None, Resources, Rules };
    ReloadStep reloadStep = ReloadStep::None;
    QTimer *reloadTimer = nullptr;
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
    // A reload runs here, in this thread's event loop, like every message.
    QObject::connect(messages, &OvProxyMessageProcessor::connectionReset, messages, [this] { reloadAfterReset(); });
    std::unique_ptr<QTimer> reloadTimer(new QTimer());
    reloadTimer->setSingleShot(true);
    QObject::connect(reloadTimer.get(), &QTimer::timeout, reloadTimer.get(), [this] { continueReload(); });
    d->reloadTimer = reloadTimer.get();

    const int port = ovProxyPort();
    // The sockets are IPv4: "any" means every IPv4 interface.
    auto *listener = new OvUniversalTcpListener(QHostAddress::AnyIPv4, port, maxConnections());
    listener->addHandler<OvProxyConnectionProcessor>("*", QStringLiteral("*"));
    // Serves the REST handlers registered at start-up ("onEvent").
    listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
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
    if (!needToStop())
        initResources();
    if (!needToStop())
        exec();

    // No connection may reach the pool, the rules or the message processor
    // once they start to go: the listener and its connections end first.
    listener->stop();
    OV_LOG("OvMain: listener stopped", OV_LOG_DEBUG);
    d->reloadTimer = nullptr;
    reloadTimer.reset();
    QObject::disconnect(messages, &OvProxyMessageProcessor::connectionReset, messages, nullptr);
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
    OV_LOG(QStringLiteral("Connect to vantrel server ") + url.toString(QUrl::RemovePassword), OV_LOG_INFO);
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
        if (connection->connectSync(connectInfo) == 0)
            break;
        if (needToStop())
            return false; // released by the stop: no failure of the server's
        OV_LOG(QStringLiteral("Can't connect to Vantrel: ") + QString::fromUtf8(connection->lastErrorText()),
               OV_LOG_WARNING);
        interruptibleSleep(kConnectRetryMs);
    }

    OvAppServerConnectionFactory::setDefaultProxyPort(connectInfo->proxyPort);
    if (!isCompatible(*connectInfo)) {
        OV_LOG(QStringLiteral("Incompatible Vantrel version detected! Giving up. Vantrel %1, Korvel %2.")
                   .arg(connectInfo->version.toString(), QLatin1String(kOvKorvelVersion)),
               OV_LOG_ERROR);
        return false;
    }

    for (;;) {
        if (needToStop())
            return false;
        if (initResourceTypes(connection))
            break;
        interruptibleSleep(kResourceTypesRetryMs);
    }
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
    bool reported = false;
    for (;;) {
        if (needToStop())
            return false;
        const QHostAddress address = resolveAddress(host);
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address.toIPv4Address() != 0)
            return true;
        if (!reported) {
            OV_LOG(QStringLiteral("Can't resolve appserverHost \"%1\"; trying again every second").arg(host),
                   OV_LOG_WARNING);
            reported = true;
        }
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

bool OvMain::tryLoadResources(const OvAppServerConnectionPtr &connection, OvResourceList *resources)
{
    OvResourceList list;
    if (connection && connection->getResources(list) == 0) {
        *resources = list;
        return true;
    }
    if (needToStop())
        return false;
    qWarning().noquote().nospace()
        << "OvAppServerResourceSearcher::findResources(): Can't get resources from appserver. Reason: "
        << (connection ? connection->lastErrorText() : QByteArray("no connection"));
    return false;
}

bool OvMain::tryLoadBusinessRules(const OvAppServerConnectionPtr &connection, OvBusinessEventRuleList *rules)
{
    OvBusinessEventRuleList list;
    if (connection && connection->getBusinessRules(list) == 0) {
        *rules = list;
        return true;
    }
    if (needToStop())
        return false;
    qDebug().noquote().nospace() << "OvMain::run(): Can't get business rules. Reason: "
                                 << (connection ? connection->lastErrorText() : QByteArray("no connection"));
    return false;
}

bool OvMain::loadResources(const OvAppServerConnectionPtr &connection, OvResourceList *resources)
{
    while (!needToStop()) {
        if (tryLoadResources(connection, resources))
            return true;
        interruptibleSleep(kLoadRetryMs);
    }
    return false;
}

bool OvMain::loadBusinessRules(const OvAppServerConnectionPtr &connection, OvBusinessEventRuleList *rules)
{
    while (!needToStop()) {
        if (tryLoadBusinessRules(connection, rules))
            return true;
        interruptibleSleep(kLoadRetryMs);
    }
    return false;
}

void OvMain::initResources()
{
    d->resourceProcessor.reset(new OvProxyResourceProcessor());
    d->discoveryManager.reset(new OvResourceDiscoveryManager());
    OvResourceDiscoveryManager::init(d->discoveryManager.get());
    d->discoveryManager->setResourceProcessor(d->resourceProcessor.get());

    const OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
    OvResourceList resources;
    if (!loadResources(connection, &resources))
        return;
    OvResourcePool::instance()->addResources(resources);
    int servers = 0;
    int cameras = 0;
    for (const OvResourcePtr &resource: qAsConst(resources)) {
        if (resource.dynamicCast<OvMediaServerResource>()) {
            OvProxyMessageProcessor::instance()->updateMediaServer(resource);
            ++servers;
        } else if (resource.dynamicCast<OvVirtualCameraResource>() || resource.dynamicCast<OvServerCamera>()) {
            ++cameras;
        }
    }
    OV_LOG(QStringLiteral("The resources are in: %1 media servers, %2 cameras (%3 resources)")
               .arg(servers).arg(cameras).arg(resources.size()),
           OV_LOG_INFO);

    OvBusinessEventRuleList rules;
    if (!loadBusinessRules(connection, &rules))
        return;
    addBusinessRules(rules);
    OV_LOG(QStringLiteral("The business rules are in: %1 rules").arg(rules.size()), OV_LOG_INFO);
}

void OvMain::reloadAfterReset()
{
    OV_LOG(QStringLiteral("Events from the central server were lost: loading resources and rules again"),
           OV_LOG_INFO);
    // A reload under way starts over: what it would bring is out of date.
    d->reloadStep = Private::ReloadStep::Resources;
    if (d->reloadTimer)
        d->reloadTimer->stop();
    continueReload();
}

void OvMain::continueReload()
{
    if (needToStop() || d->reloadStep == Private::ReloadStep::None)
        return;
    const OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
    if (d->reloadStep == Private::ReloadStep::Resources) {
        OvResourceList resources;
        if (!tryLoadResources(connection, &resources)) {
            if (d->reloadTimer)
                d->reloadTimer->start(kLoadRetryMs);
            return;
        }
        OvProxyMessageProcessor::instance()->applyReload(resources);
        d->reloadStep = Private::ReloadStep::Rules;
    }
    OvBusinessEventRuleList rules;
    if (!tryLoadBusinessRules(connection, &rules)) {
        if (d->reloadTimer)
            d->reloadTimer->start(kLoadRetryMs);
        return;
    }
    resetBusinessRules(rules);
    d->reloadStep = Private::ReloadStep::None;
    OV_LOG(QStringLiteral("Resources and rules loaded again: %1 rules").arg(rules.size()), OV_LOG_INFO);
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

void OvMain::addBusinessRules(const OvBusinessEventRuleList &rules)
{
    if (OvBusinessRuleProcessor *processor = OvBusinessRuleProcessor::instance()) {
        for (const OvBusinessEventRulePtr &rule: rules)
            processor->addBusinessRule(rule);
    }
}

void OvMain::resetBusinessRules(const OvBusinessEventRuleList &rules)
{
    if (OvBusinessRuleProcessor *processor = OvBusinessRuleProcessor::instance())
        processor->at_businessRuleReset(rules);
}
