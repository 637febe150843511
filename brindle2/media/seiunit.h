#pragma once

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QSet>

#include "media/nalunit.h"

class SPSUnit;

// H.264 SEI messages: picture timing values, user data and the payload types
// met; writes picture timing and buffering period messages and rebuilds a
// unit without its timing messages.
class SEIUnit: public NALUnit
{
public:
    SEIUnit();

    using NALUnit::deserialize;
    // Walks the messages of decoded. A message that cannot be read logs
    // "Bad SEI detected. SEI too short" and ends the walk; returns the base
    // header's code, or 0.
    int deserialize(const SPSUnit &sps, int nalHrdPresent);
    // Raises BitStreamException when the payload ends early.
    void parsePicTiming(const SPSUnit &sps, const quint8 *payload, int size, int nalHrdPresent);
    void addUserData(const quint8 *data, int size);

    // Write through the given writer and end with flushBits; raise
    // BitStreamException when the writer's range is too small.
    void serializePicTiming(const SPSUnit &sps, BitWriter &writer, bool withHeader);
    void serializeBufferingPeriod(const SPSUnit &sps, BitWriter &writer, bool withHeader);

    // Rewrites decoded: timing messages rewritten or left out. Returns the new
    // decodedSize; raises BitStreamException (unit unchanged) past 4096 bytes.
    int rebuild(const SPSUnit &sps, bool dropTimingMessages, int nalHrdPresent);

    int cpb_removal_delay = 0;
    int dpb_output_delay = 0;
    int pic_struct = 0;
    int initial_cpb_removal_delay[32] = {};
    int initial_cpb_removal_delay_offset[32] = {};
    QSet<int> payloadTypes;
    // Pointers into decoded, valid while it is not refilled.
    QList<QPair<const quint8 *, int>> userData;
    quint8 *cpbRemovalDelayBuffer = nullptr;
    int cpbRemovalDelayBitPosition = 0;

private:
    static int clockTimestampCount(int picStruct);
};
