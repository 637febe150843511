#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <memory>

#include "business/ovabstractbusinessaction.h"
#include "business/ovbusinesseventrule.h"
#include "connection/ovmessage.h"
#include "ovpendingload.h"
#include "resource/ovid.h"
#include "resource/resource_fwd.h"

template <class T>
class OvProcessInstance;

// Keeps korvel in step with the central server after the initial load: it
// applies pushed resource changes to the pool and keeps the set of targets
// the relay may reach: every port of the network addresses of every known
// media server and, while a server is known, 127.0.0.1 on the ports the
// installation names (the central server's port and the ports of the
// servers' "url" and "apiUrl"). A server that lists 127.0.0.1 among its
// addresses opens every port of it, as any listed address. Nothing is
// allowed until the first server is known.
//
// One instance per process, belonging to the main object's thread (which
// asks for it first); its slots, the apply operations and the load
// operations run there.
// isAllowedAddress() is called from the relay's connection threads. The set
// changes under the mutex, a server (or a whole reload) at a time, so a
// reader sees it before or after each change. A change costs the changed
// server's addresses, not a rebuild from every server.
class OvProxyMessageProcessor: public QObject
{
    Q_OBJECT

public:
    // The process-wide instance; created on first call, null after exit-time
    // destruction.
    static OvProxyMessageProcessor *instance();

    ~OvProxyMessageProcessor() override;

    // Creates the event source for the stream's URL, with the auth key and
    // the delay before a reconnect after an error, and connects it and the
    // rule signals (to the rule processor, which must exist). Once.
    void init(const QUrl &url, const QByteArray &authKey, int reconnectTimeoutMs);
    // Stops and deletes the event source; in the owning thread, before its
    // event loop ends for good.
    void fini();

    // Stores (or replaces) the media server under its id with what its
    // address list and URLs open now, in place of what it opened before.
    // Null addresses in a list are skipped: they never widen the set. A
    // resource that is not a media server is stored as an empty entry.
    void updateMediaServer(const OvResourcePtr &resource);
    // Drops the resource's id and what it opened; an address another server
    // still lists stays allowed.
    void removeMediaServer(const OvResourcePtr &resource);

    // Every port of the address is a target: a known server lists it.
    bool isAllowedAddress(const QHostAddress &address) const;
    // The relay may connect to address:port.
    bool isAllowedTarget(const QHostAddress &address, int port) const;
    // The central server's port on this host (setting "port"), a target on
    // 127.0.0.1 while a server is known; 0 for none.
    void setCentralServerPort(int port);

    // A changed or new resource from the central server. Media servers,
    // cameras (flagged foreigner, so the pool never initialises them) and
    // users update the pooled resource of that id or are added; a server
    // then replaces its entry and the set is rebuilt. Other kinds (layouts,
    // storages) change nothing.
    void applyResourceChange(const OvResourcePtr &resource);
    // Removes the pooled resource of that id, own or foreign; a media server
    // also leaves the set. An unknown id changes nothing.
    void applyResourceDelete(const OvId &id);
    // A complete load after events were lost: every resource updates the
    // pooled one or is added (cameras flagged foreigner), resources the load
    // no longer holds leave the pool, and the media servers of the load
    // become the whole map before the set is rebuilt once.
    void applyReload(const OvResourceList &resources);

    // A load's answer may be older than what the stream pushes while its
    // request waits. The stream is read meanwhile and every push applied at
    // once; what is pushed of the kind the load brings then wins over the
    // answer. startLoad() begins a load: the object it returns notes the
    // pushes of its kind (resources: changes and deletions; rules: changes,
    // deletions and resets) until it is deleted, and a newer one takes the
    // noting over. The answer then goes through applyLoadedResources() or
    // applyLoadedRules(), which take the load and end it.
    std::unique_ptr<OvPendingLoad> startLoad(OvPendingLoad::Kind kind, OvPendingLoad::Purpose purpose);
    // The resources of a load: the first one adds every resource to the pool
    // and registers every media server; a later one is applied as
    // applyReload(). A resource pushed since the load began stays as the
    // push left it (added, changed or deleted). load may be null: nothing
    // was noted. An interruption requested of the calling thread (a stop)
    // ends this and applyReload() between two resources, or two parts of
    // the pool's filing: what is left of the load is not applied.
    void applyLoadedResources(std::unique_ptr<OvPendingLoad> &&load, const OvResourceList &resources, bool first);
    // The rules of a load replace the rule processor's; the rule messages
    // pushed since the load began are then applied again, in their order. A
    // stop ends it between two rules, or two of those messages.
    void applyLoadedRules(std::unique_ptr<OvPendingLoad> &&load, const OvBusinessEventRuleList &rules);

signals:
    // Events were lost: the main object reloads.
    void connectionReset();
    // The stream brought an Initial message: it is open (after
    // connectionReset when the sequence shows a gap).
    void streamOpened();
    // A stream opened again after a break: what changed meanwhile is
    // unknown.
    void streamReopened();
    // An event request ended, well or not.
    void streamClosed();
    void businessRuleChanged(const OvBusinessEventRulePtr &rule);
    void businessRuleDeleted(int id);
    void businessActionReceived(const OvAbstractBusinessActionPtr &action);
    // The central server replaced every rule.
    void businessRuleReset(const OvBusinessEventRuleList &rules);

public slots:
    // Opens the event stream.
    void run();
    void at_messageReceived(const OvMessage &message);
    void at_connectionClosed(const QString &reason);
    void at_connectionReset();

private:
    friend class OvProcessInstance<OvProxyMessageProcessor>;
    OvProxyMessageProcessor();
    // Updates or adds the resource in the pool; false, and nothing done, for
    // a kind the relay does not follow unless anyKind.
    bool poolResource(const OvResourcePtr &resource, bool anyKind);
    // Applies one pushed message.
    void apply(const OvMessage &message);
    // Notes one pushed message into the waiting load's notes.
    void note(OvPendingLoad::Notes &notes, const OvMessage &message);
    // applyReload() leaving the resources of those ids as they are.
    void replaceResources(const OvResourceList &resources, const QSet<OvId> &untouched);

    struct Private;
    std::unique_ptr<Private> d;
};
