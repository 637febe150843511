/*
 * Keeps the settings of an archive storage, sums the bitrate of the providers registered with it
 * and describes the known storage URL schemes. Settings are read and written under the resource
 * mutex, whether they come from deserialize() or from the setters. The provider set has its own
 * mutex, so summing bitrates does not hold up access to the settings.
 */
#include "devices/ovabstractstorageresource.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

#include "resource/ovabstractmediastreamdataprovider.h"

struct OvAbstractStorageResource::Private
{
    qint64 spaceLimit = 0;
    int maxStoreTime = 0;
    bool usedForWriting = false;
    quint16 storageIndex = 0;

    mutable QMutex bitrateMutex;
    QSet<OvAbstractMediaStreamDataProvider *> bitrateSources;
};

OvAbstractStorageResource::OvAbstractStorageResource(): d(new Private)
{
    setStatus(Offline);
}

OvAbstractStorageResource::~OvAbstractStorageResource() = default;

void OvAbstractStorageResource::deserialize(const QMap<QString, QString> &parameters)
{
    // The base reads its keys before the lock below is taken, so no lock taken here covers both
    // steps as one change.
    OvResource::deserialize(parameters);

    QMutexLocker lock(resourceMutex());
    const auto spaceLimit = parameters.constFind(QStringLiteral("spaceLimit"));
    // A key that is present but unreadable sets the limit to 0, because toLongLong() returns 0 on
    // failure.
    if (spaceLimit != parameters.constEnd())
        d->spaceLimit = spaceLimit.value().toLongLong();
    const auto usedForWriting = parameters.constFind(QStringLiteral("usedForWriting"));
    // Goes through a number: "1" and "-1" give true, while "0" and also the word "true" give
    // false.
    if (usedForWriting != parameters.constEnd())
        d->usedForWriting = usedForWriting.value().toInt() != 0;
}

QString OvAbstractStorageResource::getUniqueId() const
{
    return QLatin1String("storage://") + getUrl();
}

float OvAbstractStorageResource::getTotalBitrate() const
{
    // Held during every getBitrate() call, so removeBitrateSource() waits for a running sum and
    // the provider is no longer used here once it returns. A getBitrate() that added or removed a
    // source of this storage would deadlock, as the mutex is not recursive.
    QMutexLocker lock(&d->bitrateMutex);
    float total = 0;
    for (const OvAbstractMediaStreamDataProvider *provider: d->bitrateSources)
        total += provider->getBitrate();
    return total;
}

float OvAbstractStorageResource::getWeight() const
{
    return 1.0f;
}

double OvAbstractStorageResource::getLoad() const
{
    return 0.0;
}

qint64 OvAbstractStorageResource::getSpaceLimit() const
{
    QMutexLocker lock(resourceMutex());
    return d->spaceLimit;
}

void OvAbstractStorageResource::setSpaceLimit(qint64 value)
{
    QMutexLocker lock(resourceMutex());
    d->spaceLimit = value;
}

int OvAbstractStorageResource::getMaxStoreTime() const
{
    QMutexLocker lock(resourceMutex());
    return d->maxStoreTime;
}

void OvAbstractStorageResource::setMaxStoreTime(int value)
{
    QMutexLocker lock(resourceMutex());
    d->maxStoreTime = value;
}

bool OvAbstractStorageResource::isUsedForWriting() const
{
    QMutexLocker lock(resourceMutex());
    return d->usedForWriting;
}

void OvAbstractStorageResource::setUsedForWriting(bool value)
{
    QMutexLocker lock(resourceMutex());
    d->usedForWriting = value;
}

quint16 OvAbstractStorageResource::getStorageIndex() const
{
    QMutexLocker lock(resourceMutex());
    return d->storageIndex;
}

void OvAbstractStorageResource::setStorageIndex(quint16 value)
{
    QMutexLocker lock(resourceMutex());
    d->storageIndex = value;
}

void OvAbstractStorageResource::addBitrateSource(OvAbstractMediaStreamDataProvider *provider)
{
    QMutexLocker lock(&d->bitrateMutex);
    // A set, so a provider added twice counts once in the total and a single removal takes it out.
    d->bitrateSources.insert(provider);
}

void OvAbstractStorageResource::removeBitrateSource(OvAbstractMediaStreamDataProvider *provider)
{
    QMutexLocker lock(&d->bitrateMutex);
    d->bitrateSources.remove(provider);
}

OvStorageProtocolDescription OvAbstractStorageResource::getProtocolDescription(const QString &protocol)
{
    // Dot-separated labels of letters, digits and inner hyphens: "nas-1.local" fits as a whole,
    // "-nas" does not. The pattern has no anchors, so whoever applies it must ask for a full
    // match.
    static const QString hostPattern = QStringLiteral(
        "(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]*[a-zA-Z0-9])\\.)*"
        "([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\\-]*[A-Za-z0-9])");

    OvStorageProtocolDescription result;
    if (protocol == QLatin1String("smb")) {
        result.protocol = protocol;
        result.name = QCoreApplication::translate("OvAbstractStorageResource",
                                                  "Windows Network Shared Resource");
        result.urlTemplate = QCoreApplication::translate("OvAbstractStorageResource",
                                                         "\\\\<Computer Name>\\<Folder>");
        result.urlPattern = QStringLiteral("\\\\\\\\%1\\\\.+").arg(hostPattern);
    } else if (protocol == QLatin1String("coldstore")) {
        result.protocol = protocol;
        result.name = QCoreApplication::translate("OvAbstractStorageResource",
                                                  "Coldstore Network Storage");
        result.urlTemplate = QCoreApplication::translate("OvAbstractStorageResource",
                                                         "coldstore://<Address>");
        result.urlPattern = QStringLiteral("coldstore://%1/?").arg(hostPattern);
    }
    return result;
}

OvStorageResource::OvStorageResource() = default;
OvStorageResource::~OvStorageResource() = default;

void OvStorageResource::setUrl(const QString &url)
{
    OvAbstractStorageResource::setUrl(url);
}

bool OvStorageResource::isCatalogAccessible()
{
    // The default for storages that do not override it.
    return true;
}
