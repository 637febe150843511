#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QIODevice>
#include <QtCore/QString>

struct AVCodecContext;
struct AVIOContext;
class OvStorageResource;

// Small FFmpeg utilities: codec names, the compact serial form of a codec
// context and an FFmpeg I/O context over a QIODevice. Codec ids are the wire
// numbering of ovcodecids.h. All members are static and thread-safe as far as
// their arguments are not shared.
class OvFfmpegHelper
{
public:
    // Latin-1 name of a wire codec id; null for ids outside the table.
    static QByteArray codecIdToByteArray(int codecId);
    // The same as text; empty for ids outside the table.
    static QString codecIDToString(int codecId);
    // The codec name, then a space and the channel layout ("mono", "stereo",
    // "2.1", "5.1", "7.1" or the count).
    static QString codecContextDescription(const AVCodecContext *context);

    // Replaces bytes with the serial form: the wire codec id (4 bytes, little
    // endian), then tagged records of extra data, matrices, rate-control
    // overrides and the audio fields that are set.
    static void serializeCodecContext(const AVCodecContext *context, QByteArray *bytes);
    // A new codec context opened with its decoder, or null with the warning
    // "Too few data for deserialize CodecContext". The caller frees it with
    // avcodec_free_context.
    static AVCodecContext *deserializeCodecContext(const char *data, int size);

    // Makes dest a decoding copy of source: the stream parameters (codec,
    // extra data, size, formats), both quantiser matrices, the flags and the
    // threading fields. False when memory runs out (dest then partly set).
    static bool copyCodecContext(AVCodecContext *dest, const AVCodecContext *source);

    // An I/O context over device, which it takes over (closeIoContext deletes
    // it), with a buffer of bufferSize bytes; writable when the device was
    // opened for writing. Null without a device or memory.
    static AVIOContext *createIoContext(QIODevice *device, int bufferSize = 32768);
    // The same over the device the storage opens for the url's path (the part
    // behind the first "://", or the whole url); null when it opens none.
    static AVIOContext *createIoContextForStorage(OvStorageResource *storage, const QString &url,
                                                  QIODevice::OpenMode openMode, int bufferSize = 32768);
    // Deletes the device, then the context and its buffer.
    static void closeIoContext(AVIOContext *ioContext);
    // Size of the device held by the context; 0 without one.
    static qint64 ioContextSize(AVIOContext *ioContext);
};
