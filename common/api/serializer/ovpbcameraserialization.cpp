// The camera messages of the protobuf serializer.
#include <cstring>
#include <string>
#include <unordered_map>

#include "api/proto/camera.pb.h"
#include "api/proto/resource.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "api/serializer/ovapipbserializer_p.h"
#include "api/serializer/ovmotionregiontext.h"

using namespace OvPbSerialization;

namespace {

// A camera always carries at least this many channel regions.
constexpr int kMinMotionRegions = 4;

// The texts of a camera that both the factory's parameters and the setters
// after it take, converted once.
struct CameraTexts
{
    // Protobuf getters return the field's default when a field is absent, so the conversion needs
    // no presence tests. The message itself is not kept: once built, the texts no longer depend on
    // it.
    explicit CameraTexts(const pb::Camera &pbCamera):
        physicalId(fromUtf8(pbCamera.physicalid())),
        login(fromUtf8(pbCamera.login())),
        password(fromUtf8(pbCamera.password()))
    {
    }

    QString physicalId;
    QString login;
    QString password;
};

// The factory takes its parameters as text, so ids are written in decimal and the flag as "1" or
// "0". Keys other than "status" are present in the map even when the message lacks the field; they
// then hold protobuf's default for it.
QMap<QString, QString> cameraParameters(const pb::Resource &pbResource, const pb::Camera &pbCamera,
                                        const CameraTexts &texts)
{
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("id"), QString::number(pbResource.id()));
    parameters.insert(QStringLiteral("name"), fromUtf8(pbResource.name()));
    parameters.insert(QStringLiteral("url"), fromUtf8(pbResource.url()));
    parameters.insert(QStringLiteral("mac"), fromUtf8(pbCamera.mac()));
    parameters.insert(QStringLiteral("physicalId"), texts.physicalId);
    parameters.insert(QStringLiteral("login"), texts.login);
    parameters.insert(QStringLiteral("password"), texts.password);
    // Left out when the message carries no status, so that the default value is not passed on as
    // if it had been sent.
    if (pbResource.has_status())
        parameters.insert(QStringLiteral("status"), QString::number(pbResource.status()));
    parameters.insert(QStringLiteral("disabled"), pbResource.disabled() ? QStringLiteral("1") : QStringLiteral("0"));
    parameters.insert(QStringLiteral("parentId"), QString::number(pbResource.parentid()));
    return parameters;
}

// The region lists of the cameras read by one call, by their text: most
// cameras of an installation carry the same few texts, and reading one
// builds outlines that are costly. The lists share their data, as copies of
// a region do. Bounded, so that a hostile list costs no more than reading.
class RegionListCache
{
public:
    // Looks the text up in its raw UTF-8 form before converting anything, so a repeated text costs
    // one hash and one comparison. On a miss the text is read, and kept if the limits allow it.
    QList<OvMotionRegion> regions(const std::string &text)
    {
        const auto found = m_lists.find(text);
        if (found != m_lists.end())
            return found->second;
        QList<OvMotionRegion> regions = readRegions(text);
        // The limits only stop the storing. A text of 4097 bytes, or the 65th distinct text, is
        // still read in full and returned, but is read again the next time it turns up. Nothing is
        // evicted, so the first 64 texts that fit stay until the cache goes.
        if (m_lists.size() < kMaxTexts && text.size() <= kMaxTextSize)
            m_lists.emplace(text, regions);
        return regions;
    }

    // Static, so that a single camera can be read without a cache and still gets the same padding.
    static QList<OvMotionRegion> readRegions(const std::string &text)
    {
        QList<OvMotionRegion> regions = parseMotionRegionList(fromUtf8(text));
        // Pads with default regions: two parsed regions become four, while six stay six.
        while (regions.size() < kMinMotionRegions)
            regions.append(OvMotionRegion());
        return regions;
    }

private:
    // Together the two limits keep the stored key texts within 64 x 4096 bytes, which is 256 KiB.
    static constexpr size_t kMaxTexts = 64;
    static constexpr size_t kMaxTextSize = 4096;
    // The lists are stored after padding, so a hit can be returned as it is.
    std::unordered_map<std::string, QList<OvMotionRegion>> m_lists;
};

// Sets what the factory's parameters do not carry. Fields behind a has_ test keep the value the
// camera got at creation when the message omits them; the other single fields are overwritten in
// any case, with protobuf's default if absent. The cache may be null, and the regions are then
// read directly.
void applyCameraFields(OvVirtualCameraResource &camera, const pb::Resource &pbResource, const pb::Camera &pbCamera,
                       RegionListCache *regionCache)
{
    // The properties go into the same domain that writeCamera filters on, so a parameter read here
    // is written out again.
    for (const pb::Resource_Property &property: pbResource.property())
        camera.setParam(fromUtf8(property.name()), QVariant(fromUtf8(property.value())), OvDomainStored);

    camera.setScheduleDisabled(pbCamera.scheduledisabled());
    if (pbCamera.has_audioenabled())
        camera.setAudioEnabled(pbCamera.audioenabled());
    if (pbCamera.has_manuallyadded())
        camera.setManuallyAdded(pbCamera.manuallyadded());
    camera.setModel(fromUtf8(pbCamera.model()));
    camera.setFirmware(fromUtf8(pbCamera.firmware()));
    camera.setMotionType(Ov::MotionType(pbCamera.motiontype()));
    camera.setGroupId(fromUtf8(pbCamera.groupid()));
    camera.setGroupName(fromUtf8(pbCamera.groupname()));
    camera.setSecondaryStreamQuality(pbCamera.secondaryquality());
    camera.setCameraControlDisabled(pbCamera.controldisabled());
    camera.setStatusFlags(OvSecurityCamResource::StatusFlags(pbCamera.statusflags()));
    // The bytes are passed with their length, because a zero byte inside them would otherwise end
    // the array early.
    const std::string &dewarping = pbCamera.dewarpingparams();
    camera.setDewarpingParams(DewarpingParams::deserialize(QByteArray(dewarping.data(), int(dewarping.size()))));

    // An absent field leaves the camera's regions as they are. A field that is present but empty
    // still replaces them, with a list padded to the minimum.
    if (pbCamera.has_region()) {
        const QList<OvMotionRegion> regions = regionCache ? regionCache->regions(pbCamera.region())
                                                          : RegionListCache::readRegions(pbCamera.region());
        camera.setMotionRegionList(regions, OvDomainInMemory);
    }

    // On the wire an empty repeated field looks the same as one that was never sent, so a message
    // without tasks leaves the camera's schedule alone.
    if (pbCamera.scheduletask_size() > 0) {
        OvScheduleTaskList tasks;
        tasks.reserve(pbCamera.scheduletask_size());
        for (const pb::Camera_ScheduleTask &pbTask: pbCamera.scheduletask()) {
            OvScheduleTask task;
            task.id = pbTask.id();
            // A task belongs to the camera that carries it, whatever it says.
            task.sourceId = pbResource.id();
            task.dayOfWeek = pbTask.dayofweek();
            task.startTime = pbTask.starttime();
            task.endTime = pbTask.endtime();
            task.recordType = pbTask.recordtype();
            task.beforeThreshold = pbTask.beforethreshold();
            task.afterThreshold = pbTask.afterthreshold();
            task.streamQuality = pbTask.streamquality();
            task.fps = pbTask.fps();
            task.doRecordAudio = pbTask.dorecordaudio();
            tasks.append(task);
        }
        camera.setScheduleTasks(tasks);
    }
}

// The program keeps the wire's numbers, but may hold one the wire does not
// declare (a quality "not defined", a combination of motion types): such a
// value is written as the given fallback, so that the message stays readable.
template <class Enum>
Enum wireValue(int value, bool (*isValid)(int), Enum fallback)
{
    // The check must be the generated one for the same Enum as the fallback, because the value is
    // cast right after it. The compiler cannot verify that pairing, as the check takes a plain
    // int.
    return isValid(value) ? Enum(value) : fallback;
}

} // namespace

namespace {

// Works in two steps: the factory creates the object from the type id and the parameters, then
// setters complete it. The result is null when the factory gives nothing, or something that is not
// a network resource.
OvNetworkResourcePtr readCamera(const pb::Resource &pbResource, OvResourceFactory &resourceFactory,
                                RegionListCache *regionCache)
{
    // A resource without the camera extension gives protobuf's default instance here, so the code
    // below runs on default values instead of failing.
    const pb::Camera &pbCamera = pbResource.GetExtension(pb::Camera::resource);
    const CameraTexts texts(pbCamera);
    const OvNetworkResourcePtr resource =
        resourceFactory.createResource(pbResource.typeid_(), cameraParameters(pbResource, pbCamera, texts))
            .dynamicCast<OvNetworkResource>();
    if (!resource)
        return OvNetworkResourcePtr();

    // The id already went to the factory; only one that was really sent is set again. The login
    // and password are set in either case.
    if (pbCamera.has_physicalid())
        resource->setPhysicalId(texts.physicalId);
    resource->setAuth(texts.login, texts.password);

    // A network resource that is not a camera is still returned, with just its parameters,
    // physical id and credentials applied.
    if (OvVirtualCameraResource *camera = dynamic_cast<OvVirtualCameraResource *>(resource.data()))
        applyCameraFields(*camera, pbResource, pbCamera, regionCache);
    return resource;
}

} // namespace

void OvApiPbSerializer::parseCameras(OvNetworkResourceList &cameras, const PbList<pb::Resource> &pbResources,
                                     OvResourceFactory &resourceFactory)
{
    // Lives for this one call, so the cameras of one list share their parsed regions and nothing
    // is kept between calls. The lambda below holds it by reference and must not outlive the call.
    RegionListCache regionCache;
    // Counts in what the list already holds, as the caller may pass one that is not empty.
    cameras.reserve(cameras.size() + pbResources.size());
    parseEach(cameras, pbResources,
              [&](const pb::Resource &pbResource) { return readCamera(pbResource, resourceFactory, &regionCache); });
}

OvNetworkResourcePtr OvApiPbSerializer::parseCamera(const pb::Resource &pbResource, OvResourceFactory &resourceFactory)
{
    // A lone camera has no others to share its regions with, so no cache is set up.
    return readCamera(pbResource, resourceFactory, nullptr);
}

namespace {

// Compares the bytes because == is wrong for reusing a text: 0.0 == -0.0 holds although the two
// may be written differently, and a NaN never equals itself, which would rebuild the text each
// time.
bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The texts written for the previous camera of one call: neighbouring
// cameras mostly carry the same regions and dewarping, whose texts are
// costly to build. Only an exact match reuses a text.
class CameraTextMemo
{
public:
    // Remembers one list only, so cameras with regions A, A, B, A build the text three times: for
    // the first A, for B and for the last A.
    std::string regionText(const QList<OvMotionRegion> &regions)
    {
        // The flag tells "nothing built yet" from a real match: without it, a first camera with an
        // empty list would equal the unset member.
        if (!m_hasRegions || regions != m_regions) {
            m_regionText = toUtf8(serializeMotionRegionList(regions));
            m_regions = regions;
            m_hasRegions = true;
        }
        return m_regionText;
    }

    // Returns a reference to the member, whose content changes on the next call with other
    // parameters. Use or copy it before asking again, as writeCamera does.
    const QByteArray &dewarpingText(const DewarpingParams &params)
    {
        if (!m_hasDewarping || !same(params, m_dewarping)) {
            m_dewarpingText = params.serialize();
            m_dewarping = params;
            m_hasDewarping = true;
        }
        return m_dewarpingText;
    }

private:
    // Has to cover every field that goes into the serialized text. A field added to the parameters
    // but not here would let a camera be written with its neighbour's dewarping.
    static bool same(const DewarpingParams &a, const DewarpingParams &b)
    {
        return a.enabled == b.enabled && a.viewMode == b.viewMode && sameBits(a.xAngle, b.xAngle)
            && sameBits(a.yAngle, b.yAngle) && sameBits(a.fovRad, b.fovRad) && sameBits(a.fovRot, b.fovRot)
            && sameBits(a.panoFactor, b.panoFactor);
    }

    bool m_hasRegions = false;
    QList<OvMotionRegion> m_regions;
    std::string m_regionText;
    bool m_hasDewarping = false;
    DewarpingParams m_dewarping;
    QByteArray m_dewarpingText;
};

// Declared ahead because the two public writers below call it before its definition, which follows
// in a later unnamed namespace.
void writeCamera(pb::Resource &pbResource, const OvVirtualCameraResourcePtr &camera, CameraTextMemo &memo);

} // namespace

void OvApiPbSerializer::serializeCameras(const OvVirtualCameraResourceList &cameras, QByteArray &data)
{
    // One memo serves the whole list, which is what lets neighbouring cameras reuse texts.
    CameraTextMemo memo;
    encodeResources(
        cameras,
        [&memo](pb::Resource &pbResource, const OvVirtualCameraResourcePtr &camera) {
            writeCamera(pbResource, camera, memo);
        },
        data);
}

void OvApiPbSerializer::fillCamera(pb::Resource &pbResource, const OvVirtualCameraResourcePtr &camera)
{
    // The memo starts empty, so both texts are built afresh; it is here only because writeCamera
    // needs one.
    CameraTextMemo memo;
    writeCamera(pbResource, camera, memo);
}

namespace {

// The counterpart of readCamera. The camera must not be null, as it is used without a test. Tasks
// and properties are added to the message, not replaced, so the message should hold none
// beforehand.
void writeCamera(pb::Resource &pbResource, const OvVirtualCameraResourcePtr &camera, CameraTextMemo &memo)
{
    pbResource.set_type(pb::Resource_Type_Camera);
    pbResource.set_id(camera->getId().toInt());
    pbResource.set_parentid(camera->getParentId().toInt());
    pbResource.set_name(toUtf8(camera->getName()));
    pbResource.set_typeid_(camera->getTypeId().toInt());
    pbResource.set_url(toUtf8(camera->getUrl()));
    pbResource.set_disabled(camera->isDisabled());
    pbResource.set_status(wireValue(int(camera->getStatus()), pb::Resource_Status_IsValid, pb::Resource_Status_Offline));

    // Creates the camera part inside the resource if it is not there yet. The resource owns it, so
    // the reference is good only as long as the resource is.
    pb::Camera &pbCamera = *pbResource.MutableExtension(pb::Camera::resource);
    pbCamera.set_mac(toUtf8(camera->getMAC().toString()));
    pbCamera.set_physicalid(toUtf8(camera->getPhysicalId()));
    pbCamera.set_model(toUtf8(camera->getModel()));
    pbCamera.set_firmware(toUtf8(camera->getFirmware()));
    QString login;
    QString password;
    camera->getCredentials(login, password);
    pbCamera.set_login(toUtf8(login));
    pbCamera.set_password(toUtf8(password));
    pbCamera.set_region(memo.regionText(camera->getMotionRegionList()));
    // Flags are written even when false, so the reader's has_ tests succeed and a false value
    // overrides the one set at creation.
    pbCamera.set_scheduledisabled(camera->isScheduleDisabled());
    pbCamera.set_audioenabled(camera->isAudioEnabled());
    pbCamera.set_manuallyadded(camera->isManuallyAdded());
    pbCamera.set_motiontype(
        wireValue(int(camera->getMotionType()), pb::Camera_MotionType_IsValid, pb::Camera_MotionType_Default));
    pbCamera.set_groupid(toUtf8(camera->getGroupId()));
    pbCamera.set_groupname(toUtf8(camera->getGroupName()));
    pbCamera.set_secondaryquality(wireValue(camera->getSecondaryStreamQuality(), pb::Camera_SecondaryQuality_IsValid,
                                            pb::Camera_SecondaryQuality_SecondaryDontChange));
    pbCamera.set_controldisabled(camera->isCameraControlDisabled());
    pbCamera.set_statusflags(int(camera->getStatusFlags()));
    // Stays a reference into the memo; the setter copies the bytes before the memo can change.
    const QByteArray &dewarping = memo.dewarpingText(camera->getDewarpingParams());
    pbCamera.set_dewarpingparams(dewarping.constData(), size_t(dewarping.size()));

    camera->getResourceParamList().forEach([&](const QString &name, const OvParam &param) {
        if (param.domain() != OvDomainStored)
            return;
        pb::Resource_Property *property = pbResource.add_property();
        property->set_id(param.paramTypeId().toInt());
        property->set_name(toUtf8(name));
        property->set_value(toUtf8(param.value().toString()));
    });

    // The same rule as on reading: each task gets the id of the camera that carries it, and the
    // task's own source id is not looked at.
    const int cameraId = camera->getId().toInt();
    for (const OvScheduleTask &task: camera->getScheduleTasks()) {
        pb::Camera_ScheduleTask *pbTask = pbCamera.add_scheduletask();
        pbTask->set_id(task.id);
        pbTask->set_sourceid(cameraId);
        pbTask->set_starttime(task.startTime);
        pbTask->set_endtime(task.endTime);
        pbTask->set_dorecordaudio(task.doRecordAudio);
        pbTask->set_recordtype(task.recordType);
        pbTask->set_dayofweek(task.dayOfWeek);
        pbTask->set_beforethreshold(task.beforeThreshold);
        pbTask->set_afterthreshold(task.afterThreshold);
        // A quality the wire does not declare goes out as the highest, so the task is still sent
        // rather than dropped.
        pbTask->set_streamquality(
            wireValue(task.streamQuality, pb::Camera_Quality_IsValid, pb::Camera_Quality_Highest));
        pbTask->set_fps(task.fps);
    }
}

} // namespace
