// The media-server and storage messages of the protobuf serializer.
#include "api/proto/resource.pb.h"
#include "api/proto/server.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "api/serializer/ovapipbserializer_p.h"
#include "foundation/ovlog.h"

using namespace OvPbSerialization;

namespace {

// Used to look the type up in the resource type pool. If the pool gives no type for it,
// readStorages drops the storages.
const QString kStorageTypeName = QStringLiteral("Storage");

// The parent id comes from the caller, since the storage is nested in its server's message.
// Numbers and flags are turned into text for the factory's map.
QMap<QString, QString> storageParameters(const pb::Server_Storage &pbStorage, int serverId)
{
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("id"), QString::number(pbStorage.id()));
    parameters.insert(QStringLiteral("parentId"), QString::number(serverId));
    parameters.insert(QStringLiteral("name"), fromUtf8(pbStorage.name()));
    parameters.insert(QStringLiteral("url"), fromUtf8(pbStorage.url()));
    parameters.insert(QStringLiteral("spaceLimit"), QString::number(pbStorage.spacelimit()));
    // Three cases reach the factory: "1", "0", or no key at all when the message does not say.
    if (pbStorage.has_usedforwriting())
        parameters.insert(QStringLiteral("usedForWriting"),
                          pbStorage.usedforwriting() ? QStringLiteral("1") : QStringLiteral("0"));
    return parameters;
}

// Turns the nested storage messages into resources through the factory and hands them to the
// server in one list.
void readStorages(OvMediaServerResource &server, const pb::Resource &pbResource, const pb::Server &pbServer,
                  OvResourceFactory &resourceFactory)
{
    OvResourceTypePool *types = OvResourceTypePool::instance();
    // The pool may not exist; that is treated like a pool that does not know the type.
    const OvResourceTypePtr storageType = types ? types->getResourceTypeByName(kStorageTypeName) : OvResourceTypePtr();
    if (!storageType) {
        ovWarning(QStringLiteral("No resource type \"Storage\" is known: the %1 storages of server %2 are dropped")
                      .arg(pbServer.storage_size())
                      .arg(pbResource.id()));
        // Leaves before setStorages, so the server keeps the storages it had. The server itself is
        // still read.
        return;
    }

    OvAbstractStorageResourceList storages;
    for (const pb::Server_Storage &pbStorage: pbServer.storage()) {
        const OvAbstractStorageResourcePtr storage =
            resourceFactory.createResource(storageType->getId(), storageParameters(pbStorage, pbResource.id()))
                .dynamicCast<OvAbstractStorageResource>();
        // A storage the factory cannot make, or makes as another kind of resource, is left out
        // without stopping the rest. With three messages and one failure, the server gets two
        // storages.
        if (storage)
            storages.append(storage);
    }
    server.setStorages(storages);
}

} // namespace

void OvApiPbSerializer::parseServers(OvMediaServerResourceList &servers, const PbList<pb::Resource> &pbResources,
                                     OvResourceFactory &resourceFactory)
{
    // Calls the single-server reader for each message, so a server read from a list and one read
    // alone are handled the same way.
    parseEach(servers, pbResources,
              [&](const pb::Resource &pbResource) { return parseServer(pbResource, resourceFactory); });
}

// The server object is created directly; the factory is needed only for its storages. Fields
// behind a has_ test leave the new object's own value in place when absent, while the others are
// set to protobuf's default.
OvMediaServerResourcePtr OvApiPbSerializer::parseServer(const pb::Resource &pbResource,
                                                        OvResourceFactory &resourceFactory)
{
    const pb::Server &pbServer = pbResource.GetExtension(pb::Server::resource);
    const OvMediaServerResourcePtr server(new OvMediaServerResource());

    server->setId(pbResource.id());
    server->setName(fromUtf8(pbResource.name()));
    server->setUrl(fromUtf8(pbResource.url()));
    server->setGuid(fromUtf8(pbResource.guid()));
    server->setApiUrl(fromUtf8(pbServer.apiurl()));
    if (pbServer.has_streamingurl())
        server->setStreamingUrl(fromUtf8(pbServer.streamingurl()));
    if (pbServer.has_version())
        server->setVersion(OvSoftwareVersion(fromUtf8(pbServer.version())));
    if (pbResource.has_status())
        server->setStatus(OvResource::Status(pbResource.status()), false);
    if (pbServer.has_netaddrlist())
        server->setNetAddrList(parseNetAddrList(fromUtf8(pbServer.netaddrlist())));
    if (pbServer.has_reserve())
        server->setReserve(pbServer.reserve());
    if (pbServer.has_panicmode())
        server->setPanicMode(pbServer.panicmode());

    // No storage messages means no type lookup, and so no warning about an unknown type for a
    // server that has nothing to drop.
    if (pbServer.storage_size() > 0)
        readStorages(*server, pbResource, pbServer, resourceFactory);
    return server;
}

// The server must not be null. Storages are added to those already in the message, so it should
// start without any.
void OvApiPbSerializer::fillServer(pb::Resource &pbResource, const OvMediaServerResourcePtr &server)
{
    pbResource.set_type(pb::Resource_Type_Server);
    pbResource.set_id(server->getId().toInt());
    pbResource.set_name(toUtf8(server->getName()));
    pbResource.set_url(toUtf8(server->getUrl()));
    pbResource.set_guid(toLatin1(server->getGuid()));
    const int status = int(server->getStatus());
    // The generated setter accepts only declared numbers and asserts on others in debug builds, so
    // an undeclared status goes out as offline.
    pbResource.set_status(pb::Resource_Status_IsValid(status) ? pb::Resource_Status(status) : pb::Resource_Status_Offline);

    pb::Server &pbServer = *pbResource.MutableExtension(pb::Server::resource);
    pbServer.set_apiurl(toUtf8(server->getApiUrl()));
    pbServer.set_streamingurl(toUtf8(server->getStreamingUrl()));
    const QList<QHostAddress> addresses = server->getNetAddrList();
    // For an empty list the field is left out, and parseServer then skips setNetAddrList instead
    // of setting an empty list.
    if (!addresses.isEmpty())
        pbServer.set_netaddrlist(toUtf8(serializeNetAddrList(addresses)));
    pbServer.set_reserve(server->getReserve());
    pbServer.set_panicmode(server->getPanicMode());

    for (const OvAbstractStorageResourcePtr &storage: server->getStorages()) {
        // The list may hold null entries; they are passed over before a message is added, so no
        // blank storage is sent.
        if (!storage)
            continue;
        pb::Server_Storage *pbStorage = pbServer.add_storage();
        pbStorage->set_id(storage->getId().toInt());
        pbStorage->set_name(toUtf8(storage->getName()));
        pbStorage->set_url(toUtf8(storage->getUrl()));
        pbStorage->set_spacelimit(storage->getSpaceLimit());
        pbStorage->set_usedforwriting(storage->isUsedForWriting());
    }
}

// Empty parts are skipped and parts that are not an IP address are dropped, since QHostAddress is
// null for them and resolves no host names. "A;;B" has two parts, and if only B is an address, the
// list holds just B.
QList<QHostAddress> OvApiPbSerializer::parseNetAddrList(const QString &text)
{
    QList<QHostAddress> addresses;
    for (const QString &part: text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QHostAddress address(part);
        if (!address.isNull())
            addresses.append(address);
    }
    return addresses;
}

// The inverse of parseNetAddrList, in the same order. A null address is written as an empty part,
// which the parser skips.
QString OvApiPbSerializer::serializeNetAddrList(const QList<QHostAddress> &addresses)
{
    QStringList parts;
    parts.reserve(addresses.size());
    for (const QHostAddress &address: addresses)
        parts << address.toString();
    return parts.join(QLatin1Char(';'));
}
