#include "ovpendingload.h"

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
