#pragma once

#include <memory>

#include <QtCore/QString>

class OvStorageResource;

// Process-wide registry of storage plug-ins by URL scheme. Thread-safe.
class OvStoragePluginFactory
{
public:
    // Returns a new storage that the caller owns.
    typedef OvStorageResource *(*StorageFactory)();

    OvStoragePluginFactory();
    ~OvStoragePluginFactory();

    // Created on first use; null after process-exit tear-down.
    static OvStoragePluginFactory *instance();

    // Replaces an earlier function for the same scheme; with isDefault the
    // function also becomes the default for URLs without a known scheme.
    void registerStoragePlugin(const QString &protocol, StorageFactory factory, bool isDefault);

    // A URL without "://" always gets the default plug-in's object; a scheme
    // without a plug-in gets it only with useDefaultForUnknownPrefix. Null
    // when nothing applies. The caller owns the result.
    OvStorageResource *createStorage(const QString &url, bool useDefaultForUnknownPrefix = true);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
