/*
 * Turns a stream's first frame into the numbered resources that the admission test compares with
 * its limits, and ties the usage watcher's lock to a scope. The frame is only read for its
 * parameters here.
 */
#include "admission.h"

#include <cstring>

#include "quicksync/quicksyncvideodecoder.h"
#include "stree/resourcenametable.h"
#include "usage/pluginusagewatcher.h"

bool DecoderStreamDescription::describeFirstFrame(QuickSyncVideoDecoder &decoder,
                                                  const QSharedPointer<const OvCompressedVideoData> &firstFrame)
{
    using namespace DecoderResource;
    mfxVideoParam parameters;
    std::memset(&parameters, 0, sizeof(parameters));
    if (!decoder.readStreamParameters(firstFrame, &parameters))
        return false;
    const mfxFrameInfo &info = parameters.mfx.FrameInfo;
    const int width = info.Width;
    const int height = info.Height;
    // A zero denominator gives a rate of 0, and so 0 pixels per second as well.
    const float fps = info.FrameRateExtD ? float(info.FrameRateExtN) / float(info.FrameRateExtD) : 0.0f;
    put(FramePictureWidth, width);
    put(FramePictureHeight, height);
    put(FramePictureSize, width * height);
    put(Fps, fps);
    put(PixelsPerSecond, fps * float(width) * float(height));
    put(VideoMemoryUsage, QVariant::fromValue<quint64>(decoder.estimateVideoMemoryUsage()));
    return true;
}

UsageWatcherLocker::UsageWatcherLocker(PluginUsageWatcher *watcher, QString *failure):
    m_watcher(watcher),
    m_locked(watcher && watcher->lock(failure))
{
}

UsageWatcherLocker::~UsageWatcherLocker()
{
    // True only when a watcher was given and its lock was taken, so no null check is needed.
    if (m_locked)
        m_watcher->unlock();
}
