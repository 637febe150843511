/*
 * Makes the connection types known to Qt's meta-type system by name, which a queued signal needs
 * to copy its arguments into an event for another thread. Each text must equal the type's spelling
 * in the signal's signature, since Qt looks it up by that name.
 */
#include "connection/ovconnectionmetatypes.h"

#include "connection/ovconnectinfo.h"
#include "connection/ovmediaserverreplies.h"
#include "connection/ovmessage.h"
#include "connection/ovsessionmanager.h"

void ovRegisterConnectionMetaTypes()
{
    qRegisterMetaType<OvConnectInfoPtr>("OvConnectInfoPtr");
    qRegisterMetaType<OvReplyHeaderList>("OvReplyHeaderList");
    qRegisterMetaType<OvHTTPRawResponse>("OvHTTPRawResponse");
    qRegisterMetaType<OvCamerasFoundInfoList>("OvCamerasFoundInfoList");
    qRegisterMetaType<OvStatisticsData>("OvStatisticsData");
    qRegisterMetaType<OvStorageSpaceReply>("OvStorageSpaceReply");
    qRegisterMetaType<OvStorageStatusReply>("OvStorageStatusReply");
    qRegisterMetaType<OvStatisticsReply>("OvStatisticsReply");
    qRegisterMetaType<OvTimeReply>("OvTimeReply");
    qRegisterMetaType<OvCameraDiagnosticsReply>("OvCameraDiagnosticsReply");
    qRegisterMetaType<OvMessage>("OvMessage");
}
