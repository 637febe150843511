/*
 * Exercises the packet queue and the consumer thread that is fed from it. The queue tests push
 * numbered packets from a single thread and read them back to check order, growth, timeouts and
 * slots nulled in place. The consumer tests put packets in with putData(), let the thread hand
 * them to processData(), and wait for a number of calls before they stop it and look at the
 * result. Most of them fill the queue before start(), which makes the expected order and counts
 * predictable.
 */
#include <gtest/gtest.h>

#include <QtCore/QMutex>
#include <QtCore/QWaitCondition>

#include <vector>

#include "resource/ovabstractdataconsumer.h"
#include "resource/ovdatapacketqueue.h"

namespace {

struct NumberedPacket: OvAbstractDataPacket
{
    explicit NumberedPacket(int n): number(n) {}
    int number;
};

OvAbstractDataPacketPtr packet(int n)
{
    return OvAbstractDataPacketPtr(new NumberedPacket(n));
}

// Gives -1 for a null pointer as well as for a packet of another type, which is how nulled slots
// show up in the expected lists.
int numberOf(const OvAbstractDataPacketPtr &p)
{
    auto numbered = p.dynamicCast<NumberedPacket>();
    return numbered ? numbered->number : -1;
}

// Ends at the first pop that fails. A null packet still counts as a successful pop, so it does not
// cut the list short.
std::vector<int> drain(OvDataPacketQueue &queue)
{
    std::vector<int> out;
    OvAbstractDataPacketPtr p;
    while (queue.pop(p, 0))
        out.push_back(numberOf(p));
    return out;
}

} // namespace

TEST(PacketQueue, NewPacketHasNoSourceAndNoTime)
{
    NumberedPacket p(1);
    EXPECT_EQ(p.source, nullptr);
    // This is the smallest qint64, which keeps "no time" apart from a timestamp of 0.
    EXPECT_EQ(p.timestamp, qint64(0x8000000000000000ull));
}

TEST(PacketQueue, GrowsByAQuarterAroundTheWrapKeepingOrder)
{
    // Ring of 8 with head in the middle: growth to 10 must keep FIFO order.
    OvDataPacketQueue queue(8);
    int next = 0;
    for (; next < 5; ++next)
        queue.push(packet(next));
    OvAbstractDataPacketPtr p;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(queue.pop(p, 0));
    // Packets 5 to 12 start behind the five popped slots and run past the end of the ring, filling
    // it exactly without growth.
    for (int i = 0; i < 8; ++i)
        queue.push(packet(next++));
    ASSERT_EQ(queue.capacity(), 8);

    queue.push(packet(next++)); // full: 8 -> 10
    EXPECT_EQ(queue.capacity(), 10);
    queue.push(packet(next++));
    queue.push(packet(next++)); // full again: 10 -> 12
    EXPECT_EQ(queue.capacity(), 12);
    // Eight packets plus the three pushed since: numbers 5 to 15.
    EXPECT_EQ(queue.size(), 11);

    std::vector<int> expected;
    for (int i = 5; i < next; ++i)
        expected.push_back(i);
    EXPECT_EQ(drain(queue), expected);
}

TEST(PacketQueue, GrowthSteps)
{
    struct Case { int maxSize; int pushes; int capacity; };
    // A step adds a quarter of the capacity, rounded down, but at least one slot: 3 / 4 is 0, so 3
    // becomes 4, while 1000 becomes 1250.
    const Case cases[] = {
        {0, 1, 1},
        {3, 4, 4},
        {1000, 1001, 1250},
        {2, 3, 3},
    };
    for (const Case &c: cases) {
        OvDataPacketQueue queue(c.maxSize);
        for (int i = 0; i < c.pushes; ++i)
            EXPECT_TRUE(queue.push(packet(i)));
        EXPECT_EQ(queue.capacity(), c.capacity) << "max size " << c.maxSize;
        EXPECT_EQ(queue.size(), c.pushes);
    }
}

TEST(PacketQueue, PopTimesOutWhenEmptyAndAfterClear)
{
    OvDataPacketQueue queue(4);
    OvAbstractDataPacketPtr p;
    EXPECT_FALSE(queue.pop(p, 0));
    queue.push(packet(1));
    queue.push(packet(2));
    queue.clear();
    EXPECT_EQ(queue.size(), 0);
    EXPECT_FALSE(queue.pop(p, 0));
    // The queue stays usable after clear(), and neither 1 nor 2 may turn up again.
    queue.push(packet(3));
    EXPECT_EQ(drain(queue), std::vector<int>{3});
}

TEST(PacketQueue, DropNullsMatchingSlotsButKeepsThemQueued)
{
    OvDataPacketQueue queue(4);
    for (int i = 0; i < 4; ++i)
        queue.push(packet(i));
    // The second argument of dropMatching() is passed on to the predicate; with 1 it selects the
    // odd packets 1 and 3.
    queue.dropMatching([](const OvAbstractDataPacketPtr &p, const QVariant &arg) {
        return numberOf(p) % 2 == arg.toInt();
    }, QVariant(1));
    EXPECT_EQ(queue.size(), 4);
    EXPECT_EQ(drain(queue), (std::vector<int>{0, -1, 2, -1}));
}

namespace {

// Records what it processes; can refuse packets until told otherwise.
class RecordingConsumer: public OvAbstractDataConsumer
{
public:
    explicit RecordingConsumer(int maxSize): OvAbstractDataConsumer(maxSize) {}
    // The thread calls processData(), which uses this class's members, so it has to be stopped
    // before they are destroyed.
    ~RecordingConsumer() override { stop(); }

    void setRefusing(bool refusing)
    {
        QMutexLocker lock(&mutex);
        m_refusing = refusing;
    }

    // Waits (bounded) until n calls of processData have happened.
    bool waitForCalls(int n)
    {
        QMutexLocker lock(&mutex);
        while (calls < n) {
            // The limit applies to each wait, not to the whole loop: a wake-up that leaves calls
            // below n starts another 5000 ms.
            if (!changed.wait(&mutex, 5000))
                return false;
        }
        return true;
    }

    std::vector<int> processed()
    {
        QMutexLocker lock(&mutex);
        return m_processed;
    }

protected:
    bool processData(const OvAbstractDataPacketPtr &data) override
    {
        QMutexLocker lock(&mutex);
        // Counted before the refusal check, so refused offers count as calls too.
        ++calls;
        // The waiter cannot go on until this method releases the mutex, so an accepted packet is
        // already recorded when waitForCalls() returns.
        changed.wakeAll();
        if (m_refusing)
            return false;
        m_processed.push_back(numberOf(data));
        return true;
    }

private:
    QMutex mutex;
    QWaitCondition changed;
    int calls = 0;
    bool m_refusing = false;
    std::vector<int> m_processed;
};

} // namespace

TEST(DataConsumer, BackPressureFollowsMaximumSize)
{
    RecordingConsumer consumer(2);
    for (int i = 0; i < 3; ++i)
        consumer.putData(packet(i));
    // putData() takes packets beyond the maximum size; holding back is up to the producer, which
    // has to ask canAcceptData().
    EXPECT_EQ(consumer.queueSize(), 3);
    EXPECT_FALSE(consumer.canAcceptData());

    RecordingConsumer zero(0);
    // With a maximum of 0 even an empty queue reports that it is full.
    EXPECT_FALSE(zero.canAcceptData());
    zero.putData(packet(0));
    EXPECT_EQ(zero.queueSize(), 1);

    consumer.start();
    ASSERT_TRUE(consumer.waitForCalls(2));
    consumer.stop();
    EXPECT_TRUE(consumer.canAcceptData());
}

TEST(DataConsumer, ProcessesInOrderIncludingDroppedSlots)
{
    RecordingConsumer consumer(8);
    for (int i = 0; i < 5; ++i)
        consumer.putData(packet(i));
    // A null packet is not skipped: it reaches processData() as the sixth call and is recorded as
    // -1.
    consumer.putData(OvAbstractDataPacketPtr());
    consumer.start();
    ASSERT_TRUE(consumer.waitForCalls(6));
    consumer.stop();
    EXPECT_EQ(consumer.processed(), (std::vector<int>{0, 1, 2, 3, 4, -1}));
}

TEST(DataConsumer, StopEndsRetriesAndAfterRunDropsTheRest)
{
    RecordingConsumer consumer(8);
    consumer.setRefusing(true);
    for (int i = 0; i < 3; ++i)
        consumer.putData(packet(i));
    consumer.start();
    ASSERT_TRUE(consumer.waitForCalls(3)) << "a refused packet is offered again";
    consumer.stop();
    // Refused packets were never recorded, and stopping also empties the queue of those still
    // waiting.
    EXPECT_TRUE(consumer.processed().empty());
    EXPECT_EQ(consumer.queueSize(), 0);
}

TEST(DataConsumer, DestroyingARunningConsumerJoinsIt)
{
    auto consumer = std::make_unique<RecordingConsumer>(4);
    consumer->start();
    consumer->putData(packet(1));
    ASSERT_TRUE(consumer->waitForCalls(1));
    // The test passes by getting beyond this line: the destructor must end the running thread
    // without a hang or crash.
    consumer.reset();
    SUCCEED();
}
