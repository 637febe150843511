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
    // Written by the running thread, read by any (a listener logs it when it
    // stops its processors); 0 until run() has recorded it.
    qintptr systemThreadId() const { return m_systemThreadId.load(std::memory_order_acquire); }
    // True from start() (or startHere()) until run() has returned, on its own
    // thread or on one that took it (startHere).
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
    // For a thread that takes the work on itself: startHere() marks the
    // runnable started (isRunning() holds from then on, and stop() waits
    // for it), and runHere() then runs run() on the calling thread.
    void startHere();
    void runHere();

protected:
    void pauseDelay();
    void interruptibleSleep(int ms);
    void initSystemThreadId();

private slots:
    void at_started();
    void at_finished();

private:
    void runShared();

    std::atomic<bool> m_needToStop{false};
    std::atomic<bool> m_paused{false};
    OvSemaphore m_semaphore{0};
    std::atomic<qintptr> m_systemThreadId{0};
    QSharedPointer<OvLongRunnablePoolPrivate> m_poolPrivate;
    // Guards m_sharedRunning, set from startHere() until runHere() returns.
    mutable std::mutex m_sharedMutex;
    std::condition_variable m_sharedEnded;
    bool m_sharedRunning = false;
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
