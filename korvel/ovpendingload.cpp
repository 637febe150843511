#include "ovpendingload.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include "foundation/ovlog.h"
#include "ovproxymessageprocessor.h"

struct OvPendingLoad::Private
{
    // Null once a newer load notes the pushes, or the processor forgot it.
    OvProxyMessageProcessor *processor = nullptr;
    Kind kind = Kind::Resources;
    Purpose purpose = Purpose::FirstLoad;
    OvAppServerConnectionPtr connection;
    int handle = -1;
    QSet<OvId> pushedResources;
    QList<OvMessage> pushedRules;
    bool overflow = false;
    QElapsedTimer sent;
    std::unique_ptr<QTimer> waitTimer;
};

OvPendingLoad::OvPendingLoad(OvProxyMessageProcessor *processor, Kind kind, Purpose purpose):
    d(new Private)
{
    d->processor = processor;
    d->kind = kind;
    d->purpose = purpose;
}

OvPendingLoad::~OvPendingLoad()
{
    if (d->processor)
        d->processor->endLoad(this);
}

OvPendingLoad::Kind OvPendingLoad::kind() const
{
    return d->kind;
}

void OvPendingLoad::setRequest(const OvAppServerConnectionPtr &connection, int handle)
{
    d->connection = connection;
    d->handle = handle;
    d->sent.start();
    d->waitTimer.reset(new QTimer());
    d->waitTimer->setSingleShot(true);
    // A coarse timer may fire a little early; the line rounds the time.
    QObject::connect(d->waitTimer.get(), &QTimer::timeout, d->waitTimer.get(), [this] { tellWait(); });
    d->waitTimer->start(kWaitToldMs);
}

OvAppServerConnectionPtr OvPendingLoad::connection() const
{
    return d->connection;
}

int OvPendingLoad::handle() const
{
    return d->handle;
}

bool OvPendingLoad::notedPushesComplete() const
{
    return !d->overflow;
}

QSet<OvId> OvPendingLoad::pushedResources() const
{
    return d->pushedResources;
}

QList<OvMessage> OvPendingLoad::pushedRules() const
{
    return d->pushedRules;
}

void OvPendingLoad::noteResource(const OvId &id)
{
    if (d->overflow || d->kind != Kind::Resources)
        return;
    d->pushedResources.insert(id);
    if (d->pushedResources.size() > kMaxNotedPushes) {
        d->overflow = true;
        d->pushedResources.clear();
    }
}

void OvPendingLoad::noteRule(const OvMessage &message)
{
    if (d->overflow || d->kind != Kind::Rules)
        return;
    d->pushedRules.append(message);
    if (d->pushedRules.size() > kMaxNotedPushes) {
        d->overflow = true;
        d->pushedRules.clear();
    }
}

void OvPendingLoad::detach()
{
    d->processor = nullptr;
}

void OvPendingLoad::tellWait()
{
    const QString what = d->kind == Kind::Resources ? QStringLiteral("resources") : QStringLiteral("business rules");
    const QString load = d->purpose == Purpose::FirstLoad ? QStringLiteral("the first load") : QStringLiteral("a reload");
    OV_LOG(QStringLiteral("Waiting for the central server's answer to the request for the %1 (%2), sent %3 s ago")
               .arg(what, load)
               .arg((d->sent.elapsed() + 500) / 1000),
           OV_LOG_INFO);
}
