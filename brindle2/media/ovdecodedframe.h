#pragma once

#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include "resource/ovabstractmediadata.h"

class OvAbstractPictureDataRef;

// One decoded picture: up to three planes in system memory, which the frame
// either owns (one buffer from FFmpeg's allocator) or borrows
// (useExternalData), or a reference to a picture kept by the decoder
// (pictureData). Formats are wire pixel formats (ovcodecids.h); -1 is none.
// A frame is used by one thread at a time; decoders hand frames out through
// shared pointers.
struct OvDecodedFrame
{
    static constexpr int kPlaneCount = 3;

    OvDecodedFrame() = default;
    // Frees the owned buffer; borrowed planes are left alone.
    ~OvDecodedFrame();
    OvDecodedFrame(const OvDecodedFrame &) = delete;
    OvDecodedFrame &operator=(const OvDecodedFrame &) = delete;

    // Frees the owned buffer and clears planes, line sizes, width and
    // height; useExternalData and the pointers stay.
    void clean();
    // Switching frees what the frame owned and clears planes, line sizes,
    // width and height; the same value changes nothing.
    void setUseExternalData(bool value);
    // A new owned buffer for the size and format, each row padded to a
    // multiple of 32 pixels (8 for the 4-byte formats 28 to 30); padding
    // bytes are black. A format FFmpeg does not size leaves no planes.
    void reallocate(int width, int height, int format);
    // The same with rows of lineWidth pixels (at least width).
    void reallocate(int width, int height, int format, int lineWidth);
    // Sets the bytes between each row's used width and its line size: 0 in
    // the first plane, 128 in the others.
    void fillPadding();
    // Every byte of every row: 0 in the first plane, 128 in the others.
    void fillBlack();
    // For planar one-byte formats: this frame's width (and rows) of each
    // plane from source.
    void copyPlanes(const OvDecodedFrame &source);
    // Makes this frame an owned copy of source: size, format, time stamps,
    // flags, aspect ratio, channel and the used bytes of every row. A new
    // buffer (width rounded up to 32, height to 16) is made when the size or
    // format differ or the planes are borrowed.
    void copyFrom(const OvDecodedFrame &source);

    // 0 (YUV420P), 4 (YUV422P) and 5 (YUV444P).
    static bool isPixelFormatSupported(int format);
    // Same size and format, and no two consecutively compared bytes of a
    // plane both differ by more than maxDifference.
    bool imagesAreEqual(const OvDecodedFrame &other, int maxDifference) const;
    // Appends the picture as raw 4:2:0 planes; the first call of the
    // process truncates the file. False when it cannot be written.
    bool saveToFile(const QString &path) const;
    // The next saveToFile truncates again, as the first of the process does.
    static void resetSaveToFileForTest();

    quint8 *data[kPlaneCount] = {};
    int linesize[kPlaneCount] = {};
    int width = 0;
    int height = 0;
    int format = 0;
    // Microseconds; OvAbstractDataPacket::kNoTime for none.
    qint64 pts = 0;
    qint64 pkt_pts = 0;
    qint64 pkt_dts = 0;
    int interlaced_frame = 0;
    int display_picture_number = 0;

    QSharedPointer<OvAbstractPictureDataRef> pictureData;
    // Set by decoders (0x4000: a picture of the hardware decoder).
    int flags = 0;
    double sampleAspectRatio = 0.0;
    // Carried along by copyFrom; not read by the decoders.
    int channel = 0;
    OvMetaDataV1Ptr motion;
    bool useExternalData = false;

private:
    void freeOwnBuffer();
    void clearPlanes();
    bool allocate(int format, int lineWidth, int rows);

    quint8 *m_ownBuffer = nullptr;
};

typedef QSharedPointer<OvDecodedFrame> OvDecodedFramePtr;
