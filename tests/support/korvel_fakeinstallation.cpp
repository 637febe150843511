#include "support/korvel_fakeinstallation.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtNetwork/QHostAddress>

#include "api/proto/connectinfo.pb.h"
#include "api/proto/resourceType.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovuserresource.h"
#include "support/camera_testcamera.h"

namespace {

QByteArray serialized(const google::protobuf::MessageLite &message)
{
    std::string bytes;
    message.SerializeToString(&bytes);
    return QByteArray(bytes.data(), int(bytes.size()));
}

} // namespace

pb::Resource korvelFakeServerResource(const KorvelFakeLoad::Server &server)
{
    OvMediaServerResourcePtr resource(new OvMediaServerResource());
    resource->setId(OvId(server.id));
    resource->setGuid(server.guid);
    resource->setName(server.name);
    resource->setApiUrl(server.apiUrl);
    resource->setUrl(server.apiUrl);
    QList<QHostAddress> addresses;
    for (const QString &address: server.addresses)
        addresses.append(QHostAddress(address));
    resource->setNetAddrList(addresses);
    pb::Resource result;
    OvApiPbSerializer::fillServer(result, resource);
    return result;
}

pb::Resource korvelFakeCameraResource(const KorvelFakeLoad::Camera &camera)
{
    CameraTestCameraPtr resource(new CameraTestCamera());
    resource->setId(OvId(camera.id));
    resource->setParentId(OvId(camera.parentId));
    resource->setTypeId(OvId(kKorvelFakeCameraTypeId));
    resource->setName(camera.name);
    resource->setPhysicalId(camera.physicalId);
    pb::Resource result;
    OvApiPbSerializer::fillCamera(result, resource);
    return result;
}

pb::Resource korvelFakeUserResource(const KorvelFakeLoad::User &user)
{
    OvUserResourcePtr resource(new OvUserResource());
    resource->setId(OvId(user.id));
    resource->setName(user.name);
    pb::Resource result;
    OvApiPbSerializer::fillUser(result, resource);
    return result;
}

struct KorvelFakeInstallation::Private
{
    explicit Private(const FakeCentralCertificate &certificate, quint16 port):
        central(certificate, port),
        recorder(QList<HttpTestReply>{HttpTestReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")})
    {
    }

    FakeCentralServer central;
    HttpTestServer recorder;
    mutable QMutex mutex;
    KorvelFakeLoad load;
};

KorvelFakeInstallation::KorvelFakeInstallation(const FakeCentralCertificate &certificate, quint16 port):
    d(new Private(certificate, port))
{
    setLoad(KorvelFakeLoad());
}

KorvelFakeInstallation::~KorvelFakeInstallation() = default;

FakeCentralServer &KorvelFakeInstallation::central()
{
    return d->central;
}

HttpTestServer &KorvelFakeInstallation::proxyRecorder()
{
    return d->recorder;
}

void KorvelFakeInstallation::setLoad(const KorvelFakeLoad &load)
{
    {
        QMutexLocker lock(&d->mutex);
        d->load = load;
    }
    d->central.setReply("connect", FakeCentralReply::ok(connectBody(load, d->recorder.port())));
    d->central.setReply("resourceType", FakeCentralReply::ok(resourceTypesBody()));
    d->central.setReply("resource", FakeCentralReply::ok(resourcesBody(load)));
    d->central.setReply("businessRule", FakeCentralReply::ok(businessRulesBody(load.rules)));
}

KorvelFakeLoad KorvelFakeInstallation::load() const
{
    QMutexLocker lock(&d->mutex);
    return d->load;
}

QByteArray KorvelFakeInstallation::connectBody(const KorvelFakeLoad &load, int defaultProxyPort)
{
    pb::ConnectInfo info;
    info.set_version(load.version.toStdString());
    info.set_proxyport(load.proxyPort ? load.proxyPort : defaultProxyPort);
    if (!load.compatibilityItems.isEmpty()) {
        pb::CompatibilityItems *items = info.mutable_compatibilityitems();
        for (const OvCompatibilityItem &item: load.compatibilityItems) {
            pb::CompatibilityItem *row = items->add_item();
            row->set_ver1(item.ver1.toStdString());
            row->set_comp1(item.comp1.toStdString());
            row->set_ver2(item.ver2.toStdString());
        }
    }
    return serialized(info);
}

QByteArray KorvelFakeInstallation::resourceTypesBody()
{
    pb::ResourceTypes types;
    const struct
    {
        int id;
        const char *name;
    } rows[] = {{1, "Server"}, {2, "User"}, {kKorvelFakeCameraTypeId, "Camera"}, {4, "Layout"}};
    for (const auto &row: rows) {
        pb::ResourceType *type = types.add_resourcetype();
        type->set_id(row.id);
        type->set_name(row.name);
    }
    return serialized(types);
}

QByteArray KorvelFakeInstallation::resourcesBody(const KorvelFakeLoad &load)
{
    pb::Resources resources;
    for (const KorvelFakeLoad::Server &server: load.servers)
        *resources.add_resource() = korvelFakeServerResource(server);
    for (const KorvelFakeLoad::Camera &camera: load.cameras)
        *resources.add_resource() = korvelFakeCameraResource(camera);
    for (const KorvelFakeLoad::User &user: load.users)
        *resources.add_resource() = korvelFakeUserResource(user);
    return serialized(resources);
}

QByteArray KorvelFakeInstallation::businessRulesBody(const OvBusinessEventRuleList &rules)
{
    QByteArray data;
    OvApiPbSerializer().serializeBusinessRules(rules, data);
    return data;
}
