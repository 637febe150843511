/*
 * Gives code that needs a storage object one with fixed answers, which touches no disk and keeps
 * no state.
 */
#pragma once

#include "devices/ovabstractstorageresource.h"

// A plug-in storage that stores nothing: every operation fails or reports 0.
class DevicesNullStorage: public OvStorageResource
{
public:
    // Null for every path and mode, so callers take their open-failure path.
    QIODevice *open(const QString &, QIODevice::OpenMode) override { return nullptr; }
    int getChunkLen() const override { return 0; }
    bool isStorageAvailable() override { return false; }
    bool isStorageAvailableForWriting() override { return false; }
    QFileInfoList getFileList(const QString &) override { return {}; }
    bool isNeedControlFreeSpace() override { return false; }
    qint64 getFreeSpace() override { return 0; }
    bool removeFile(const QString &) override { return false; }
    bool removeDir(const QString &) override { return false; }
    bool renameFile(const QString &, const QString &) override { return false; }
    bool isFileExists(const QString &) override { return false; }
    bool isDirExists(const QString &) override { return false; }
    qint64 getFileSize(const QString &) const override { return 0; }
    // The one answer that is not a failure, zero or empty: callers see a storage of real files
    // that is unavailable.
    bool isRealFiles() const override { return true; }
    qint64 getTotalSpace() override { return 0; }
};
