#include "devices/ovstoragepluginfactory.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include "devices/ovabstractstorageresource.h"

struct OvStoragePluginFactory::Private
{
    // Plug-ins register from start-up code while discovery may already be
    // creating storages in its own thread, so the map is locked.
    QMutex mutex;
    QHash<QString, StorageFactory> factories;
    StorageFactory defaultFactory = nullptr;
};

namespace {

QAtomicPointer<OvStoragePluginFactory> s_instance;
QAtomicInt s_destroyed;

struct InstanceCleaner
{
    ~InstanceCleaner()
    {
        s_destroyed.storeRelease(1);
        delete s_instance.fetchAndStoreOrdered(nullptr);
    }
} s_cleaner;

} // namespace

OvStoragePluginFactory::OvStoragePluginFactory(): d(new Private) {}
OvStoragePluginFactory::~OvStoragePluginFactory() = default;

OvStoragePluginFactory *OvStoragePluginFactory::instance()
{
    if (s_destroyed.loadAcquire())
        return nullptr;
    OvStoragePluginFactory *current = s_instance.loadAcquire();
    if (current)
        return current;
    auto *created = new OvStoragePluginFactory();
    if (s_instance.testAndSetOrdered(nullptr, created))
        return created;
    delete created;
    return s_instance.loadAcquire();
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
