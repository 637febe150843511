#include "pluginmanager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QLibrary>
#include <QtCore/QPluginLoader>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QSharedPointer>
#include <QtCore/QStringList>

#include <algorithm>
#include <atomic>

#include "decoders/ovabstractvideodecoder.h"
#include "foundation/ovlog.h"

namespace {

std::atomic<PluginManager *> g_instance{nullptr};

typedef void *(*CreatePluginInstance)();

void logPath(const char *text, const QString &path, OvLogLevel level)
{
    if (OvLog::instance()->logLevel() >= level)
        OV_LOG(QString::fromLatin1(text).arg(path), level);
}

} // namespace

struct PluginManager::Private
{
    QString pluginDir;
    QList<QSharedPointer<QPluginLoader>> qtPlugins;
    QList<OvSdkPluginObject *> sdkPlugins;
    // Recursive, so that a receiver of pluginLoaded may ask for plug-ins.
    mutable QRecursiveMutex mutex;

    QStringList searchDirs() const;
};

QStringList PluginManager::Private::searchDirs() const
{
    QStringList dirs;
    if (!pluginDir.isEmpty())
        dirs << QDir(pluginDir).absolutePath();
    dirs << QDir(QCoreApplication::applicationDirPath()).absolutePath();
    dirs.removeDuplicates();
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

PluginManager::PluginManager(const QString &pluginDir, QObject *parent):
    QObject(parent),
    d(new Private)
{
    d->pluginDir = pluginDir;
}

PluginManager::~PluginManager()
{
    for (const QSharedPointer<QPluginLoader> &loader: d->qtPlugins)
        loader->unload();
    for (OvSdkPluginObject *plugin: d->sdkPlugins)
        plugin->release();
}

PluginManager *PluginManager::instance(const QString &pluginDir)
{
    PluginManager *manager = g_instance.load(std::memory_order_acquire);
    if (manager)
        return manager;
    struct Holder
    {
        ~Holder() { delete g_instance.exchange(nullptr); }
    };
    static Holder holder;
    auto *created = new PluginManager(pluginDir);
    PluginManager *expected = nullptr;
    if (!g_instance.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        delete created;
        return expected;
    }
    return created;
}

void PluginManager::destroyInstanceForTest()
{
    delete g_instance.exchange(nullptr);
}

void PluginManager::loadPlugins(int flags)
{
    QMutexLocker lock(&d->mutex);
    for (const QString &dir: d->searchDirs()) {
        const QStringList entries = QDir(dir).entryList(QDir::Files | QDir::Readable, QDir::NoSort);
        for (const QString &entry: entries) {
            if (!QLibrary::isLibrary(entry))
                continue;
            const QString path = dir + QLatin1Char('/') + entry;
            if (flags & QtPlugin)
                loadQtPlugin(path);
            if (flags & SdkPlugin)
                loadSdkPlugin(path);
        }
    }
}

bool PluginManager::loadQtPlugin(const QString &path)
{
    QSharedPointer<QPluginLoader> loader(new QPluginLoader(path));
    // A file without plug-in metadata is no plug-in at all; one that has
    // it but cannot load (a library it needs is missing, say) is a plug-in
    // the operator wants to hear about, with the loader's reason.
    if (loader->metaData().isEmpty()) {
        logPath("Library %1 is not plugin", path, OV_LOG_DEBUG);
        return false;
    }
    if (!loader->load()) {
        if (OvLog::instance()->logLevel() >= OV_LOG_WARNING)
            OV_LOG(QStringLiteral("Failed to load plugin %1: %2").arg(path, loader->errorString()), OV_LOG_WARNING);
        return false;
    }
    auto *plugin = dynamic_cast<OvAbstractClientPlugin *>(loader->instance());
    if (!plugin) {
        loader->unload();
        return false;
    }
    plugin->initializeLog(OvLog::instance());
    if (!plugin->initialize()) {
        logPath("Failed to initialize plugin %1", path, OV_LOG_ERROR);
        // Nothing of a rejected plug-in stays running in the host: its
        // object goes (and with it whatever it started), and so does the
        // library unless something else holds it.
        loader->unload();
        return false;
    }
    logPath("Successfully loaded plugin %1", path, OV_LOG_WARNING);
    d->qtPlugins << loader;
    emit pluginLoaded();
    return true;
}

bool PluginManager::loadSdkPlugin(const QString &path)
{
    QLibrary library(path);
    if (!library.load())
        return false;
    auto create = reinterpret_cast<CreatePluginInstance>(library.resolve("createJVPluginInstance"));
    auto *plugin = create ? static_cast<OvSdkPluginObject *>(create()) : nullptr;
    if (!plugin) {
        // Every file of the folders is tried: one that makes no object is
        // let go again (it stays loaded only while another loader holds it,
        // a kept Qt plug-in say), as a rejected Qt plug-in is.
        library.unload();
        return false;
    }
    // The library stays loaded for the object it made.
    logPath("Successfully loaded JV plugin %1", path, OV_LOG_WARNING);
    d->sdkPlugins << plugin;
    emit pluginLoaded();
    return true;
}

QList<QObject *> PluginManager::qtPluginRoots() const
{
    QMutexLocker lock(&d->mutex);
    QList<QObject *> roots;
    for (const QSharedPointer<QPluginLoader> &loader: d->qtPlugins)
        roots << loader->instance();
    return roots;
}

QList<OvSdkPluginObject *> PluginManager::sdkPlugins() const
{
    QMutexLocker lock(&d->mutex);
    return d->sdkPlugins;
}
