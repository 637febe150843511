#pragma once

#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QThread>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ovsemaphore.h"
#include "singleton.h"

class OvLongRunnablePoolPrivate;
class OvRunnableThreads;
struct OvRunnableThreadsPrivate;

// Base of every worker thread: a cooperative stop request that run loops
// poll, a pause honoured between units of work, a sleep that ends early once a
// stop is requested, and an orderly stop that joins the thread.
//
// Every subclass's destructor stops and joins its own thread first.
class OvLongRunnable: public QThread
{
    Q_OBJECT

public:
    OvLongRunnable();
    ~OvLongRunnable() override;

    virtual void pause();
    virtual void resume();
    bool isPaused() const { return m_paused.load(std::memory_order_acquire); }
    bool needToStop() const { return m_needToStop.load(std::memory_order_acquire); }
    qintptr systemThreadId() const { return m_systemThreadId; }
    // True from start() (or startIn()) until run() has returned, on its own
    // thread or on a shared one.
    bool isRunning() const;
    // Waits for run() to return; true once it has, false after time ms.
    bool wait(unsigned long time = ULONG_MAX);

public slots:
    virtual void start(QThread::Priority priority);
    void start() { start(QThread::InheritPriority); }
    // Asks the loop to end; returns at once. Overrides also wake what the loop
    // blocks on and call the base.
    virtual void pleaseStop();
    // pleaseStop() followed by an unlimited join.
    virtual void stop();

public:
    // Runs run() on one of threads' threads instead of a thread of its own.
    // Everything else (stop, pause, isRunning, wait) behaves as after start().
    void startIn(OvRunnableThreads &threads);

protected:
    void pauseDelay();
    void interruptibleSleep(int ms);
    void initSystemThreadId();

private slots:
    void at_started();
    void at_finished();

private:
    friend struct OvRunnableThreadsPrivate;
    void runShared();

    std::atomic<bool> m_needToStop{false};
    std::atomic<bool> m_paused{false};
    OvSemaphore m_semaphore{0};
    qintptr m_systemThreadId = 0;
    QSharedPointer<OvLongRunnablePoolPrivate> m_poolPrivate;
    // Guards m_sharedRunning, set while run() is on a shared thread.
    mutable std::mutex m_sharedMutex;
    std::condition_variable m_sharedEnded;
    bool m_sharedRunning = false;
};

// Threads that serve runnables one after another, so that short-lived ones
// (a connection's processor) do not each make a thread of their own. A thread
// is made when none is free; one left without work for idleMs ends.
//
// start() may be called from any thread. The destructor waits for the threads
// to end; every runnable given to it must have been stopped before.
class OvRunnableThreads
{
public:
    explicit OvRunnableThreads(uint stackSize, int idleMs = 500);
    ~OvRunnableThreads();

    // Threads alive now, busy or idle.
    int threadCountForTest() const;
    // Threads waiting for work.
    int idleThreadCountForTest() const;

private:
    friend class OvLongRunnable;
    // False when no thread could be made for it.
    bool start(OvLongRunnable *runnable);

    std::shared_ptr<OvRunnableThreadsPrivate> d;
};

// Optional registry of all runnables; neither program creates one.
class OvLongRunnablePool: public QObject, public Singleton<OvLongRunnablePool>
{
    Q_OBJECT

public:
    explicit OvLongRunnablePool(QObject *parent = nullptr);
    ~OvLongRunnablePool() override;

    void stopAll();
    void waitAll();

private:
    friend class OvLongRunnable;
    QSharedPointer<OvLongRunnablePoolPrivate> d;
};
