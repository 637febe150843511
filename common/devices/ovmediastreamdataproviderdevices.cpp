// The parts of the media stream provider
// (resource/ovabstractmediastreamdataprovider.h) that need the device
// resource classes, which sit a layer above it.
#include "resource/ovabstractmediastreamdataprovider.h"

#include <memory>

#include "devices/ovmediaresource.h"
#include "devices/ovvirtualcameraresource.h"

// Media resources answer through their layout; any other resource is read
// the same way from its parameter "VideoLayout", one channel when it is empty.
int OvAbstractMediaStreamDataProvider::videoChannelCount(const OvResourcePtr &resource)
{
    if (!resource)
        return 1;
    if (auto *media = dynamic_cast<OvMediaResource *>(resource.data()))
        return media->getVideoLayout()->channelCount();
    QVariant value;
    resource->getParam(QStringLiteral("VideoLayout"), value, OvDomainInMemory);
    const QString text = value.toString();
    if (text.isEmpty())
        return 1;
    const std::unique_ptr<OvCustomResourceVideoLayout> layout(OvCustomResourceVideoLayout::fromString(text));
    return layout->channelCount();
}

bool OvAbstractMediaStreamDataProvider::isPhysicalCamera(const OvResourcePtr &resource)
{
    return !resource.dynamicCast<OvPhysicalCameraResource>().isNull();
}
