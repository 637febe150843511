// The member of the protobuf serializer that reads the connect reply.
#include "api/proto/connectinfo.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "api/serializer/ovapipbserializer_p.h"
#include "connection/ovconnectinfo.h"

using namespace OvPbSerialization;

// Parsing comes first, so data that cannot be parsed leaves connectInfo untouched. A null pointer
// gets a new record; an existing one is filled in place, which every holder of the shared pointer
// sees. Its plain fields are overwritten, while the compatibility rows are added after those it
// already holds, in message order.
void OvApiPbSerializer::deserializeConnectInfo(OvConnectInfoPtr &connectInfo, const QByteArray &data)
{
    pb::ConnectInfo message;
    parseOrThrow(message, data,
                 QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized connection information."));
    if (!connectInfo)
        connectInfo = OvConnectInfoPtr(new OvConnectInfo());
    OvConnectInfo &info = *connectInfo;

    info.version = OvSoftwareVersion(fromUtf8(message.version()));
    for (const pb::CompatibilityItem &item: message.compatibilityitems().item())
        info.compatibilityItems.append(
            OvCompatibilityItem(fromUtf8(item.ver1()), fromUtf8(item.comp1()), fromUtf8(item.ver2())));
    info.proxyPort = message.proxyport();
    info.vtsGuid = fromUtf8(message.vtsguid());
    info.publicIp = fromUtf8(message.publicip());
    info.brand = fromUtf8(message.brand());
}
