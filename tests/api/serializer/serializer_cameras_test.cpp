/*
 * Follows cameras through the serializer in both directions. For every camera in a message the
 * reader first hands the general fields to a resource factory as text parameters, then fills the
 * object the factory returned; a refused camera is logged and skipped. The writer produces a
 * general resource entry with a camera extension, which the tests parse again to check presence
 * and values. Motion regions get special attention because their text form is padded to four
 * channels on reading. The test types have to be installed before cameras are read.
 */
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "resource/ovservercamerafactory.h"
#include "serializer_testsupport.h"

namespace {

// The whole motion grid. The region texts further down show its size as 44 by 32 cells.
const QRect kGrid(0, 0, OvMotionRegion::kGridWidth, OvMotionRegion::kGridHeight);

class SerializerCameras: public ::testing::Test
{
protected:
    void SetUp() override { installSerializerTestTypes(); }

    // The factory is a parameter so that the same bytes can go through different factories. The
    // message holds three cameras and one is refused, so a result has two entries: ids 12 and 14.
    OvNetworkResourceList read(OvResourceFactory &factory)
    {
        OvNetworkResourceList cameras;
        serializer.deserializeCameras(cameras, serializerFixture("cameras"), factory);
        return cameras;
    }

    OvApiPbSerializer serializer;
    // GoogleTest builds a new fixture object for every test, so the list of recorded calls starts
    // out empty each time.
    TestCameraFactory factory;
};

} // namespace

TEST_F(SerializerCameras, ReadingAppliesEveryCameraField)
{
    const OvNetworkResourceList cameras = read(factory);
    ASSERT_EQ(cameras.size(), 2);
    // The factory decides the concrete class, so the cast has to be checked before the camera's
    // own fields can be used.
    const CameraTestCameraPtr camera = cameras[0].dynamicCast<CameraTestCamera>();
    ASSERT_TRUE(camera);

    EXPECT_EQ(camera->getId(), OvId(12));
    EXPECT_EQ(camera->getTypeId(), OvId(kCameraTypeId));
    EXPECT_EQ(camera->getParentId(), OvId(2));
    EXPECT_EQ(camera->getName(), QStringLiteral("Cam\u00e9ra 12"));
    EXPECT_EQ(camera->getUrl(), QStringLiteral("http://10.0.0.5/"));
    EXPECT_TRUE(camera->isDisabled());
    EXPECT_TRUE(camera->getGuid().isEmpty()) << "a camera's guid is not read";
    EXPECT_EQ(camera->getPhysicalId(), QStringLiteral("PHY-12"));
    EXPECT_EQ(camera->getMAC().toString(), QStringLiteral("00-11-22-33-44-55"));
    EXPECT_EQ(camera->getAuth().user(), QStringLiteral("admin"));
    EXPECT_EQ(camera->getAuth().password(), QStringLiteral("s3cret-pw"));

    EXPECT_TRUE(camera->isScheduleDisabled());
    EXPECT_TRUE(camera->isAudioEnabled());
    EXPECT_TRUE(camera->isManuallyAdded());
    EXPECT_EQ(camera->getModel(), QStringLiteral("M-100"));
    EXPECT_EQ(camera->getFirmware(), QStringLiteral("1.2.3"));
    EXPECT_EQ(camera->getMotionType(), Ov::MT_SoftwareGrid);
    EXPECT_EQ(camera->getGroupId(), QStringLiteral("grp-1"));
    EXPECT_EQ(camera->getGroupName(), QStringLiteral("Group one"));
    // Goes through int because the getter and the enumerator are compared as plain numbers.
    EXPECT_EQ(camera->getSecondaryStreamQuality(), int(OvSecurityCamResource::SecondaryHigh));
    EXPECT_TRUE(camera->isCameraControlDisabled());
    EXPECT_EQ(int(camera->getStatusFlags()), 1);
    EXPECT_TRUE(camera->getDewarpingParams().enabled);
    EXPECT_EQ(camera->getDewarpingParams().viewMode, 2);

    // Only domain-2 properties of known parameters arrive.
    OvParamList params = camera->getResourceParamList();
    EXPECT_EQ(params.get(QStringLiteral("brightness")).value().toString(), QStringLiteral("7"));
    EXPECT_EQ(params.get(QStringLiteral("brightness")).domain(), OvDomainStored);
    // Still in memory and not stored, which shows that no value from the message was saved for
    // this parameter.
    EXPECT_EQ(params.get(QStringLiteral("contrast")).domain(), OvDomainInMemory);
    // Passes when the entry is missing and also when it exists without a valid value.
    EXPECT_FALSE(params.contains(QStringLiteral("noSuchParam")) && params.value(QStringLiteral("noSuchParam")).isValid());
}

TEST_F(SerializerCameras, RegionTextIsPaddedToFourChannels)
{
    const OvNetworkResourceList cameras = read(factory);
    ASSERT_FALSE(cameras.isEmpty());
    const QList<OvMotionRegion> regions = cameras[0].dynamicCast<CameraTestCamera>()->getMotionRegionList();
    ASSERT_EQ(regions.size(), 4);
    EXPECT_EQ(regions[0].getMotionMask(), QRegion(0, 0, 5, 5));
    // The message gives a 5 by 5 mask in the corner of the first channel, and the remaining cells
    // have sensitivity 6.
    EXPECT_EQ(regions[0].getRegionBySens(6), QRegion(kGrid).subtracted(QRegion(0, 0, 5, 5)));
    // The text describes one channel; the other three are filled up with default regions.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(regions[i], OvMotionRegion()) << i;

    // Without a region field the new camera keeps what it has.
    const CameraTestCameraPtr bare = cameras[1].dynamicCast<CameraTestCamera>();
    ASSERT_TRUE(bare);
    // An absent field leaves the list as constructed. That differs from a field present with empty
    // text, which replaces the list by four default regions.
    EXPECT_EQ(bare->getMotionRegionList(), CameraTestCamera().getMotionRegionList());
}

TEST_F(SerializerCameras, TasksBelongToTheCameraThatCarriesThem)
{
    const OvNetworkResourceList cameras = read(factory);
    ASSERT_FALSE(cameras.isEmpty());
    const CameraTestCameraPtr camera = cameras[0].dynamicCast<CameraTestCamera>();
    const OvScheduleTaskList tasks = camera->getScheduleTasks();
    ASSERT_EQ(tasks.size(), 2);
    const OvScheduleTask &task = tasks[0];
    EXPECT_EQ(task.id, 1);
    // The owner is taken from the camera being read, so a task cannot end up pointing at a
    // different camera.
    EXPECT_EQ(task.sourceId, 12) << "the wire's sourceId 99 is not read";
    EXPECT_EQ(task.dayOfWeek, 3);
    EXPECT_EQ(task.startTime, 3600);
    EXPECT_EQ(task.endTime, 7200);
    EXPECT_EQ(task.recordType, 2);
    EXPECT_EQ(task.beforeThreshold, 5);
    EXPECT_EQ(task.afterThreshold, 6);
    EXPECT_EQ(task.streamQuality, 3);
    EXPECT_EQ(task.fps, 15);
    EXPECT_TRUE(task.doRecordAudio);

    // Changing the id after reading shows that the writer uses the camera's current id, 33, and
    // not the 12 stored in the tasks when they were read.
    camera->setId(33);
    QByteArray data;
    serializer.serializeCamera(camera, data);
    // Taken as a copy: GetExtension returns a reference into the parsed message, which no variable
    // here keeps alive.
    const pb::Camera written = parsedOutput<pb::Resources>(data).resource(0).GetExtension(pb::Camera::resource);
    ASSERT_EQ(written.scheduletask_size(), 2);
    EXPECT_EQ(written.scheduletask(0).sourceid(), 33);
    EXPECT_EQ(written.scheduletask(1).streamquality(), pb::Camera::Preset);
}

TEST_F(SerializerCameras, FactoryGetsTheEnvelopeAsParametersAndStatusOnlyWhenPresent)
{
    read(factory);
    // Three calls for two resulting cameras: the refused one reaches the factory too, since
    // refusing is the factory's decision.
    ASSERT_EQ(factory.calls.size(), 3);
    const QMap<QString, QString> &first = factory.calls[0];
    EXPECT_EQ(first.value(QStringLiteral("id")), QStringLiteral("12"));
    EXPECT_EQ(first.value(QStringLiteral("parentId")), QStringLiteral("2"));
    EXPECT_EQ(first.value(QStringLiteral("disabled")), QStringLiteral("1"));
    EXPECT_EQ(first.value(QStringLiteral("physicalId")), QStringLiteral("PHY-12"));
    EXPECT_EQ(first.value(QStringLiteral("mac")), QStringLiteral("00-11-22-33-44-55"));
    // The key is missing altogether, not present with empty text, so a factory can tell an unsent
    // status from a sent one.
    EXPECT_FALSE(first.contains(QStringLiteral("status")));
    // Pins the whole set, so a parameter added or lost in the reader fails here even if nobody
    // looks it up by name.
    EXPECT_EQ(first.size(), 9);
    EXPECT_EQ(factory.calls[2].value(QStringLiteral("status")), QStringLiteral("2"));
    EXPECT_EQ(factory.calls[2].value(QStringLiteral("mac")), QString()) << "no extension reads as defaults";
}

TEST_F(SerializerCameras, RefusedCameraIsLoggedAndItsNeighboursStay)
{
    TestLogFile log;
    // One camera is already in the list, so the two accepted ones follow at indexes 1 and 2 and
    // the size is 1 + 2 = 3.
    OvNetworkResourceList cameras{CameraTestCameraPtr(new CameraTestCamera)};
    serializer.deserializeCameras(cameras, serializerFixture("cameras"), factory);
    ASSERT_EQ(cameras.size(), 3) << "appended after what the list held";
    EXPECT_EQ(cameras[1]->getId(), OvId(12));
    EXPECT_EQ(cameras[2]->getId(), OvId(14));
    const QString text = log.text();
    // A refusal does not throw. The warning names the id, and reading goes on with the next
    // camera, as id 14 shows.
    EXPECT_TRUE(text.contains(QStringLiteral("(WARNING): Can't create resource with id=13"))) << qPrintable(text);
    // The password belongs to camera 12 of the same message; credentials must not leak into the
    // log when resources are reported there.
    EXPECT_FALSE(text.contains(QStringLiteral("s3cret-pw")));
}

TEST_F(SerializerCameras, RelayFactoryCamerasEndAfterTheCredentials)
{
    const OvNetworkResourceList cameras = read(OvServerCameraFactory::instance());
    ASSERT_EQ(cameras.size(), 2);
    const OvServerCameraPtr camera = cameras[0].dynamicCast<OvServerCamera>();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->getId(), OvId(12));
    EXPECT_EQ(camera->getPhysicalId(), QStringLiteral("PHY-12"));
    EXPECT_EQ(camera->getAuth().password(), QStringLiteral("s3cret-pw"));
    // This is the physical id PHY-12 followed by the parent id 2, not a physical id of PHY-122.
    EXPECT_EQ(camera->getUniqueId(), QStringLiteral("PHY-122"));
    OvParamList params = camera->getResourceParamList();
    // The message carries 7 for this parameter, so any other value means that the property was not
    // applied.
    EXPECT_NE(params.get(QStringLiteral("brightness")).value().toString(), QStringLiteral("7"))
        << "properties are for virtual cameras only";
}

TEST_F(SerializerCameras, WriterSetsEveryFieldButTheGuid)
{
    const OvNetworkResourceList cameras = read(factory);
    ASSERT_FALSE(cameras.isEmpty());
    const CameraTestCameraPtr camera = cameras[0].dynamicCast<CameraTestCamera>();
    // A guid is set on purpose: its absence from the output then proves that the writer leaves it
    // out, and not merely that it was empty.
    camera->setGuid(QStringLiteral("{some-guid}"));
    camera->setStatus(OvResource::Recording, true);

    // Old bytes in the buffer must be replaced. Output appended to them would no longer parse as a
    // message.
    QByteArray data("old content");
    // The same camera is passed twice and written twice; the writer does not remove duplicates.
    serializer.serializeCameras({camera, camera}, data);
    const pb::Resources written = parsedOutput<pb::Resources>(data);
    ASSERT_EQ(written.resource_size(), 2);
    const pb::Resource &r = written.resource(0);
    EXPECT_EQ(r.type(), pb::Resource_Type_Camera);
    EXPECT_FALSE(r.has_guid());
    EXPECT_TRUE(r.has_id() && r.has_parentid() && r.has_name() && r.has_typeid_() && r.has_url() && r.has_disabled()
                && r.has_status());
    EXPECT_EQ(r.id(), 12);
    EXPECT_EQ(r.typeid_(), kCameraTypeId);
    // The accented letter is spelled as its two UTF-8 bytes. The second escape ends at the r,
    // which is not a hexadecimal digit.
    EXPECT_EQ(r.name(), "Cam\xc3\xa9ra 12");
    EXPECT_EQ(r.status(), pb::Resource_Status_Recording);
    ASSERT_EQ(r.property_size(), 1) << "only the domain-2 parameter";
    EXPECT_EQ(r.property(0).name(), "brightness");
    EXPECT_EQ(r.property(0).value(), "7");
    EXPECT_EQ(r.property(0).id(), 4);

    const pb::Camera &c = r.GetExtension(pb::Camera::resource);
    EXPECT_TRUE(c.has_scheduledisabled() && c.has_motiontype() && c.has_region() && c.has_mac() && c.has_login()
                && c.has_password() && c.has_audioenabled() && c.has_physicalid() && c.has_manuallyadded()
                && c.has_model() && c.has_firmware() && c.has_groupid() && c.has_groupname()
                && c.has_secondaryquality() && c.has_controldisabled() && c.has_statusflags()
                && c.has_dewarpingparams());
    EXPECT_EQ(c.mac(), "00-11-22-33-44-55");
    EXPECT_EQ(c.login(), "admin");
    EXPECT_EQ(c.password(), "s3cret-pw");
    EXPECT_EQ(c.motiontype(), pb::Camera::SoftwareGrid);
    EXPECT_EQ(c.secondaryquality(), pb::Camera::SecondaryHigh);
    EXPECT_EQ(c.statusflags(), 1);
    EXPECT_EQ(c.dewarpingparams(), camera->getDewarpingParams().serialize().toStdString());
    // Every rectangle is sensitivity, x, y, width, height; semicolons part rectangles and colons
    // part channels. The 5 by 5 mask comes first, then the rest of the grid at sensitivity 6: 5 +
    // 39 = 44 columns beside it and 5 + 27 = 32 rows with the strip below. The three padded
    // channels follow as full grids.
    EXPECT_EQ(c.region(), "0,0,0,5,5;6,5,0,39,5;6,0,5,44,27:6,0,0,44,32:6,0,0,44,32:6,0,0,44,32");
}

TEST_F(SerializerCameras, EmptyRegionListIsWrittenAsEmptyTextAndReadsAsFourDefaults)
{
    CameraTestCameraPtr camera(new CameraTestCamera);
    camera->setTypeId(kCameraTypeId);
    camera->setMotionRegionList({}, OvDomainInMemory);
    QByteArray data;
    serializer.serializeCamera(camera, data);
    const pb::Camera written = parsedOutput<pb::Resources>(data).resource(0).GetExtension(pb::Camera::resource);
    // The field is present though its text is empty. Leaving it out would make the reader keep the
    // new camera's own regions.
    EXPECT_TRUE(written.has_region());
    EXPECT_EQ(written.region(), "");

    OvNetworkResourceList back;
    serializer.deserializeCameras(back, data, factory);
    ASSERT_EQ(back.size(), 1);
    // Consequently an empty list does not survive a round trip: it comes back with four entries.
    EXPECT_EQ(back[0].dynamicCast<CameraTestCamera>()->getMotionRegionList(), (QList<OvMotionRegion>{OvMotionRegion(), OvMotionRegion(), OvMotionRegion(), OvMotionRegion()}));
}

TEST_F(SerializerCameras, CamerasOfOneListEachReadTheirOwnRegionText)
{
    // Texts repeat across a list and differ between neighbours; every camera
    // ends with what reading its text alone gives.
    const std::string texts[] = {"0,0,0,5,5", "3,1,1,4,4:0,2,2,2,2", "0,0,0,5,5", "", "3,1,1,4,4:0,2,2,2,2"};
    // Equal texts sit at indexes 0 and 2 and at 1 and 4, with different ones between them, so a
    // result carried over from a neighbouring camera would show up as a mismatch.
    pb::Resources message;
    int id = 100;
    for (const std::string &text: texts) {
        pb::Resource *resource = message.add_resource();
        resource->set_type(pb::Resource_Type_Camera);
        resource->set_id(id++);
        resource->set_typeid_(kCameraTypeId);
        resource->MutableExtension(pb::Camera::resource)->set_region(text);
    }
    const std::string bytes = message.SerializeAsString();
    OvNetworkResourceList cameras;
    // The length is passed explicitly because encoded messages may contain zero bytes, at which a
    // plain C string would end.
    serializer.deserializeCameras(cameras, QByteArray(bytes.data(), int(bytes.size())), factory);
    ASSERT_EQ(cameras.size(), int(std::size(texts)));
    for (int i = 0; i < cameras.size(); ++i) {
        // The expected value comes from parsing the text on its own and padding it as the reader
        // does: the two channels of the second text get two defaults, and the empty text ends with
        // four.
        QList<OvMotionRegion> expected = parseMotionRegionList(QString::fromStdString(texts[i]));
        while (expected.size() < 4)
            expected.append(OvMotionRegion());
        EXPECT_EQ(cameras[i].dynamicCast<CameraTestCamera>()->getMotionRegionList(), expected) << i;
    }
    // A fixed check beside the computed one: the second channel's text 0,2,2,2,2 has sensitivity
    // 0, so its 2 by 2 rectangle at 2,2 is the mask.
    EXPECT_EQ(cameras[1].dynamicCast<CameraTestCamera>()->getMotionRegion(1).getMotionMask(), QRegion(2, 2, 2, 2));
}
