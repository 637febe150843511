/*
 * Hands out local ids from one process-wide counter, which is read and changed under a single
 * mutex.
 */
#include "ovid.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include "foundation/ovprocessinstance.h"

namespace {

constexpr int kLastLocalId = 0x7FFFFFFF;

OvProcessInstance<QMutex> s_localIdMutex;
int g_localIdCounter = 0x3FFFFFFF;

} // namespace

QMutex *OvId::localIdMutex()
{
    return s_localIdMutex.get();
}

OvId OvId::nextLocalId()
{
    QMutexLocker lock(localIdMutex());
    // Testing before the increment keeps the counter from overflowing. From its initial value the
    // first id is 0x40000000.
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
