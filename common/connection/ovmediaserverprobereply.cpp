// The media-server resource's probe slot takes the session manager's reply
// type, which lives in this layer.
#include "connection/ovsessionmanager.h"
#include "devices/ovmediaserverresource.h"

void OvMediaServerResource::at_pingResponse(const OvHTTPRawResponse &response, int handle)
{
    processPingResponse(response.msgBody, handle);
}
