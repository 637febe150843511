#pragma once

// A descriptor that a thread polls beside its sockets, and that other
// threads, or a signal handler, make readable to end that thread's wait: an
// eventfd, non-blocking and closed on exec. A wake that comes before the
// wait is kept: the descriptor stays readable until take() reads it.
//
// Threads: wake() from any thread, and from a signal handler (it makes one
// write(2) and nothing else); take() by the one thread that waits on
// descriptor(); the rest from any thread.
class OvWake
{
public:
    enum class Count
    {
        // take() reads every wake so far at once.
        All,
        // take() reads one wake, so that each wake ends one wait.
        One,
    };

    explicit OvWake(Count count = Count::All);
    ~OvWake();
    OvWake(const OvWake &) = delete;
    OvWake &operator=(const OvWake &) = delete;

    // False when the descriptor could not be made (error() tells why). Then
    // wake() and take() do nothing and descriptor() is -1, which poll()
    // skips: the owner's waits end at their time-outs only.
    bool isValid() const { return m_fd >= 0; }
    // The errno of the failed eventfd; 0 when valid.
    int error() const { return m_error; }
    int descriptor() const { return m_fd; }

    // A counter that would overflow (2^64 - 2 wakes never taken) stays
    // readable, which is all a wake needs.
    void wake() const;
    // True when there was a wake to take. Never blocks.
    bool take();

private:
    const int m_fd;
    const int m_error;
};
