#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>

#include <thread>
#include <vector>

#include "foundation/ovlogcounts.h"
#include "foundation/ovloglimiter.h"
#include "support/testlogfile.h"
#include "support/waituntil.h"

namespace {

TEST(OvLogLimiter, LetsTheShareOfAnIntervalThroughAndCountsTheRest)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    OvLogLimiter limiter(QStringLiteral("unknown REST path"), 3, 1000);

    int written = 0;
    for (int i = 0; i < 10; ++i)
        written += limiter.logAtForTest(5000 + i, QStringLiteral("line %1").arg(i)) ? 1 : 0;
    EXPECT_EQ(written, 3);
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): line ")), 3);
    EXPECT_FALSE(log.contains(QStringLiteral("Left out")));

    // The next interval starts with the count of what the last one left out.
    EXPECT_TRUE(limiter.logAtForTest(6000, QStringLiteral("later")));
    const QString text = log.text();
    const int note = text.indexOf(QStringLiteral("Left out 7 more line(s) of the kind \"unknown REST path\""));
    ASSERT_GE(note, 0) << qPrintable(text);
    EXPECT_LT(note, text.indexOf(QStringLiteral("later")));

    // A quiet interval has nothing to report.
    EXPECT_TRUE(limiter.logAtForTest(9000, QStringLiteral("quiet")));
    EXPECT_EQ(log.count(QStringLiteral("Left out")), 1);
}

TEST(OvLogLimiter, LinesBelowTheLevelAreNeitherWrittenNorCounted)
{
    TestLogFile log(OV_LOG_WARNING);
    ASSERT_TRUE(log.isValid());
    OvLogLimiter limiter(QStringLiteral("bad request"), 1, 1000);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(limiter.logAtForTest(100, QStringLiteral("detail"), OV_LOG_DEBUG));
    EXPECT_TRUE(limiter.logAtForTest(100, QStringLiteral("first")));
    EXPECT_FALSE(limiter.logAtForTest(100, QStringLiteral("second")));
    EXPECT_TRUE(limiter.logAtForTest(2000, QStringLiteral("third")));
    EXPECT_TRUE(log.contains(QStringLiteral("Left out 1 more line(s) of the kind \"bad request\"")));
    EXPECT_FALSE(log.contains(QStringLiteral("detail")));
}

} // namespace

namespace {

// The count of a burst is written when its interval ends, without waiting
// for the next line of its kind, however long the interval: on the real
// clock for a short one, once the clock has moved on for a long one. A
// limiter that goes writes what it still holds.
TEST(OvLogLimiter, TheCountOfABurstIsWrittenWhenItsIntervalEnds)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    {
        OvLogLimiter limiter(QStringLiteral("short"), 1, 200);
        for (int i = 0; i < 5; ++i)
            limiter.log(QStringLiteral("short line"));
        EXPECT_TRUE(testWaitUntil([&] { return log.contains(QStringLiteral("Left out 4 more line(s) of the kind \"short\"")); }, 10000))
            << qPrintable(log.text());
        EXPECT_EQ(log.count(QStringLiteral("short line")), 1);
    }
    {
        OvLogLimiter limiter(QStringLiteral("long"), 1, 600000);
        for (int i = 0; i < 5; ++i)
            limiter.log(QStringLiteral("long line"));
        OvLogCounts::advanceClockForTest(500000);
        EXPECT_FALSE(log.contains(QStringLiteral("of the kind \"long\""))) << qPrintable(log.text());
        OvLogCounts::advanceClockForTest(100000);
        EXPECT_TRUE(log.contains(QStringLiteral("Left out 4 more line(s) of the kind \"long\"")))
            << qPrintable(log.text());
        // The next line opens another interval.
        EXPECT_TRUE(limiter.log(QStringLiteral("long line")));
    }
    EXPECT_EQ(log.count(QStringLiteral("Left out")), 2);

    {
        OvLogLimiter going(QStringLiteral("going"), 1, 600000);
        for (int i = 0; i < 3; ++i)
            going.log(QStringLiteral("going line"));
    }
    EXPECT_TRUE(log.contains(QStringLiteral("Left out 2 more line(s) of the kind \"going\"")));
}

// Threads that log at once while the writer of counts writes them: every
// line is written or counted exactly once.
TEST(OvLogLimiter, EveryLineOfManyThreadsIsWrittenOrCountedOnce)
{
    TestLogFile log(OV_LOG_INFO);
    ASSERT_TRUE(log.isValid());
    constexpr int kThreads = 4;
    // Enough to cross many 1 ms intervals while the threads contend (a
    // sanitized build, whose every allocation walks the stack, crosses
    // thousands in a few seconds).
    constexpr int kLines = 4000;
    {
        OvLogLimiter limiter(QStringLiteral("busy"), 5, 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&limiter] {
                for (int i = 0; i < kLines; ++i)
                    limiter.log(QStringLiteral("busy line"));
            });
        }
        for (std::thread &thread: threads)
            thread.join();
    }
    const QString text = log.text();
    qint64 total = text.count(QStringLiteral("(WARNING): busy line"));
    static const QRegularExpression leftOut(QStringLiteral("Left out (\\d+) more line\\(s\\) of the kind \"busy\""));
    for (auto it = leftOut.globalMatch(text); it.hasNext();)
        total += it.next().captured(1).toLongLong();
    EXPECT_EQ(total, kThreads * kLines);
}

} // namespace
