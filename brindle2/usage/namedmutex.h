#pragma once

#include <QtCore/QString>

#include <memory>

// A machine-wide mutex known by its name: an exclusive flock() on a file of
// that name in the folder every local user shares (usagefiles.h), which any
// user may take. Each taking opens its own
// descriptor, so two threads of one process exclude each other as two
// processes do; a thread that holds it may take it again (counted). The
// kernel releases it when its holder dies, so an abandoned mutex is simply
// free again. Every wait is bounded.
//
// Thread-safe; a holder releases it from the thread that took it.
class NamedMutex
{
public:
    static constexpr int kDefaultTimeoutMs = 1000;

    // Creates the file when it is missing. A failure leaves the mutex without
    // a handle (isValid() false, lastError() the errno); every lock then fails.
    explicit NamedMutex(const QString &name);
    ~NamedMutex();
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    QString name() const;
    // The lock file's path.
    QString filePath() const;
    bool isValid() const;

    // Takes the mutex for the calling thread, waiting at most timeoutMs.
    // False on failure, with lastError() the errno (ETIMEDOUT after the wait).
    bool lock(int timeoutMs = kDefaultTimeoutMs);
    // Releases one taking of the calling thread; false (EPERM) when it holds none.
    bool unlock();
    // 0 after a successful operation, else the errno of the failed one.
    int lastError() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Takes a NamedMutex for its lifetime; releases it only when it was taken.
class NamedMutexLocker
{
public:
    explicit NamedMutexLocker(NamedMutex *mutex, int timeoutMs = NamedMutex::kDefaultTimeoutMs);
    ~NamedMutexLocker();
    NamedMutexLocker(const NamedMutexLocker &) = delete;
    NamedMutexLocker &operator=(const NamedMutexLocker &) = delete;

    bool isLocked() const { return m_locked; }

private:
    NamedMutex *m_mutex;
    bool m_locked;
};
