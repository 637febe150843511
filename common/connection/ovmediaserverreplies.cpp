/*
 * Turns a server's parsed JSON into reply records and compares records field by field. A reader
 * first converts the value to a map, then pulls one key after another through readKey into a local
 * record, and the first failure ends the chain with false. The caller's record is assigned in a
 * single step at the end, so it never holds a mix of old and new fields. Replies that contain
 * storages hand each one to the single-storage reader, so a fault in a nested record fails the
 * outer one too.
 */
#include "connection/ovmediaserverreplies.h"

#include "foundation/ovjson.h"

namespace {

// The map's key converted to T by QVariant's rules; false when the key is
// missing or its value does not convert.
template <class T>
bool readKey(const QVariantMap &map, const char *key, T *target)
{
    // The iterator tells a missing key from a key that holds a null value, which value() would
    // not.
    const auto pos = map.constFind(QLatin1String(key));
    if (pos == map.constEnd())
        return false;
    // convert() changes the variant in place, so it works on a copy and the map stays as received.
    QVariant value = *pos;
    if (!value.convert(qMetaTypeId<T>()))
        return false;
    *target = value.value<T>();
    return true;
}

// Being no template, this overload wins for a QStringList target, so text lists go through the
// JSON reader instead of QVariant's own conversion.
bool readKey(const QVariantMap &map, const char *key, QStringList *target)
{
    const auto pos = map.constFind(QLatin1String(key));
    return pos != map.constEnd() && OvJson::deserialize(*pos, target);
}

} // namespace

bool operator==(const OvStorageSpaceData &a, const OvStorageSpaceData &b)
{
    return a.path == b.path && a.storageId == b.storageId && a.totalSpace == b.totalSpace
        && a.freeSpace == b.freeSpace && a.reservedSpace == b.reservedSpace && a.isExternal == b.isExternal
        && a.isWritable == b.isWritable && a.isUsedForWriting == b.isUsedForWriting;
}

bool operator==(const OvStatisticsData &a, const OvStatisticsData &b)
{
    // The load is compared exactly, without a tolerance, so two figures that differ only by
    // rounding are unequal.
    return a.description == b.description && a.value == b.value && a.deviceType == b.deviceType
        && a.interfaceType == b.interfaceType;
}

bool operator==(const OvCamerasFoundInfo &a, const OvCamerasFoundInfo &b)
{
    return a.url == b.url && a.name == b.name && a.manufacturer == b.manufacturer && a.exists == b.exists;
}

namespace OvJson {

bool deserialize(const QVariant &value, OvTimeReply *target)
{
    QVariantMap map;
    OvTimeReply reply;
    if (!deserialize(value, &map) || !readKey(map, "utcTime", &reply.utcTime)
        || !readKey(map, "timeZoneOffset", &reply.timeZoneOffset)) {
        return false;
    }
    *target = reply;
    return true;
}

bool deserialize(const QVariant &value, OvStorageSpaceData *target)
{
    QVariantMap map;
    OvStorageSpaceData data;
    if (!deserialize(value, &map) || !readKey(map, "path", &data.path) || !readKey(map, "storageId", &data.storageId)
        || !readKey(map, "totalSpace", &data.totalSpace) || !readKey(map, "freeSpace", &data.freeSpace)
        || !readKey(map, "reservedSpace", &data.reservedSpace) || !readKey(map, "isExternal", &data.isExternal)
        || !readKey(map, "isWritable", &data.isWritable)
        || !readKey(map, "isUsedForWriting", &data.isUsedForWriting)) {
        return false;
    }
    *target = data;
    return true;
}

bool deserialize(const QVariant &value, OvStorageStatusReply *target)
{
    QVariantMap map;
    OvStorageStatusReply reply;
    if (!deserialize(value, &map) || !readKey(map, "pluginExists", &reply.pluginExists))
        return false;
    // The storage is a nested object with its own required keys: a reply whose storage lacks
    // "path", for example, is refused as a whole.
    const auto storage = map.constFind(QStringLiteral("storage"));
    if (storage == map.constEnd() || !deserialize(*storage, &reply.storage))
        return false;
    *target = reply;
    return true;
}

bool deserialize(const QVariant &value, OvStorageSpaceReply *target)
{
    QVariantMap map;
    QVariantList storages;
    OvStorageSpaceReply reply;
    if (!deserialize(value, &map))
        return false;
    const auto pos = map.constFind(QStringLiteral("storages"));
    if (pos == map.constEnd() || !deserialize(*pos, &storages))
        return false;
    // An empty array is valid and gives a reply without storages; the key itself must be there.
    for (const QVariant &element: storages) {
        OvStorageSpaceData data;
        if (!deserialize(element, &data))
            return false;
        reply.storages.append(data);
    }
    if (!readKey(map, "storageProtocols", &reply.storageProtocols))
        return false;
    *target = reply;
    return true;
}

bool deserialize(const QVariant &value, OvCameraDiagnosticsReply *target)
{
    QVariantMap map;
    OvCameraDiagnosticsReply reply;
    // errorParams picks the QStringList overload of readKey, the two numbers the template.
    if (!deserialize(value, &map) || !readKey(map, "performedStep", &reply.performedStep)
        || !readKey(map, "errorCode", &reply.errorCode) || !readKey(map, "errorParams", &reply.errorParams)) {
        return false;
    }
    *target = reply;
    return true;
}

} // namespace OvJson
