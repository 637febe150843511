/*
 * Counts tokens under one mutex and lets takers wait on a condition until their whole request is
 * there; nothing is taken in part.
 */
#include "ovsemaphore.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QWaitCondition>

struct OvSemaphore::Private
{
    mutable QMutex mutex;
    QWaitCondition cond;
    int avail = 0;
};

OvSemaphore::OvSemaphore(int n): d(new Private)
{
    d->avail = n;
}

OvSemaphore::~OvSemaphore() = default;

void OvSemaphore::acquire(int n)
{
    QMutexLocker lock(&d->mutex);
    while (d->avail < n)
        d->cond.wait(&d->mutex);
    d->avail -= n;
}

bool OvSemaphore::tryAcquire(int n)
{
    QMutexLocker lock(&d->mutex);
    if (d->avail < n)
        return false;
    d->avail -= n;
    return true;
}

bool OvSemaphore::tryAcquire(int n, int timeoutMs)
{
    QMutexLocker lock(&d->mutex);
    if (timeoutMs < 0) {
        while (d->avail < n)
            d->cond.wait(&d->mutex);
        d->avail -= n;
        return true;
    }
    QElapsedTimer timer;
    timer.start();
    while (d->avail < n) {
        // A wake-up with too few tokens waits only for the rest: woken after 20 of 50 ms, it waits
        // 30 more.
        const qint64 elapsed = timer.elapsed();
        if (elapsed > timeoutMs)
            return false;
        // Tokens may have come just as the wait timed out, so they are checked once more.
        if (!d->cond.wait(&d->mutex, ulong(timeoutMs - elapsed)))
            return d->avail >= n ? (d->avail -= n, true) : false;
    }
    d->avail -= n;
    return true;
}

void OvSemaphore::release(int n)
{
    QMutexLocker lock(&d->mutex);
    d->avail += n;
    // Waiters may want different amounts, so waking just one could pick one that still cannot
    // proceed.
    d->cond.wakeAll();
}

int OvSemaphore::available() const
{
    QMutexLocker lock(&d->mutex);
    return d->avail;
}
