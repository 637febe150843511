#include "ovmain.h"

#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>

#include <atomic>

#include "foundation/ovlog.h"
#include "ovkorvelsettings.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"
#include "resource/ovresourcepool.h"
#include "ovproxyconnectionprocessor.h"
#include "ovproxymessageprocessor.h"

namespace {

constexpr int kMaxConnections = 1000;

} // namespace

struct OvMain::Private
{
    int argc = 0;
    char **argv = nullptr;
    std::atomic<OvUniversalTcpListener *> listener{nullptr};
    // The resource processor that the initial load creates is owned here and
    // deleted after the listener.
    std::unique_ptr<QObject> resourceProcessor;
    bool tornDown = false;
    std::atomic<bool> started{false};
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
    std::unique_ptr<QThread> worker(new QThread());
    worker->start(QThread::InheritPriority);

    // Created here first, so the message processor belongs to this thread even
    // when a relay thread asks for it before the connect phase.
    OvProxyMessageProcessor::instance();

    const int port = ovProxyPort();
    // The sockets are IPv4: "any" means every IPv4 interface.
    auto *listener = new OvUniversalTcpListener(QHostAddress::AnyIPv4, port, kMaxConnections);
    listener->addHandler<OvProxyConnectionProcessor>("*", QStringLiteral("*"));
    // Serves the REST handlers registered at start-up ("onEvent").
    listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
    d->listener.store(listener, std::memory_order_release);
    listener->start(QThread::InheritPriority);

    // Belongs to this thread; the message processor's slots fill it.
    std::unique_ptr<OvResourcePool> pool(new OvResourcePool());
    OvResourcePool::setInstance(pool.get());

    // Still to come at this point, in this order: the program's rule
    // processor, the connect loop to the central server and the initial load.
    // Each of those loops ends once needToStop() is set.

    if (!needToStop())
        exec();

    worker->exit(0);
    worker->wait();
    worker.reset();
    OvResourcePool::setInstance(nullptr);
    pool.reset();
}
