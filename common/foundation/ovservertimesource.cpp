#include "ovservertimesource.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

namespace {

QMutex g_sourceMutex;
std::shared_ptr<OvServerTimeSource> g_source;

} // namespace

OvServerTimeSource::~OvServerTimeSource() = default;

std::shared_ptr<OvServerTimeSource> OvServerTimeSource::instance()
{
    QMutexLocker lock(&g_sourceMutex);
    return g_source;
}

void OvServerTimeSource::setInstance(std::shared_ptr<OvServerTimeSource> source)
{
    QMutexLocker lock(&g_sourceMutex);
    g_source = std::move(source);
}
