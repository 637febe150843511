#include "resource/ovhostprobe.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

namespace {

QMutex g_probeMutex;
std::shared_ptr<OvHostProbe> g_probe;

} // namespace

OvHostProbe::~OvHostProbe() = default;

std::shared_ptr<OvHostProbe> OvHostProbe::instance()
{
    QMutexLocker lock(&g_probeMutex);
    return g_probe;
}

void OvHostProbe::setInstance(std::shared_ptr<OvHostProbe> probe)
{
    QMutexLocker lock(&g_probeMutex);
    g_probe = std::move(probe);
}
