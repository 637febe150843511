/*
 * Moves packets from producer threads to a subclass through a queue. putData pushes; run() pops on
 * the consumer's own thread and offers each packet to processData until it is accepted or a stop
 * is requested. pleaseStop wakes a waiting pop, and afterRun then empties the queue.
 */
#include "ovabstractdataconsumer.h"

#include "foundation/ovlog.h"

namespace {

constexpr int kPopTimeoutMs = 200;
constexpr int kEmptyQueueSleepMs = 10;
constexpr int kRetrySleepMs = 1;

} // namespace

OvAbstractDataConsumer::OvAbstractDataConsumer(int maxQueueSize):
    m_dataQueue(maxQueueSize)
{
}

OvAbstractDataConsumer::~OvAbstractDataConsumer()
{
    stop();
}

bool OvAbstractDataConsumer::canAcceptData() const
{
    // Checked separately from the push, so with several producers the queue can still pass its
    // maximum.
    return m_dataQueue.size() < m_dataQueue.maxSize();
}

void OvAbstractDataConsumer::putData(const OvAbstractDataPacketPtr &data)
{
    m_dataQueue.push(data);
}

void OvAbstractDataConsumer::clearUnprocessedData()
{
    m_dataQueue.clear();
}

void OvAbstractDataConsumer::setSingleShotMode(bool)
{
}

void OvAbstractDataConsumer::setSpeed(float)
{
}

bool OvAbstractDataConsumer::isRealTimeSource() const
{
    return false;
}

int OvAbstractDataConsumer::queueSize() const
{
    return m_dataQueue.size();
}

void OvAbstractDataConsumer::pleaseStop()
{
    OvLongRunnable::pleaseStop();
    // Ends the pop wait now instead of after up to 200 ms; the extra permit
    // costs at most one empty turn later.
    m_dataQueue.wakeWaiter();
}

void OvAbstractDataConsumer::afterRun()
{
    clearUnprocessedData();
}

void OvAbstractDataConsumer::run()
{
    initSystemThreadId();
    while (!needToStop()) {
        pauseDelay();

        OvAbstractDataPacketPtr data;
        const bool got = m_dataQueue.pop(data, kPopTimeoutMs);
        if (got) {
            // A stop that arrived during the wait drops the packet just taken out.
            if (needToStop())
                break;
            while (!processData(data)) {
                // Leaves only the retry loop, giving up this packet; the outer condition then ends
                // the thread's loop.
                if (needToStop())
                    break;
                QThread::msleep(kRetrySleepMs);
            }
        } else {
            OvLog *log = OvLog::instance();
            if (log && log->isActive(OV_LOG_DEBUG2)) {
                log->log(QStringLiteral("queue is empty ")
                             + QString::number(quint32(quintptr(&m_dataQueue))),
                         OV_LOG_DEBUG2);
            }
            QThread::msleep(kEmptyQueueSleepMs);
        }
    }
    afterRun();
}
