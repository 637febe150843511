#include "devices/ovmediaresource.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <atomic>
#include <memory>
#include <vector>

#include "resource/ovresource.h"

class OvMediaResourcePrivate
{
public:
    ~OvMediaResourcePrivate() { delete cachedLayout.load(); }

    // A layout handed out is never changed: a new one takes the place of
    // the cached one, and a reader that races the first fill keeps whichever
    // layout won and drops its own.
    std::atomic<OvCustomResourceVideoLayout *> cachedLayout{nullptr};
    // Layouts replaced by setCustomVideoLayout; callers may still hold them,
    // so they live as long as the resource.
    std::vector<std::unique_ptr<OvCustomResourceVideoLayout>> retiredLayouts;
    // Serialises replacements of the cached layout.
    QMutex layoutMutex;
    DewarpingParams dewarpingParams;
};

OvMediaResource::OvMediaResource(): d(new OvMediaResourcePrivate) {}

OvMediaResource::~OvMediaResource() = default;

QImage OvMediaResource::getImage(int, const QDateTime &) const
{
    return QImage();
}

const OvResourceVideoLayout *OvMediaResource::getVideoLayout(const OvAbstractStreamDataProvider *)
{
    QVariant value;
    if (OvResource *resource = toResource())
        resource->getParam(QStringLiteral("VideoLayout"), value, OvDomainInMemory);
    const QString text = value.toString();
    if (text.isEmpty())
        return OvDefaultResourceVideoLayout::instance();

    if (OvCustomResourceVideoLayout *cached = d->cachedLayout.load())
        return cached;
    OvCustomResourceVideoLayout *parsed = OvCustomResourceVideoLayout::fromString(text);
    OvCustomResourceVideoLayout *expected = nullptr;
    if (!d->cachedLayout.compare_exchange_strong(expected, parsed)) {
        delete parsed;
        return expected;
    }
    return parsed;
}

const OvResourceAudioLayout *OvMediaResource::getAudioLayout(const OvAbstractStreamDataProvider *)
{
    return OvEmptyResourceAudioLayout::instance();
}

bool OvMediaResource::isDewarpingEnabled() const
{
    return d->dewarpingParams.enabled;
}

void OvMediaResource::setCustomVideoLayout(const OvCustomResourceVideoLayout *layout)
{
    if (!layout)
        return;
    {
        QMutexLocker lock(&d->layoutMutex);
        OvCustomResourceVideoLayout *old = d->cachedLayout.exchange(new OvCustomResourceVideoLayout(*layout));
        if (old)
            d->retiredLayouts.emplace_back(old);
    }
    if (OvResource *resource = toResource())
        resource->setParam(QStringLiteral("VideoLayout"), layout->toString(), OvDomainInMemory);
}

DewarpingParams OvMediaResource::getDewarpingParams() const
{
    return d->dewarpingParams;
}

void OvMediaResource::setDewarpingParams(const DewarpingParams &params)
{
    const bool wasEnabled = d->dewarpingParams.enabled;
    d->dewarpingParams = params;
    if (wasEnabled == params.enabled)
        return;
    if (OvResource *resource = toResource())
        resource->setPtzCapabilities(params.enabled ? Ov::AllPtzCapabilities : Ov::NoPtzCapabilities);
}

void OvMediaResource::initMediaResource()
{
    if (OvResource *resource = toResource())
        resource->addFlags(OvResource::media);
}

void OvMediaResource::updateInner(const OvResourcePtr &other)
{
    // A camera is an OvResource first; its media part is reached by cross-cast.
    if (auto *media = dynamic_cast<OvMediaResource *>(other.data()))
        d->dewarpingParams = media->d->dewarpingParams;
}
