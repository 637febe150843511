#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "../media/media_teststreams.h"
#include "resource/ovabstractmediadata.h"

class OvAbstractVideoDecoder;
struct OvDecodedFrame;

// Streams for the decoder tests, their frames, and a direct libavcodec
// decode to compare pictures with.
namespace dectest {

// One access unit (or picture) of a stream, as the parser split it.
struct Unit
{
    QByteArray bytes;
    bool key = false;
    // Position in the stream; gives the frame's time stamp.
    int index = 0;
    qint64 timestamp() const { return 1000000 + qint64(index) * 40000; }
};

// Encodes (or takes from the media tests' cache) an x264 stream of the
// lavfi source; arguments follow "-c:v libx264 -preset ultrafast".
mediatest::Stream x264(const QString &name, const QString &source, const QStringList &arguments);
// The 1920x1080 High stream with B frames that the media tests share.
mediatest::Stream highStream();

// The stream split into frames by libavcodec's parser for the codec,
// indexed from firstIndex.
QList<Unit> split(const QByteArray &stream, AVCodecID codec, int firstIndex = 0);
// Whether each unit of an x264 stream (one slice per picture) is a B frame,
// as ffmpeg's header trace tells.
QList<bool> bFrames(const mediatest::Stream &stream);

// A packet of the wire codec id and flags (the key flag and the time stamp
// come from the unit).
OvConstCompressedVideoDataPtr packet(const Unit &unit, int codecId, int flags = 0);

// A picture's visible bytes, plane by plane.
struct Picture
{
    int width = 0;
    int height = 0;
    int format = -1; // wire format, full-range formats given as their plain twins
    qint64 timestamp = 0;
    QByteArray planes[3];
    bool operator==(const Picture &other) const;
};
Picture pictureOf(const OvDecodedFrame &frame);
Picture pictureOf(const AVFrame *frame);
// The picture deinterlaced with the plug-in's filter.
Picture deinterlaced(const Picture &picture);

struct Threading
{
    int count = 1;
    int type = 0;
    int flags2 = 0;
};

// What a direct decode does with the picture it took before the codec gets
// the next packet: libavcodec writes damaged pictures into the buffers the
// caller does not hold, and leaves some of their pixels as they were.
enum class LastPicture
{
    Released,
    Kept
};

// Every picture of a direct libavcodec decode (one packet in, one picture
// out at most, then a drain to its end), each with its own packet's time stamp as
// packet() sets them. With flushBefore, avcodec_flush_buffers runs before the
// unit of that position, as a plain decode loop does at a seek.
QList<Picture> referenceDecode(const QList<Unit> &units, AVCodecID codec, const Threading &threading,
                               LastPicture last = LastPicture::Released, int flushBefore = -1);
// Every picture of the decoder for the units, then of null frames until it
// answers false.
QList<Picture> decodeAll(OvAbstractVideoDecoder &decoder, const QList<Unit> &units, int codecId, int flags = 0);
QList<Picture> drain(OvAbstractVideoDecoder &decoder);

} // namespace dectest
