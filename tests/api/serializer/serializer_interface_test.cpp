/*
 * Checks the contract shared by the readers, the writer's choice by resource type, and the text
 * helpers for regions. A table pairs every reader with input it must refuse, the message it must
 * throw and a test that its target is untouched; the same table then runs on empty input, which is
 * valid. The targets are fixture members that must be refilled before a reader runs, because the
 * table's functions work on them directly. The remaining tests need no fixture and call the
 * serializer or its static helpers themselves.
 */
#include <functional>

#include <gtest/gtest.h>

#include "api/serializer/ovapipbserializer.h"
#include "business/ovabstractbusinessaction.h"
#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinesseventrule.h"
#include "connection/ovconnectinfo.h"
#include "serializer_testsupport.h"
#include "support/messagecapture.h"

namespace {

// Dropping the last byte leaves the final field of the message incomplete, which makes the
// protobuf parser refuse the whole of it.
QByteArray truncated(const char *fixture)
{
    QByteArray bytes = serializerFixture(fixture);
    bytes.chop(1);
    return bytes;
}

// One reader: what it is given, the text it must fail with, and whether its
// target is still as it was before the call (which holds one item).
struct Reader
{
    const char *name;
    // Hides the differing signatures of the readers, so a test can call any of them with nothing
    // but bytes.
    std::function<void(const QByteArray &)> read;
    std::function<bool()> targetUnchanged;
    const char *text;
    // Need not be damaged encoding: protobuf parsing also fails when a required field is absent.
    QByteArray broken;
};

} // namespace

// The targets are members so that the table's functions, fillTargets and the test bodies all look
// at the same objects.
class SerializerReaders: public ::testing::Test
{
protected:
    void SetUp() override { installSerializerTestTypes(); }

    QList<Reader> readers()
    {
        // These are references to members, so the lambdas that capture them remain valid after
        // this method returns. Local copies would be gone by then. The table must not outlive the
        // fixture.
        OvApiPbSerializer &s = serializer;
        TestCameraFactory &f = factory;
        return {
            {"cameras", [&](const QByteArray &b) { s.deserializeCameras(cameras, b, f); },
             [&] { return cameras.size() == 1; }, "Cannot parse serialized cameras.", serializerFixture("resources_no_type")},
            {"servers", [&](const QByteArray &b) { s.deserializeServers(servers, b, f); },
             [&] { return servers.size() == 1; }, "Cannot parse serialized servers.", truncated("servers")},
            {"layout", [&](const QByteArray &b) { s.deserializeLayout(layout, b); },
             [&] { return layout == layouts.first(); }, "Cannot parse serialized layouts.", truncated("layouts")},
            {"layouts", [&](const QByteArray &b) { s.deserializeLayouts(layouts, b); },
             [&] { return layouts.size() == 1; }, "Cannot parse serialized layouts.", serializerFixture("resources_no_type")},
            {"users", [&](const QByteArray &b) { s.deserializeUsers(users, b); },
             [&] { return users.size() == 1; }, "Cannot parse serialized users.", truncated("users")},
            {"resources", [&](const QByteArray &b) { s.deserializeResources(resources, b, f); },
             [&] { return resources.size() == 1; }, "Cannot parse serialized resources.", serializerFixture("resources_type7")},
            {"resource types", [&](const QByteArray &b) { s.deserializeResourceTypes(types, b); },
             [&] { return types.size() == 1; }, "Cannot parse serialized resource types.",
             serializerFixture("resourcetypes_no_paramtype")},
            {"camera history", [&](const QByteArray &b) { s.deserializeCameraServerItems(histories, b); },
             [&] { return histories.size() == 1; }, "Cannot parse serialized camera history.",
             serializerFixture("camerahistory_no_timestamp")},
            {"connect info", [&](const QByteArray &b) { s.deserializeConnectInfo(connectInfo, b); },
             [&] { return connectInfo->proxyPort == 1 && connectInfo->compatibilityItems.size() == 1; },
             "Cannot parse serialized connection information.", serializerFixture("connectinfo_no_comp1")},
            {"rules", [&](const QByteArray &b) { s.deserializeBusinessRules(rules, b); },
             [&] { return rules.size() == 1; }, "Cannot parse serialized event/action rules.", truncated("rules")},
            {"action", [&](const QByteArray &b) { s.deserializeBusinessAction(action, b); },
             [&] { return action == originalAction; }, "Cannot parse serialized action.", truncated("action")},
            {"actions", [&](const QByteArray &b) { s.deserializeBusinessActionVector(actionData, b); },
             [&] { return actionData->size() == 1 && actionData->first().getBusinessRuleId() == 1; },
             "Cannot parse serialized actions.", truncated("actions")},
            {"key-value pairs", [&](const QByteArray &b) { s.deserializeKvPairs(kvPairs, b); },
             [&] { return kvPairs.size() == 1 && kvPairs.value(1).size() == 1; },
             "Cannot parse serialized key-value pairs.", serializerFixture("kvpairs_no_value")},
            {"settings", [&](const QByteArray &b) { s.deserializeSettings(settings, b); },
             [&] { return settings.size() == 1; }, "Cannot parse serialized settings.",
             serializerFixture("settings_no_value")},
        };
    }

    // Every target holds one item before a reader runs.
    void fillTargets()
    {
        // Assigning new lists discards whatever the previous reader left behind, so the order of
        // the table does not matter.
        cameras = {CameraTestCameraPtr(new CameraTestCamera)};
        servers = {OvMediaServerResourcePtr(new OvMediaServerResource)};
        layouts = {OvLayoutResourcePtr(new OvLayoutResource)};
        // Shares the object in the list, because the check for the single-layout reader compares
        // the two pointers.
        layout = layouts.first();
        users = {OvUserResourcePtr(new OvUserResource)};
        resources = {OvResourcePtr(users.first())};
        types = {OvResourceTypePtr(new OvResourceType)};
        histories = {OvCameraHistoryPtr(new OvCameraHistory)};
        connectInfo = OvConnectInfoPtr(new OvConnectInfo);
        // A port other than 0 makes an overwrite visible, since an absent port reads as 0.
        connectInfo->proxyPort = 1;
        connectInfo->compatibilityItems.append(OvCompatibilityItem());
        rules = {OvBusinessEventRulePtr(new OvBusinessEventRule)};
        // A second pointer to the same action is kept, so that replacing the target can be
        // detected by comparing pointers.
        originalAction = OvBusinessActionFactory::createAction(OvBusiness::AT_SayText, OvBusinessEventParameters());
        action = originalAction;
        actionData = OvBusinessActionDataListPtr(new OvBusinessActionDataList(1));
        (*actionData)[0].setBusinessRuleId(1);
        // The next line appends through operator[], so without clearing, a second call would leave
        // two pairs under key 1 and fail the size check.
        kvPairs.clear();
        kvPairs[1].append(OvKvPair(QStringLiteral("n"), QStringLiteral("v")));
        settings = {OvKvPair(QStringLiteral("n"), QStringLiteral("v"))};
    }

    OvApiPbSerializer serializer;
    TestCameraFactory factory;
    OvNetworkResourceList cameras;
    OvMediaServerResourceList servers;
    OvLayoutResourcePtr layout;
    OvLayoutResourceList layouts;
    OvUserResourceList users;
    OvResourceList resources;
    OvResourceTypeList types;
    OvCameraHistoryList histories;
    OvConnectInfoPtr connectInfo;
    OvBusinessEventRuleList rules;
    OvAbstractBusinessActionPtr action;
    OvAbstractBusinessActionPtr originalAction;
    OvBusinessActionDataListPtr actionData;
    OvKvPairs kvPairs;
    OvKvPairList settings;
};

TEST_F(SerializerReaders, BytesThatDoNotParseThrowTheReadersTextAndChangeNothing)
{
    const QList<Reader> all = readers();
    // Guards the table itself: a reader dropped from it would otherwise go untested without
    // notice.
    ASSERT_EQ(all.size(), 14);
    for (const Reader &reader: all) {
        // Refilled for each reader, as an earlier one may have altered a target that is shared,
        // such as the layouts.
        fillTargets();
        // Empty bytes are a valid message, so an empty fixture would not exercise the failure at
        // all.
        ASSERT_FALSE(reader.broken.isEmpty()) << reader.name;
        try {
            reader.read(reader.broken);
            // Reached when the call returns normally. An exception of another type is not caught
            // here and fails the test through GoogleTest.
            ADD_FAILURE() << reader.name << " did not throw";
        } catch (const OvSerializationException &e) {
            EXPECT_EQ(e.message(), QLatin1String(reader.text)) << reader.name;
        }
        // Checked after the exception, so a reader has to parse the complete message before it
        // touches its target.
        EXPECT_TRUE(reader.targetUnchanged()) << reader.name;

        // Garbage that is no encoding at all fails the same way.
        fillTargets();
        // All three bytes have the high bit set, which in a protobuf number means that more bytes
        // follow, so the first tag never ends.
        EXPECT_THROW(reader.read(QByteArray("\xff\xff\xff", 3)), OvSerializationException) << reader.name;
        EXPECT_TRUE(reader.targetUnchanged()) << reader.name;
    }
}

TEST_F(SerializerReaders, EmptyBytesAreAnEmptyMessage)
{
    for (const Reader &reader: readers()) {
        fillTargets();
        EXPECT_NO_THROW(reader.read(QByteArray())) << reader.name;
        const QLatin1String name(reader.name);
        if (name == QLatin1String("layout")) {
            // The single-layout reader replaces its target even when it finds nothing, so a caller
            // must expect a null pointer after a successful call.
            EXPECT_FALSE(layout) << "no layout in the message";
        } else if (name == QLatin1String("action")) {
            ASSERT_TRUE(action);
            // An action object is still created; its missing type reads as 0 and becomes not
            // defined.
            EXPECT_EQ(action->getActionType(), OvBusiness::AT_NotDefined);
        } else if (name == QLatin1String("actions")) {
            // This reader resizes its target to the message, so zero entries remove the record
            // that was there.
            EXPECT_TRUE(actionData->isEmpty()) << "an empty list empties the vector";
        } else if (name == QLatin1String("connect info")) {
            EXPECT_EQ(connectInfo->proxyPort, 0) << "absent fields are read as their defaults";
            // Within one call the plain fields are overwritten while the rows are added to, so
            // passing a used object mixes old and new content.
            EXPECT_EQ(connectInfo->compatibilityItems.size(), 1) << "rows are appended";
        } else {
            // The other readers append, and with nothing to append the single item from
            // fillTargets remains.
            EXPECT_TRUE(reader.targetUnchanged()) << reader.name;
        }
    }
}

TEST(SerializerInterface, FormatIsPb)
{
    EXPECT_STREQ(OvApiPbSerializer().format(), "pb");
}

TEST(SerializerInterface, ExceptionConvertsItsMessageOnce)
{
    const OvSerializationException e(QStringLiteral("Cannot parse serialized cameras."));
    const char *first = e.what();
    EXPECT_STREQ(first, "Cannot parse serialized cameras.");
    // Compares addresses, not text: the second call has to return the same buffer, and so the
    // pointer from the first call is still good.
    EXPECT_EQ(e.what(), first);
    const std::exception &base = e;
    // Called through the base class, as a general handler would do, it must reach the same
    // override and the same buffer.
    EXPECT_EQ(base.what(), first);
}

TEST(SerializerInterface, DispatchWritesTheFourKindsAndNothingElse)
{
    installSerializerTestTypes();
    OvApiPbSerializer serializer;
    OvMediaServerResourcePtr server(new OvMediaServerResource);
    server->setApiUrl(QStringLiteral("http://h:1/"));
    OvUserResourcePtr user(new OvUserResource);
    OvLayoutResourcePtr layout(new OvLayoutResource);
    CameraTestCameraPtr camera(new CameraTestCamera);
    const struct
    {
        OvResourcePtr resource;
        pb::Resource_Type type;
    } cases[] = {
        {camera, pb::Resource_Type_Camera},
        {server, pb::Resource_Type_Server},
        {user, pb::Resource_Type_User},
        {layout, pb::Resource_Type_Layout},
    };
    for (const auto &c: cases) {
        // The earlier content has to be replaced, or the result would not parse as one message
        // with one resource.
        QByteArray data("old");
        serializer.serialize(c.resource, data);
        const pb::Resources written = parsedOutput<pb::Resources>(data);
        ASSERT_EQ(written.resource_size(), 1);
        EXPECT_EQ(written.resource(0).type(), c.type);
    }

    // A kind without a writer and a null pointer are both ignored without an exception, and the
    // buffer stays as it was. A caller that reuses a buffer would therefore still find the
    // previous output in it.
    for (const OvResourcePtr &other: {OvResourcePtr(new OvAbstractStorageResource), OvResourcePtr()}) {
        QByteArray data("unchanged");
        serializer.serialize(other, data);
        EXPECT_EQ(data, QByteArray("unchanged"));
    }
}

TEST(SerializerInterface, MaskRegionTextRoundTrips)
{
    QRegion region;
    // Entries are x, y, width, height. The one with three numbers adds nothing, the letter is
    // expected to count as 0 and gives a cell already inside the first rectangle, and no cell at x
    // = -1 appears, so the result equals the two good rectangles.
    OvApiSerializer::parseRegion(region, QStringLiteral("0,0,10,5;20,0,4,5;1,2,3;x,0,1,1;-1,0,2,2"));
    EXPECT_EQ(region, QRegion(0, 0, 10, 5).united(QRegion(20, 0, 4, 5)).united(QRegion(0, 0, 1, 1)));
    EXPECT_EQ(OvApiSerializer::serializeRegion(QRegion(0, 0, 10, 5).united(QRegion(20, 0, 4, 5))),
              QStringLiteral("0,0,10,5;20,0,4,5"));

    // The empty region in the middle is written as nothing between two colons and must come back
    // as an entry, otherwise the third region would move to the second position.
    const QList<QRegion> list{QRegion(0, 0, 1, 1), QRegion(), QRegion(2, 2, 1, 1)};
    const QString text = OvApiSerializer::serializeRegionList(list);
    EXPECT_EQ(text, QStringLiteral("0,0,1,1::2,2,1,1"));
    QList<QRegion> back{QRegion(9, 9, 1, 1)};
    OvApiSerializer::parseRegionList(back, text);
    EXPECT_EQ(back, list) << "the output list is replaced";

    QList<QRegion> capped;
    // Ten colons more than the limit would describe limit + 11 empty regions; the reader stops at
    // the limit, which bounds the list whatever the length of the text.
    OvApiSerializer::parseRegionList(capped, QString(kMaxMotionRegions + 10, QLatin1Char(':')));
    EXPECT_EQ(capped.size(), kMaxMotionRegions);
}

TEST(SerializerInterface, MotionRegionListReplacesTheOutput)
{
    // Three entries go in and two come out, so the list is replaced. There is also no padding to
    // four here; that happens when a camera is read.
    QList<OvMotionRegion> regions{OvMotionRegion(), OvMotionRegion(), OvMotionRegion()};
    OvApiSerializer::parseMotionRegionList(regions, QStringLiteral("6,0,0,44,32:0,0,0,10,10"));
    ASSERT_EQ(regions.size(), 2);
    EXPECT_EQ(regions[1].getMotionMask(), QRegion(0, 0, 10, 10));
    // The second channel is written with just its sensitivity 0 rectangle: cells the text did not
    // mention are not filled in.
    EXPECT_EQ(OvApiSerializer::serializeMotionRegionList(regions), QStringLiteral("6,0,0,44,32:0,0,0,10,10"));
}
