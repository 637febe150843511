/*
 * Registers the device types with Qt's meta-type system by name, so that they can be carried as
 * arguments of queued signals and created from their type name. It has to run before the first
 * queued delivery that uses one of them.
 */
#include "devices/ovdevicesmetatypes.h"

#include <QtCore/QDataStream>
#include <QtCore/QMetaType>

#include "devices/dewarpingparams.h"
#include "devices/ovabstractstorageresource.h"
#include "devices/ovcamerahistory.h"
#include "devices/ovlayoutitemdata.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovmotionregion.h"
#include "devices/ovptzspacemapper.h"
#include "devices/ovsecuritycamresource.h"
#include "devices/ovsoftwareversion.h"
#include "devices/ovuserresource.h"
#include "devices/ovvirtualcameraresource.h"

void ovRegisterDevicesMetaTypes()
{
    // The text must match the spelling used in signal and slot signatures, because Qt looks
    // argument types up by that name.
    qRegisterMetaType<OvUserResourcePtr>("OvUserResourcePtr");
    qRegisterMetaType<OvLayoutResourcePtr>("OvLayoutResourcePtr");
    qRegisterMetaType<OvMediaServerResourcePtr>("OvMediaServerResourcePtr");
    qRegisterMetaType<OvVirtualCameraResourcePtr>("OvVirtualCameraResourcePtr");
    qRegisterMetaType<OvSecurityCamResourcePtr>("OvSecurityCamResourcePtr");
    qRegisterMetaType<OvAbstractStorageResourcePtr>("OvAbstractStorageResourcePtr");
    qRegisterMetaType<OvCameraHistoryList>("OvCameraHistoryList");
    qRegisterMetaType<OvLayoutItemData>("OvLayoutItemData");
    qRegisterMetaType<OvSoftwareVersion>("OvSoftwareVersion");
    // Lets a QVariant holding a version be written to and read from a QDataStream, which plain
    // registration does not provide.
    qRegisterMetaTypeStreamOperators<OvSoftwareVersion>("OvSoftwareVersion");
    qRegisterMetaType<DewarpingParams>("DewarpingParams");
    qRegisterMetaType<OvMotionRegion>("OvMotionRegion");
    qRegisterMetaType<OvScheduleTask>("OvScheduleTask");
    // A list is a meta type of its own; registering its element type does not cover it.
    qRegisterMetaType<OvScheduleTaskList>("OvScheduleTaskList");
    qRegisterMetaType<OvPtzSpaceMapper>("OvPtzSpaceMapper");
}
