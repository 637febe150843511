#pragma once

#include <QtCore/QMutex>

// The order of the plug-in's locks: a decoder switcher's mutex first, then
// the plug-in's. A decoder asks the plug-in whether its stream still fits
// (isStreamSupported) from inside the switcher's decode and setSpeed, so the
// plug-in never takes a switcher's mutex while it holds its own.
//
// PluginMutexLocker holds the plug-in's mutex and marks it held on the
// calling thread; SwitcherMutexLocker takes a switcher's mutex and counts a
// taking on a thread so marked, which breaks the order. Any thread.
class PluginMutexLocker
{
public:
    explicit PluginMutexLocker(QMutex *mutex);
    ~PluginMutexLocker();
    PluginMutexLocker(const PluginMutexLocker &) = delete;
    PluginMutexLocker &operator=(const PluginMutexLocker &) = delete;

    // Releases the mutex before the end of the scope.
    void unlock();

private:
    QMutex *m_mutex;
    bool m_locked = true;
};

class SwitcherMutexLocker
{
public:
    explicit SwitcherMutexLocker(QMutex *mutex);
    ~SwitcherMutexLocker() { m_mutex->unlock(); }
    SwitcherMutexLocker(const SwitcherMutexLocker &) = delete;
    SwitcherMutexLocker &operator=(const SwitcherMutexLocker &) = delete;

private:
    QMutex *m_mutex;
};

// The switcher's mutexes taken so far while the plug-in's was held.
int lockOrderViolationsForTest();
