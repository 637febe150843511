#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

// The object that the factory function "createJVPluginInstance" of a
// plug-in SDK library returns. The manager only calls release(), the fourth
// operation, when it lets go of the object; the others belong to the SDK.
class OvSdkPluginObject
{
public:
    virtual void *queryInterface(const char *interfaceId) = 0;
    virtual unsigned int addRef() = 0;
    virtual unsigned int interfaceVersion() const = 0;
    virtual unsigned int release() = 0;

protected:
    ~OvSdkPluginObject() = default;
};

// Loads plug-in libraries from the plug-in directory and the application
// directory: Qt plug-ins of the client plug-in interface, which get the
// process's log and are initialised, and SDK plug-ins, whose factory
// function is called. Keeps what it loaded for its lifetime (unloading and
// releasing it on destruction) and lists the loaded Qt plug-ins by
// interface. Any thread may call; calls serialise on one lock.
class PluginManager: public QObject
{
    Q_OBJECT

public:
    enum PluginType
    {
        QtPlugin = 1,
        SdkPlugin = 2
    };

    explicit PluginManager(const QString &pluginDir = QString(), QObject *parent = nullptr);
    ~PluginManager() override;

    // The process-wide manager, created by the first call with its
    // directory (later arguments are ignored) and deleted at process exit.
    static PluginManager *instance(const QString &pluginDir = QString());
    // Deletes the process-wide manager, so that the next instance() call
    // makes a new one. Nothing may use the old one any more, nor any plug-in
    // or decoder it loaded.
    static void destroyInstanceForTest();

    // Loads, from every search directory, the kinds the PluginType flags
    // select. A directory loaded twice adds its plug-ins again.
    void loadPlugins(int flags = QtPlugin);

    // The loaded Qt plug-ins that implement the interface T (found by its
    // interface id), in load order.
    template <class T>
    QList<T *> findPlugins() const
    {
        QList<T *> found;
        for (QObject *root: qtPluginRoots()) {
            if (T *plugin = qobject_cast<T *>(root))
                found << plugin;
        }
        return found;
    }

    QList<QObject *> qtPluginRoots() const;
    QList<OvSdkPluginObject *> sdkPlugins() const;

signals:
    // After each plug-in that was loaded and brought up; emitted in the
    // loading thread.
    void pluginLoaded();

private:
    bool loadQtPlugin(const QString &path);
    bool loadSdkPlugin(const QString &path);

    struct Private;
    std::unique_ptr<Private> d;
};
