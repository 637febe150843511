#include "connection/ovconnectionmetatypes.h"

#include "connection/ovconnectinfo.h"

void ovRegisterConnectionMetaTypes()
{
    qRegisterMetaType<OvConnectInfoPtr>("OvConnectInfoPtr");
}
