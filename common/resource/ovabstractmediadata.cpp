#include "ovabstractmediadata.h"

OvAbstractMediaData::OvAbstractMediaData(unsigned int alignment, unsigned int capacity, int type):
    data(alignment, capacity),
    dataType(type)
{
}

OvAbstractMediaData::~OvAbstractMediaData() = default;

OvCompressedVideoData::OvCompressedVideoData(unsigned int alignment, unsigned int capacity):
    OvAbstractMediaData(alignment, capacity, VIDEO)
{
}

OvCompressedVideoData::~OvCompressedVideoData() = default;
