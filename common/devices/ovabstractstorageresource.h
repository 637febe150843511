#pragma once

#include <memory>

#include <QtCore/QFileInfoList>
#include <QtCore/QIODevice>

#include "resource/ovresource.h"

class OvAbstractMediaStreamDataProvider;

class OvAbstractStorageResource;
typedef OvSharedResourcePointer<OvAbstractStorageResource> OvAbstractStorageResourcePtr;
typedef OvSharedResourcePointerList<OvAbstractStorageResource> OvAbstractStorageResourceList;

// Display data of one storage URL scheme; all texts empty for an unknown one.
struct OvStorageProtocolDescription
{
    QString protocol;
    QString name;
    QString urlTemplate;
    QString urlPattern;
};

// One place where a media server records its archive. Data fields are guarded
// by the resource mutex; the bitrate sources by a mutex of their own. A
// storage starts Offline.
class OvAbstractStorageResource: public OvResource
{
    Q_OBJECT
    Q_PROPERTY(qint64 spaceLimit READ getSpaceLimit WRITE setSpaceLimit)
    Q_PROPERTY(int maxStoreTime READ getMaxStoreTime WRITE setMaxStoreTime)

public:
    OvAbstractStorageResource();
    ~OvAbstractStorageResource() override;

    // Reads "spaceLimit" (decimal 64-bit) and "usedForWriting" (decimal,
    // non-zero = true) after the base keys; absent keys leave fields alone.
    void deserialize(const QMap<QString, QString> &parameters) override;

    // "storage://" followed by the URL.
    QString getUniqueId() const override;

    virtual float getTotalBitrate() const;
    virtual float getWeight() const;
    virtual double getLoad() const;

    qint64 getSpaceLimit() const;
    void setSpaceLimit(qint64 value);
    int getMaxStoreTime() const;
    void setMaxStoreTime(int value);
    bool isUsedForWriting() const;
    void setUsedForWriting(bool value);
    quint16 getStorageIndex() const;
    void setStorageIndex(quint16 value);

    // The set does not own the providers: a provider must be removed from
    // every storage before it is destroyed.
    void addBitrateSource(OvAbstractMediaStreamDataProvider *provider);
    void removeBitrateSource(OvAbstractMediaStreamDataProvider *provider);

    // Scheme names are compared case-sensitively.
    static OvStorageProtocolDescription getProtocolDescription(const QString &protocol);

signals:
    void archiveRangeChanged(const OvAbstractStorageResourcePtr &resource,
                             qint64 newStartTimeMs, qint64 newEndTimeMs);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

Q_DECLARE_METATYPE(OvAbstractStorageResourcePtr)

// The storage that storage plug-ins implement. The system itself calls none of
// the operations below; they are the plug-ins' contract.
class OvStorageResource: public OvAbstractStorageResource
{
    Q_OBJECT
public:
    OvStorageResource();
    ~OvStorageResource() override;

    void setUrl(const QString &url) override;

    // The returned device is owned by the caller; null when it cannot open.
    virtual QIODevice *open(const QString &fileName, QIODevice::OpenMode openMode) = 0;
    virtual int getChunkLen() const = 0;
    virtual bool isStorageAvailable() = 0;
    virtual bool isStorageAvailableForWriting() = 0;
    virtual QFileInfoList getFileList(const QString &dirName) = 0;
    virtual bool isNeedControlFreeSpace() = 0;
    virtual qint64 getFreeSpace() = 0;
    virtual bool removeFile(const QString &url) = 0;
    virtual bool removeDir(const QString &url) = 0;
    virtual bool renameFile(const QString &oldName, const QString &newName) = 0;
    virtual bool isFileExists(const QString &url) = 0;
    virtual bool isDirExists(const QString &url) = 0;
    virtual qint64 getFileSize(const QString &url) const = 0;
    virtual bool isRealFiles() const = 0;
    virtual bool isCatalogAccessible();
    virtual qint64 getTotalSpace() = 0;
};
