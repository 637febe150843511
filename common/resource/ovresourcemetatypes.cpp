/*
 * Registers the value types, shared pointers and lists of the resource layer with Qt's meta-type
 * system under fixed text names, so that queued signals and lookups by type name can handle them
 * once ovRegisterResourceMetaTypes has run.
 */
#include "resource/ovresourcemetatypes.h"

#include <QtCore/QMetaType>

#include "resource/ovabstractdatapacket.h"
#include "resource/ovid.h"
#include "resource/ovmacaddress.h"
#include "resource/ovparam.h"
#include "resource/ovresource.h"
#include "resource/ovresourcetype.h"

void ovRegisterResourceMetaTypes()
{
    qRegisterMetaType<OvMacAddress>("OvMacAddress");
    qRegisterMetaType<OvParam>("OvParam");
    qRegisterMetaType<OvId>("OvId");
    qRegisterMetaType<OvResourceTypeList>("OvResourceTypeList");
    qRegisterMetaType<OvResourcePtr>("OvResourcePtr");
    qRegisterMetaType<OvResourceList>("OvResourceList");
    qRegisterMetaType<OvResource::Status>("OvResource::Status");
    qRegisterMetaType<OvAbstractDataPacketPtr>("OvAbstractDataPacketPtr");
}
