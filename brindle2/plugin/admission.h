#pragma once

#include <QtCore/QSharedPointer>

#include "stree/resources.h"

class PluginUsageWatcher;
class QuickSyncVideoDecoder;
struct OvCompressedVideoData;

// The parameters of one stream as the admission test sees them.
class DecoderStreamDescription: public stree::ResourceContainer
{
public:
    // When the decoder can read the sequence header of the stream's first
    // frame: 15 and 16 the frame information's width and (coded) height, 17
    // their product (int), 18 the frame rate and 20 the pixels per second
    // (single precision), 21 the decoder's graphics memory estimate
    // (unsigned 64-bit). False, adding nothing, when the header is not
    // readable.
    bool describeFirstFrame(QuickSyncVideoDecoder &decoder, const QSharedPointer<const OvCompressedVideoData> &firstFrame);
};

// Holds the usage watcher's cross-process lock for its lifetime, when it
// could be taken. The watcher is not owned. With failure the reason of a
// lock that could not be taken goes there for the caller to tell
// (PluginUsageWatcher::lock).
class UsageWatcherLocker
{
public:
    explicit UsageWatcherLocker(PluginUsageWatcher *watcher, QString *failure = nullptr);
    ~UsageWatcherLocker();
    UsageWatcherLocker(const UsageWatcherLocker &) = delete;
    UsageWatcherLocker &operator=(const UsageWatcherLocker &) = delete;

    bool locked() const { return m_locked; }

private:
    PluginUsageWatcher *m_watcher;
    bool m_locked;
};

// The graphics memory left for other decoders once used is taken from
// available; 0 when used does not fit.
inline quint64 remainingVideoMemory(quint64 available, quint64 used)
{
    return available > used ? available - used : 0;
}
