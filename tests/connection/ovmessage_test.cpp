/*
 * Builds protobuf messages in memory, loads each into an OvMessage and checks which fields the
 * load fills and which keep their defaults. The helpers make the envelope and fill in a server or
 * camera, and loaded() turns the result into the OvMessage under test. Loading also reaches
 * process-wide state: an Initial replaces the content of the resource type pool, and cameras are
 * made through the default factory. Tests that load therefore run on the MessageLoad fixture,
 * which sets up that state and puts the pool's types back afterwards.
 */
#include <gtest/gtest.h>

#include "api/proto/camera.pb.h"
#include "api/proto/message.pb.h"
#include "api/proto/server.pb.h"
#include "business/ovabstractbusinessaction.h"
#include "business/ovbusinesseventrule.h"
#include "connection/ovappserverconnectionfactory.h"
#include "connection/ovmessage.h"
#include "devices/ovmediaserverresource.h"
#include "resource/ovservercamerafactory.h"
#include "support/messagecapture.h"

namespace {

// Makes the envelope only. The payload sits in a protobuf extension that the caller has to fill,
// and nothing here ties the chosen extension to the type.
pb::Message message(pb::Message_Type type, quint32 seqNumber = 33)
{
    pb::Message result;
    result.set_type(type);
    result.set_seqnumber(seqNumber);
    return result;
}

// The first call creates the extension and later calls return the same resource, so fillServer()
// and a following set_status() act on one object. The message owns it: the pointer must not
// outlive the message.
pb::Resource *resourceOf(pb::Message &message)
{
    return message.MutableExtension(pb::ResourceMessage::message)->mutable_resource();
}

// Sets neither a type id nor a parent. The texts derive from the id, which the tests rely on: id
// 17 gives the guid "server-guid-17" and the name "S17".
void fillServer(pb::Resource *resource, int id)
{
    resource->set_type(pb::Resource_Type_Server);
    resource->set_id(id);
    resource->set_guid("server-guid-" + std::to_string(id));
    resource->set_name("S" + std::to_string(id));
    resource->MutableExtension(pb::Server::resource)->set_apiurl("http://127.0.0.2:7001");
}

// Unlike the server, a camera depends on its type id: it is made only if the pool holds that type
// when the resource is loaded. No guid is set.
void fillCamera(pb::Resource *resource, int id, int typeId, int parentId)
{
    resource->set_type(pb::Resource_Type_Camera);
    resource->set_id(id);
    resource->set_typeid_(typeId);
    resource->set_parentid(parentId);
    resource->set_name("C" + std::to_string(id));
    resource->MutableExtension(pb::Camera::resource)->set_physicalid("phys-" + std::to_string(id));
}

OvMessage loaded(const pb::Message &pbMessage)
{
    OvMessage result;
    // EXPECT, since a fatal ASSERT needs a function that returns void. After a failed load the
    // test therefore goes on with whatever the result holds.
    EXPECT_TRUE(result.load(pbMessage));
    return result;
}

// Keeps the process-wide type pool and default factory as they were.
class MessageLoad: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Taken before the test body runs, because loading an Initial overwrites the pool.
        saved = OvResourceTypePool::instance()->getResourceTypeMap().values();
        OvAppServerConnectionFactory::setDefaultFactory(&OvServerCameraFactory::instance());
    }
    // Runs after a fatal assertion in the test body too, so a test that stops halfway does not
    // leave its types to the next one.
    void TearDown() override
    {
        OvAppServerConnectionFactory::setDefaultFactory(nullptr);
        OvResourceTypePool::instance()->replaceResourceTypeList(saved);
    }

    OvResourceTypeList saved;
};

} // namespace

TEST(Message, TypeNames)
{
    // Numbers without a name, negative ones included, fall back to "Unknown " and the number, so 6
    // gives "Unknown 6" although 4 and 7 on either side have names.
    const std::vector<std::pair<int, const char *>> cases{
        {0, "Initial"},
        {1, "Ping"},
        {4, "ResourceStatusChange"},
        {7, "CameraServerItem"},
        {8, "BusinessRuleInsertOrUpdate"},
        {13, "FileUpdate"},
        {6, "Unknown 6"},
        {14, "Unknown 14"},
        {15, "Unknown 15"},
        {99, "Unknown 99"},
        {-1, "Unknown -1"},
    };
    for (const auto &c: cases)
        EXPECT_EQ(OvMessage::typeName(c.first).toStdString(), c.second) << c.first;
}

TEST_F(MessageLoad, PingKeepsTheDefaults)
{
    const OvMessage m = loaded(message(pb::Message_Type_Ping, 77));
    EXPECT_EQ(m.messageType, OvMessageType::Ping);
    EXPECT_EQ(m.seqNumber, 77u);
    EXPECT_TRUE(m.resource.isNull());
    EXPECT_EQ(m.resourceId, 0);
    // The default status is Online, not zero-like "unset". Later tests use this to tell that a
    // status in the payload was not taken over.
    EXPECT_EQ(m.resourceStatus, int(OvResource::Online));
    EXPECT_FALSE(m.resourceDisabled);
    EXPECT_TRUE(m.resourceGuid.isEmpty());
    EXPECT_TRUE(m.resources.isEmpty());
}

TEST_F(MessageLoad, ResourceIdMessagesTakeIdGuidAndTheirField)
{
    pb::Message status = message(pb::Message_Type_ResourceStatusChange);
    fillServer(resourceOf(status), 17);
    resourceOf(status)->set_status(pb::Resource_Status_Offline);
    const OvMessage s = loaded(status);
    EXPECT_EQ(s.resourceId, 17);
    EXPECT_EQ(s.resourceGuid, QStringLiteral("server-guid-17"));
    EXPECT_EQ(s.resourceStatus, 0);
    // These messages carry only the id, the guid and their one field; no resource object is made
    // from the payload.
    EXPECT_TRUE(s.resource.isNull());

    pb::Message disabled = message(pb::Message_Type_ResourceDisabledChange);
    fillServer(resourceOf(disabled), 18);
    resourceOf(disabled)->set_disabled(true);
    const OvMessage d = loaded(disabled);
    EXPECT_EQ(d.resourceId, 18);
    EXPECT_TRUE(d.resourceDisabled);
    EXPECT_EQ(d.resourceStatus, int(OvResource::Online));

    pb::Message deleted = message(pb::Message_Type_ResourceDelete);
    fillServer(resourceOf(deleted), 19);
    // Set to differ from the default: the status still being Online below shows that a delete
    // ignores the payload's status.
    resourceOf(deleted)->set_status(pb::Resource_Status_Offline);
    const OvMessage del = loaded(deleted);
    EXPECT_EQ(del.resourceId, 19);
    EXPECT_EQ(del.resourceGuid, QStringLiteral("server-guid-19"));
    EXPECT_EQ(del.resourceStatus, int(OvResource::Online));
    EXPECT_TRUE(del.resource.isNull());
}

TEST_F(MessageLoad, ResourceChangeMakesTheResource)
{
    pb::Message change = message(pb::Message_Type_ResourceChange);
    fillServer(resourceOf(change), 8);
    const OvMessage m = loaded(change);
    ASSERT_FALSE(m.resource.isNull());
    EXPECT_TRUE(m.resource.dynamicCast<OvMediaServerResource>());
    EXPECT_EQ(m.resource->getId(), OvId(8));
    // The id is found in the resource object only. resourceId stays 0 for a change, so a reader
    // has to pick the field by message type.
    EXPECT_EQ(m.resourceId, 0);
}

TEST_F(MessageLoad, RuleMessages)
{
    pb::Message change = message(pb::Message_Type_BusinessRuleChange);
    pb::BusinessRule *rule = change.MutableExtension(pb::BusinessRuleMessage::message)->mutable_businessrule();
    rule->set_id(4);
    rule->set_actiontype(pb::SendMail);
    const OvMessage c = loaded(change);
    ASSERT_FALSE(c.businessRule.isNull());
    EXPECT_EQ(c.businessRule->getId(), OvId(4));
    EXPECT_EQ(c.businessRule->getActionType(), OvBusiness::AT_SendMail);

    pb::Message deleted = message(pb::Message_Type_BusinessRuleDelete);
    deleted.MutableExtension(pb::BusinessRuleMessage::message)->mutable_businessrule()->set_id(5);
    const OvMessage d = loaded(deleted);
    // A deleted rule's id arrives in resourceId, the same field that the resource messages use,
    // and only the message type tells the two apart.
    EXPECT_EQ(d.resourceId, 5);
    EXPECT_TRUE(d.businessRule.isNull());

    pb::Message reset = message(pb::Message_Type_BusinessRuleReset);
    auto *rules = reset.MutableExtension(pb::BusinessRuleResetMessage::message);
    rules->add_businessrule()->set_id(1);
    rules->add_businessrule()->set_id(2);
    const OvMessage r = loaded(reset);
    ASSERT_EQ(r.businessRules.size(), 2);
    // The rules keep the order of the payload: the second one added, id 2, is at index 1.
    EXPECT_EQ(r.businessRules[1]->getId(), OvId(2));

    pb::Message action = message(pb::Message_Type_BroadcastBusinessAction);
    action.MutableExtension(pb::BroadcastBusinessActionMessage::message)
        ->mutable_businessaction()
        ->set_actiontype(pb::ShowPopup);
    const OvMessage a = loaded(action);
    ASSERT_FALSE(a.businessAction.isNull());
    EXPECT_EQ(a.businessAction->getActionType(), OvBusiness::AT_ShowPopup);
}

TEST_F(MessageLoad, RuntimeInfoAndFileMessages)
{
    pb::Message info = message(pb::Message_Type_RuntimeInfoChange);
    info.MutableExtension(pb::RuntimeInfoChangeMessage::message)->set_systemname("north site");
    const OvMessage i = loaded(info);
    EXPECT_EQ(i.systemName, QStringLiteral("north site"));
    EXPECT_TRUE(i.publicIp.isEmpty());
    // Stricter than isEmpty(): an empty QString need not be null, so this pins that an absent
    // address leaves the string null.
    EXPECT_TRUE(i.publicIp.isNull());

    pb::Message file = message(pb::Message_Type_FileRemove);
    file.MutableExtension(pb::FileRemoveMessage::message)->set_path("logos/a.png");
    EXPECT_EQ(loaded(file).filename, QStringLiteral("logos/a.png"));

    pb::Message history = message(pb::Message_Type_CameraServerItem);
    pb::CameraServerItem *item =
        history.MutableExtension(pb::CameraServerItemMessage::message)->mutable_cameraserveritem();
    item->set_physicalid("phys-1");
    item->set_serverguid("server-guid-7");
    item->set_timestamp(1234);
    const OvMessage h = loaded(history);
    ASSERT_FALSE(h.cameraServerItem.isNull());
    EXPECT_EQ(h.cameraServerItem->physicalId, QStringLiteral("phys-1"));
    EXPECT_EQ(h.cameraServerItem->timestamp, 1234);
}

TEST_F(MessageLoad, InitialPutsItsTypesIntoThePoolBeforeMakingItsResources)
{
    pb::Message initial = message(pb::Message_Type_Initial, 500);
    pb::InitialMessage *payload = initial.MutableExtension(pb::InitialMessage::message);
    pb::ResourceType *server = payload->add_resourcetype();
    server->set_id(55);
    server->set_name("Server");
    pb::ResourceType *camera = payload->add_resourcetype();
    camera->set_id(60);
    camera->set_name("Camera");
    fillServer(payload->add_resource(), 7);
    // Type 60 is the "Camera" type added above, and parent 7 is the server added just before.
    fillCamera(payload->add_resource(), 9, 60, 7);
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "be" of "berwachung" would become part of \x9c.
    payload->set_systemname("Zentrale \xc3\x9c" "berwachung");
    payload->set_publicip("203.0.113.5");

    const OvMessage m = loaded(initial);
    EXPECT_EQ(m.seqNumber, 500u);
    EXPECT_EQ(m.resourceTypes.size(), 2);
    // Compares the whole key list, so it also shows that the types the pool held before are gone,
    // not merely added to.
    EXPECT_EQ(OvResourceTypePool::instance()->getResourceTypeMap().keys(), (QList<OvId>{OvId(55), OvId(60)}));
    ASSERT_EQ(m.resources.size(), 2);
    EXPECT_TRUE(m.resources[0].dynamicCast<OvMediaServerResource>());
    EXPECT_TRUE(m.resources[1].dynamicCast<OvServerCamera>());
    EXPECT_EQ(m.systemName, QString::fromUtf8("Zentrale \xc3\x9c" "berwachung"));
    EXPECT_EQ(m.publicIp, QStringLiteral("203.0.113.5"));

    // Without types the pool empties first: the relay's factory makes no
    // camera then, while the server still loads.
    pb::Message bare = message(pb::Message_Type_Initial, 501);
    pb::InitialMessage *barePayload = bare.MutableExtension(pb::InitialMessage::message);
    fillServer(barePayload->add_resource(), 7);
    // The same two resources as in the first message, so the missing types are the only cause of a
    // different result.
    fillCamera(barePayload->add_resource(), 9, 60, 7);
    TestMessageCapture capture;
    const OvMessage b = loaded(bare);
    EXPECT_TRUE(OvResourceTypePool::instance()->getResourceTypeMap().isEmpty());
    // The camera that could not be made is left out of the list instead of standing there as a
    // null entry, and the load as a whole still succeeds.
    ASSERT_EQ(b.resources.size(), 1);
    EXPECT_TRUE(b.resources[0].dynamicCast<OvMediaServerResource>());
}

TEST_F(MessageLoad, WithoutDefaultFactoryNoCameraIsMade)
{
    // Type 60 does reach the pool in this test, so the missing camera comes down to the missing
    // factory. The server is made without one.
    OvAppServerConnectionFactory::setDefaultFactory(nullptr);
    pb::Message initial = message(pb::Message_Type_Initial, 1);
    pb::InitialMessage *payload = initial.MutableExtension(pb::InitialMessage::message);
    pb::ResourceType *camera = payload->add_resourcetype();
    camera->set_id(60);
    camera->set_name("Camera");
    fillServer(payload->add_resource(), 7);
    fillCamera(payload->add_resource(), 9, 60, 7);
    TestMessageCapture capture;
    const OvMessage m = loaded(initial);
    ASSERT_EQ(m.resources.size(), 1);
    EXPECT_TRUE(m.resources[0].dynamicCast<OvMediaServerResource>());
}

TEST_F(MessageLoad, CopiesShareTheirObjects)
{
    pb::Message change = message(pb::Message_Type_ResourceChange);
    fillServer(resourceOf(change), 8);
    const OvMessage original = loaded(change);
    const OvMessage copy = original;
    // Equal pointers: a copy shares the resource, so a change made through one message shows in
    // the other.
    EXPECT_EQ(copy.resource.data(), original.resource.data());
    EXPECT_EQ(copy.seqNumber, original.seqNumber);
    // Passing through a QVariant copies the message by its registered meta type, and that copy too
    // must refer to the same resource.
    const QVariant carried = QVariant::fromValue(original);
    EXPECT_EQ(carried.value<OvMessage>().resource.data(), original.resource.data());
}
