/*
 * Builds a mutex that counts per thread on top of flock(). lock() looks for the calling thread in
 * holds and only counts up when it is there; otherwise acquire() opens a new descriptor and polls
 * for the file lock. unlock() counts down and closes the descriptor at zero. holdsMutex guards the
 * table alone and is not held during the wait, since a holder in the same process needs it to
 * release.
 */
#include "namedmutex.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QThread>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "usagefiles.h"

namespace {

void sleepMicroseconds(long us)
{
    timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = (us % 1000000) * 1000;
    // nanosleep() writes the time still left into ts when a signal interrupts it, so the loop
    // sleeps the remainder and not the whole span again.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct Hold
{
    int fd = -1;
    int depth = 0;
};

} // namespace

struct NamedMutex::Private
{
    QString name;
    QByteArray path;
    // Kept open only to create the file and to show that it can be opened; the locks are taken on
    // other descriptors.
    int handle = -1;
    std::atomic<int> lastError{0};
    QMutex holdsMutex;
    // The descriptor of every thread that holds the mutex.
    QHash<Qt::HANDLE, Hold> holds;

    // One taking: 0 on success, else the errno.
    int acquire(int timeoutMs, int *fdOut);
};

NamedMutex::NamedMutex(const QString &name): d(new Private)
{
    d->name = name;
    d->path = QFile::encodeName(usageFilePath(name));
    d->handle = openUsageFile(d->path, O_RDONLY, nullptr);
    d->lastError = d->handle < 0 ? errno : 0;
}

NamedMutex::~NamedMutex()
{
    for (const Hold &hold: d->holds)
        ::close(hold.fd);
    if (d->handle >= 0)
        ::close(d->handle);
}

QString NamedMutex::name() const
{
    return d->name;
}

QString NamedMutex::filePath() const
{
    return QFile::decodeName(d->path);
}

bool NamedMutex::isValid() const
{
    return d->handle >= 0;
}

int NamedMutex::Private::acquire(int timeoutMs, int *fdOut)
{
    QElapsedTimer timer;
    timer.start();
    // The pauses run 20, 40, 80 and so on to 1280 microseconds, then stay at 2000. The timer is
    // checked before each pause, so a timeout of 0 makes one attempt.
    long backoffUs = 20;
    for (;;) {
        const int fd = openUsageFile(path, O_RDONLY, nullptr);
        if (fd < 0)
            return errno;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                break;
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err != EWOULDBLOCK) {
                ::close(fd);
                return err;
            }
            if (timer.elapsed() >= timeoutMs) {
                ::close(fd);
                return ETIMEDOUT;
            }
            // flock() has no timed wait: poll, quickly at first, since a
            // holder keeps the mutex for a table read and write only.
            sleepMicroseconds(backoffUs);
            backoffUs = qMin(backoffUs * 2, 2000L);
        }
        // A file removed (or replaced) while we waited would lock nobody
        // else out.
        if (isUsageFileAtPath(fd, path)) {
            *fdOut = fd;
            return 0;
        }
        ::close(fd);
        // The same timer spans every reopening, so a file that keeps being replaced cannot extend
        // the wait.
        if (timer.elapsed() >= timeoutMs)
            return ETIMEDOUT;
    }
}

bool NamedMutex::lock(int timeoutMs)
{
    if (d->handle < 0) {
        if (d->lastError == 0)
            d->lastError = EBADF;
        return false;
    }
    const Qt::HANDLE self = QThread::currentThreadId();
    {
        QMutexLocker guard(&d->holdsMutex);
        const auto it = d->holds.find(self);
        if (it != d->holds.end()) {
            ++it->depth;
            d->lastError = 0;
            return true;
        }
    }
    int fd = -1;
    const int err = d->acquire(timeoutMs, &fd);
    d->lastError = err;
    if (err != 0)
        return false;
    // No other thread adds an entry under this id, so the earlier search still holds after the
    // guard was dropped.
    QMutexLocker guard(&d->holdsMutex);
    Hold &hold = d->holds[self];
    hold.fd = fd;
    hold.depth = 1;
    return true;
}

bool NamedMutex::unlock()
{
    int fd = -1;
    {
        QMutexLocker guard(&d->holdsMutex);
        const auto it = d->holds.find(QThread::currentThreadId());
        if (it == d->holds.end()) {
            d->lastError = EPERM;
            return false;
        }
        // After two takings the first unlock leaves depth 1 and the file lock in place; the second
        // removes the entry.
        if (--it->depth > 0) {
            d->lastError = 0;
            return true;
        }
        fd = it->fd;
        d->holds.erase(it);
    }
    // Closing the descriptor drops the lock; nothing else uses it any more.
    const int rc = ::close(fd);
    d->lastError = rc == 0 ? 0 : errno;
    return rc == 0;
}

int NamedMutex::lastError() const
{
    return d->lastError;
}

NamedMutexLocker::NamedMutexLocker(NamedMutex *mutex, int timeoutMs):
    m_mutex(mutex),
    m_locked(mutex && mutex->lock(timeoutMs))
{
}

// unlock() looks up the current thread, so the locker must be destroyed on the thread that made
// it. A null mutex leaves m_locked false and is not touched.
NamedMutexLocker::~NamedMutexLocker()
{
    if (m_locked)
        m_mutex->unlock();
}
