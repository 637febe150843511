#pragma once

#include <QtCore/QAtomicInt>
#include <QtCore/QAtomicPointer>

// Holder of a process-wide object that is created on first use and destroyed
// at process exit. Declare one per class as a namespace-scope static: its
// constructor is constant-initialised and it has no destructor of its own,
// so it is usable from other static initialisers and until the very end.
// Two threads racing on the first call each build an object; the one
// published by compare-and-swap wins and the other is deleted.
//
// The object is destroyed at exit in the order of function-local statics and
// std::atexit: before everything made before it and after everything made
// after it, whichever unit that lives in. What the make function creates
// before the object (the log the object writes through) is therefore
// destroyed after the object. Once the object is destroyed, get() returns
// null. A class has one holder; a second holder of the same class would
// never destroy its object.
template <class T>
class OvProcessInstance
{
public:
    constexpr OvProcessInstance() = default;
    // The object is built by make instead of T's default constructor.
    constexpr explicit OvProcessInstance(T *(*make)()): m_make(make) {}
    OvProcessInstance(const OvProcessInstance &) = delete;
    OvProcessInstance &operator=(const OvProcessInstance &) = delete;

    // The object, built on the first call; null after its destruction at
    // exit. Any thread.
    T *get()
    {
        if (m_destroyed.loadAcquire())
            return nullptr;
        if (T *current = m_instance.loadAcquire())
            return current;
        T *created = m_make ? m_make() : new T();
        if (!m_instance.testAndSetOrdered(nullptr, created)) {
            delete created;
            return m_instance.loadAcquire();
        }
        // Made only now, after the object and what make created before it.
        static const Reaper reaper{this};
        return created;
    }

private:
    struct Reaper
    {
        OvProcessInstance *holder;
        ~Reaper()
        {
            holder->m_destroyed.storeRelease(1);
            delete holder->m_instance.fetchAndStoreOrdered(nullptr);
        }
    };

    QAtomicPointer<T> m_instance;
    QAtomicInt m_destroyed;
    T *(*m_make)() = nullptr;
};
