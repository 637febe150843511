#pragma once

#include <QtCore/QRect>
#include <QtCore/QSharedPointer>
#include <QtGui/QRegion>

#include "resource/ovabstractdatapacket.h"
#include "resource/ovbytearray.h"

class OvAbstractStreamDataProvider;
class QIODevice;
// The codec context that travels with packets; it owns a decoder library
// context, so it is defined by the code that links the library.
class OvMediaContext;
struct OvMetaDataV1;

typedef QSharedPointer<OvMediaContext> OvMediaContextPtr;
typedef QSharedPointer<OvMetaDataV1> OvMetaDataV1Ptr;

// A media packet: payload, kind, codec, flags and channel. Held through shared
// pointers; once handed on it is only read, so any thread may read it.
struct OvAbstractMediaData: OvAbstractDataPacket
{
    enum DataType
    {
        VIDEO = 0,
        AUDIO = 1,
        META_V1 = 3,
        EMPTY = 4
    };

    enum Flag
    {
        MediaFlags_AVKey = 0x1,
        // The provider forgets its last timestamps (a new sequence starts).
        MediaFlags_BOF = 0x4,
        // A software decoder may drop this frame when it is no key frame.
        MediaFlags_AllowDrop = 0x10,
        // The payload may be a still image that the image reader can decode.
        MediaFlags_StillImage = 0x200,
        // A decoder that gives no picture for the frame tries it again.
        MediaFlags_RetryDecode = 0x800
    };

    OvAbstractMediaData(unsigned int alignment, unsigned int capacity, int dataType = EMPTY);
    ~OvAbstractMediaData() override;

    // A new packet of the same class, alignment and fields, holding a copy of
    // the payload in a buffer of exactly its size.
    virtual OvAbstractMediaData *clone() const;
    // Copies the fields and the payload of other (the context is shared).
    void assign(const OvAbstractMediaData *other);

    // The provider that read the packet; not owned.
    OvAbstractStreamDataProvider *dataProvider = nullptr;
    OvByteArray data;
    int dataType;
    // Wire codec id of the payload; 0 none, 28 H.264.
    int compressionType = 0;
    int flags = 0;
    // 0 to 9.
    int channelNumber = 0;
    OvMediaContextPtr context;
    // Carried along by copies; not read here.
    int opaque = 0;
};

typedef QSharedPointer<OvAbstractMediaData> OvAbstractMediaDataPtr;

// Compressed video: a media packet of data type VIDEO.
struct OvCompressedVideoData: OvAbstractMediaData
{
    // A video packet never reserves more than this.
    static constexpr unsigned int kMaxCapacity = 0xA00000;

    OvCompressedVideoData(unsigned int alignment, unsigned int capacity, const OvMediaContextPtr &context = OvMediaContextPtr());
    ~OvCompressedVideoData() override;

    OvCompressedVideoData *clone() const override;
    void assign(const OvCompressedVideoData *other);

    // -1 when not known.
    int width = -1;
    int height = -1;
    // Motion of the same moment; shared by copies.
    OvMetaDataV1Ptr motion;
    qint64 pts = kNoTime;
};

typedef QSharedPointer<OvCompressedVideoData> OvCompressedVideoDataPtr;
typedef QSharedPointer<const OvCompressedVideoData> OvConstCompressedVideoDataPtr;

// Compressed audio: a media packet of data type AUDIO.
struct OvCompressedAudioData: OvAbstractMediaData
{
    OvCompressedAudioData(unsigned int alignment, unsigned int capacity, const OvMediaContextPtr &context = OvMediaContextPtr());
    ~OvCompressedAudioData() override;

    OvCompressedAudioData *clone() const override;
    void assign(const OvCompressedAudioData *other);

    // Carried along by copies; not read here.
    qint64 extraValue = 0;
};

typedef QSharedPointer<OvCompressedAudioData> OvCompressedAudioDataPtr;

// The 192-byte record of one motion packet, in the host's byte order.
struct OvMetaDataRecord
{
    qint64 timestampMs;
    qint32 durationMs;
    quint8 channel;
    quint8 input;
    quint16 reserved;
    quint8 grid[176];
};
static_assert(sizeof(OvMetaDataRecord) == 192, "the motion record is 192 bytes");

// Motion metadata: a grid of 44 columns by 32 rows of motion bits in the
// 176 payload bytes. Cell (x, y) is bit x * 32 + y, most significant bit of
// each byte first, so a column fills 4 bytes, top row first. Masks handed to
// the static operations are 176 bytes; "words" are their 16-byte quarters of
// 128 bits, 0 to 10.
struct OvMetaDataV1: OvAbstractMediaData
{
    static constexpr int kGridWidth = 44;
    static constexpr int kGridHeight = 32;
    static constexpr int kGridBytes = kGridWidth * kGridHeight / 8;
    static constexpr int kWordCount = kGridBytes / 16;
    static constexpr int kSerializedSize = 192;

    // Timestamp: the synchronised clock's current millisecond, in
    // microseconds. filled sets every cell, otherwise none is set.
    explicit OvMetaDataV1(bool filled = false);
    ~OvMetaDataV1() override;

    // The clone holds the grid, input and duration; firstTimestamp stays unset.
    OvMetaDataV1 *clone() const override;
    void assign(const OvMetaDataV1 *other);

    bool isMotionAt(int x, int y) const;
    static bool isMotionAt(const quint8 *mask, int x, int y);
    // Cells outside the grid are ignored.
    void setMotionAt(int x, int y);
    static void setMotionAt(quint8 *mask, int x, int y);

    // Sets the cells that motionRect covers inside videoRect, scaled from the
    // video's size to the grid; false when the two do not meet.
    bool mapMotion(const QRect &videoRect, const QRect &motionRect);
    bool isEmpty() const;
    // True when the masks share a set bit in words firstWord to lastWord
    // (clamped to 0 to 10).
    static bool intersects(const quint8 *maskA, const quint8 *maskB, int firstWord, int lastWord);
    // Clears in the grid every bit set in mask, words firstWord to lastWord.
    void removeMotion(const quint8 *mask, int firstWord, int lastWord);
    // ORs mask into the grid; the first time stamp is kept and the duration
    // grows to reach time.
    void addMotion(const quint8 *mask, qint64 time);
    void addMotion(const OvMetaDataV1 &other);
    // Without duration: time equals the timestamp; otherwise inside
    // [timestamp, timestamp + duration).
    bool containTime(qint64 time) const;

    // Writes the 192-byte serial form: timestamp and duration in ms (64 and
    // 32 bits, big-endian), channel, input, two zero bytes, the grid.
    void serialize(QIODevice *device) const;
    static OvMetaDataV1Ptr fromRecord(const OvMetaDataRecord &record);
    // Clears mask and sets the cells of every rectangle of region (cells off
    // the grid skipped); returns the number of rectangles. firstWord and
    // lastWord, when given, receive the words of the first and last cells
    // (0 and 0 without rectangles).
    static int regionToMask(const QRegion &region, quint8 *mask, int *firstWord = nullptr, int *lastWord = nullptr);

    // The two forms the grid tests choose between by the processor.
    static bool isEmptyForTest(const quint8 *mask, bool sse41);
    static bool intersectsForTest(const quint8 *maskA, const quint8 *maskB, int firstWord, int lastWord, bool sse41);

    quint8 input = 0;
    // Microseconds.
    qint64 duration = 0;
    qint64 firstTimestamp = kNoTime;

private:
    quint8 *grid();
    const quint8 *grid() const;
};
