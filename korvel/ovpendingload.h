#pragma once

#include <QtCore/QList>
#include <QtCore/QSet>

#include <memory>

#include "connection/ovappserverconnection.h"
#include "connection/ovmessage.h"
#include "resource/ovid.h"

class OvProxyMessageProcessor;

// One load's request to the central server, from just before it is sent
// until its answer is taken or the load is dropped: the request (its
// connection and handle), what the event stream pushed meanwhile of the kind
// the load brings, and its end. A load's answer may be older than those
// pushes, which then win over it.
//
// Made by OvProxyMessageProcessor::startLoad(), which hands it the pushes
// while it lives; deleting it ends the noting, so that no way out of a load
// leaves the processor noting for an answer that never comes. Once sent, an
// answer awaited for kWaitToldMs is told once at INFO, with what korvel
// waits for. Lives in the main object's thread, like the processor's slots;
// deleted before the processor.
class OvPendingLoad
{
public:
    enum class Kind { Resources, Rules };
    enum class Purpose { FirstLoad, Reload };
    // At most this many pushed resources (or rule messages) are noted.
    static constexpr int kMaxNotedPushes = 4096;
    static constexpr int kWaitToldMs = 5000;

    ~OvPendingLoad();
    OvPendingLoad(const OvPendingLoad &) = delete;
    OvPendingLoad &operator=(const OvPendingLoad &) = delete;

    Kind kind() const;
    // The request as sent; the connection is kept until the load ends.
    void setRequest(const OvAppServerConnectionPtr &connection, int handle);
    OvAppServerConnectionPtr connection() const;
    // The request's handle; -1 until setRequest().
    int handle() const;

    // False once more was pushed than can be noted: the answer is out of
    // date, and is not to be applied.
    bool notedPushesComplete() const;
    // The resources pushed (changed or deleted) since the load began.
    QSet<OvId> pushedResources() const;
    // The rule messages pushed since the load began, in their order.
    QList<OvMessage> pushedRules() const;

private:
    friend class OvProxyMessageProcessor;
    OvPendingLoad(OvProxyMessageProcessor *processor, Kind kind, Purpose purpose);
    // Pushes of another kind than the load's are not noted.
    void noteResource(const OvId &id);
    void noteRule(const OvMessage &message);
    // The processor notes into a newer load from now on.
    void detach();
    void tellWait();

    struct Private;
    std::unique_ptr<Private> d;
};
