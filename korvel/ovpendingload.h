#pragma once

#include <QtCore/QList>
#include <QtCore/QSet>

#include <memory>

#include "connection/ovappserverconnection.h"
#include "connection/ovmessage.h"
#include "resource/ovid.h"

// One load's request to the central server, from just before it is sent
// until its answer is taken or the load is dropped: the request (its
// connection and handle), what the event stream pushed meanwhile of the kind
// the load brings, and its end. A load's answer may be older than those
// pushes, which then win over it.
//
// Made by OvProxyMessageProcessor::startLoad(), which notes the pushes into
// the load's notes while it lives. The processor holds the notes weakly, so
// that they end with the load: no way out of a load leaves the processor
// noting for an answer that never comes. Once sent, an answer awaited for
// kWaitToldMs is told once at INFO, with what korvel waits for. Lives in the
// main object's thread, like the processor's slots.
class OvPendingLoad
{
public:
    enum class Kind { Resources, Rules };
    enum class Purpose { FirstLoad, Reload };
    // At most this many pushed resources (or rule messages) are noted.
    static constexpr int kMaxNotedPushes = 4096;
    static constexpr int kWaitToldMs = 5000;

    // What the load notes of the pushes: the ids of the resources changed or
    // deleted, or the rule messages (changes, deletions, resets) in their
    // order. Past kMaxNotedPushes nothing is kept, and the answer is out of
    // date.
    class Notes
    {
    public:
        // One pushed message; one of another kind than the load's is not
        // noted.
        void note(const OvMessage &message);

    private:
        friend class OvPendingLoad;
        explicit Notes(Kind kind);

        const Kind m_kind;
        bool m_overflow = false;
        QSet<OvId> m_resources;
        QList<OvMessage> m_rules;
    };

    OvPendingLoad(Kind kind, Purpose purpose);
    ~OvPendingLoad();
    OvPendingLoad(const OvPendingLoad &) = delete;
    OvPendingLoad &operator=(const OvPendingLoad &) = delete;

    Kind kind() const;
    // The request as sent; the connection is kept until the load ends.
    void setRequest(const OvAppServerConnectionPtr &connection, int handle);
    OvAppServerConnectionPtr connection() const;
    // The request's handle; -1 until setRequest().
    int handle() const;

    // For whoever reads the stream: the notes end with the load, and nothing
    // else may keep them.
    std::weak_ptr<Notes> notes() const;
    // False once more was pushed than can be noted: the answer is out of
    // date, and is not to be applied.
    bool notedPushesComplete() const;
    // The resources pushed (changed or deleted) since the load began.
    QSet<OvId> pushedResources() const;
    // The rule messages pushed since the load began, in their order.
    QList<OvMessage> pushedRules() const;

private:
    void tellWait();

    struct Private;
    std::unique_ptr<Private> d;
};
