#include <gtest/gtest.h>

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

// The count of a burst comes soon after it, without waiting for the next
// line of its kind: once its interval has ended, or once no line has come for
// a while when the interval is long. A limiter that goes writes what it still
// holds.
TEST(OvLogLimiter, TheCountOfABurstIsWrittenSoonAfterItEnds)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    struct Case
    {
        const char *kind;
        int intervalMs;
    };
    for (const Case &c: {Case{"short", 200}, Case{"long", 600000}}) {
        SCOPED_TRACE(c.kind);
        OvLogLimiter limiter(QString::fromLatin1(c.kind), 1, c.intervalMs);
        const QString line = QStringLiteral("%1 line").arg(QLatin1String(c.kind));
        for (int i = 0; i < 5; ++i)
            limiter.log(line);
        const QString count = QStringLiteral("Left out 4 more line(s) of the kind \"%1\"").arg(QLatin1String(c.kind));
        EXPECT_TRUE(testWaitUntil([&] { return log.contains(count); }, 10000)) << qPrintable(log.text());
        EXPECT_EQ(log.count(line), 1);
    }
    EXPECT_EQ(log.count(QStringLiteral("Left out")), 2);

    {
        OvLogLimiter going(QStringLiteral("going"), 1, 600000);
        for (int i = 0; i < 3; ++i)
            going.log(QStringLiteral("going line"));
    }
    EXPECT_TRUE(log.contains(QStringLiteral("Left out 2 more line(s) of the kind \"going\"")));
}

} // namespace
