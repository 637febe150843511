#include "connection/ovconnectionmetatypes.h"

#include "connection/ovconnectinfo.h"
#include "connection/ovmessage.h"
#include "connection/ovsessionmanager.h"

void ovRegisterConnectionMetaTypes()
{
    qRegisterMetaType<OvConnectInfoPtr>("OvConnectInfoPtr");
    qRegisterMetaType<OvReplyHeaderList>("OvReplyHeaderList");
    qRegisterMetaType<OvHTTPRawResponse>("OvHTTPRawResponse");
    qRegisterMetaType<OvMessage>("OvMessage");
}
