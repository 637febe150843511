#include "ovid.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <atomic>
#include <cstdlib>

namespace {

constexpr int kLastLocalId = 0x7FFFFFFF;

std::atomic<QMutex *> g_localIdMutex{nullptr};
std::atomic<bool> g_localIdMutexTornDown{false};
int g_localIdCounter = 0x3FFFFFFF;

void destroyLocalIdMutex()
{
    g_localIdMutexTornDown.store(true);
    delete g_localIdMutex.exchange(nullptr);
}

} // namespace

QMutex *OvId::localIdMutex()
{
    QMutex *mutex = g_localIdMutex.load(std::memory_order_acquire);
    if (mutex || g_localIdMutexTornDown.load())
        return mutex;

    QMutex *created = new QMutex();
    QMutex *expected = nullptr;
    if (!g_localIdMutex.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        delete created;
        return expected;
    }
    std::atexit(&destroyLocalIdMutex);
    return created;
}

OvId OvId::nextLocalId()
{
    QMutexLocker lock(localIdMutex());
    if (g_localIdCounter >= kLastLocalId)
        return OvId(0);
    return OvId(++g_localIdCounter);
}

void OvId::setLocalIdCounterForTest(int counter)
{
    QMutexLocker lock(localIdMutex());
    g_localIdCounter = counter;
}

int OvId::localIdCounterForTest()
{
    QMutexLocker lock(localIdMutex());
    return g_localIdCounter;
}
