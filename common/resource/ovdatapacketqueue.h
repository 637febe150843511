#pragma once

#include <QtCore/QVariant>

#include <memory>

#include "ovabstractdatapacket.h"

// The queue of a data consumer: a ring over a growable array of packet
// pointers. It never refuses a packet: a full ring grows by a quarter. The
// maximum size given at construction is the initial capacity and the limit
// that producers consult (maxSize()), not a hard bound.
//
// Any thread may push, clear or drop; one thread pops. All operations are
// thread-safe.
class OvDataPacketQueue
{
public:
    typedef bool (*Predicate)(const OvAbstractDataPacketPtr &packet, const QVariant &argument);

    explicit OvDataPacketQueue(int maxSize);
    ~OvDataPacketQueue();
    OvDataPacketQueue(const OvDataPacketQueue &) = delete;
    OvDataPacketQueue &operator=(const OvDataPacketQueue &) = delete;

    // Always true.
    bool push(const OvAbstractDataPacketPtr &packet);
    // Waits at most timeoutMs for a packet. False when none came; a true
    // result may still hand out a null packet (a slot emptied by a drop).
    bool pop(OvAbstractDataPacketPtr &packet, int timeoutMs);
    void clear();
    // Grows the ring to capacity slots, keeping the order of queued packets.
    // Never shrinks.
    void setSize(int capacity);
    // Nulls every queued slot for which predicate(slot, argument) holds; the
    // slots stay queued.
    void dropMatching(Predicate predicate, const QVariant &argument);

    int size() const;
    int capacity() const;
    int maxSize() const;

    // Lets a waiting pop() return early (false, or true with whatever is
    // queued). Used to end a consumer's wait when it is asked to stop.
    void wakeWaiter();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
