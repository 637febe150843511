/*
 * Translates between protobuf messages and the program's resources, resource types, camera
 * history, key-value pairs and settings. Each deserialize method parses the bytes into a message
 * and hands its repeated field to a parse method, which builds the program's objects; each
 * serialize method fills a message and encodes it. Event and action kinds are numbered differently
 * on the two sides and pass through lookup tables. The class code here keeps no state between
 * calls.
 */
#include "api/serializer/ovapipbserializer.h"

#include <iterator>

#include <QtCore/QMap>

#include "api/proto/camera.pb.h"
#include "api/proto/cameraServerItem.pb.h"
#include "api/proto/kvpair.pb.h"
#include "api/proto/layout.pb.h"
#include "api/proto/resource.pb.h"
#include "api/proto/resourceType.pb.h"
#include "api/proto/server.pb.h"
#include "api/proto/setting.pb.h"
#include "api/proto/user.pb.h"
#include "api/serializer/ovapipbserializer_p.h"
#include "foundation/ovlog.h"

using namespace OvPbSerialization;

// Tests the level first, so the text is built only when warnings are being logged.
void OvPbSerialization::logUncreatedResource(int id)
{
    OvLog *log = OvLog::instance();
    if (log && log->isActive(OV_LOG_WARNING))
        log->log(QStringLiteral("Can't create resource with id=%1").arg(id), OV_LOG_WARNING);
}

OvApiPbSerializer::OvApiPbSerializer() = default;

const char *OvApiPbSerializer::format() const
{
    return "pb";
}

// Resources of every kind.

void OvApiPbSerializer::deserializeCameras(OvNetworkResourceList &cameras, const QByteArray &data,
                                           OvResourceFactory &resourceFactory)
{
    // The arena is declared before the message and outlives it; the message must not be used after
    // this method returns, so parseCameras has to finish its work here.
    google::protobuf::Arena arena;
    pb::Resources &message = arenaMessage<pb::Resources>(arena);
    // QT_TRANSLATE_NOOP only marks the text for the translation tools; what is passed on is still
    // the untranslated literal.
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized cameras."));
    parseCameras(cameras, message.resource(), resourceFactory);
}

void OvApiPbSerializer::deserializeServers(OvMediaServerResourceList &servers, const QByteArray &data,
                                           OvResourceFactory &resourceFactory)
{
    // Servers travel in the same pb::Resources container as cameras, users and layouts; the parse
    // method called below decides what is made of the entries.
    google::protobuf::Arena arena;
    pb::Resources &message = arenaMessage<pb::Resources>(arena);
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized servers."));
    parseServers(servers, message.resource(), resourceFactory);
}

// Reads the data as a list and takes the first layout; further ones are dropped, and an empty list
// gives a null pointer. The layout is assigned only after the whole list has been read.
void OvApiPbSerializer::deserializeLayout(OvLayoutResourcePtr &layout, const QByteArray &data)
{
    OvLayoutResourceList layouts;
    deserializeLayouts(layouts, data);
    layout = layouts.isEmpty() ? OvLayoutResourcePtr() : layouts.first();
}

void OvApiPbSerializer::deserializeLayouts(OvLayoutResourceList &layouts, const QByteArray &data)
{
    google::protobuf::Arena arena;
    pb::Resources &message = arenaMessage<pb::Resources>(arena);
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized layouts."));
    parseLayouts(layouts, message.resource());
}

void OvApiPbSerializer::deserializeUsers(OvUserResourceList &users, const QByteArray &data)
{
    google::protobuf::Arena arena;
    pb::Resources &message = arenaMessage<pb::Resources>(arena);
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized users."));
    parseUsers(users, message.resource());
}

// Reads a container whose entries may differ in kind; parseResource picks the reader for each
// entry by its type.
void OvApiPbSerializer::deserializeResources(OvResourceList &resources, const QByteArray &data,
                                             OvResourceFactory &resourceFactory)
{
    google::protobuf::Arena arena;
    pb::Resources &message = arenaMessage<pb::Resources>(arena);
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized resources."));
    parseResources(resources, message.resource(), resourceFactory);
}

void OvApiPbSerializer::serializeCamera(const OvVirtualCameraResourcePtr &camera, QByteArray &data)
{
    // A single camera is wrapped in a list of one, so that single and multiple resources share one
    // encoding path; fillCamera is the step specific to the kind.
    encodeResources(OvVirtualCameraResourceList{camera}, &fillCamera, data);
}

void OvApiPbSerializer::serializeServer(const OvMediaServerResourcePtr &server, QByteArray &data)
{
    encodeResources(OvMediaServerResourceList{server}, &fillServer, data);
}

void OvApiPbSerializer::serializeUser(const OvUserResourcePtr &user, QByteArray &data)
{
    encodeResources(OvUserResourceList{user}, &fillUser, data);
}

void OvApiPbSerializer::serializeLayout(const OvLayoutResourcePtr &layout, QByteArray &data)
{
    encodeResources(OvLayoutResourceList{layout}, &fillLayout, data);
}

void OvApiPbSerializer::serializeLayouts(const OvLayoutResourceList &layouts, QByteArray &data)
{
    // Differs from serializeLayout only in passing the caller's list on as it is, so both give the
    // same bytes for a list of one.
    encodeResources(layouts, &fillLayout, data);
}

void OvApiPbSerializer::parseResources(OvResourceList &resources, const PbList<pb::Resource> &pbResources,
                                       OvResourceFactory &resourceFactory)
{
    parseEach(resources, pbResources,
              [&](const pb::Resource &pbResource) { return parseResource(pbResource, resourceFactory); });
}

// Only cameras and servers are built with the factory; users and layouts need none. The switch has
// no default, so a compiler can warn when a new kind is added to the schema; a type without a case
// ends in a null pointer.
OvResourcePtr OvApiPbSerializer::parseResource(const pb::Resource &pbResource, OvResourceFactory &resourceFactory)
{
    switch (pbResource.type()) {
    case pb::Resource_Type_Camera:
        return parseCamera(pbResource, resourceFactory);
    case pb::Resource_Type_Server:
        return parseServer(pbResource, resourceFactory);
    case pb::Resource_Type_User:
        return parseUser(pbResource);
    case pb::Resource_Type_Layout:
        return parseLayout(pbResource);
    }
    return OvResourcePtr();
}

// Resource types.

void OvApiPbSerializer::deserializeResourceTypes(OvResourceTypeList &resourceTypes, const QByteArray &data)
{
    google::protobuf::Arena arena;
    pb::ResourceTypes &message = arenaMessage<pb::ResourceTypes>(arena);
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized resource types."));
    parseResourceTypes(resourceTypes, message.resourcetype());
}

namespace {

// Splits at commas and trims each part, so "a, b,,c" gives "a", "b", "" and "c": empty parts are
// kept, and a value cannot itself contain a comma.
QList<QVariant> possibleValues(const std::string &text)
{
    QList<QVariant> values;
    for (const QString &part: fromUtf8(text).split(QLatin1Char(',')))
        values << QVariant(part.trimmed());
    return values;
}

// Name, type and id are copied in every case. The other fields are copied only when present, so
// that an absent one keeps the default of OvParamType instead of being overwritten with
// protobuf's.
OvParamTypePtr parseParamType(const pb::PropertyType &pbType)
{
    OvParamTypePtr type(new OvParamType());
    type->name = fromUtf8(pbType.name());
    // The wire number is cast as it stands, so OvParamType::DataType and the schema's enum have to
    // agree number for number.
    type->type = OvParamType::DataType(pbType.type());
    type->id = pbType.id();
    if (pbType.has_min())
        type->minValue = pbType.min();
    if (pbType.has_max())
        type->maxValue = pbType.max();
    if (pbType.has_step())
        type->step = pbType.step();
    if (pbType.has_values())
        type->possibleValues = possibleValues(pbType.values());
    if (pbType.has_ui_values())
        type->uiPossibleValues = possibleValues(pbType.ui_values());
    if (pbType.has_default_value())
        type->defaultValue = QVariant(fromUtf8(pbType.default_value()));
    if (pbType.has_group())
        type->group = fromUtf8(pbType.group());
    if (pbType.has_sub_group())
        type->subGroup = fromUtf8(pbType.sub_group());
    if (pbType.has_description())
        type->description = fromUtf8(pbType.description());
    if (pbType.has_nethelper())
        type->netHelper = fromUtf8(pbType.nethelper());
    if (pbType.has_ui())
        type->ui = pbType.ui();
    if (pbType.has_readonly())
        type->readOnly = pbType.readonly();
    return type;
}

} // namespace

// Appends to resourceTypes without clearing it, in the order of the message.
void OvApiPbSerializer::parseResourceTypes(OvResourceTypeList &resourceTypes, const PbList<pb::ResourceType> &pbTypes)
{
    for (const pb::ResourceType &pbType: pbTypes) {
        OvResourceTypePtr type(new OvResourceType());
        type->setId(pbType.id());
        type->setName(fromUtf8(pbType.name()));
        if (pbType.has_manufacture())
            type->setManufacture(fromUtf8(pbType.manufacture()));
        for (int i = 0; i < pbType.parentid_size(); ++i) {
            // The first parent is the main one and the rest are additional: ids 5, 9, 12 give
            // parent 5 with 9 and 12 added. The order on the wire therefore matters, and a type
            // without parents gets no setParentId call.
            if (i == 0)
                type->setParentId(pbType.parentid(i));
            else
                type->addAdditionalParent(pbType.parentid(i));
        }
        for (const pb::PropertyType &pbProperty: pbType.propertytype())
            type->addParamType(parseParamType(pbProperty));
        resourceTypes.append(type);
    }
}

// Camera history.

void OvApiPbSerializer::deserializeCameraServerItems(OvCameraHistoryList &cameraHistories, const QByteArray &data)
{
    google::protobuf::Arena arena;
    pb::CameraServerItems &message = arenaMessage<pb::CameraServerItems>(arena);
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized camera history."));
    parseCameraServerItems(cameraHistories, message.cameraserveritem());
}

// Turns single "camera moved to this server" moments into periods. Each period lasts until the
// camera's next moment, so the items must be grouped and sorted before a duration can be computed.
void OvApiPbSerializer::parseCameraServerItems(OvCameraHistoryList &cameraHistories,
                                               const PbList<pb::CameraServerItem> &pbItems)
{
    // By camera, then by moment; a later item of the same moment wins.
    QMap<QString, QMap<qint64, QString>> moments;
    // The maps sort by key, so the items may arrive in any order; insert() replaces the server
    // stored for an equal timestamp.
    for (const pb::CameraServerItem &pbItem: pbItems)
        moments[fromUtf8(pbItem.physicalid())].insert(pbItem.timestamp(), fromUtf8(pbItem.serverguid()));

    // Gives one history per camera, in ascending order of physical id.
    for (auto camera = moments.constBegin(); camera != moments.constEnd(); ++camera) {
        OvCameraHistoryPtr history(new OvCameraHistory());
        history->setPhysicalId(camera.key());
        const QMap<qint64, QString> &servers = camera.value();
        for (auto moment = servers.constBegin(); moment != servers.constEnd(); ++moment) {
            const auto next = std::next(moment);
            // Moments 1000 and 4000 give the periods (1000, 3000) and (4000, -1). The last moment
            // has no successor to measure against, so its duration is -1; the end test comes first
            // because the end iterator has no key to read.
            const qint64 duration = next == servers.constEnd() ? -1 : next.key() - moment.key();
            history->addTimePeriod(OvCameraTimePeriod(moment.key(), duration, moment.value()));
        }
        cameraHistories.append(history);
    }
}

// Converts one item as it is, with its moment only; durations come solely from
// parseCameraServerItems, which sees the neighbouring items.
void OvApiPbSerializer::parseCameraServerItem(OvCameraHistoryItemPtr &item, const pb::CameraServerItem &pbItem)
{
    item = OvCameraHistoryItemPtr(new OvCameraHistoryItem(fromUtf8(pbItem.physicalid()), pbItem.timestamp(),
                                                          fromUtf8(pbItem.serverguid())));
}

// Wraps the single item in the list message, the same form that deserializeCameraServerItems
// reads.
void OvApiPbSerializer::serializeCameraServerItem(const OvCameraHistoryItem &item, QByteArray &data)
{
    pb::CameraServerItems message;
    fillCameraServerItem(*message.add_cameraserveritem(), item);
    encode(message, data);
}

void OvApiPbSerializer::fillCameraServerItem(pb::CameraServerItem &pbItem, const OvCameraHistoryItem &item)
{
    pbItem.set_physicalid(toUtf8(item.physicalId));
    pbItem.set_timestamp(item.timestamp);
    pbItem.set_serverguid(toUtf8(item.mediaServerGuid));
}

// Event and action kinds.

namespace {

// Program event kinds 0..7 and action kinds 0..9, by index, on the wire.
constexpr int kEventTypesOnWire[] = {1, 3, 4, 5, 6, 2, 7, 8};
// The numbers within each table are distinct, so indexOf can reverse it without ambiguity. The
// position is the program's kind: inserting an entry in the middle would renumber all that follow.
constexpr int kActionTypesOnWire[] = {3, 4, 5, 7, 1, 8, 9, 10, 6, 2};
// One past the last index of each table (events 0..7, actions 0..9), so neither value can be
// mistaken for a real kind. A table that grows has to move its value too.
constexpr int kUndefinedEvent = 8;
constexpr int kUndefinedAction = 10;
// Event kinds from here up have the same number on both sides and bypass the table.
constexpr int kFirstSharedEventNumber = 500;

// A linear search that gives the position of value, or notFound; N is deduced from the array, so
// it cannot differ from the table's length.
template <int N>
int indexOf(const int (&table)[N], int value, int notFound)
{
    for (int i = 0; i < N; ++i) {
        if (table[i] == value)
            return i;
    }
    return notFound;
}

} // namespace

// Kind 5 becomes 2 and 600 stays 600. The undefined kind 8, negative kinds and those from 9 to 499
// have no table entry and become 0.
int OvApiPbSerializer::eventTypeToPb(int eventType)
{
    if (eventType >= kFirstSharedEventNumber)
        return eventType;
    if (eventType >= 0 && eventType < int(std::size(kEventTypesOnWire)))
        return kEventTypesOnWire[eventType];
    return 0;
}

// The inverse of eventTypeToPb: 2 becomes 5 and 600 stays 600. Zero, negative numbers and unlisted
// ones such as 9 become 8, so an undefined kind survives the round trip as 8, 0, 8.
int OvApiPbSerializer::eventTypeFromPb(int pbEventType)
{
    if (pbEventType >= kFirstSharedEventNumber)
        return pbEventType;
    if (pbEventType <= 0)
        return kUndefinedEvent;
    return indexOf(kEventTypesOnWire, pbEventType, kUndefinedEvent);
}

// Kind 4 becomes 1. Actions have no shared range, so 10 and above become 0, as negative kinds do.
int OvApiPbSerializer::actionTypeToPb(int actionType)
{
    if (actionType >= 0 && actionType < int(std::size(kActionTypesOnWire)))
        return kActionTypesOnWire[actionType];
    return 0;
}

// The inverse: 1 becomes 4, while 0 and unlisted numbers such as 11 become the undefined kind 10.
int OvApiPbSerializer::actionTypeFromPb(int pbActionType)
{
    if (pbActionType <= 0)
        return kUndefinedAction;
    return indexOf(kActionTypesOnWire, pbActionType, kUndefinedAction);
}

// Key-value pairs and settings.

void OvApiPbSerializer::deserializeKvPairs(OvKvPairs &kvPairs, const QByteArray &data)
{
    pb::KvPairs message;
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized key-value pairs."));
    // The pairs are added to what kvPairs already holds, so a caller that wants only this reply
    // has to pass an empty map.
    parseKvPairs(kvPairs, message.kvpair());
}

void OvApiPbSerializer::deserializeSettings(OvKvPairList &settings, const QByteArray &data)
{
    pb::Settings message;
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized settings."));
    parseSettings(settings, message.setting());
}

// Goes through the list form, so one pair and many are encoded alike.
void OvApiPbSerializer::serializeKvPair(const OvResourcePtr &resource, const OvKvPair &kvPair, QByteArray &data)
{
    serializeKvPairs(resource, OvKvPairList{kvPair}, data);
}

void OvApiPbSerializer::serializeKvPairs(const OvResourcePtr &resource, const OvKvPairList &kvPairs, QByteArray &data)
{
    // A null resource is allowed: its pairs are written under the id of a default-made OvId. The
    // id is read once, as all pairs of the call belong to the same resource.
    const OvId resourceId = resource ? resource->getId() : OvId();
    pb::KvPairs message;
    for (const OvKvPair &kvPair: kvPairs)
        fillKvPair(*message.add_kvpair(), resourceId, kvPair);
    encode(message, data);
}

// Settings carry no resource id, unlike key-value pairs, and are written in list order.
void OvApiPbSerializer::serializeSettings(const OvKvPairList &settings, QByteArray &data)
{
    pb::Settings message;
    for (const OvKvPair &setting: settings)
        fillSetting(*message.add_setting(), setting);
    encode(message, data);
}

void OvApiPbSerializer::parseKvPairs(OvKvPairs &kvPairs, const PbList<pb::KvPair> &pbPairs)
{
    // The index operator creates an empty list the first time a resource id appears. Appending
    // keeps repeated names, in wire order: ids 7, 3, 7 give two pairs under 7 and one under 3.
    for (const pb::KvPair &pbPair: pbPairs)
        kvPairs[pbPair.resourceid()].append(OvKvPair(fromUtf8(pbPair.name()), fromUtf8(pbPair.value())));
}

// Appends in wire order without looking for duplicates, so a name sent twice appears twice in the
// list.
void OvApiPbSerializer::parseSettings(OvKvPairList &settings, const PbList<pb::Setting> &pbSettings)
{
    for (const pb::Setting &pbSetting: pbSettings)
        settings.append(OvKvPair(fromUtf8(pbSetting.name()), fromUtf8(pbSetting.value())));
}

// The id comes from the caller because OvKvPair holds only a name and a value.
void OvApiPbSerializer::fillKvPair(pb::KvPair &pbPair, OvId resourceId, const OvKvPair &kvPair)
{
    pbPair.set_resourceid(resourceId.toInt());
    pbPair.set_name(toUtf8(kvPair.name()));
    pbPair.set_value(toUtf8(kvPair.value()));
}

void OvApiPbSerializer::fillSetting(pb::Setting &pbSetting, const OvKvPair &setting)
{
    pbSetting.set_name(toUtf8(setting.name()));
    pbSetting.set_value(toUtf8(setting.value()));
}
