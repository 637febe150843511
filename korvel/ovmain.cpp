#include "ovmain.h"

#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>

#include <atomic>

#include <unistd.h>

#include "foundation/ovlog.h"
#include "ovkorvelsettings.h"
#include "ovproxyconnectionprocessor.h"
#include "ovproxylistener.h"
#include "ovproxymessageprocessor.h"

namespace {

constexpr int kMaxConnections = 1000;

std::unique_ptr<OvConnectionRunner> createProxyProcessor(int socket, const QByteArray &request)
{
    return std::unique_ptr<OvConnectionRunner>(new OvProxyConnectionProcessor(socket, request));
}

// The "events" entry's REST processor (with the "onEvent" handler) plugs in
// here. Until it does, such a connection is closed without an answer, as the
// relay does with what it refuses.
std::unique_ptr<OvConnectionRunner> createRestProcessor(int socket, const QByteArray &)
{
    ::close(socket);
    return nullptr;
}

} // namespace

struct OvMain::Private
{
    int argc = 0;
    char **argv = nullptr;
    std::atomic<OvProxyListener *> listener{nullptr};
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

OvProxyListener *OvMain::listener() const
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
    auto *listener = new OvProxyListener(QHostAddress::Any, port, kMaxConnections);
    listener->addHandler(QStringLiteral("*"), QStringLiteral("*"), createProxyProcessor);
    listener->addHandler(QStringLiteral("HTTP"), QStringLiteral("events"), createRestProcessor);
    d->listener.store(listener, std::memory_order_release);
    listener->start(QThread::InheritPriority);
    OV_LOG(QStringLiteral("Listening for proxy connections on port %1").arg(listener->isListening() ? listener->port() : port), OV_LOG_INFO);

    // Still to come at this point, in this order: the resource pool, the
    // program's rule processor, the connect loop to the central server and the
    // initial load. Each of those loops ends once needToStop() is set.

    if (!needToStop())
        exec();

    worker->exit(0);
    worker->wait();
    worker.reset();
}
