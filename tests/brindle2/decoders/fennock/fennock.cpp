// A stand-in for the outside H.264 decoder library: handle 42, a "picture"
// whose width is the payload size and whose height is the handle.
#include <QtCore/QtGlobal>

#include "media/ovdecodedframe.h"
#include "resource/ovabstractmediadata.h"

namespace {
int g_lastDestroyed = 0;
}

extern "C" Q_DECL_EXPORT int createDecoder(int kind)
{
    return kind == 0 ? 42 : 0;
}

extern "C" Q_DECL_EXPORT void destroyDecoder(int handle)
{
    g_lastDestroyed = handle;
}

extern "C" Q_DECL_EXPORT int decode(int handle, const OvCompressedVideoData *frame, OvDecodedFrame *out)
{
    if (!frame || !out || frame->data.size() == 0)
        return 0;
    out->width = int(frame->data.size());
    out->height = handle;
    out->pts = frame->timestamp;
    return 1;
}

extern "C" Q_DECL_EXPORT int fennockLastDestroyedHandle()
{
    return g_lastDestroyed;
}
