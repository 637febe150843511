#pragma once

#include "foundation/ovlongrunnable.h"

#include "ovabstractdatapacket.h"
#include "ovdatapacketqueue.h"

// A worker thread with its own packet queue: producers push packets from
// their threads, the consumer's thread takes them out one by one and hands
// each to processData(). Packets still queued when the loop ends are dropped
// (afterRun).
//
// A subclass's destructor must stop() the thread before its own parts go,
// since the loop calls processData().
class OvAbstractDataConsumer: public OvLongRunnable
{
    Q_OBJECT

public:
    explicit OvAbstractDataConsumer(int maxQueueSize);
    ~OvAbstractDataConsumer() override;

    // Advisory back-pressure: true while fewer packets than the maximum queue
    // size are queued.
    virtual bool canAcceptData() const;
    // Always queues the packet.
    virtual void putData(const OvAbstractDataPacketPtr &data);
    virtual void clearUnprocessedData();
    virtual void setSingleShotMode(bool single);
    virtual void setSpeed(float value);
    virtual bool isRealTimeSource() const;

    // Number of queued packets (null slots left by a drop included).
    int queueSize() const;

    void pleaseStop() override;

protected:
    // Handles one packet, null ones included; false asks for the same packet
    // again a millisecond later.
    virtual bool processData(const OvAbstractDataPacketPtr &data) = 0;
    // Called once after the loop has ended; drops what is still queued.
    virtual void afterRun();

    void run() override;

    OvDataPacketQueue m_dataQueue;
};
