/*
 * Pins the wire behaviour of the resource, settings, layout, e-mail and related messages. Most
 * tests parse fixture bytes, look at the decoded fields and, where the exact form matters,
 * serialise again and compare bytes. They cover refusal of incomplete or damaged input, defaults
 * for absent extensions, preservation of undeclared values, and registration of the extensions
 * with the library. The last test opens the process-wide OvLog and reads the log file back, so it
 * touches state outside its own messages; the others work on local messages only.
 */
#include <memory>
#include <string>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "api/proto/businessRule.pb.h"
#include "api/proto/camera.pb.h"
#include "api/proto/connectinfo.pb.h"
#include "api/proto/email.pb.h"
#include "api/proto/kvpair.pb.h"
#include "api/proto/layout.pb.h"
#include "api/proto/message.pb.h"
#include "api/proto/resource.pb.h"
#include "api/proto/resourceType.pb.h"
#include "api/proto/server.pb.h"
#include "api/proto/setting.pb.h"
#include "api/proto/user.pb.h"
#include "foundation/ovlog.h"

#include "proto_fixtures.h"

namespace {

using google::protobuf::util::MessageDifferencer;

// One row of a table-driven parse test. The message class is chosen at run time through prototype,
// which lets a single loop cover unrelated classes.
struct ParseCase
{
    const char *fixture;
    // Points at a class's shared default instance, which the row does not own; the loops only call
    // New() on it to get an empty message of the same class.
    const google::protobuf::Message *prototype;
    const char *why;
};

} // namespace

// Every fixture here is well-formed bytes that lack one required value
// somewhere deep inside; the whole message must be refused, not only the
// element that lacks it.
TEST(WireSchema, MissingRequiredValueAnywhereFailsWholeParse)
{
    const ParseCase cases[] = {
        {"resources_property_missing_value", &pb::Resources::default_instance(),
         "one property of one list element lacks value"},
        {"resources_server_missing_apiurl", &pb::Resources::default_instance(),
         "the second server of a list lacks apiUrl in its present extension"},
        {"resource_storage_missing_spacelimit", &pb::Resource::default_instance(),
         "a storage inside the server extension lacks spaceLimit"},
        {"resource_user_missing_isadmin", &pb::Resource::default_instance(),
         "the user extension lacks isAdmin"},
        {"resource_type_out_of_range", &pb::Resource::default_instance(),
         "type 4 is no declared value, so the required type counts as absent"},
        {"resource_camera_task_missing_fps", &pb::Resource::default_instance(),
         "a schedule task lacks fps"},
        {"resource_camera_task_bad_quality", &pb::Resource::default_instance(),
         "a schedule task's streamQuality 6 is undeclared, so it counts as absent"},
        {"resource_layout_item_no_resource", &pb::Resource::default_instance(),
         "a layout item lacks its resource"},
        {"resourcetypes_bad_paramtype", &pb::ResourceTypes::default_instance(),
         "a property type of the second resource type has type 7"},
        {"kvpairs_missing_value", &pb::KvPairs::default_instance(), "the second pair lacks value"},
        {"settings_missing_value", &pb::Settings::default_instance(), "the second setting lacks value"},
        {"connectinfo_row_missing_comp1", &pb::ConnectInfo::default_instance(),
         "the second compatibility row lacks comp1"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string bytes = protoFixture(c.fixture);
        // protoFixture returns empty bytes when the file is missing, and a pb::Resource refuses
        // empty bytes as well because it needs a type. Without this check such a row would seem to
        // fail for the right reason.
        ASSERT_FALSE(bytes.empty());
        // New() hands over a heap object, which the unique_ptr frees at the end of each round.
        std::unique_ptr<google::protobuf::Message> message(c.prototype->New());
        EXPECT_FALSE(message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << c.why;
        // The bytes themselves are sound: only the required-field check refuses them.
        EXPECT_TRUE(message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())));
    }
}

TEST(WireSchema, MalformedOrTruncatedBytesFail)
{
    std::string bytes = protoFixture("resource_camera_full");
    // Also keeps pop_back from running on an empty string.
    ASSERT_GT(bytes.size(), 2u);
    // The whole fixture parses in CameraEnvelopeDecodesFieldForField, so the one byte cut off here
    // is what makes the parse fail.
    bytes.pop_back();
    pb::Resource resource;
    EXPECT_FALSE(parseBytes(&resource, bytes));

    // 0x0a is the key of field 1 with a length in front of its data (1 * 8 + 2). The next five
    // bytes decode to the length 4294967295, and nothing follows them.
    const std::string garbage("\x0a\xff\xff\xff\xff\x0f", 6); // a length far past the end
    pb::Resources list;
    EXPECT_FALSE(parseBytes(&list, garbage));
}

// Zero bytes are a valid encoding of a message with no fields set. Whether they are accepted
// therefore depends only on whether the class has required fields at its top level.
TEST(WireSchema, EmptyBytesAreValidOnlyWithoutRequiredFields)
{
    const ParseCase cases[] = {
        {"", &pb::Resources::default_instance(), "an empty list"},
        {"", &pb::ResourceTypes::default_instance(), "an empty catalogue"},
        {"", &pb::KvPairs::default_instance(), "no pairs"},
        {"", &pb::Settings::default_instance(), "no settings"},
        {"", &pb::BusinessRules::default_instance(), "no rules"},
        {"", &pb::ConnectInfo::default_instance(), "no connect information"},
        {"", &pb::Emails::default_instance(), "no e-mail"},
    };
    // Only prototype and why are used in this loop; no fixture is loaded.
    for (const ParseCase &c : cases) {
        std::unique_ptr<google::protobuf::Message> message(c.prototype->New());
        EXPECT_TRUE(message->ParseFromArray("", 0)) << c.why;
    }

    pb::Resource resource;
    EXPECT_FALSE(resource.ParseFromArray("", 0)) << "a resource needs its type";
    pb::KvPair pair;
    EXPECT_FALSE(pair.ParseFromArray("", 0));
}

// Code that reads a resource may take the extension without testing for it first, as long as it
// can live with default values.
TEST(WireSchema, AbsentExtensionReadsAsEmptyMessage)
{
    pb::Resource resource;
    ASSERT_TRUE(parseBytes(&resource, protoFixture("resource_server_noext")));
    EXPECT_EQ(resource.type(), pb::Resource::Server);
    EXPECT_EQ(resource.id(), 5);

    const pb::Server &server = resource.GetExtension(pb::Server::resource);
    // Compares addresses, not contents: an absent extension yields a reference to the one shared
    // default instance, and nothing is added to the resource.
    EXPECT_EQ(&server, &pb::Server::default_instance());
    EXPECT_FALSE(server.has_apiurl());
    EXPECT_TRUE(server.apiurl().empty());
    EXPECT_EQ(server.storage_size(), 0);
}

// The type field and the attached extension are independent on the wire. The parser does not match
// one against the other, so a User may arrive with a Server extension, and that extension must not
// be lost.
TEST(WireSchema, ExtensionOfAnotherKindStaysAttached)
{
    const std::string bytes = protoFixture("resource_user_with_server_ext");
    pb::Resource resource;
    ASSERT_TRUE(parseBytes(&resource, bytes));
    EXPECT_EQ(resource.type(), pb::Resource::User);

    const pb::User &user = resource.GetExtension(pb::User::resource);
    EXPECT_FALSE(user.has_isadmin());
    // False here is only the default. It looks the same as a transmitted false unless has_isadmin
    // is asked.
    EXPECT_FALSE(user.isadmin());

    ASSERT_TRUE(resource.HasExtension(pb::Server::resource));
    EXPECT_EQ(resource.GetExtension(pb::Server::resource).apiurl(), "http://10.0.0.5:7001/");
    // The extension that does not fit the type is written back too, byte for byte.
    EXPECT_EQ(resource.SerializeAsString(), bytes);
}

TEST(WireSchema, CameraEnvelopeDecodesFieldForField)
{
    const std::string bytes = protoFixture("resource_camera_full");
    pb::Resource resource;
    ASSERT_TRUE(parseBytes(&resource, bytes));
    // A registered extension is decoded, never left among the unknown fields.
    EXPECT_EQ(resource.unknown_fields().field_count(), 0);

    EXPECT_EQ(resource.type(), pb::Resource::Camera);
    // The generated getter ends in an underscore because typeid is a C++ keyword.
    EXPECT_EQ(resource.typeid_(), 3);
    EXPECT_EQ(resource.parentid(), 2);
    EXPECT_EQ(resource.status(), pb::Resource::Online);

    // Order and duplicates survive; an empty value is present.
    ASSERT_EQ(resource.property_size(), 3);
    EXPECT_EQ(resource.property(0).name(), "a");
    EXPECT_EQ(resource.property(0).value(), "1");
    EXPECT_EQ(resource.property(0).id(), 11);
    EXPECT_TRUE(resource.property(1).has_value());
    EXPECT_EQ(resource.property(1).value(), "");
    // The name "a" occurs twice, with the values "1" and "2"; the list is not a map, and the later
    // entry does not replace the earlier one.
    EXPECT_EQ(resource.property(2).name(), "a");
    EXPECT_EQ(resource.property(2).value(), "2");

    const pb::Camera &camera = resource.GetExtension(pb::Camera::resource);
    EXPECT_EQ(camera.motiontype(), pb::Camera::NoMotion);
    EXPECT_EQ(camera.physicalid(), "00-11");
    EXPECT_EQ(camera.secondaryquality(), pb::Camera::SecondaryDontChange);
    ASSERT_EQ(camera.scheduletask_size(), 1);
    EXPECT_EQ(camera.scheduletask(0).sourceid(), 4);
    EXPECT_EQ(camera.scheduletask(0).streamquality(), pb::Camera::High);
    EXPECT_EQ(camera.scheduletask(0).fps(), 10);

    // Equal bytes also show that the fixture lists its fields in the order in which the library
    // writes them.
    EXPECT_EQ(resource.SerializeAsString(), bytes);
}

// The envelope carries status 7 (undeclared), field 50 (undeclared) and
// field 200 (in the extension range, registered by nothing), each before a
// later known field on the wire.
TEST(WireSchema, UndeclaredValuesAreKeptAndWrittenAfterKnownFields)
{
    pb::Resource resource;
    ASSERT_TRUE(parseBytes(&resource, protoFixture("resource_unknowns")));
    // An enum value that is not declared goes to the unknown fields, so status counts as absent
    // and the getter falls back to the default, Offline.
    EXPECT_FALSE(resource.has_status());
    EXPECT_EQ(resource.status(), pb::Resource::Offline);
    EXPECT_EQ(resource.guid(), "{g}");
    EXPECT_EQ(resource.unknown_fields().field_count(), 3);

    pb::Resource known;
    known.set_type(pb::Resource::Camera);
    known.set_name("cam");
    known.set_guid("{g}");
    // Keys are the field number times 8 plus the wire type: 7 * 8 + 0 = 56 = 0x38, and 200 * 8 + 0
    // = 1600 = 12 * 128 + 64, hence 0xc0 0x0c. The pieces are 2, 4 and 3 bytes long, 9 together.
    const std::string undeclared("\x38\x07"           // field 7, varint 7
                                 "\x92\x03\x01x"      // field 50, "x"
                                 "\xc0\x0c\x2a", 9);  // field 200, varint 42
    EXPECT_EQ(resource.SerializeAsString(), known.SerializeAsString() + undeclared);
}

// The two fixtures hold the same catalogue, once with the parentid numbers packed behind one key
// and once with a key before each number. The parser has to take either form and give equal
// messages.
TEST(WireSchema, PackedRepeatedInt32ParsesLikeUnpacked)
{
    pb::ResourceTypes unpacked;
    pb::ResourceTypes packed;
    const std::string unpackedBytes = protoFixture("resourcetypes_unpacked");
    ASSERT_TRUE(parseBytes(&unpacked, unpackedBytes));
    ASSERT_TRUE(parseBytes(&packed, protoFixture("resourcetypes_packed")));

    ASSERT_EQ(packed.resourcetype_size(), 1);
    const pb::ResourceType &type = packed.resourcetype(0);
    ASSERT_EQ(type.parentid_size(), 3);
    EXPECT_EQ(type.parentid(0), 5);
    // The repeated 5 stays; the list is not reduced to distinct ids.
    EXPECT_EQ(type.parentid(1), 5);
    EXPECT_EQ(type.parentid(2), 7);
    EXPECT_EQ(type.propertytype(0).type(), pb::MinMaxStep);
    EXPECT_EQ(type.propertytype(0).min(), -5);
    // The limits are separate optional fields: min was sent and max was not, and a reader can
    // tell.
    EXPECT_FALSE(type.propertytype(0).has_max());

    EXPECT_TRUE(MessageDifferencer::Equals(packed, unpacked));
    // The system itself writes one key per element.
    EXPECT_EQ(packed.SerializeAsString(), unpackedBytes);
}

TEST(WireSchema, BytesAndNonAsciiTextPassUnchanged)
{
    pb::Emails emails;
    ASSERT_TRUE(parseBytes(&emails, protoFixture("emails_binary")));
    EXPECT_EQ(emails.timeout(), 300);
    ASSERT_EQ(emails.email_size(), 1);
    const pb::Email &email = emails.email(0);
    EXPECT_EQ(QString::fromUtf8(email.to(0).c_str()), QString::fromUtf8(u8"J\u00f6rg <j@example.com>"));
    EXPECT_EQ(QString::fromUtf8(email.subject().c_str()), QString::fromUtf8(u8"Gr\u00f6\u00dfe"));
    ASSERT_EQ(email.attachment_size(), 2);
    // An attachment without data is still present, which sets it apart from one whose content was
    // never sent.
    EXPECT_TRUE(email.attachment(0).has_content());
    EXPECT_EQ(email.attachment(0).content().size(), 0u);
    // The explicit length 5 keeps the zero bytes, at which a plain C string would end. The literal
    // is split after \xff because the letter a is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(email.attachment(1).content(), std::string("\0\x01\xff" "a\0", 5));
}

// Writers fill messages step by step and may leave required values out; the
// bytes must still come out, and only a full parse refuses them.
TEST(WireSchema, IncompleteMessagesStillSerialise)
{
    pb::Resources list;
    pb::Resource *resource = list.add_resource(); // no type
    resource->set_name("s");
    resource->add_property()->set_name("p"); // no value
    pb::Server *server = resource->MutableExtension(pb::Server::resource); // no apiUrl
    server->add_storage()->set_name("st");
    // The second resource lacks its type as well, and its layout item has no resource, so values
    // are missing at several depths.
    pb::Layout *layout = list.add_resource()->MutableExtension(pb::Layout::resource);
    layout->add_item()->set_uuid("{u}");
    // Makes sure the list really is incomplete; otherwise the refusal expected below would prove
    // nothing.
    ASSERT_FALSE(list.IsInitialized());

    std::string bytes;
    // The partial form skips the check for required fields, which the plain serialising calls make
    // in debug builds.
    ASSERT_TRUE(list.SerializePartialToString(&bytes));
    ASSERT_FALSE(bytes.empty());

    pb::Resources back;
    EXPECT_FALSE(back.ParseFromString(bytes));
    ASSERT_TRUE(back.ParsePartialFromString(bytes));
    // Nothing that was set may be dropped on the way, even inside the incomplete extensions.
    EXPECT_TRUE(MessageDifferencer::Equals(back, list));
    EXPECT_EQ(back.resource(0).GetExtension(pb::Server::resource).storage(0).name(), "st");
}

// Looks the extensions up in the pool that the generated code fills at program start. An extension
// missing there would not be decoded; its bytes would stay among the unknown fields.
TEST(WireSchema, EveryExtensionIsRegistered)
{
    const google::protobuf::DescriptorPool *pool = google::protobuf::DescriptorPool::generated_pool();
    for (int number : {100, 101, 102, 103})
        EXPECT_NE(pool->FindExtensionByNumber(pb::Resource::descriptor(), number), nullptr) << number;
    for (int number : {100, 102, 103, 104, 105, 106, 107, 108, 109, 110})
        EXPECT_NE(pool->FindExtensionByNumber(pb::Message::descriptor(), number), nullptr) << number;
    // Number 101 is a gap among the extensions of Message; the test fails if something registers
    // it.
    EXPECT_EQ(pool->FindExtensionByNumber(pb::Message::descriptor(), 101), nullptr);
}

// Joins the library's own error output to the application log: a refused parse must leave a line
// that names the field at fault.
TEST(WireSchema, ParseErrorNamingMissingFieldsReachesTheLog)
{
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/proto");
    // Has to come before the parse, or the error would not reach this file. The base name has no
    // suffix; the log is read below from the same name with .log added.
    ASSERT_TRUE(OvLog::instance()->create(base, 1024 * 1024, 1, OV_LOG_INFO));

    pb::Resources list;
    ASSERT_FALSE(parseBytes(&list, protoFixture("resources_property_missing_value")));

    // Read straight after the parse with no flush in between, so the logger must have put the line
    // on disk by then.
    QFile file(base + QStringLiteral(".log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("(ERROR): [libprotobuf ERROR"))) << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("pb.Resources"))) << qPrintable(text);
    // Indexes in the path count from zero: this is the value of the second property of the first
    // resource.
    EXPECT_TRUE(text.contains(QStringLiteral("resource[0].property[1].value"))) << qPrintable(text);
}
