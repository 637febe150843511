/*
 * Keeps the process-wide time source in one holder; callers get a shared pointer, so a replaced
 * source outlives their use of it.
 */
#include "ovservertimesource.h"

#include "ovinstalledinstance.h"

namespace {

OvInstalledInstance<OvServerTimeSource> g_source;

} // namespace

OvServerTimeSource::~OvServerTimeSource() = default;

std::shared_ptr<OvServerTimeSource> OvServerTimeSource::instance()
{
    return g_source.get();
}

void OvServerTimeSource::setInstance(std::shared_ptr<OvServerTimeSource> source)
{
    g_source.set(std::move(source));
}
