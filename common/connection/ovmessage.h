#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>

#include "api/serializer/ovapipbserializer.h"
#include "devices/ovcamerahistory.h"
#include "resource/ovresource.h"
#include "resource/ovresourcetype.h"

namespace pb {
class Message;
}

// The types of the central server's event messages, numbered as on the wire.
namespace OvMessageType {
enum Type
{
    Initial = 0,
    Ping = 1,
    ResourceChange = 2,
    ResourceDelete = 3,
    ResourceStatusChange = 4,
    ResourceDisabledChange = 5,
    CameraServerItem = 7,
    // BusinessRuleChange on the wire.
    BusinessRuleInsertOrUpdate = 8,
    BusinessRuleDelete = 9,
    BroadcastBusinessAction = 10,
    FileAdd = 11,
    FileRemove = 12,
    FileUpdate = 13,
    RuntimeInfoChange = 14,
    BusinessRuleReset = 15
};
}

// One message of the central server's event stream, as the program's
// objects. A value: copies share the resources, rules and lists they hold.
// Which fields a type fills is load()'s table; the others keep their
// defaults.
struct OvMessage
{
    int messageType = OvMessageType::Initial;
    quint32 seqNumber = 0;
    // ResourceChange.
    OvResourcePtr resource;
    // ResourceDelete, ResourceStatusChange, ResourceDisabledChange: the
    // resource's id; BusinessRuleDelete: the rule's id.
    int resourceId = 0;
    QString resourceGuid;
    bool resourceDisabled = false;
    int resourceStatus = OvResource::Online;
    OvCameraHistoryItemPtr cameraServerItem;
    OvBusinessEventRulePtr businessRule;
    // BusinessRuleReset.
    OvBusinessEventRuleList businessRules;
    OvAbstractBusinessActionPtr businessAction;
    // Initial.
    OvResourceTypeList resourceTypes;
    OvResourceList resources;
    OvCameraHistoryList cameraServerItems;
    // Initial, RuntimeInfoChange.
    QString systemName;
    // FileAdd, FileRemove, FileUpdate.
    QString filename;
    // Initial, RuntimeInfoChange.
    QString publicIp;

    // Fills the message from the wire form; never fails. Resources are made
    // with the connection factory's default resource factory (without one,
    // no camera and no storage is made). An Initial message replaces the
    // process-wide resource type pool with its types before its resources
    // are made. Readers of rules and actions look resources up in the
    // resource pool. The thread that handles the stream.
    bool load(const pb::Message &message);

    // "Initial" … "FileUpdate" for the named types; "Unknown <n>" for any
    // other number, 14 and 15 included.
    static QString typeName(int type);
};

Q_DECLARE_METATYPE(OvMessage)
