#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <memory>

// Keeps the set of targets the relay may reach: the network addresses of every
// known media server, plus 127.0.0.1 once the first server is known. Empty
// (nothing allowed) until then.
//
// One instance per process. isAllowedAddress() is called from the relay's
// connection threads; registrations run in the main object's thread. The set is
// replaced whole under the mutex, so a reader sees the old or the new set.
//
// Media servers are known here by their resource id and their address list
// (what the server resource reports as its network addresses); the event
// stream and the initial load, which feed this from the resource model, hook
// in through updateMediaServer/removeMediaServer.
class OvProxyMessageProcessor: public QObject
{
    Q_OBJECT

public:
    // The process-wide instance; created on first call, null after exit-time
    // destruction. Belongs to the thread that first asks.
    static OvProxyMessageProcessor *instance();

    ~OvProxyMessageProcessor() override;

    // Stores (or replaces) the server's entry and rebuilds the allowed set.
    // Null addresses in the list are skipped: they never widen the set.
    void updateMediaServer(const QString &id, const QList<QHostAddress> &addresses);
    // Drops the server's entry and rebuilds; an address another server still
    // lists stays allowed.
    void removeMediaServer(const QString &id);

    bool isAllowedAddress(const QHostAddress &address) const;

private:
    OvProxyMessageProcessor();
    // Rebuilds the allowed set from the map; the caller holds the mutex.
    void updateAllowedAddresses();

    struct Private;
    std::unique_ptr<Private> d;
};
