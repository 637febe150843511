#pragma once

#include <functional>
#include <thread>
#include <utility>

// A test's helper thread that is joined wherever the test ends. A failed
// assertion returns from the test at once, and a std::thread still joinable
// then ends the whole test program (std::terminate), losing every later
// test; this one is joined instead. beforeJoin, when given, tells the thread
// to end (sets its stop flag); every wait of the thread must be bounded.
// Declare it after what the thread uses, so that it is joined first.
class TestThread
{
public:
    template <class Body>
    explicit TestThread(Body &&body, std::function<void()> beforeJoin = nullptr):
        m_beforeJoin(std::move(beforeJoin)),
        m_thread(std::forward<Body>(body))
    {
    }
    ~TestThread() { join(); }

    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;

    void join()
    {
        if (m_beforeJoin)
            m_beforeJoin();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::function<void()> m_beforeJoin;
    std::thread m_thread;
};
