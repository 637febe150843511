#pragma once

#include <QtCore/QThread>

#include <memory>

// Receives timer calls in the timer thread.
class TimerEventHandler
{
public:
    virtual ~TimerEventHandler() = default;
    virtual void onTimer(const quint64 &timerId) = 0;
};

// A process-wide thread that calls handlers back once after a delay. Timers
// due at the same time run in ascending id order (the order of creation); ids
// start at 1 and 0 is never handed out. Repetition is the handler's business:
// it calls addTimer() again from onTimer(). Any thread may add or delete
// timers, the timer thread included. Exceptions escaping onTimer() are logged
// and do not stop the thread. Due times use a monotonic clock.
class TimerManager: public QThread
{
    Q_OBJECT

public:
    TimerManager();
    // Drops the timers still scheduled without calling them.
    ~TimerManager() override;

    // The process-wide timer manager; null after process exit began.
    static TimerManager *instance();

    // The handler must stay valid until its timer ran or was deleted.
    quint64 addTimer(TimerEventHandler *handler, unsigned int delayMs);
    // Cancels the timer. From another thread than the timer thread it first
    // waits while that timer's handler runs, so the caller must not hold
    // anything the handler needs.
    void deleteTimer(const quint64 &timerId);
    void deleteTimerNoWait(const quint64 &timerId);

protected:
    void run() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
