// Start-up unit of the network layer: linked whole into every program.
#include "network/ovnetworkstartup.h"

#include <QtCore/QMetaType>

#include "foundation/ovcommonmetatypes.h"
#include "network/ovrestconnectionprocessor.h"

void ovRegisterNetworkMetaTypes()
{
    qRegisterMetaType<OvRequestParamList>("OvRequestParamList");
    qRegisterMetaType<OvRequestParamList>("OvRequestHeaderList");
}

namespace {

const OvMetaTypeRegistrar g_registrar(2, &ovRegisterNetworkMetaTypes);

} // namespace
