#pragma once

// Takes every descriptor number below the reserve (OvDescriptorReserve, kept
// by the caller) under a lowered soft limit, as clients that took all the
// others would; gives them back and restores the limit when it goes, also
// when a test ends early.

#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/ovdescriptorreserve.h"

class TestReserveFill
{
public:
    explicit TestReserveFill(rlim_t limit)
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0 || m_saved.rlim_max < limit)
            return;
        const rlimit lowered = {limit, m_saved.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        m_lowered = true;
        int fd = -1;
        while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && !OvDescriptorReserve::isReserved(fd))
            m_below.push_back(fd);
        m_inReserve = fd;
    }
    ~TestReserveFill()
    {
        for (int fd: m_below)
            ::close(fd);
        if (m_inReserve >= 0)
            ::close(m_inReserve);
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    TestReserveFill(const TestReserveFill &) = delete;
    TestReserveFill &operator=(const TestReserveFill &) = delete;

    // False when the hard limit is below the one asked for: nothing was taken.
    bool isLowered() const { return m_lowered; }
    // The descriptors below the reserve; one the test closes it removes here.
    std::vector<int> &below() { return m_below; }
    // The first descriptor that landed in the reserve, open; -1 when none did.
    int inReserve() const { return m_inReserve; }
    // The test takes that descriptor over (it closes or moves it itself).
    int takeInReserve()
    {
        const int fd = m_inReserve;
        m_inReserve = -1;
        return fd;
    }
    void closeInReserve()
    {
        if (m_inReserve >= 0)
            ::close(takeInReserve());
    }

private:
    rlimit m_saved = {};
    bool m_lowered = false;
    std::vector<int> m_below;
    int m_inReserve = -1;
};
