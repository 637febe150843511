#include "ovlongrunnable.h"

#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QWaitCondition>

#include <deque>

#include <pthread.h>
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
        m_poolPrivate = pool->d;
        {
            QMutexLocker lock(&m_poolPrivate->mutex);
            m_poolPrivate->created.insert(this);
        }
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
        if (time == ULONG_MAX)
            m_sharedEnded.wait(lock, ended);
        else if (!m_sharedEnded.wait_for(lock, std::chrono::milliseconds(time), ended))
            return false;
    }
    return QThread::wait(time);
}

void OvLongRunnable::startIn(OvRunnableThreads &threads)
{
    if (isRunning())
        return;
    m_needToStop.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(m_sharedMutex);
        m_sharedRunning = true;
    }
    if (threads.start(this))
        return;
    {
        std::lock_guard<std::mutex> lock(m_sharedMutex);
        m_sharedRunning = false;
    }
    QThread::start(QThread::InheritPriority);
}

void OvLongRunnable::runShared()
{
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
    if (isRunning())
        return;
    m_needToStop.store(false, std::memory_order_release);
    QThread::start(priority);
}

void OvLongRunnable::pleaseStop()
{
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
    while (isPaused() && !needToStop())
        m_semaphore.tryAcquire(1, 50);
}

void OvLongRunnable::interruptibleSleep(int ms)
{
    if (ms < 0)
        ms = 0;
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
    m_systemThreadId = qintptr(::syscall(SYS_gettid));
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
    for (OvLongRunnable *r: all)
        r->pleaseStop();
    while (!d->running.isEmpty())
        d->waitCondition.wait(&d->mutex);
}

void OvLongRunnablePool::waitAll()
{
    QMutexLocker lock(&d->mutex);
    while (!d->running.isEmpty())
        d->waitCondition.wait(&d->mutex);
}

struct OvRunnableThreadsPrivate
{
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<OvLongRunnable *> queue;
    int threads = 0;
    int waiting = 0;
    bool closing = false;
    size_t stackSize = 0;
    int idleMs = 0;

    static void *threadMain(void *arg);
};

void *OvRunnableThreadsPrivate::threadMain(void *arg)
{
    std::shared_ptr<OvRunnableThreadsPrivate> d;
    {
        std::unique_ptr<std::shared_ptr<OvRunnableThreadsPrivate>> holder(
            static_cast<std::shared_ptr<OvRunnableThreadsPrivate> *>(arg));
        d = *holder;
    }
    ovInstallExceptionTranslator();
    std::unique_lock<std::mutex> lock(d->mutex);
    for (;;) {
        if (d->queue.empty()) {
            if (d->closing)
                break;
            ++d->waiting;
            const bool woken = d->work.wait_for(lock, std::chrono::milliseconds(d->idleMs),
                [&d] { return !d->queue.empty() || d->closing; });
            --d->waiting;
            if (!woken)
                break;
            continue;
        }
        OvLongRunnable *runnable = d->queue.front();
        d->queue.pop_front();
        lock.unlock();
        runnable->runShared();
        lock.lock();
    }
    --d->threads;
    d->ended.notify_all();
    return nullptr;
}

OvRunnableThreads::OvRunnableThreads(uint stackSize, int idleMs):
    d(std::make_shared<OvRunnableThreadsPrivate>())
{
    d->stackSize = stackSize;
    d->idleMs = idleMs;
}

OvRunnableThreads::~OvRunnableThreads()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    d->closing = true;
    d->work.notify_all();
    d->ended.wait(lock, [this] { return d->threads == 0; });
}

int OvRunnableThreads::threadCountForTest() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->threads;
}

int OvRunnableThreads::idleThreadCountForTest() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->waiting;
}

bool OvRunnableThreads::start(OvLongRunnable *runnable)
{
    std::unique_lock<std::mutex> lock(d->mutex);
    if (d->closing)
        return false;
    d->queue.push_back(runnable);
    // Every idle thread takes one from the queue once it wakes. Told after
    // the lock is released, so that it does not wake only to wait for it.
    if (d->waiting >= int(d->queue.size())) {
        lock.unlock();
        d->work.notify_one();
        return true;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (d->stackSize)
        pthread_attr_setstacksize(&attributes, d->stackSize);
    auto *holder = new std::shared_ptr<OvRunnableThreadsPrivate>(d);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, &OvRunnableThreadsPrivate::threadMain, holder);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete holder;
        d->queue.pop_back();
        return false;
    }
    ++d->threads;
    return true;
}
