#pragma once

#include <QtCore/QThreadPool>
#include <QtCore/QtGlobal>

// The most addresses that one sweep or range check walks; a larger range is
// refused with a warning and nothing is probed.
constexpr quint64 ovMaxAddressRangeSize = 65536;

// Raises the capacity of Qt's global thread pool by a number of threads for
// its lifetime. Built of releaseThread/reserveThread pairs, so that runs that
// overlap leave the pool with the capacity they found.
class OvExtraPoolThreads
{
public:
    explicit OvExtraPoolThreads(int count): m_count(qMax(0, count))
    {
        for (int i = 0; i < m_count; ++i)
            QThreadPool::globalInstance()->releaseThread();
    }
    ~OvExtraPoolThreads()
    {
        for (int i = 0; i < m_count; ++i)
            QThreadPool::globalInstance()->reserveThread();
    }
    OvExtraPoolThreads(const OvExtraPoolThreads &) = delete;
    OvExtraPoolThreads &operator=(const OvExtraPoolThreads &) = delete;

private:
    const int m_count;
};
