#include "ovdatapacketqueue.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QRecursiveMutex>

#include <vector>

#include "foundation/ovsemaphore.h"

struct OvDataPacketQueue::Private
{
    std::vector<OvAbstractDataPacketPtr> buffer;
    int head = 0;
    int count = 0;
    int maxSize = 0;
    mutable QRecursiveMutex mutex;
    // One permit per queued slot (plus the occasional stray one, see pop).
    OvSemaphore semaphore{0};

    int capacity() const { return int(buffer.size()); }
    int slot(int i) const { return (head + i) % capacity(); }
};

OvDataPacketQueue::OvDataPacketQueue(int maxSize):
    d(new Private)
{
    d->maxSize = maxSize;
    setSize(qMax(maxSize, 0));
}

OvDataPacketQueue::~OvDataPacketQueue()
{
    clear();
}

bool OvDataPacketQueue::push(const OvAbstractDataPacketPtr &packet)
{
    {
        QMutexLocker lock(&d->mutex);
        const int capacity = d->capacity();
        if (d->count == capacity)
            setSize(qMax(capacity + capacity / 4, capacity + 1));
        d->buffer[size_t(d->slot(d->count))] = packet;
        ++d->count;
    }
    d->semaphore.release(1);
    return true;
}

bool OvDataPacketQueue::pop(OvAbstractDataPacketPtr &packet, int timeoutMs)
{
    if (!d->semaphore.tryAcquire(1, timeoutMs))
        return false;

    QMutexLocker lock(&d->mutex);
    // A permit without a queued slot is left over from a clear() that raced
    // with us or from wakeWaiter(); it only costs the caller an empty turn.
    if (d->count < 1)
        return false;
    packet = std::move(d->buffer[size_t(d->head)]);
    d->buffer[size_t(d->head)].reset();
    if (++d->head == d->capacity())
        d->head = 0;
    --d->count;
    return true;
}

void OvDataPacketQueue::clear()
{
    QMutexLocker lock(&d->mutex);
    if (d->count > 0)
        d->semaphore.tryAcquire(d->count);
    for (int i = 0; i < d->count; ++i)
        d->buffer[size_t(d->slot(i))].reset();
    d->count = 0;
    d->head = 0;
}

void OvDataPacketQueue::setSize(int capacity)
{
    QMutexLocker lock(&d->mutex);
    const int oldCapacity = d->capacity();
    if (capacity <= oldCapacity)
        return;
    d->buffer.resize(size_t(capacity));

    const int wrapped = d->head + d->count - oldCapacity;
    if (d->head > 0 && d->count > 0 && wrapped > 0) {
        // The queued packets ran past the old end: move the wrapped part up
        // into the new ring, shifting what does not fit to the front, so the
        // ring reads head.. in order again.
        const int extra = capacity - oldCapacity;
        auto &ring = d->buffer;
        for (int i = 0; i < wrapped && i < extra; ++i)
            ring[size_t(oldCapacity + i)] = ring[size_t(i)];
        for (int k = 0; k < wrapped - extra; ++k)
            ring[size_t(k)] = ring[size_t(extra + k)];
        for (int k = qMax(wrapped - extra, 0); k < wrapped; ++k)
            ring[size_t(k)].reset();
    }
}

void OvDataPacketQueue::dropMatching(Predicate predicate, const QVariant &argument)
{
    if (!predicate)
        return;
    QMutexLocker lock(&d->mutex);
    for (int i = 0; i < d->count; ++i) {
        OvAbstractDataPacketPtr &slot = d->buffer[size_t(d->slot(i))];
        if (predicate(slot, argument))
            slot.reset();
    }
}

int OvDataPacketQueue::size() const
{
    QMutexLocker lock(&d->mutex);
    return d->count;
}

int OvDataPacketQueue::capacity() const
{
    QMutexLocker lock(&d->mutex);
    return d->capacity();
}

int OvDataPacketQueue::maxSize() const
{
    return d->maxSize;
}

void OvDataPacketQueue::wakeWaiter()
{
    d->semaphore.release(1);
}
