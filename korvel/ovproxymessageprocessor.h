#pragma once

#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>

#include <memory>

#include "resource/resource_fwd.h"

template <class T>
class OvProcessInstance;

// Keeps the set of targets the relay may reach: the network addresses of every
// known media server, plus 127.0.0.1 once the first server is known. Empty
// (nothing allowed) until then.
//
// One instance per process. isAllowedAddress() is called from the relay's
// connection threads; registrations run in the main object's thread. The set is
// replaced whole under the mutex, so a reader sees the old or the new set.
//
// The initial load and the central server's event stream register servers
// through updateMediaServer/removeMediaServer; both are yet to be connected.
class OvProxyMessageProcessor: public QObject
{
    Q_OBJECT

public:
    // The process-wide instance; created on first call, null after exit-time
    // destruction. Belongs to the thread that first asks.
    static OvProxyMessageProcessor *instance();

    ~OvProxyMessageProcessor() override;

    // Stores (or replaces) the media server under its id and rebuilds the
    // allowed set from every stored server's current address list. Null
    // addresses in a list are skipped: they never widen the set. A resource
    // that is not a media server is stored as an empty entry.
    void updateMediaServer(const OvResourcePtr &resource);
    // Drops the resource's id and rebuilds; an address another server still
    // lists stays allowed.
    void removeMediaServer(const OvResourcePtr &resource);

    bool isAllowedAddress(const QHostAddress &address) const;

private:
    friend class OvProcessInstance<OvProxyMessageProcessor>;
    OvProxyMessageProcessor();
    // Rebuilds the allowed set from the map; the caller holds the mutex.
    void updateAllowedAddresses();

    struct Private;
    std::unique_ptr<Private> d;
};
