#include "ovcommonmetatypes.h"

#include <QtCore/QMetaType>
#include <QtCore/QUuid>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHostAddress>

Q_DECLARE_METATYPE(QAuthenticator)

// The shared types still to be registered here, in the registration order,
// once their subsystems provide them.
const char *const ovPendingCommonMetaTypes[] = {
    "OvConnectInfoPtr", "OvMacAddress", "OvParam", "OvId", "OvKvPair", "OvKvPairList", "OvKvPairs",
    "OvResourceTypeList", "OvResourcePtr", "OvResourceList", "OvResource::Status", "OvBusiness::EventReason",
    "OvUserResourcePtr", "OvLayoutResourcePtr", "OvMediaServerResourcePtr", "OvVirtualCameraResourcePtr",
    "OvSecurityCamResourcePtr", "OvAbstractStorageResourcePtr", "OvCameraHistoryList", "OvLayoutItemData",
    "OvMotionRegion", "OvScheduleTask", "OvScheduleTaskList", "OvRequestParamList", "OvRequestHeaderList",
    "OvReplyHeaderList", "OvHTTPRawResponse", "OvMessage", "OvCamerasFoundInfoList", "OvStatisticsData",
    "OvPtzSpaceMapper", "Ov::TimePeriodContent", "OvTimePeriodList", "OvSoftwareVersion", "OvUpdateInfoItem",
    "OvUpdateInfoItemList", "TypeSpecificParamMap", "OvAbstractBusinessActionPtr", "OvAbstractBusinessActionList",
    "OvBusinessActionDataListPtr", "OvAbstractBusinessEventPtr", "OvMetaDataV1Ptr", "OvBusinessEventRulePtr",
    "OvBusinessEventRuleList", "OvAbstractDataPacketPtr", "OvStorageSpaceReply", "OvStorageStatusReply",
    "OvStatisticsReply", "OvTimeReply", "OvCameraDiagnosticsReply", "DewarpingParams", nullptr};

namespace {

bool g_registered = false;

} // namespace

void ovRegisterCommonMetaTypes()
{
    if (g_registered)
        return;

    qRegisterMetaType<QUuid>("QUuid");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    qRegisterMetaType<QAuthenticator>("QAuthenticator");
    qRegisterMetaType<Qt::ConnectionType>("Qt::ConnectionType");

    qRegisterMetaType<OvStringBoolPairList>("OvStringBoolPairList");
    qRegisterMetaType<OvStringBoolPairList>("QList<QPair<QString,bool> >");
    qRegisterMetaType<OvStringVariantPairList>("OvStringVariantPairList");
    qRegisterMetaType<OvStringVariantPairList>("QList<QPair<QString,QVariant> >");

    g_registered = true;
}
