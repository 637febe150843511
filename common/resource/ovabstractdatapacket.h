#pragma once

#include <QtCore/QSharedPointer>
#include <QtCore/QtGlobal>

#include <limits>

// A unit of work handed from a producer thread to a data consumer. Always
// owned through OvAbstractDataPacketPtr; a null pointer in a queue is an empty
// slot.
struct OvAbstractDataPacket
{
    static constexpr qint64 kNoTime = std::numeric_limits<qint64>::min();

    OvAbstractDataPacket() = default;
    virtual ~OvAbstractDataPacket();

    // The producer; not owned, and neither set nor read by the queue.
    void *source = nullptr;
    // Microseconds; kNoTime when the packet has no time.
    qint64 timestamp = kNoTime;
};

typedef QSharedPointer<OvAbstractDataPacket> OvAbstractDataPacketPtr;
