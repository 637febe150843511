#pragma once

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <memory>

// The slot behind an interface whose implementation a higher layer installs
// at start-up (the server time source, the host probe): empty until then.
// Declare one as a namespace-scope static; it is constant-initialised. Any
// thread; a reader keeps the implementation it got alive while it uses it.
template <class T>
class OvInstalledInstance
{
public:
    constexpr OvInstalledInstance() = default;
    OvInstalledInstance(const OvInstalledInstance &) = delete;
    OvInstalledInstance &operator=(const OvInstalledInstance &) = delete;

    std::shared_ptr<T> get() const
    {
        QMutexLocker lock(&m_mutex);
        return m_instance;
    }

    void set(std::shared_ptr<T> instance)
    {
        QMutexLocker lock(&m_mutex);
        m_instance = std::move(instance);
    }

private:
    mutable QMutex m_mutex;
    std::shared_ptr<T> m_instance;
};
