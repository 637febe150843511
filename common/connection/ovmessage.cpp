/*
 * Turns one protobuf message of the central server's event stream into an OvMessage and gives type
 * numbers a readable name. load() takes the type and sequence number first, then branches on the
 * type, which decides the protobuf extension that holds the payload. Nested objects go through
 * OvApiPbSerializer, while plain ids, flags and paths are copied directly. The Initial branch also
 * changes process-wide state, the resource type pool, so the order of its steps matters.
 */
#include "connection/ovmessage.h"

#include "api/proto/message.pb.h"
#include "connection/ovappserverconnectionfactory.h"

namespace {

// Stands in for a missing default factory: the readers take a reference,
// and without a factory nothing that needs one is made.
class OvNoResourceFactory: public OvResourceFactory
{
public:
    // Ignores its arguments and yields a null pointer for every type.
    OvResourcePtr createResource(OvId, const QMap<QString, QString> &) override { return OvResourcePtr(); }
};

// Asks for the default factory on each call, so one registered later serves the next message. The
// caller gets a reference and owns nothing.
OvResourceFactory &resourceFactory()
{
    if (OvResourceFactory *factory = OvAppServerConnectionFactory::defaultFactory())
        return *factory;
    // Static, because the returned reference must outlive this call; it is built on the first call
    // that finds no factory.
    static OvNoResourceFactory none;
    return none;
}

// Decodes the bytes as UTF-8.
QString fromStd(const std::string &text)
{
    return QString::fromStdString(text);
}

} // namespace

// Expects a fresh OvMessage: nothing is reset first, so in a reused object the fields that the new
// type does not fill would keep values of the message before.
bool OvMessage::load(const pb::Message &message)
{
    messageType = message.type();
    seqNumber = message.seqnumber();

    switch (messageType) {
    case OvMessageType::Initial: {
        const pb::InitialMessage &initial = message.GetExtension(pb::InitialMessage::message);
        // The length is passed along, so the text does not depend on a terminating zero.
        systemName = QString::fromUtf8(initial.systemname().data(), int(initial.systemname().size()));
        publicIp = fromStd(initial.publicip());
        OvApiPbSerializer::parseResourceTypes(resourceTypes, initial.resourcetype());
        // Resources look their types up while they are made.
        if (OvResourceTypePool *types = OvResourceTypePool::instance())
            types->replaceResourceTypeList(resourceTypes);
        OvApiPbSerializer::parseResources(resources, initial.resource(), resourceFactory());
        OvApiPbSerializer::parseCameraServerItems(cameraServerItems, initial.cameraserveritem());
        break;
    }
    case OvMessageType::ResourceChange:
        resource = OvApiPbSerializer::parseResource(message.GetExtension(pb::ResourceMessage::message).resource(),
                                                    resourceFactory());
        break;
    case OvMessageType::ResourceDelete:
    case OvMessageType::ResourceStatusChange:
    // The three types share one extension, and the id and guid are read for each. Status and
    // disabled flag are copied only for their own type: after a ResourceDelete, a fresh message
    // still says Online and not disabled, which tells nothing about the resource. Check
    // messageType before reading either.
    case OvMessageType::ResourceDisabledChange: {
        const pb::Resource &pbResource = message.GetExtension(pb::ResourceMessage::message).resource();
        resourceId = pbResource.id();
        resourceGuid = fromStd(pbResource.guid());
        if (messageType == OvMessageType::ResourceStatusChange)
            resourceStatus = pbResource.status();
        else if (messageType == OvMessageType::ResourceDisabledChange)
            resourceDisabled = pbResource.disabled();
        break;
    }
    case OvMessageType::CameraServerItem:
        OvApiPbSerializer::parseCameraServerItem(
            cameraServerItem, message.GetExtension(pb::CameraServerItemMessage::message).cameraserveritem());
        break;
    case OvMessageType::BusinessRuleInsertOrUpdate:
        OvApiPbSerializer::parseBusinessRule(businessRule,
                                             message.GetExtension(pb::BusinessRuleMessage::message).businessrule());
        break;
    case OvMessageType::BusinessRuleDelete:
        // Only the id is taken; no rule object is built for a deletion.
        resourceId = message.GetExtension(pb::BusinessRuleMessage::message).businessrule().id();
        break;
    case OvMessageType::BroadcastBusinessAction:
        OvApiPbSerializer::parseBusinessAction(
            businessAction, message.GetExtension(pb::BroadcastBusinessActionMessage::message).businessaction());
        break;
    case OvMessageType::FileAdd:
        filename = fromStd(message.GetExtension(pb::FileAddMessage::message).path());
        break;
    case OvMessageType::FileRemove:
        filename = fromStd(message.GetExtension(pb::FileRemoveMessage::message).path());
        break;
    case OvMessageType::FileUpdate:
        filename = fromStd(message.GetExtension(pb::FileUpdateMessage::message).path());
        break;
    case OvMessageType::RuntimeInfoChange: {
        const pb::RuntimeInfoChangeMessage &info = message.GetExtension(pb::RuntimeInfoChangeMessage::message);
        // Each value is optional by itself. With only publicip present, systemName stays empty in
        // a fresh message, so a receiver cannot tell an absent value from one sent empty.
        if (info.has_publicip())
            publicIp = fromStd(info.publicip());
        if (info.has_systemname())
            systemName = fromStd(info.systemname());
        break;
    }
    case OvMessageType::BusinessRuleReset:
        OvApiPbSerializer::parseBusinessRules(
            businessRules, message.GetExtension(pb::BusinessRuleResetMessage::message).businessrule());
        break;
    // Ping and unknown numbers end here with just type and sequence number set, and still count as
    // loaded.
    default:
        break;
    }
    return true;
}

// Takes an int, not the enum, since messageType holds whatever number arrived; 6, which has no
// enumerator, gives "Unknown 6".
QString OvMessage::typeName(int type)
{
    switch (type) {
    case OvMessageType::Initial: return QStringLiteral("Initial");
    case OvMessageType::Ping: return QStringLiteral("Ping");
    case OvMessageType::ResourceChange: return QStringLiteral("ResourceChange");
    case OvMessageType::ResourceDelete: return QStringLiteral("ResourceDelete");
    case OvMessageType::ResourceStatusChange: return QStringLiteral("ResourceStatusChange");
    case OvMessageType::ResourceDisabledChange: return QStringLiteral("ResourceDisabledChange");
    case OvMessageType::CameraServerItem: return QStringLiteral("CameraServerItem");
    case OvMessageType::BusinessRuleInsertOrUpdate: return QStringLiteral("BusinessRuleInsertOrUpdate");
    case OvMessageType::BusinessRuleDelete: return QStringLiteral("BusinessRuleDelete");
    case OvMessageType::BroadcastBusinessAction: return QStringLiteral("BroadcastBusinessAction");
    case OvMessageType::FileAdd: return QStringLiteral("FileAdd");
    case OvMessageType::FileRemove: return QStringLiteral("FileRemove");
    case OvMessageType::FileUpdate: return QStringLiteral("FileUpdate");
    default: return QStringLiteral("Unknown %1").arg(type);
    }
}
