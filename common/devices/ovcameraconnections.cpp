/*
 * Holds two process-wide hooks, an object pointer and a factory function pointer, in atomics so
 * that threads can read or replace them without a lock. Both start null.
 */
#include "devices/ovcameraconnections.h"


#include <atomic>

namespace {

std::atomic<QObject *> g_connector{nullptr};
std::atomic<std::shared_ptr<OvCameraSaveConnection> (*)()> g_saveFactory{nullptr};

} // namespace

QObject *ovBusinessEventConnector()
{
    return g_connector.load();
}

void ovSetBusinessEventConnector(QObject *connector)
{
    g_connector.store(connector);
}

std::shared_ptr<OvCameraSaveConnection> ovCreateCameraSaveConnection()
{
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
    // factory in between.
    auto factory = g_saveFactory.load();
    return factory ? factory() : std::shared_ptr<OvCameraSaveConnection>();
}

void ovSetCameraSaveConnectionFactory(std::shared_ptr<OvCameraSaveConnection> (*factory)())
{
    g_saveFactory.store(factory);
}
