// ovRegisterCommonMetaTypes (foundation/ovcommonmetatypes.h): it calls the
// registration of every layer, so it lives in the highest one and moves up
// when a higher layer arrives. Only programs that bring the shared code to
// life (through the common module) link it and with it every layer.
#include "foundation/ovcommonmetatypes.h"

#include "api/proto/ovprotometatypes.h"
#include "api/serializer/ovserializermetatypes.h"
#include "business/ovbusinessmetatypes.h"
#include "connection/ovconnectionmetatypes.h"
#include "devices/ovdevicesmetatypes.h"
#include "network/ovnetworkmetatypes.h"
#include "resource/ovresourcemetatypes.h"

namespace {

bool g_registered = false;

} // namespace

void ovRegisterCommonMetaTypes()
{
    if (g_registered)
        return;

    ovRegisterFoundationMetaTypes();
    ovRegisterNetworkMetaTypes();
    ovRegisterResourceMetaTypes();
    ovRegisterDevicesMetaTypes();
    ovRegisterProtoMetaTypes();
    ovRegisterSerializerMetaTypes();
    ovRegisterConnectionMetaTypes();
    ovRegisterBusinessMetaTypes();

    g_registered = true;
}
