/*
 * Keeps one process-wide record behind a mutex; setting and getting copy it whole, so a reader
 * never sees half an update.
 */
#include "business/ovemailbranding.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

namespace {

QMutex g_brandingMutex;
OvEmailBranding g_branding;

} // namespace

void ovSetEmailBranding(const OvEmailBranding &branding)
{
    QMutexLocker lock(&g_brandingMutex);
    g_branding = branding;
}

OvEmailBranding ovEmailBranding()
{
    QMutexLocker lock(&g_brandingMutex);
    return g_branding;
}
