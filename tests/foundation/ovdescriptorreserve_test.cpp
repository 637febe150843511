// The descriptor numbers a program keeps back from its clients, and how a
// client's descriptor that lands among them moves below them.
#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/ovdescriptorreserve.h"
#include "support/descriptorreservefill.h"

TEST(DescriptorReserve, KeepsASixtyFourthOfTheLimitAndAtMost64)
{
    OvDescriptorReserve::keep();
    struct Case
    {
        rlim_t limit;
        int kept;
    };
    const Case cases[] = {
        {63, 0}, {64, 1}, {1024, 16}, {4095, 63}, {4096, 64}, {rlim_t(1) << 20, 64}, {RLIM_INFINITY, 64},
    };
    for (const Case &c: cases)
        EXPECT_EQ(OvDescriptorReserve::sizeFor(c.limit), c.kept) << c.limit;
}

// Under a limit of 256 the numbers 252 to 255 are kept back. A descriptor
// there stays where it is while every lower number is taken, and moves to
// the first lower one that frees.
TEST(DescriptorReserve, AClientsDescriptorMovesBelowTheReserveOnceANumberFrees)
{
    constexpr rlim_t kLimit = 256;
    OvDescriptorReserve::keep();
    TestReserveFill fill(kLimit);
    if (!fill.isLowered())
        GTEST_SKIP() << "the hard limit is below " << kLimit;
    std::vector<int> &below = fill.below();
    const int fd = fill.takeInReserve();
    ASSERT_GE(fd, int(kLimit) - 4);
    EXPECT_FALSE(OvDescriptorReserve::isReserved(int(kLimit) - 5));
    EXPECT_TRUE(OvDescriptorReserve::isReserved(int(kLimit) - 1));

    EXPECT_EQ(OvDescriptorReserve::moveBelow(fd), -1);
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "a descriptor that cannot move stays open";

    const int freed = below[below.size() / 2];
    ::close(freed);
    const int moved = OvDescriptorReserve::moveBelow(fd);
    EXPECT_EQ(moved, freed);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the reserved number is given back";
    EXPECT_NE(::fcntl(moved, F_GETFD) & FD_CLOEXEC, 0);

    below.erase(below.begin() + long(below.size() / 2));
    ::close(moved >= 0 ? moved : fd);
}
