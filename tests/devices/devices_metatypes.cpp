// The program registers these at start-up; the test program does it here so
// that QSignalSpy can record the typed pointers the device signals carry.
#include "connection/ovsessionmanager.h"
#include "devices/ovcamerahistory.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovuserresource.h"

namespace {

const bool registered = [] {
    qRegisterMetaType<OvResourcePtr>("OvResourcePtr");
    qRegisterMetaType<OvUserResourcePtr>("OvUserResourcePtr");
    qRegisterMetaType<OvLayoutResourcePtr>("OvLayoutResourcePtr");
    qRegisterMetaType<OvLayoutItemData>("OvLayoutItemData");
    qRegisterMetaType<OvMediaServerResourcePtr>("OvMediaServerResourcePtr");
    qRegisterMetaType<OvAbstractStorageResourcePtr>("OvAbstractStorageResourcePtr");
    qRegisterMetaType<OvCameraHistoryList>("OvCameraHistoryList");
    qRegisterMetaType<OvHTTPRawResponse>("OvHTTPRawResponse");
    return true;
}();

} // namespace
