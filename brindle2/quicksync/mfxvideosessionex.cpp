/*
 * Serialises the opening and closing of Media SDK sessions across the process and turns status
 * codes into text for log messages. Init and Close both take the one mutex from sessionMutex() and
 * then call the base class, while the destructor goes through the same locked Close. mfxStatusText
 * is separate from this: it only searches a constant table and takes no lock.
 */
#include "mfxvideosessionex.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

namespace {

QMutex &sessionMutex()
{
    // Created on first use, which the language makes thread-safe. The mutex is not recursive, so
    // code that holds it must not call Init or Close of this class.
    static QMutex mutex;
    return mutex;
}

struct StatusName
{
    mfxStatus status;
    const char *text;
};

// Searched from the top by value, so the order of the entries carries no meaning.
constexpr StatusName kStatusTexts[] = {
    {MFX_ERR_NONE, "no error"},
    {MFX_WRN_IN_EXECUTION, "the previous asynchrous operation is in execution"},
    {MFX_WRN_DEVICE_BUSY, "the HW acceleration device is busy"},
    {MFX_WRN_VIDEO_PARAM_CHANGED, "the video parameters are changed during decoding"},
    {MFX_WRN_PARTIAL_ACCELERATION, "SW is used"},
    {MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, "incompatible video parameters"},
    {MFX_WRN_VALUE_NOT_CHANGED, "the value is saturated based on its valid range"},
    {MFX_WRN_OUT_OF_RANGE, "the value is out of valid range"},
    {MFX_TASK_WORKING, "there is some more work to do"},
    {MFX_TASK_BUSY, "task is waiting for resources"},
    {MFX_ERR_UNKNOWN, "unknown error"},
    {MFX_ERR_NULL_PTR, "null pointer"},
    {MFX_ERR_UNSUPPORTED, "undeveloped feature"},
    {MFX_ERR_MEMORY_ALLOC, "failed to allocate memory"},
    {MFX_ERR_NOT_ENOUGH_BUFFER, "insufficient buffer at input"},
    {MFX_ERR_INVALID_HANDLE, "invalid handle"},
    {MFX_ERR_LOCK_MEMORY, "failed to lock the memory block"},
    {MFX_ERR_NOT_INITIALIZED, "member function called before initialization"},
    {MFX_ERR_NOT_FOUND, "the specified object is not found"},
    {MFX_ERR_MORE_DATA, "expect more data at input"},
    {MFX_ERR_MORE_SURFACE, "expect more surface at output"},
    {MFX_ERR_ABORTED, "operation aborted"},
    {MFX_ERR_DEVICE_LOST, "lose the HW acceleration device"},
    {MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, "incompatible video parameters"},
    {MFX_ERR_INVALID_VIDEO_PARAM, "invalid video parameters"},
    {MFX_ERR_UNDEFINED_BEHAVIOR, "undefined behavior"},
    {MFX_ERR_DEVICE_FAILED, "device operation failure"},
    {MFX_ERR_MORE_BITSTREAM, "expect more bitstream buffers at output"},
};

} // namespace

MFXVideoSessionEx::~MFXVideoSessionEx()
{
    // Closed here because a base class destructor can no longer reach this override, and the close
    // would then run without the mutex.
    MFXVideoSessionEx::Close();
}

mfxStatus MFXVideoSessionEx::Init(mfxIMPL implementation, mfxVersion *version)
{
    QMutexLocker lock(&sessionMutex());
    return MFXVideoSession::Init(implementation, version);
}

mfxStatus MFXVideoSessionEx::Close()
{
    QMutexLocker lock(&sessionMutex());
    return MFXVideoSession::Close();
}

QString mfxStatusText(mfxStatus status)
{
    for (const StatusName &name: kStatusTexts) {
        if (name.status == status)
            return QLatin1String(name.text);
    }
    // The same words as for MFX_ERR_UNKNOWN, so the text alone does not tell an unlisted status
    // from that one.
    return QStringLiteral("unknown error");
}
