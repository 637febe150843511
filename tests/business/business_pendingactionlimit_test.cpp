#include <gtest/gtest.h>

#include "business/ovpendingactionlimit.h"
#include "foundation/ovlogcounts.h"
#include "support/testlogfile.h"

namespace {

const QString kDropped = QStringLiteral("(WARNING): Dropped ");
const QString kTakenAgain = QStringLiteral("(INFO): Business actions are taken again");

TEST(OvPendingActionLimit, TakesUpToTheLimitAndReportsDropsOnceAMinute)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    OvPendingActionLimit limit(4);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(limit.tryTakeAtForTest(1000)) << i;
    EXPECT_EQ(limit.pending(), 4);

    // The first drop is reported at once; the rest of its minute only counted.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(limit.tryTakeAtForTest(1000 + i * 1000)) << i;
    EXPECT_EQ(log.count(kDropped), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Dropped 1 business action(s): 4 are waiting"))) << qPrintable(log.text());
    EXPECT_FALSE(limit.tryTakeAtForTest(1000 + OvPendingActionLimit::kWarningIntervalMs));
    EXPECT_EQ(log.count(kDropped), 2);
    EXPECT_TRUE(log.contains(QStringLiteral("Dropped 5 business action(s)"))) << qPrintable(log.text());

    // A freed place is taken again at once; recovery is told once half of
    // the places are free.
    limit.release();
    EXPECT_FALSE(log.contains(kTakenAgain));
    EXPECT_TRUE(limit.tryTakeAtForTest(70000));
    EXPECT_FALSE(limit.tryTakeAtForTest(70001));
    limit.release();
    limit.release();
    EXPECT_EQ(limit.pending(), 2);
    EXPECT_EQ(log.count(kTakenAgain), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("taken again; 1 more were dropped since the last warning")))
        << qPrintable(log.text());

    // More releases than takes change nothing.
    for (int i = 0; i < 10; ++i)
        limit.release();
    EXPECT_EQ(limit.pending(), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(limit.tryTakeAtForTest(80000)) << i;
    EXPECT_FALSE(limit.tryTakeAtForTest(80000));
    EXPECT_EQ(log.count(kTakenAgain), 1);
}

// Drops that stop are reported when their minute ends, without waiting
// for a further drop or the recovery.
TEST(OvPendingActionLimit, DropsThatStopAreReportedWhenTheirMinuteEnds)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    OvPendingActionLimit limit(2);
    EXPECT_TRUE(limit.tryTake());
    EXPECT_TRUE(limit.tryTake());
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(limit.tryTake());
    EXPECT_EQ(log.count(kDropped), 1);
    OvLogCounts::advanceClockForTest(OvPendingActionLimit::kWarningIntervalMs - 10000);
    EXPECT_EQ(log.count(kDropped), 1);
    OvLogCounts::advanceClockForTest(10000);
    EXPECT_EQ(log.count(kDropped), 2) << qPrintable(log.text());
    EXPECT_TRUE(log.contains(QStringLiteral("Dropped 3 business action(s): 2 are waiting"))) << qPrintable(log.text());
    limit.release();
    limit.release();
    EXPECT_TRUE(log.contains(QStringLiteral("taken again; 0 more were dropped since the last warning"))) << qPrintable(log.text());
}

} // namespace
