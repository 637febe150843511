#pragma once

#include <memory>

#include <QtCore/QDateTime>
#include <QtGui/QImage>

#include "devices/dewarpingparams.h"
#include "devices/ovresourcelayout.h"
#include "resource/resource_fwd.h"

class OvAbstractStreamDataProvider;
class OvMediaResourcePrivate;

// The media side of a camera, mixed into the camera classes beside the
// network resource: channel layouts and dewarping settings.
//
// The cached video layout is parsed once from the parameter "VideoLayout"
// and lives as long as the resource; the pointers the layout getters return
// stay valid that long. Dewarping settings take no lock: they are set before
// the resource is shared, or under the resource mutex.
class OvMediaResource
{
public:
    OvMediaResource();
    virtual ~OvMediaResource();

    OvMediaResource(const OvMediaResource &) = delete;
    OvMediaResource &operator=(const OvMediaResource &) = delete;

    // How many streams of the resource a viewer may open at once.
    virtual int maxStreamCount() const { return 2; }
    // A still image of a channel at a time; null here.
    virtual QImage getImage(int channel, const QDateTime &time) const;
    // The layout of "VideoLayout", or the process-wide default layout when
    // the parameter is absent or empty. The provider is not used here.
    virtual const OvResourceVideoLayout *getVideoLayout(const OvAbstractStreamDataProvider *dataProvider = nullptr);
    // The process-wide empty audio layout here.
    virtual const OvResourceAudioLayout *getAudioLayout(const OvAbstractStreamDataProvider *dataProvider = nullptr);

    virtual const OvResource *toResource() const = 0;
    virtual OvResource *toResource() = 0;
    virtual OvResourcePtr toResourcePtr() const = 0;
    virtual OvResourcePtr toResourcePtr() = 0;

    virtual bool isDewarpingEnabled() const;

    // Copies the layout into the cache and writes its text into
    // "VideoLayout". Null is ignored.
    void setCustomVideoLayout(const OvCustomResourceVideoLayout *layout);

    DewarpingParams getDewarpingParams() const;
    // A change of the enabled flag switches the resource's PTZ capabilities
    // to all (enabled) or none (disabled).
    void setDewarpingParams(const DewarpingParams &params);

protected:
    // Adds the resource flag media; the camera constructor calls it.
    void initMediaResource();
    // Copies the dewarping settings of another media resource.
    void updateInner(const OvResourcePtr &other);

private:
    std::unique_ptr<OvMediaResourcePrivate> d;
};
