/*
 * Builds the protobuf bytes that tests give the fake server as replies, together with the
 * resources behind them. Resources, settings, pairs and history items go through
 * OvApiPbSerializer, while resource types and connect info are filled in field by field and turned
 * into bytes by serialized(). The ids and texts are fixed so that a test can name what it expects
 * after decoding. CameraFactory works on the reading side, where it makes the objects that decoded
 * cameras end up in.
 */
#pragma once

#include <QtCore/QByteArray>

#include "api/proto/connectinfo.pb.h"
#include "api/proto/resourceType.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "resource/ovservercamerafactory.h"
#include "support/camera_testcamera.h"

// Reply bodies of the central server, written as the serializer writes them.
namespace ConnectionBodies {

// The size is passed along because protobuf bytes may contain zeros, at which a QByteArray made
// from a bare pointer would end.
inline QByteArray serialized(const google::protobuf::MessageLite &message)
{
    std::string bytes;
    message.SerializeToString(&bytes);
    return QByteArray(bytes.data(), int(bytes.size()));
}

inline OvMediaServerResourcePtr server(int id, const QString &name = QStringLiteral("S1"))
{
    OvMediaServerResourcePtr result(new OvMediaServerResource());
    result->setId(OvId(id));
    result->setName(name);
    result->setApiUrl(QStringLiteral("http://127.0.0.2:7001"));
    return result;
}

inline QByteArray servers(int id = 7)
{
    QByteArray data;
    OvApiPbSerializer().serializeServer(server(id), data);
    return data;
}

inline QByteArray cameras(int id = 12)
{
    CameraTestCameraPtr camera(new CameraTestCamera());
    camera->setId(OvId(id));
    camera->setTypeId(OvId(3));
    camera->setName(QStringLiteral("C"));
    // The same physical id stands in cameraHistory(), so a history item from there refers to this
    // camera.
    camera->setPhysicalId(QStringLiteral("AA-BB"));
    QByteArray data;
    OvApiPbSerializer().serializeCameras(OvVirtualCameraResourceList{camera}, data);
    return data;
}

inline QByteArray users()
{
    OvUserResourcePtr user(new OvUserResource());
    user->setId(OvId(3));
    user->setName(QStringLiteral("viewer"));
    QByteArray data;
    OvApiPbSerializer().serializeUser(user, data);
    return data;
}

inline QByteArray resourceTypes()
{
    pb::ResourceTypes types;
    pb::ResourceType *type = types.add_resourcetype();
    type->set_id(55);
    type->set_name("Server");
    return serialized(types);
}

// A reader takes the version text apart: "2.1.0.5225" comes back as OvSoftwareVersion(2, 1, 0,
// 5225).
inline QByteArray connectInfo(const char *version = "2.1.0.5225", int proxyPort = 7009)
{
    pb::ConnectInfo info;
    info.set_version(version);
    info.set_proxyport(proxyPort);
    return serialized(info);
}

inline QByteArray settings()
{
    QByteArray data;
    OvApiPbSerializer().serializeSettings(OvKvPairList{OvKvPair(QStringLiteral("smtpHost"), QStringLiteral("mx"))},
                                          data);
    return data;
}

inline QByteArray kvPairs()
{
    const OvResourcePtr owner = server(7);
    QByteArray data;
    OvApiPbSerializer().serializeKvPairs(owner, OvKvPairList{OvKvPair(QStringLiteral("k"), QStringLiteral("v"))},
                                         data);
    return data;
}

inline QByteArray cameraHistory()
{
    QByteArray data;
    OvApiPbSerializer().serializeCameraServerItem(
        OvCameraHistoryItem(QStringLiteral("AA-BB"), 1000, QStringLiteral("{guid}")), data);
    return data;
}

// Bytes no protobuf reader accepts.
inline QByteArray garbage()
{
    // Each 0xff has the varint continuation bit set, so the first field tag is still unfinished
    // when the four bytes run out.
    return QByteArray("\xff\xff\xff\xff", 4);
}

// Makes a test camera for any type, and nothing else.
class CameraFactory: public OvResourceFactory
{
public:
    // Takes the type id without looking it up, so no type is refused and the result is never null.
    OvResourcePtr createResource(OvId typeId, const QMap<QString, QString> &parameters) override
    {
        OvResourcePtr camera = CameraTestCameraPtr(new CameraTestCamera());
        camera->setTypeId(typeId);
        camera->deserialize(parameters);
        return camera;
    }
};

} // namespace ConnectionBodies
