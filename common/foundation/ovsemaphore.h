#pragma once

#include <memory>

// A counting semaphore whose waits are bounded in milliseconds.
class OvSemaphore
{
public:
    explicit OvSemaphore(int n = 0);
    ~OvSemaphore();
    OvSemaphore(const OvSemaphore &) = delete;
    OvSemaphore &operator=(const OvSemaphore &) = delete;

    void acquire(int n = 1);
    bool tryAcquire(int n = 1);
    // A negative timeout waits without limit.
    bool tryAcquire(int n, int timeoutMs);
    void release(int n = 1);
    int available() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
