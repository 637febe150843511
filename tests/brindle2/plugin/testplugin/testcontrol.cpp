// The control function of the test plug-in (the plug-in over the fake Media
// SDK and device backends): the test host scripts the fakes and the usage
// key through it. One command per call, answered by a number (-1: unknown):
//   usageKey <key>             the key of the next initialisations' usage records
//   mfxInit <status>           what opening a session answers
//   mfxQueryVersion <status>
//   mfxImplementation <impl>   what QueryIMPL reports
//   deviceFailures <n>         the next n device creations fail
//   textureMemory <bytes>      what every device reports as free
//   adapterCount <n>
//   reportClock <ms>           moves the clock of the failure lines on
//   devicesCreated             answers the devices made so far
//   usageRecordId              answers the plug-in's usage record id
//   lockOrderViolations        answers the switcher mutexes taken under the plug-in's
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "plugin/brindleplugin.h"
#include "plugin/lockorder.h"
#include "quicksync/fakedevice/fakedevice.h"
#include "quicksync/fakesdk/fakemediasdk.h"

extern "C" QObject *qt_plugin_instance();

extern "C" Q_DECL_EXPORT int brindle2TestControl(const char *command)
{
    const QStringList words = QString::fromUtf8(command).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString name = words.value(0);
    const QString value = words.value(1);
    if (name == QLatin1String("usageKey")) {
        BrindlePlugin::setUsageKeyForTest(value);
    } else if (name == QLatin1String("mfxInit")) {
        fakemfx::script().initStatus = mfxStatus(value.toInt());
    } else if (name == QLatin1String("mfxQueryVersion")) {
        fakemfx::script().queryVersionStatus = mfxStatus(value.toInt());
    } else if (name == QLatin1String("mfxImplementation")) {
        fakemfx::script().implementation = mfxIMPL(value.toInt());
    } else if (name == QLatin1String("deviceFailures")) {
        fakedevice::script().createDeviceFailures = value.toInt();
    } else if (name == QLatin1String("textureMemory")) {
        fakedevice::script().availableTextureMemory = value.toULongLong();
    } else if (name == QLatin1String("adapterCount")) {
        fakedevice::script().adapterCount = value.toUInt();
    } else if (name == QLatin1String("reportClock")) {
        BrindlePlugin::advanceReportClockForTest(value.toInt());
    } else if (name == QLatin1String("devicesCreated")) {
        return fakedevice::counters().devicesCreated;
    } else if (name == QLatin1String("lockOrderViolations")) {
        return lockOrderViolationsForTest();
    } else if (name == QLatin1String("usageRecordId")) {
        auto *plugin = qobject_cast<BrindlePlugin *>(qt_plugin_instance());
        return plugin ? int(plugin->usageRecordIdForTest()) : -1;
    } else {
        return -1;
    }
    return 0;
}
