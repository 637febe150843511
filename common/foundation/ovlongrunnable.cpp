/*
 * Runs a loop either on its own QThread or on a thread that lends itself, with stop and pause as
 * flags the loop polls. start() reaches run() through QThread; startHere() followed by runHere()
 * reaches it on the caller's thread, and isRunning() and wait() cover both ways. If a pool exists
 * at construction, the runnable also enters the pool's shared sets, whose mutex and wait condition
 * let stopAll() and waitAll() block until no registered run is left.
 */
#include "ovlongrunnable.h"

#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QWaitCondition>


#include <sys/syscall.h>
#include <unistd.h>

#include "ovcrashreport.h"
#include "ovlog.h"

class OvLongRunnablePoolPrivate
{
public:
    QMutex mutex;
    QWaitCondition waitCondition;
    QSet<OvLongRunnable *> created;
    QSet<OvLongRunnable *> running;
};

OvLongRunnable::OvLongRunnable()
{
    if (OvLongRunnablePool *pool = OvLongRunnablePool::instance()) {
        // Sharing the pool's data rather than the pool lets the destructor deregister even after
        // the pool is gone.
        m_poolPrivate = pool->d;
        {
            QMutexLocker lock(&m_poolPrivate->mutex);
            m_poolPrivate->created.insert(this);
        }
        // Direct, so that both slots run on the worker thread itself; a queued call would need the
        // event loop of the thread this object lives in.
        connect(this, &QThread::started, this, &OvLongRunnable::at_started, Qt::DirectConnection);
        connect(this, &QThread::finished, this, &OvLongRunnable::at_finished, Qt::DirectConnection);
    }
}

OvLongRunnable::~OvLongRunnable()
{
    if (isRunning()) {
        ovCritical(QStringLiteral("Runnable instance was destroyed without a call to stop()."));
        // Destroying a running QThread ends the whole process, so the thread
        // is asked to end and joined after the report.
        m_needToStop.store(true, std::memory_order_release);
        m_paused.store(false, std::memory_order_release);
        m_semaphore.release(1);
        wait();
    }
    if (m_poolPrivate) {
        QMutexLocker lock(&m_poolPrivate->mutex);
        m_poolPrivate->created.remove(this);
    }
}

void OvLongRunnable::pause()
{
    const int n = m_semaphore.available();
    // Tokens left by earlier resumes are dropped, or pauseDelay() would spin through them before
    // it really waits.
    if (n > 0)
        m_semaphore.tryAcquire(n);
    m_paused.store(true, std::memory_order_release);
}

void OvLongRunnable::resume()
{
    m_paused.store(false, std::memory_order_release);
    m_semaphore.release(1);
}

bool OvLongRunnable::isRunning() const
{
    {
        std::lock_guard<std::mutex> lock(m_sharedMutex);
        if (m_sharedRunning)
            return true;
    }
    return QThread::isRunning();
}

bool OvLongRunnable::wait(unsigned long time)
{
    {
        std::unique_lock<std::mutex> lock(m_sharedMutex);
        const auto ended = [this] { return !m_sharedRunning; };
        // ULONG_MAX needs the untimed wait: as a signed 64-bit count of milliseconds it would turn
        // negative and time out at once.
        if (time == ULONG_MAX)
            m_sharedEnded.wait(lock, ended);
        else if (!m_sharedEnded.wait_for(lock, std::chrono::milliseconds(time), ended))
            return false;
    }
    // True at once when the QThread was never started, as after a run through startHere().
    return QThread::wait(time);
}

void OvLongRunnable::startHere()
{
    // Cleared before the run is marked as started, so that a stop() coming after startHere() is
    // not lost.
    m_needToStop.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_sharedMutex);
    m_sharedRunning = true;
}

void OvLongRunnable::runHere()
{
    runShared();
}

void OvLongRunnable::runShared()
{
    // A borrowed thread emits no started or finished signal of this object, so the slots are
    // called by hand, under the same condition as the connections.
    if (m_poolPrivate)
        at_started();
    run();
    if (m_poolPrivate)
        at_finished();
    std::lock_guard<std::mutex> lock(m_sharedMutex);
    m_sharedRunning = false;
    // A waiter may delete this object as soon as the lock is released.
    m_sharedEnded.notify_all();
}

void OvLongRunnable::start(QThread::Priority priority)
{
    // A second start leaves a running loop alone, and with it a stop already asked of it.
    if (isRunning())
        return;
    m_needToStop.store(false, std::memory_order_release);
    QThread::start(priority);
}

void OvLongRunnable::pleaseStop()
{
    // The flag goes first: a loop that resume() wakes must find the stop request already set.
    m_needToStop.store(true, std::memory_order_release);
    if (isPaused())
        resume();
}

void OvLongRunnable::stop()
{
    pleaseStop();
    wait();
}

void OvLongRunnable::pauseDelay()
{
    // Each wait is bounded to 50 ms, after which both flags are read again.
    while (isPaused() && !needToStop())
        m_semaphore.tryAcquire(1, 50);
}

void OvLongRunnable::interruptibleSleep(int ms)
{
    if (ms < 0)
        ms = 0;
    // Sleeps in slices of 100 ms, so a stop is noticed within about one slice: 250 ms becomes two
    // slices and a rest of 50 ms.
    const int steps = ms / 100;
    for (int i = 0; i < steps; ++i) {
        if (!needToStop())
            QThread::msleep(100);
    }
    if (!needToStop())
        QThread::msleep(ulong(ms % 100));
}

void OvLongRunnable::initSystemThreadId()
{
    // A thread that takes runnables on itself runs one after another: its
    // id is asked of the system once.
    thread_local const qintptr systemId = qintptr(::syscall(SYS_gettid));
    m_systemThreadId.store(systemId, std::memory_order_release);
}

void OvLongRunnable::at_started()
{
    ovInstallExceptionTranslator();
    if (m_poolPrivate) {
        QMutexLocker lock(&m_poolPrivate->mutex);
        m_poolPrivate->running.insert(this);
    }
}

void OvLongRunnable::at_finished()
{
    if (m_poolPrivate) {
        QMutexLocker lock(&m_poolPrivate->mutex);
        m_poolPrivate->running.remove(this);
        if (m_poolPrivate->running.isEmpty())
            m_poolPrivate->waitCondition.wakeAll();
    }
}

OvLongRunnablePool::OvLongRunnablePool(QObject *parent):
    QObject(parent),
    d(new OvLongRunnablePoolPrivate)
{
}

OvLongRunnablePool::~OvLongRunnablePool()
{
    stopAll();
}

void OvLongRunnablePool::stopAll()
{
    QMutexLocker lock(&d->mutex);
    const QSet<OvLongRunnable *> all = d->created;
    // The pool's mutex is held here and is not recursive, so no pleaseStop() override may create
    // or destroy a runnable.
    for (OvLongRunnable *r: all)
        r->pleaseStop();
    // Waiting releases the mutex, which at_finished() needs to take a runnable out of the set.
    while (!d->running.isEmpty())
        d->waitCondition.wait(&d->mutex);
}

void OvLongRunnablePool::waitAll()
{
    QMutexLocker lock(&d->mutex);
    while (!d->running.isEmpty())
        d->waitCondition.wait(&d->mutex);
}
