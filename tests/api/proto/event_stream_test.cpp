/*
 * Checks how event messages pass through the protobuf wire format: a pb::Message envelope holds a
 * type and a seqNumber and may carry a payload attached as an extension. Some tests decode
 * prepared bytes through protoFixture and parseBytes; others build a message with envelope,
 * serialise it and parse it back. Together they fix what a reader can rely on: required fields are
 * enforced down into nested payloads, an absent payload reads as empty, and fields that nothing
 * registered are kept and written last. The tests share no state, so their order does not matter.
 */
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "api/proto/message.pb.h"
#include "api/proto/server.pb.h"

#include "proto_fixtures.h"

namespace {

using google::protobuf::util::MessageDifferencer;

// Sets the two fields without which a full parse refuses the message. The payload is left to the
// caller, so for a Ping the result is complete as it stands.
pb::Message envelope(pb::Message::Type type, quint32 seqNumber)
{
    pb::Message message;
    message.set_type(type);
    message.set_seqnumber(seqNumber);
    return message;
}

} // namespace

// Pairs a strict parse with a partial one on the same bytes. The first has to fail and the second
// to succeed, which shows that the bytes decode and that only the required-field check turns them
// down.
TEST(EventStream, IncompleteEnvelopeOrPresentExtensionFails)
{
    const struct
    {
        const char *fixture;
        // Printed when the strict parse succeeds against expectation.
        const char *why;
    } cases[] = {
        {"message_type16", "type 16 is undeclared, so the required type counts as absent"},
        {"message_no_seq", "seqNumber is missing"},
        {"message_fileadd_nopath", "a present FileAddMessage lacks path"},
        {"message_resourcemessage_empty", "a present ResourceMessage lacks resource"},
        {"message_resource_incomplete", "the resource of a ResourceMessage lacks type"},
        {"message_initial_bad_item", "a camera-server item of the initial message lacks timestamp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string bytes = protoFixture(c.fixture);
        pb::Message message;
        EXPECT_FALSE(parseBytes(&message, bytes)) << c.why;
        // Both parse calls clear the message first, so whatever the strict attempt left behind
        // does not leak into this one.
        EXPECT_TRUE(message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())));
    }
}

// A reader may fetch the payload without asking whether it came: GetExtension on an absent
// extension returns the default instance instead of failing.
TEST(EventStream, MessageWithoutExtensionReadsEmptyPayload)
{
    pb::Message message;
    ASSERT_TRUE(parseBytes(&message, protoFixture("message_resourcechange_noext")));
    EXPECT_EQ(message.type(), pb::Message::ResourceChange);
    EXPECT_EQ(message.seqnumber(), 3u);

    const pb::ResourceMessage &payload = message.GetExtension(pb::ResourceMessage::message);
    EXPECT_FALSE(payload.has_resource());
    // The default carries on downwards: the absent resource reads as a default instance too, so
    // its getters can be called without a check.
    EXPECT_FALSE(payload.resource().has_type());
    EXPECT_TRUE(payload.resource().name().empty());
    // An extension of a different kind is just as absent, and its list has length zero.
    EXPECT_EQ(message.GetExtension(pb::InitialMessage::message).resource_size(), 0);
}

// Follows the nesting from the Message through its InitialMessage extension to a Resource and that
// resource's Server extension; the parser has to resolve a registered extension at both levels.
TEST(EventStream, InitialMessageCarriesNestedExtensions)
{
    pb::Message message;
    ASSERT_TRUE(parseBytes(&message, protoFixture("message_initial")));
    EXPECT_EQ(message.type(), pb::Message::Initial);
    // The largest unsigned 32-bit value; handled as a signed number it would turn into -1.
    EXPECT_EQ(message.seqnumber(), 4294967295u);

    const pb::InitialMessage &initial = message.GetExtension(pb::InitialMessage::message);
    // The size checks are ASSERTs because the indexed getters after them must not reach past the
    // end of a list.
    ASSERT_EQ(initial.resourcetype_size(), 1);
    EXPECT_EQ(initial.resourcetype(0).name(), "Server");
    ASSERT_EQ(initial.resource_size(), 1);
    EXPECT_EQ(initial.resource(0).GetExtension(pb::Server::resource).apiurl(), "http://127.0.0.1:7001/");
    ASSERT_EQ(initial.cameraserveritem_size(), 1);
    EXPECT_EQ(initial.cameraserveritem(0).timestamp(), 1000);
    EXPECT_EQ(initial.publicip(), "127.0.0.2");
    EXPECT_EQ(initial.systemname(), "site");
}

// Fields 50 (below the extension range), 111 and 500 (unregistered
// extension numbers) come back after the known fields and after the
// registered extension 106, although they came first on the wire.
TEST(EventStream, UnregisteredFieldsComeBackAfterKnownOnes)
{
    pb::Message message;
    ASSERT_TRUE(parseBytes(&message, protoFixture("message_unknowns")));
    EXPECT_EQ(message.type(), pb::Message::Ping);
    EXPECT_EQ(message.seqnumber(), 4294967295u);
    EXPECT_EQ(message.GetExtension(pb::FileAddMessage::message).path(), "/a");
    // One entry each for 50, 111 and 500; extension 106 was decoded and is not among them.
    EXPECT_EQ(message.unknown_fields().field_count(), 3);

    // Holds just the declared part, so its bytes are the prefix expected in front of the
    // undeclared fields.
    pb::Message known = envelope(pb::Message::Ping, 4294967295u);
    known.MutableExtension(pb::FileAddMessage::message)->set_path("/a");
    // A key is the field number times 8 plus the wire type, written in groups of 7 bits with the
    // lowest first. Field 50 gives 50 * 8 + 2 = 402 = 3 * 128 + 18, hence 0x92 0x03; field 500
    // gives 500 * 8 + 0 = 4000, hence 0xa0 0x1f. The pieces are 5, 4 and 3 bytes long, which makes
    // the 12.
    const std::string undeclared("\x92\x03\x02zz"   // field 50, "zz"
                                 "\xfa\x06\x01q"    // field 111, "q"
                                 "\xa0\x1f\x07", 12); // field 500, varint 7
    EXPECT_EQ(message.SerializeAsString(), known.SerializeAsString() + undeclared);
}

// Each row pairs a type with a function that fills in its payload, and the loop sends the message
// through bytes and back. A new event type is covered only once it has a row here.
TEST(EventStream, EveryTypeRoundTripsWithItsExtension)
{
    using Fill = std::function<void(pb::Message *)>;
    const struct
    {
        pb::Message::Type type;
        // Receives an envelope whose type and seqNumber are already set, and adds only the
        // payload.
        Fill fill;
    } cases[] = {
        {pb::Message::Initial,
         [](pb::Message *m) {
             pb::InitialMessage *x = m->MutableExtension(pb::InitialMessage::message);
             pb::ResourceType *type = x->add_resourcetype();
             type->set_id(1);
             type->set_name("Camera");
             pb::PropertyType *property = type->add_propertytype();
             property->set_name("MaxFPS");
             property->set_type(pb::MinMaxStep);
             pb::Resource *resource = x->add_resource();
             resource->set_type(pb::Resource::Server);
             resource->MutableExtension(pb::Server::resource)->set_apiurl("http://127.0.0.1/");
             pb::CameraServerItem *item = x->add_cameraserveritem();
             item->set_physicalid("A");
             item->set_serverguid("S");
             item->set_timestamp(5000);
             x->set_publicip("127.0.0.3");
             x->set_systemname("site");
         }},
        {pb::Message::Ping, [](pb::Message *) {}},
        {pb::Message::ResourceChange,
         [](pb::Message *m) {
             // mutable_resource makes the nested resource present, and a present resource needs
             // its type, so the rows that fill a ResourceMessage all set one.
             pb::Resource *resource = m->MutableExtension(pb::ResourceMessage::message)->mutable_resource();
             resource->set_type(pb::Resource::Camera);
             resource->set_id(9);
             resource->set_name("cam");
         }},
        {pb::Message::ResourceDelete,
         [](pb::Message *m) {
             pb::Resource *resource = m->MutableExtension(pb::ResourceMessage::message)->mutable_resource();
             resource->set_type(pb::Resource::User);
             resource->set_id(4);
             resource->set_guid("{g}");
         }},
        {pb::Message::ResourceStatusChange,
         [](pb::Message *m) {
             pb::Resource *resource = m->MutableExtension(pb::ResourceMessage::message)->mutable_resource();
             resource->set_type(pb::Resource::Camera);
             resource->set_status(pb::Resource::Recording);
         }},
        {pb::Message::ResourceDisabledChange,
         [](pb::Message *m) {
             pb::Resource *resource = m->MutableExtension(pb::ResourceMessage::message)->mutable_resource();
             resource->set_type(pb::Resource::Layout);
             resource->set_disabled(true);
         }},
        {pb::Message::CameraServerItem,
         [](pb::Message *m) {
             pb::CameraServerItem *item =
                 m->MutableExtension(pb::CameraServerItemMessage::message)->mutable_cameraserveritem();
             item->set_physicalid("B");
             item->set_serverguid("S3");
             // A negative value has to come back with its sign.
             item->set_timestamp(-1);
         }},
        {pb::Message::BusinessRuleChange,
         [](pb::Message *m) {
             pb::BusinessRule *rule = m->MutableExtension(pb::BusinessRuleMessage::message)->mutable_businessrule();
             rule->set_id(3);
             rule->set_eventtype(pb::Camera_Motion);
             rule->add_eventresource(7);
             rule->set_eventstate(pb::State_NotDefined);
             rule->set_actiontype(pb::SendMail);
             // Setting an empty text still marks the field present, so it is written and has to be
             // present again after the parse.
             rule->set_schedule("");
         }},
        {pb::Message::BusinessRuleDelete,
         [](pb::Message *m) { m->MutableExtension(pb::BusinessRuleMessage::message)->mutable_businessrule(); }},
        {pb::Message::BroadcastBusinessAction,
         [](pb::Message *m) {
             pb::BusinessAction *action =
                 m->MutableExtension(pb::BroadcastBusinessActionMessage::message)->mutable_businessaction();
             action->set_actiontype(pb::ShowPopup);
             action->add_actionresource(1);
             action->add_actionresource(2);
             action->set_runtimeparams("1$2$");
             action->set_togglestate(pb::State_On);
             action->set_aggregationcount(2);
         }},
        {pb::Message::FileAdd,
         [](pb::Message *m) { m->MutableExtension(pb::FileAddMessage::message)->set_path("/added"); }},
        {pb::Message::FileRemove,
         [](pb::Message *m) { m->MutableExtension(pb::FileRemoveMessage::message)->set_path("/removed"); }},
        {pb::Message::FileUpdate,
         [](pb::Message *m) { m->MutableExtension(pb::FileUpdateMessage::message)->set_path("/updated"); }},
        {pb::Message::RuntimeInfoChange,
         [](pb::Message *m) { m->MutableExtension(pb::RuntimeInfoChangeMessage::message)->set_publicip("127.0.0.4"); }},
        {pb::Message::BusinessRuleReset,
         [](pb::Message *m) {
             pb::BusinessRuleResetMessage *x = m->MutableExtension(pb::BusinessRuleResetMessage::message);
             x->add_businessrule()->set_id(1);
             x->add_businessrule()->set_id(2);
         }},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(pb::Message::Type_Name(c.type));
        pb::Message message = envelope(c.type, 42);
        c.fill(&message);
        // Catches a row that left out a required field before its bytes are made. Being an ASSERT,
        // it ends the whole test, and the later rows are not run.
        ASSERT_TRUE(message.IsInitialized());

        const std::string bytes = message.SerializeAsString();
        pb::Message back;
        ASSERT_TRUE(parseBytes(&back, bytes));
        // An unregistered extension would land among the unknown fields and still be written out
        // again, so comparing bytes alone could miss it.
        EXPECT_EQ(back.unknown_fields().field_count(), 0) << "extension not registered";
        EXPECT_EQ(back.type(), c.type);
        EXPECT_EQ(back.seqnumber(), 42u);
        EXPECT_TRUE(MessageDifferencer::Equals(back, message));
        EXPECT_EQ(back.SerializeAsString(), bytes);
    }
}

TEST(EventStream, PayloadsWithoutRequiredFieldsAreComplete)
{
    pb::Message runtime = envelope(pb::Message::RuntimeInfoChange, 1);
    // Called for its side effect: the extension becomes present although no field in it is set.
    runtime.MutableExtension(pb::RuntimeInfoChangeMessage::message);
    pb::Message reset = envelope(pb::Message::BusinessRuleReset, 2);
    reset.MutableExtension(pb::BusinessRuleResetMessage::message);
    // The 0 is set explicitly, so seqNumber counts as present and the parse accepts it.
    pb::Message initial = envelope(pb::Message::Initial, 0);
    initial.MutableExtension(pb::InitialMessage::message);

    for (const pb::Message *m : {&runtime, &reset, &initial}) {
        pb::Message back;
        // The strict parse would start to fail here if one of these payloads gained a required
        // field.
        ASSERT_TRUE(parseBytes(&back, m->SerializeAsString()));
        EXPECT_EQ(back.type(), m->type());
    }
}
