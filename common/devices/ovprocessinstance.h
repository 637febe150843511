#pragma once

#include <QtCore/QAtomicInt>
#include <QtCore/QAtomicPointer>

// Holder of a process-wide object that is created on first use and destroyed
// at process exit. Declare one as a namespace-scope static: its constructor
// is constant-initialised, so it is usable even from other static
// initialisers. Two threads racing on the first call each build an object;
// the one published by compare-and-swap wins and the other is deleted. After
// the holder's destruction at exit, get() returns null.
template <class T>
class OvProcessInstance
{
public:
    constexpr OvProcessInstance() = default;
    OvProcessInstance(const OvProcessInstance &) = delete;
    OvProcessInstance &operator=(const OvProcessInstance &) = delete;

    ~OvProcessInstance()
    {
        m_destroyed.storeRelease(1);
        delete m_instance.fetchAndStoreOrdered(nullptr);
    }

    T *get()
    {
        if (m_destroyed.loadAcquire())
            return nullptr;
        if (T *current = m_instance.loadAcquire())
            return current;
        T *created = new T();
        if (m_instance.testAndSetOrdered(nullptr, created))
            return created;
        delete created;
        return m_instance.loadAcquire();
    }

private:
    QAtomicPointer<T> m_instance;
    QAtomicInt m_destroyed;
};
