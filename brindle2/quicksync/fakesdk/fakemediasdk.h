#pragma once

// The Media SDK layer's test backend: a scripted stand-in for a hardware
// session on the Media SDK's own types. Its decoder takes one access unit per
// DecodeFrameAsync (DataOffset advanced to the next access unit), takes work
// surfaces through the frame allocator the session was given (refusing a
// locked one), keeps the surfaces it holds locked, delays its output by
// MORE_DATA answers, copies the bitstream's TimeStamp to the picture, and can
// fill the surfaces with a libavcodec decode of the units. Answers of every
// call can be scripted.
//
// The script and the counters are process-wide and guarded by one mutex;
// set the script while no decoder runs.

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <deque>
#include <functional>

#include "quicksync/mfxlayer.h"

namespace fakemfx {

// As a scripted decode answer: MFX_ERR_MORE_DATA without taking any bytes.
constexpr mfxStatus kTakeNoBytes = mfxStatus(1000);

struct Script
{
    mfxStatus initStatus = MFX_ERR_NONE;
    mfxIMPL implementation = MFX_IMPL_HARDWARE;
    mfxVersion version = {{35, 1}};
    mfxStatus queryVersionStatus = MFX_ERR_NONE;
    mfxStatus cloneStatus = MFX_ERR_NONE;
    mfxStatus joinStatus = MFX_ERR_NONE;
    mfxStatus setHandleStatus = MFX_ERR_NONE;
    mfxStatus setBufferAllocatorStatus = MFX_ERR_NONE;
    mfxStatus setFrameAllocatorStatus = MFX_ERR_NONE;
    mfxStatus queryIOSurfStatus = MFX_ERR_NONE;
    mfxStatus decodeInitStatus = MFX_ERR_NONE;
    mfxStatus syncStatus = MFX_ERR_NONE;
    // The surfaces QueryIOSurf suggests.
    mfxU16 suggestedSurfaces = 10;
    // MORE_DATA answers before the first picture.
    int outputDelay = 0;
    // Output pictures kept locked as references (the most recent ones).
    int referenceFrames = 1;
    // Fill surfaces from a libavcodec decode of the units; otherwise the
    // surfaces' pixels are left as they are.
    bool fillPixels = false;
    // Answered by the next DecodeFrameAsync calls, one each, before any work.
    std::deque<mfxStatus> decodeAnswers;
    // When not MFX_ERR_NONE, answered by every DecodeFrameAsync.
    mfxStatus persistentDecodeAnswer = MFX_ERR_NONE;
    // Keep a copy of every access unit taken (Counters::units).
    bool recordUnits = false;
    // Changes what GetVideoParam reports (the parameters of Init otherwise).
    std::function<void(mfxVideoParam &)> reportedVideoParam;
    // Called as a session closes, before it is gone, and as a decoder is
    // initialised, before its parameters are checked (outside the fake's
    // lock, on the caller's thread).
    std::function<void()> onSessionClose;
    std::function<void()> onDecodeInit;
};

struct Counters
{
    int initCalls = 0;
    int sessionsOpen = 0;
    int sessionsOpened = 0;
    int clones = 0;
    int joins = 0;
    int disjoins = 0;
    int setHandleCalls = 0;
    mfxHandleType lastHandleType = mfxHandleType(0);
    mfxHDL lastHandle = nullptr;
    int queryIOSurfCalls = 0;
    int decodeInits = 0;
    int decodeResets = 0;
    int decodeCloses = 0;
    int decodeCalls = 0;
    int decodeCallsWithData = 0;
    int syncCalls = 0;
    int getVideoParamCalls = 0;
    int lockedSurfaceRefusals = 0;
    int nullSurfaceCalls = 0;
    int picturesOut = 0;
    mfxVideoParam lastInitParams = {};
    // The bytes of every access unit taken, in order, when recordUnits is set.
    QList<QByteArray> units;
};

Script &script();
Counters counters();
void reset();

} // namespace fakemfx
