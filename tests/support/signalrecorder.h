#pragma once

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QObject>
#include <QtCore/QVariant>

#include <type_traits>

#include "support/waituntil.h"

// Records the emissions of one signal, from whichever thread emits it, under
// a lock. A QSignalSpy is filled in the emitting thread without one, so
// reading it in the test thread while a pool thread emits is a data race;
// this recorder may be read at any time. The arguments of each emission are
// kept as a QVariantList, as QSignalSpy keeps them.
class SignalRecorder: public QObject
{
public:
    template <class Sender, class SignalOwner, class... Args>
    SignalRecorder(Sender *sender, void (SignalOwner::*signal)(Args...))
    {
        QObject::connect(sender, signal, this,
            [this](Args... args) {
                const QVariantList values{QVariant::fromValue(std::decay_t<Args>(args))...};
                QMutexLocker lock(&m_mutex);
                m_emissions.append(values);
            },
            Qt::DirectConnection);
    }

    int count() const
    {
        QMutexLocker lock(&m_mutex);
        return m_emissions.size();
    }

    // The arguments of emission i (0 is the first).
    QVariantList at(int i) const
    {
        QMutexLocker lock(&m_mutex);
        return m_emissions.value(i);
    }

    // Waits until at least count emissions have been recorded.
    bool wait(int count, int timeoutMs = 5000) const
    {
        return testWaitUntil([this, count] { return this->count() >= count; }, timeoutMs);
    }

private:
    mutable QMutex m_mutex;
    QList<QVariantList> m_emissions;
};
