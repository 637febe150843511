#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include "foundation/ovcommonmetatypes.h"

// The records of a media server's replies. Plain values: copied into signals
// and QVariants, no lock. A record that was never read holds zero numbers,
// false flags and empty texts and lists.

// The server's clock as it sends it.
struct OvTimeReply
{
    qint64 utcTime = 0;
    qint64 timeZoneOffset = 0;
};

// One storage of the server.
struct OvStorageSpaceData
{
    QString path;
    int storageId = 0;
    qint64 totalSpace = 0;
    qint64 freeSpace = 0;
    qint64 reservedSpace = 0;
    bool isExternal = false;
    bool isWritable = false;
    bool isUsedForWriting = false;
};

struct OvStorageStatusReply
{
    bool pluginExists = false;
    OvStorageSpaceData storage;
};

struct OvStorageSpaceReply
{
    QList<OvStorageSpaceData> storages;
    QStringList storageProtocols;
};

// performedStep is a CameraDiagnostics::Step value.
struct OvCameraDiagnosticsReply
{
    int performedStep = 0;
    int errorCode = 0;
    QStringList errorParams;
};

// One measured device. value is the load: for a network interface the larger
// of its in and out figures over its maximum, else the server's figure.
struct OvStatisticsData
{
    enum DeviceType
    {
        CpuDevice = 0,
        RamDevice = 1,
        StorageDevice = 2,
        NetworkInterfaceDevice = 3
    };

    OvStatisticsData() = default;
    OvStatisticsData(const QString &description, double value, int deviceType, int interfaceType):
        description(description), value(value), deviceType(deviceType), interfaceType(interfaceType)
    {
    }

    QString description;
    double value = 0.0;
    int deviceType = CpuDevice;
    // The interface's type number; 0 for other devices.
    int interfaceType = 0;
};

typedef QList<OvStatisticsData> OvStatisticsDataList;

// CPU and RAM come first, then the storages and interfaces in the order read.
struct OvStatisticsReply
{
    OvStatisticsDataList statistics;
    int updatePeriod = 0;
};

// One camera a manual search found; exists when the server already knows it.
struct OvCamerasFoundInfo
{
    OvCamerasFoundInfo() = default;
    OvCamerasFoundInfo(const QString &url, const QString &name, const QString &manufacturer, bool exists = false):
        url(url), name(name), manufacturer(manufacturer), exists(exists)
    {
    }

    QString url;
    QString name;
    QString manufacturer;
    bool exists = false;
};

typedef QList<OvCamerasFoundInfo> OvCamerasFoundInfoList;

bool operator==(const OvStorageSpaceData &a, const OvStorageSpaceData &b);
bool operator==(const OvStatisticsData &a, const OvStatisticsData &b);
bool operator==(const OvCamerasFoundInfo &a, const OvCamerasFoundInfo &b);

Q_DECLARE_METATYPE(OvTimeReply)
Q_DECLARE_METATYPE(OvStorageSpaceData)
Q_DECLARE_METATYPE(OvStorageStatusReply)
Q_DECLARE_METATYPE(OvStorageSpaceReply)
Q_DECLARE_METATYPE(OvCameraDiagnosticsReply)
Q_DECLARE_METATYPE(OvStatisticsData)
Q_DECLARE_METATYPE(OvStatisticsReply)
Q_DECLARE_METATYPE(OvCamerasFoundInfo)
Q_DECLARE_METATYPE(OvCamerasFoundInfoList)

// JSON readers of the records. Every key is required and must convert to its
// field's type; the target is written only when all were read, else left as
// it was and the reader answers false.
namespace OvJson {

bool deserialize(const QVariant &value, OvTimeReply *target);
bool deserialize(const QVariant &value, OvStorageSpaceData *target);
bool deserialize(const QVariant &value, OvStorageStatusReply *target);
// One unreadable storage fails the whole reply.
bool deserialize(const QVariant &value, OvStorageSpaceReply *target);
bool deserialize(const QVariant &value, OvCameraDiagnosticsReply *target);

} // namespace OvJson
