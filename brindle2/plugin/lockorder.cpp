/*
 * Keeps a per-thread count of held plug-in mutexes, so that taking a switcher's mutex meanwhile is
 * counted, though not prevented.
 */
#include "lockorder.h"

#include <atomic>

namespace {

thread_local int t_pluginMutexDepth = 0;
std::atomic<int> g_violations{0};

} // namespace

PluginMutexLocker::PluginMutexLocker(QMutex *mutex): m_mutex(mutex)
{
    m_mutex->lock();
    ++t_pluginMutexDepth;
}

PluginMutexLocker::~PluginMutexLocker()
{
    unlock();
}

void PluginMutexLocker::unlock()
{
    // Lets the destructor follow an early unlock without releasing twice.
    if (!m_locked)
        return;
    m_locked = false;
    --t_pluginMutexDepth;
    m_mutex->unlock();
}

SwitcherMutexLocker::SwitcherMutexLocker(QMutex *mutex): m_mutex(mutex)
{
    if (t_pluginMutexDepth > 0)
        ++g_violations;
    m_mutex->lock();
}

int lockOrderViolationsForTest()
{
    return g_violations.load();
}
