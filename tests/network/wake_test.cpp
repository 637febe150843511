#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "network/ovwake.h"
#include "network/socketpoll.h"

namespace {

using namespace std::chrono;

void ignoreSignal(int) {}

bool readable(const OvWake &wake)
{
    pollfd fd = {wake.descriptor(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

} // namespace

// Wakes given before anyone waits are kept; one take() reads them all, or,
// counting one by one, exactly one of them.
TEST(Wake, AWakeBeforeTheWaitIsKeptAndTakenAsCounted)
{
    const struct
    {
        OvWake::Count count;
        int takes;
    } cases[] = {{OvWake::Count::All, 1}, {OvWake::Count::One, 3}};
    for (const auto &c: cases) {
        SCOPED_TRACE(c.takes);
        OvWake wake(c.count);
        ASSERT_TRUE(wake.isValid());
        EXPECT_EQ(wake.error(), 0);
        EXPECT_FALSE(wake.take());
        for (int i = 0; i < 3; ++i)
            wake.wake();

        pollfd fd = {wake.descriptor(), POLLIN, 0};
        EXPECT_EQ(net::pollUntil(&fd, 1, net::PollClock::now() + seconds(30), [&] { return wake.take(); }),
            net::PollResult::Ready);
        for (int i = 1; i < c.takes; ++i) {
            EXPECT_TRUE(readable(wake)) << "take " << i;
            EXPECT_TRUE(wake.take()) << "take " << i;
        }
        EXPECT_FALSE(readable(wake));
        EXPECT_FALSE(wake.take());
    }
}

// Without a descriptor left the wake is an error value, not an abort, and
// does nothing; a poll that cannot run is a failure, not a time-out.
TEST(Wake, ADescriptorShortageIsAnErrorValue)
{
    rlimit saved = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Below the lowest free descriptor: nothing new can be opened.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        OvWake wake;
        std::vector<pollfd> tooMany(size_t(lowestFree) + 1, pollfd{-1, POLLIN, 0});
        const net::PollResult polled =
            net::pollUntil(tooMany.data(), int(tooMany.size()), net::PollClock::now() + seconds(30), [] { return true; });
        const int pollError = errno;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

        EXPECT_FALSE(wake.isValid());
        EXPECT_EQ(wake.error(), EMFILE);
        EXPECT_EQ(wake.descriptor(), -1);
        wake.wake();
        EXPECT_FALSE(wake.take());
        EXPECT_EQ(polled, net::PollResult::Failed);
        EXPECT_EQ(pollError, EINVAL);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A wait that signals, turned-down wakes or its own steps keep breaking up
// ends at its deadline: each poll waits what is left, neither the whole
// time again (the interruptions go on until the wait ends, for up to 20 s)
// nor nothing.
TEST(Wake, InterruptionsThatKeepComingNeitherStretchNorEndTheWait)
{
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    enum class By
    {
        Signals,
        Wakes,
        Steps,
    };
    constexpr milliseconds kWait(300);
    for (const By by: {By::Signals, By::Wakes, By::Steps}) {
        SCOPED_TRACE(int(by));
        OvWake wake;
        ASSERT_TRUE(wake.isValid());
        pollfd fd = {wake.descriptor(), POLLIN, 0};
        std::atomic<bool> ended{false};
        std::atomic<int> asked{0};
        net::PollResult result = net::PollResult::Ready;
        milliseconds took{};
        const auto giveUp = steady_clock::now() + seconds(20);
        std::thread waiter([&] {
            const auto start = steady_clock::now();
            // Past giveUp a wait that does not end by itself is ended here.
            result = net::pollUntil(&fd, 1, start + kWait, [&] {
                ++asked;
                wake.take();
                return steady_clock::now() > giveUp;
            }, by == By::Steps ? 7 : 0);
            took = duration_cast<milliseconds>(steady_clock::now() - start);
            ended = true;
        });
        const pthread_t waiterThread = waiter.native_handle();
        while (!ended && steady_clock::now() < giveUp) {
            if (by == By::Signals)
                ::pthread_kill(waiterThread, SIGUSR1);
            else if (by == By::Wakes)
                wake.wake();
            std::this_thread::sleep_for(milliseconds(5));
        }
        waiter.join();
        EXPECT_EQ(result, net::PollResult::TimedOut);
        EXPECT_GE(took.count(), kWait.count());
        EXPECT_LT(took.count(), 5 * kWait.count());
        if (by != By::Signals) {
            EXPECT_GT(asked.load(), 1);
        }
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// The steps ask whether the wait is over although no descriptor says so.
TEST(Wake, AStepEndsTheWaitOnceItIsOver)
{
    int asked = 0;
    const auto start = steady_clock::now();
    EXPECT_EQ(net::pollUntil(nullptr, 0, start + seconds(30), [&] { return ++asked == 3; }, 5),
        net::PollResult::Ready);
    EXPECT_EQ(asked, 3);
    EXPECT_LT(steady_clock::now() - start, seconds(10));
}
