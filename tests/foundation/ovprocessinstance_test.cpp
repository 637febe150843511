#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/ovprocessinstance.h"
#include "support/testhelperprocess.h"

namespace {

std::atomic<int> g_built{0};
std::atomic<int> g_deleted{0};

struct Racer
{
    Racer() { ++g_built; }
    ~Racer() { ++g_deleted; }
};
OvProcessInstance<Racer> s_racer;

} // namespace

TEST(OvProcessInstance, RacingFirstCallsShareOneObject)
{
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<Racer *> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            seen[i] = s_racer.get();
        });
    }
    go.store(true);
    for (std::thread &thread: threads)
        thread.join();

    ASSERT_NE(seen[0], nullptr);
    for (Racer *racer: seen)
        EXPECT_EQ(racer, seen[0]);
    EXPECT_EQ(s_racer.get(), seen[0]);
    // Losers of the race are deleted at once; the winner lives until exit.
    EXPECT_EQ(g_built.load() - g_deleted.load(), 1);
}

// The exit order: the last made goes first, what its make function created
// outlives it, and a late caller gets null instead of a new object.
TEST(OvProcessInstance, ExitDestroysInReverseOrderOfCreation)
{
    EXPECT_EQ(runTestHelper("ovprocessinstance_helper"), QByteArray("main done, same service yes\n"
                                                                    "service destroyed, log alive\n"
                                                                    "log destroyed\n"
                                                                    "early destroyed, service gone\n"));
}
