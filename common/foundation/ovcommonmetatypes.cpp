#include "ovcommonmetatypes.h"

#include <QtCore/QDataStream>
#include <QtCore/QMetaType>
#include <QtCore/QUuid>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHostAddress>

#include "api/proto/ovkvpair.h"
#include "devices/ovsoftwareversion.h"
#include "devices/dewarpingparams.h"
#include "devices/ovabstractstorageresource.h"
#include "devices/ovcamerahistory.h"
#include "devices/ovlayoutitemdata.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovmotionregion.h"
#include "devices/ovptzspacemapper.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovsecuritycamresource.h"
#include "devices/ovuserresource.h"
#include "devices/ovvirtualcameraresource.h"
#include "resource/ovmacaddress.h"
#include "foundation/ovtimeperiod.h"
#include "network/ovrestconnectionprocessor.h"
#include "resource/ovabstractdatapacket.h"
#include "resource/ovid.h"
#include "resource/ovparam.h"
#include "resource/ovresource.h"
#include "resource/ovresourcetype.h"

Q_DECLARE_METATYPE(QAuthenticator)

// The shared types still to be registered here, in the registration order,
// once their subsystems provide them.
const char *const ovPendingCommonMetaTypes[] = {
    "OvConnectInfoPtr", "OvBusiness::EventReason",
    "OvReplyHeaderList", "OvHTTPRawResponse", "OvMessage", "OvCamerasFoundInfoList", "OvStatisticsData",
    "Ov::TimePeriodContent", "OvUpdateInfoItem", "OvUpdateInfoItemList",
    "TypeSpecificParamMap", "OvAbstractBusinessActionPtr", "OvAbstractBusinessActionList",
    "OvBusinessActionDataListPtr", "OvAbstractBusinessEventPtr", "OvMetaDataV1Ptr", "OvBusinessEventRulePtr",
    "OvBusinessEventRuleList", "OvStorageSpaceReply", "OvStorageStatusReply", "OvStatisticsReply",
    "OvTimeReply", "OvCameraDiagnosticsReply", nullptr};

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
    qRegisterMetaType<OvMacAddress>("OvMacAddress");
    qRegisterMetaType<OvParam>("OvParam");
    qRegisterMetaType<OvId>("OvId");
    qRegisterMetaType<OvKvPair>("OvKvPair");
    qRegisterMetaType<OvKvPairList>("OvKvPairList");
    qRegisterMetaType<OvKvPairs>("OvKvPairs");
    qRegisterMetaType<OvResourceTypeList>("OvResourceTypeList");
    qRegisterMetaType<OvResourcePtr>("OvResourcePtr");
    qRegisterMetaType<OvResourceList>("OvResourceList");
    qRegisterMetaType<OvResource::Status>("OvResource::Status");
    qRegisterMetaType<OvUserResourcePtr>("OvUserResourcePtr");
    qRegisterMetaType<OvLayoutResourcePtr>("OvLayoutResourcePtr");
    qRegisterMetaType<OvMediaServerResourcePtr>("OvMediaServerResourcePtr");
    qRegisterMetaType<OvVirtualCameraResourcePtr>("OvVirtualCameraResourcePtr");
    qRegisterMetaType<OvSecurityCamResourcePtr>("OvSecurityCamResourcePtr");
    qRegisterMetaType<OvAbstractStorageResourcePtr>("OvAbstractStorageResourcePtr");
    qRegisterMetaType<OvCameraHistoryList>("OvCameraHistoryList");
    qRegisterMetaType<OvLayoutItemData>("OvLayoutItemData");
    qRegisterMetaType<OvRequestParamList>("OvRequestParamList");
    qRegisterMetaType<OvRequestParamList>("OvRequestHeaderList");
    qRegisterMetaType<OvTimePeriodList>("OvTimePeriodList");
    qRegisterMetaType<OvSoftwareVersion>("OvSoftwareVersion");
    qRegisterMetaTypeStreamOperators<OvSoftwareVersion>("OvSoftwareVersion");

    qRegisterMetaType<OvStringBoolPairList>("OvStringBoolPairList");
    qRegisterMetaType<OvStringBoolPairList>("QList<QPair<QString,bool> >");
    qRegisterMetaType<OvStringVariantPairList>("OvStringVariantPairList");
    qRegisterMetaType<OvStringVariantPairList>("QList<QPair<QString,QVariant> >");
    qRegisterMetaType<OvAbstractDataPacketPtr>("OvAbstractDataPacketPtr");
    qRegisterMetaType<DewarpingParams>("DewarpingParams");
    qRegisterMetaType<OvMotionRegion>("OvMotionRegion");
    qRegisterMetaType<OvScheduleTask>("OvScheduleTask");
    qRegisterMetaType<OvScheduleTaskList>("OvScheduleTaskList");
    qRegisterMetaType<OvPtzSpaceMapper>("OvPtzSpaceMapper");

    g_registered = true;
}
