/*
 * Prebuilt protobuf messages go through the serializer, and the tests check the lists it fills
 * with resources, resource types and camera histories; the last one writes a single history item
 * and parses it back. Each test makes its own serializer and target list, but the type pool, the
 * resource pool and the log are process-wide, so a test that needs them sets them up before the
 * read. Several target lists start with one entry, which shows that reading appends. Size checks
 * use ASSERT because the indexing after them would run past a short list.
 */
#include <gtest/gtest.h>

#include "resource/ovresourcepool.h"
#include "serializer_testsupport.h"

// The factory returns null for type ids other than the camera and storage ones. A null camera
// costs the list one entry and leaves a log line, while the entries around it survive in order,
// from id 11 at index 0 to id 15 at index 4.
TEST(SerializerResources, MixedListIsReadByKindAndARefusedCameraIsSkipped)
{
    installSerializerTestTypes();
    OvApiPbSerializer serializer;
    TestCameraFactory factory;
    // Must exist before the read: its constructor points the process log at a temporary file, and
    // its destructor resets the log level.
    TestLogFile log;
    OvResourceList resources;
    serializer.deserializeResources(resources, serializerFixture("resources_mixed"), factory);
    ASSERT_EQ(resources.size(), 5);
    EXPECT_TRUE(resources[0].dynamicCast<CameraTestCamera>());
    EXPECT_EQ(resources[0]->getId(), OvId(11));
    EXPECT_TRUE(resources[1].dynamicCast<OvMediaServerResource>());
    EXPECT_TRUE(resources[2].dynamicCast<OvUserResource>());
    EXPECT_TRUE(resources[3].dynamicCast<OvLayoutResource>());
    EXPECT_EQ(resources[4]->getId(), OvId(15));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Can't create resource with id=12"))) << qPrintable(log.text());
}

// The failure comes before any resource is built, so the caller's list is untouched and not half
// filled.
TEST(SerializerResources, UndeclaredKindFailsTheWholeMessage)
{
    OvApiPbSerializer serializer;
    TestCameraFactory factory;
    OvResourceList resources;
    try {
        serializer.deserializeResources(resources, serializerFixture("resources_type7"), factory);
        // Reached only when nothing was thrown; without it a silent success would pass the catch
        // block by.
        ADD_FAILURE() << "no exception";
    } catch (const OvSerializationException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cannot parse serialized resources."));
    }
    EXPECT_TRUE(resources.isEmpty());
    // The factory records every call, so an empty record proves that it was not asked for a single
    // resource.
    EXPECT_TRUE(factory.calls.isEmpty());
}

TEST(SerializerResourceTypes, TypesCarryParentsAndParameterTypes)
{
    OvApiPbSerializer serializer;
    // One blank type is already in the list, so the types read from the message start at index 1
    // and the total is 1 + 2 = 3.
    OvResourceTypeList types{OvResourceTypePtr(new OvResourceType)};
    serializer.deserializeResourceTypes(types, serializerFixture("resourcetypes"));
    ASSERT_EQ(types.size(), 3) << "appended after what the list held";
    const OvResourceTypePtr camera = types[1];
    EXPECT_EQ(camera->getId(), OvId(3));
    EXPECT_EQ(camera->getName(), QStringLiteral("Camera"));
    EXPECT_EQ(camera->getManufacture(), QStringLiteral("Maker"));
    EXPECT_EQ(camera->getParentId(), OvId(5));
    EXPECT_EQ(camera->allParentList(), (QList<OvId>{OvId(5), OvId(9)})) << "5, 5, 9 gives 5 and one further 9";

    const QList<OvParamTypePtr> params = camera->paramTypeList();
    ASSERT_EQ(params.size(), 2);
    const OvParamType &mode = *params[0];
    EXPECT_EQ(mode.name, QStringLiteral("mode"));
    EXPECT_EQ(mode.type, OvParamType::Enumeration);
    EXPECT_EQ(mode.id, OvId(17));
    EXPECT_EQ(mode.minValue, 3.0);
    EXPECT_EQ(mode.maxValue, 10.0);
    EXPECT_EQ(mode.step, 0.0);
    // The empty third value is kept as an entry of its own, so "d" stays at index 3.
    EXPECT_EQ(mode.possibleValues,
              (QList<QVariant>{QStringLiteral("a"), QStringLiteral("b"), QString(), QStringLiteral("d")}));
    EXPECT_EQ(mode.uiPossibleValues, QList<QVariant>{QString()}) << "an empty text is one empty value";
    EXPECT_EQ(mode.defaultValue, QVariant(QStringLiteral("b")));
    EXPECT_EQ(mode.group, QStringLiteral("g"));
    EXPECT_EQ(mode.subGroup, QStringLiteral("sg"));
    EXPECT_EQ(mode.description, QStringLiteral("desc"));
    EXPECT_EQ(mode.netHelper, QStringLiteral("nh"));
    EXPECT_TRUE(mode.ui);
    EXPECT_TRUE(mode.readOnly);
    EXPECT_TRUE(mode.physical);

    // The second parameter shows the defaults: id 0, no possible values, and an invalid QVariant
    // as default value, which is not the same as an empty string.
    const OvParamType &plain = *params[1];
    EXPECT_EQ(plain.type, OvParamType::Value);
    EXPECT_EQ(plain.id, OvId(0));
    EXPECT_TRUE(plain.possibleValues.isEmpty());
    EXPECT_FALSE(plain.defaultValue.isValid());

    EXPECT_EQ(types[2]->getName(), QStringLiteral("Storage"));
    EXPECT_EQ(types[2]->getParentId(), OvId(0));
}

// A moment opens a period that lasts until the camera's next moment. For camera A the moments 50
// and 100 give s2 the period from 50 with duration 100 - 50 = 50, and s1 an open one from 100 with
// duration -1.
TEST(SerializerCameraHistory, MomentsBecomeAChainOfPeriodsPerCamera)
{
    // The histories name servers by guid; the pool resolves them.
    installSerializerTestTypes();
    OvResourcePool pool;
    OvResourcePool::setInstance(&pool);
    for (const char *guid: {"s1", "s2", "s3", "x", "y"}) {
        OvMediaServerResourcePtr server(new OvMediaServerResource);
        // The id is taken from the pool's size before the server is added, so it differs for each
        // server as the pool grows.
        server->setId(OvId(200 + int(pool.getResources().size())));
        server->setGuid(QLatin1String(guid));
        pool.addResource(server);
    }

    OvApiPbSerializer serializer;
    OvCameraHistoryList histories{OvCameraHistoryPtr(new OvCameraHistory)};
    serializer.deserializeCameraServerItems(histories, serializerFixture("camerahistory"));
    ASSERT_EQ(histories.size(), 4) << "appended after what the list held";

    struct Period
    {
        qint64 at;
        qint64 start;
        qint64 duration;
        const char *guid;
    };
    // Each period row holds the time asked for, then the start, duration and server guid expected
    // in the answer. A time equal to the start already belongs to the period, as B at 10 shows.
    const struct
    {
        const char *camera;
        QList<Period> periods;
    } expected[] = {
        {"A", {{60, 50, 50, "s2"}, {150, 100, -1, "s1"}}},
        {"B", {{10, 10, -1, "s3"}}},
        {"C", {{5, 5, -1, "y"}}},
    };
    for (int i = 0; i < 3; ++i) {
        const OvCameraHistoryPtr history = histories[i + 1];
        EXPECT_EQ(history->getPhysicalId(), QLatin1String(expected[i].camera));
        for (const Period &p: expected[i].periods) {
            // Declared inside the loop, so values filled in by one lookup cannot make the next one
            // pass.
            OvTimePeriod period;
            const OvMediaServerResourcePtr server = history->getMediaServerOnTime(p.at, false, period, true);
            ASSERT_TRUE(server) << expected[i].camera << " at " << p.at;
            EXPECT_EQ(server->getGuid(), QLatin1String(p.guid));
            EXPECT_EQ(period.startTimeMs, p.start);
            EXPECT_EQ(period.durationMs, p.duration);
        }
    }
    // The pool is a local object, so the process-wide pointer is cleared before it goes out of
    // scope.
    OvResourcePool::setInstance(nullptr);
}

TEST(SerializerCameraHistory, OneItemIsWrittenAsAListOfOne)
{
    OvApiPbSerializer serializer;
    QByteArray data;
    serializer.serializeCameraServerItem(OvCameraHistoryItem(QString(), 77, QStringLiteral("{srv}")), data);
    const pb::CameraServerItems written = parsedOutput<pb::CameraServerItems>(data);
    ASSERT_EQ(written.cameraserveritem_size(), 1);
    const pb::CameraServerItem &item = written.cameraserveritem(0);
    // The null physical id is still written as a present, empty field.
    EXPECT_TRUE(item.has_physicalid() && item.has_serverguid() && item.has_timestamp());
    EXPECT_EQ(item.timestamp(), 77);
    EXPECT_EQ(item.serverguid(), "{srv}");

    // Starts with other values so that the parse has to replace them all, including "old" by an
    // empty id.
    OvCameraHistoryItemPtr back(new OvCameraHistoryItem(QStringLiteral("old"), 1, QString()));
    OvApiPbSerializer::parseCameraServerItem(back, item);
    EXPECT_TRUE(back->physicalId.isEmpty());
    EXPECT_EQ(back->timestamp, 77);
    EXPECT_EQ(back->mediaServerGuid, QStringLiteral("{srv}"));
}
