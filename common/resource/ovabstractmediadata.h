#pragma once

#include <QtCore/QSharedPointer>

#include "resource/ovabstractdatapacket.h"
#include "resource/ovbytearray.h"

class OvAbstractStreamDataProvider;

// A media packet: payload, kind, flags and channel. The part of the media
// packet family that the stream data providers use.
struct OvAbstractMediaData: OvAbstractDataPacket
{
    enum DataType
    {
        VIDEO = 0,
        AUDIO = 1
    };

    enum Flag
    {
        MediaFlags_AVKey = 0x1,
        // The provider forgets its last timestamps (a new sequence starts).
        MediaFlags_BOF = 0x4
    };

    OvAbstractMediaData(unsigned int alignment, unsigned int capacity, int dataType);
    ~OvAbstractMediaData() override;

    // The provider that read the packet; not owned.
    OvAbstractStreamDataProvider *dataProvider = nullptr;
    OvByteArray data;
    int dataType;
    int flags = 0;
    // 0 to 9.
    int channelNumber = 0;
};

typedef QSharedPointer<OvAbstractMediaData> OvAbstractMediaDataPtr;

// Compressed video: a media packet of data type VIDEO.
struct OvCompressedVideoData: OvAbstractMediaData
{
    OvCompressedVideoData(unsigned int alignment, unsigned int capacity);
    ~OvCompressedVideoData() override;
};

typedef QSharedPointer<OvCompressedVideoData> OvCompressedVideoDataPtr;
