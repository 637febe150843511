#include "devices/ovstoragepluginfactory.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include "devices/ovabstractstorageresource.h"
#include "foundation/ovprocessinstance.h"

struct OvStoragePluginFactory::Private
{
    // Plug-ins register from start-up code while discovery may already be
    // creating storages in its own thread, so the map is locked.
    QMutex mutex;
    QHash<QString, StorageFactory> factories;
    StorageFactory defaultFactory = nullptr;
};

namespace {

OvProcessInstance<OvStoragePluginFactory> s_instance;

} // namespace

OvStoragePluginFactory::OvStoragePluginFactory(): d(new Private) {}
OvStoragePluginFactory::~OvStoragePluginFactory() = default;

OvStoragePluginFactory *OvStoragePluginFactory::instance()
{
    return s_instance.get();
}

void OvStoragePluginFactory::registerStoragePlugin(const QString &protocol, StorageFactory factory,
                                                   bool isDefault)
{
    QMutexLocker lock(&d->mutex);
    d->factories.insert(protocol, factory);
    if (isDefault)
        d->defaultFactory = factory;
}

OvStorageResource *OvStoragePluginFactory::createStorage(const QString &url,
                                                         bool useDefaultForUnknownPrefix)
{
    StorageFactory chosen = nullptr;
    {
        QMutexLocker lock(&d->mutex);
        const int prefixEnd = url.indexOf(QLatin1String("://"));
        if (prefixEnd == -1) {
            chosen = d->defaultFactory;
        } else {
            chosen = d->factories.value(url.left(prefixEnd), nullptr);
            if (!chosen && useDefaultForUnknownPrefix)
                chosen = d->defaultFactory;
        }
    }
    // The plug-in runs outside the lock: it may well ask the factory again.
    return chosen ? chosen() : nullptr;
}
