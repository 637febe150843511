/*
 * Keeps the installed host probe in one process-wide holder, which setInstance() fills and
 * instance() reads.
 */
#include "resource/ovhostprobe.h"

#include "foundation/ovinstalledinstance.h"

namespace {

OvInstalledInstance<OvHostProbe> g_probe;

} // namespace

OvHostProbe::~OvHostProbe() = default;

std::shared_ptr<OvHostProbe> OvHostProbe::instance()
{
    return g_probe.get();
}

void OvHostProbe::setInstance(std::shared_ptr<OvHostProbe> probe)
{
    g_probe.set(std::move(probe));
}
