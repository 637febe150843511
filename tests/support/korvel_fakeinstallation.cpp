/*
 * Plays the central server of an installation for tests: it turns a plain description of servers,
 * cameras, users, layouts and rules into protobuf replies and feeds a stream of event messages.
 * Setting a load replaces the canned replies. waitForStream() opens an event stream with an
 * Initial message, after which blocks made by the static builders go out through push(). Both draw
 * their numbers from one counter under the mutex, so that the stream stays in sequence unless a
 * test shifts the counter on purpose. A second HTTP server records what is sent to the proxy port.
 */
#include "support/korvel_fakeinstallation.h"

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtNetwork/QHostAddress>

#include "api/proto/businessRule.pb.h"
#include "api/proto/connectinfo.pb.h"
#include "api/proto/message.pb.h"
#include "api/proto/resourceType.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovuserresource.h"
#include "support/camera_testcamera.h"

namespace {

QByteArray serialized(const google::protobuf::MessageLite &message)
{
    std::string bytes;
    message.SerializeToString(&bytes);
    // The size is passed explicitly because the serialized bytes may contain zeros.
    return QByteArray(bytes.data(), int(bytes.size()));
}

QByteArray block(const pb::Message &message)
{
    const QByteArray payload = serialized(message);
    const quint32 length = quint32(payload.size());
    QByteArray result;
    // Each message is preceded by its length in four bytes, highest first: 300 becomes 0, 0, 1,
    // 44. renumbered() reads the same layout back.
    result.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    return result + payload;
}

pb::Message message(pb::Message_Type type)
{
    pb::Message result;
    result.set_type(type);
    // Only a placeholder: push() writes the real number, and initialBlock() sets its own.
    result.set_seqnumber(1);
    return result;
}

const struct
{
    int id;
    // The one table behind both the resourceType reply and every Initial message, so the two
    // cannot disagree. Camera resources use the id of its "Camera" row.
    const char *name;
} kResourceTypes[] = {{1, "Server"}, {2, "User"}, {kKorvelFakeCameraTypeId, "Camera"}, {4, "Layout"}};

void fillResourceTypes(google::protobuf::RepeatedPtrField<pb::ResourceType> *types)
{
    for (const auto &row: kResourceTypes) {
        pb::ResourceType *type = types->Add();
        type->set_id(row.id);
        type->set_name(row.name);
    }
}

} // namespace

KorvelFakeLoad::Server korvelFakeServerS1(int mediaServerPort)
{
    KorvelFakeLoad::Server s1;
    s1.id = 7;
    s1.guid = QStringLiteral("G1");
    s1.name = QStringLiteral("S1");
    s1.addresses = QStringList{QStringLiteral("127.0.0.2")};
    s1.apiUrl = QStringLiteral("http://127.0.0.2:%1").arg(mediaServerPort);
    return s1;
}

pb::Resource korvelFakeServerResource(const KorvelFakeLoad::Server &server)
{
    // A real resource object is filled and given to the serializer, so the message has the form
    // which that code produces instead of one written by hand here. The camera, user and layout
    // builders do the same.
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

pb::Resource korvelFakeLayoutResource(const KorvelFakeLoad::Layout &layout)
{
    OvLayoutResourcePtr resource(new OvLayoutResource());
    resource->setGuid(layout.guid);
    OvLayoutItemDataList items;
    for (const int id: layout.itemResourceIds) {
        OvLayoutItemData item;
        // Item ids are random, so two messages built from the same layout differ in them; tests
        // cannot compare the bytes.
        item.uuid = QUuid::createUuid();
        item.resourceId = OvId(id);
        items.append(item);
    }
    resource->setItems(items);
    pb::Resource result;
    OvApiPbSerializer::fillLayout(result, resource);
    // The id is set on the message because the resource object was given only a guid and items.
    result.set_id(layout.id);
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
    // Number of the last message sent. It is raised before use, so the first Initial carries 101.
    quint32 sequence = 100;
    // The highest stream count that waitForStream() has already greeted with an Initial.
    int streamsStarted = 0;
};

KorvelFakeInstallation::KorvelFakeInstallation(const FakeCentralCertificate &certificate, quint16 port):
    d(new Private(certificate, port))
{
    // Puts a full set of replies in place for an empty installation, so requests can be answered
    // before a test sets its own load.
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
        // Guards only the stored copy. The replies below are built from the parameter, so the lock
        // need not be held while they are made.
        QMutexLocker lock(&d->mutex);
        d->load = load;
    }
    d->central.setReply("connect", FakeCentralReply::ok(connectBody(load, d->recorder.port())));
    d->central.setReply("resourceType", FakeCentralReply::ok(resourceTypesBody()));
    d->central.setReply("resource", FakeCentralReply::ok(resourcesBody(load)));
    d->central.setReply("businessRule", FakeCentralReply::ok(businessRulesBody(load.rules)));
    // The mail server took the mail.
    d->central.setReply("email", FakeCentralReply::ok("OK"));
    // The central server's clock, read as it is asked: a korvel that asks
    // late on a busy machine finds no difference to warn of.
    d->central.setReply("time", FakeCentralReply::made([] { return QByteArray::number(QDateTime::currentMSecsSinceEpoch()); }));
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
    // A proxy port of 0 in the load means the recorder's port, so proxy traffic ends up there
    // unless a test names another one.
    info.set_proxyport(load.proxyPort ? load.proxyPort : defaultProxyPort);
    // mutable_compatibilityitems() would create the field by itself, so an empty list must skip it
    // to leave the field out of the message.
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
    fillResourceTypes(types.mutable_resourcetype());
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
    for (const KorvelFakeLoad::Layout &layout: load.layouts)
        *resources.add_resource() = korvelFakeLayoutResource(layout);
    return serialized(resources);
}

QByteArray KorvelFakeInstallation::businessRulesBody(const OvBusinessEventRuleList &rules)
{
    QByteArray data;
    OvApiPbSerializer().serializeBusinessRules(rules, data);
    return data;
}

bool KorvelFakeInstallation::waitForStream(int count, int timeoutMs)
{
    // Waits without the mutex, so other threads can still push or change the load meanwhile.
    if (!d->central.waitForEventRequests(count, timeoutMs))
        return false;
    QMutexLocker lock(&d->mutex);
    // Repeating a count sends nothing more: the first call with 1 writes Initial 101, a second one
    // just returns true, and a call with 2 writes 102. Going straight to 2 writes a single
    // Initial.
    if (d->streamsStarted >= count)
        return true;
    d->streamsStarted = count;
    d->central.writeEvent(initialBlock(++d->sequence));
    return true;
}

void KorvelFakeInstallation::skipSequence()
{
    QMutexLocker lock(&d->mutex);
    // Leaves a gap in the stream: after 101 the next pushed block carries 103, as if 102 had been
    // lost.
    ++d->sequence;
}

quint32 KorvelFakeInstallation::sequence() const
{
    QMutexLocker lock(&d->mutex);
    return d->sequence;
}

void KorvelFakeInstallation::setSequence(quint32 number)
{
    QMutexLocker lock(&d->mutex);
    // The next message sent carries number + 1.
    d->sequence = number;
}

namespace {

// The blocks renumbered from after the number on, or the bytes as they are
// when they are not whole message blocks.
QByteArray renumbered(const QByteArray &bytes, quint32 *number)
{
    QByteArray result;
    quint32 next = *number;
    int at = 0;
    while (at + 4 <= bytes.size()) {
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData() + at);
        const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
        pb::Message message;
        // The length is checked first, so the parser is never pointed past the end of the bytes.
        // One bad block returns the whole input unchanged, including blocks already renumbered,
        // and the counter stays as it was.
        if (length > quint32(bytes.size() - at - 4) || !message.ParseFromArray(p + 4, int(length)))
            return bytes;
        message.set_seqnumber(++next);
        // block() builds the length prefix afresh, as a different number can change the size of
        // the message.
        result += block(message);
        at += 4 + int(length);
    }
    // One to three bytes left over cannot hold a length, so the input is not made of whole blocks.
    // Empty input passes and gives an empty result. With the counter at 101, two blocks become 102
    // and 103.
    if (at != bytes.size())
        return bytes;
    *number = next;
    return result;
}

} // namespace

// Bytes that are not whole blocks go out untouched and use up no number, so a test can also send a
// broken or partial message.
void KorvelFakeInstallation::push(const QByteArray &bytes)
{
    QMutexLocker lock(&d->mutex);
    // Written under the lock: the numbers reach the stream in their order.
    d->central.writeEvent(renumbered(bytes, &d->sequence));
}

void KorvelFakeInstallation::dropStream()
{
    // The counters are kept: the next stream continues the numbering, and waitForStream() needs a
    // higher count than before to send it an Initial.
    d->central.abortEventStream();
}

QByteArray KorvelFakeInstallation::initialBlock(quint32 seqNumber)
{
    pb::Message initial = message(pb::Message_Type_Initial);
    initial.set_seqnumber(seqNumber);
    // The central server sends its resource types with every Initial; the
    // client's type pool is replaced by them.
    fillResourceTypes(initial.MutableExtension(pb::InitialMessage::message)->mutable_resourcetype());
    return block(initial);
}

QByteArray KorvelFakeInstallation::resourceChangeBlock(const pb::Resource &resource)
{
    pb::Message change = message(pb::Message_Type_ResourceChange);
    *change.MutableExtension(pb::ResourceMessage::message)->mutable_resource() = resource;
    return block(change);
}

QByteArray KorvelFakeInstallation::resourceDeleteBlock(int id, const QString &guid)
{
    pb::Message removal = message(pb::Message_Type_ResourceDelete);
    pb::Resource *resource = removal.MutableExtension(pb::ResourceMessage::message)->mutable_resource();
    resource->set_type(pb::Resource_Type_Server);
    resource->set_id(id);
    resource->set_guid(guid.toStdString());
    return block(removal);
}

QByteArray KorvelFakeInstallation::ruleChangeBlock(const OvBusinessEventRulePtr &rule)
{
    pb::Message change = message(pb::Message_Type_BusinessRuleChange);
    // The rule is written straight into the message's extension, which MutableExtension() creates
    // on first use.
    OvApiPbSerializer::fillBusinessRule(*change.MutableExtension(pb::BusinessRuleMessage::message)->mutable_businessrule(),
                                        rule);
    return block(change);
}

QByteArray KorvelFakeInstallation::ruleDeleteBlock(int id)
{
    pb::Message removal = message(pb::Message_Type_BusinessRuleDelete);
    removal.MutableExtension(pb::BusinessRuleMessage::message)->mutable_businessrule()->set_id(id);
    return block(removal);
}

QByteArray KorvelFakeInstallation::ruleResetBlock(const OvBusinessEventRuleList &rules)
{
    pb::Message reset = message(pb::Message_Type_BusinessRuleReset);
    // Fetched before the loop so that the payload is present even for an empty list, which makes a
    // reset to no rules.
    pb::BusinessRuleResetMessage *payload = reset.MutableExtension(pb::BusinessRuleResetMessage::message);
    for (const OvBusinessEventRulePtr &rule: rules)
        OvApiPbSerializer::fillBusinessRule(*payload->add_businessrule(), rule);
    return block(reset);
}
