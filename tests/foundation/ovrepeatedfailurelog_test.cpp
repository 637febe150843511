#include <gtest/gtest.h>

#include "foundation/ovlogcounts.h"
#include "foundation/ovrepeatedfailurelog.h"
#include "support/testlogfile.h"

namespace {

// A burst of failures is written once and its count when its interval ends,
// though no failure follows; a failure the log's level leaves out changes
// nothing; once an interval passed without a failure, the next one is news.
TEST(OvRepeatedFailureLog, TheCountOfABurstIsToldWhenItsIntervalEnds)
{
    TestLogFile log(OV_LOG_WARNING);
    ASSERT_TRUE(log.isValid());
    OvRepeatedFailureLog failures(QStringLiteral("failed reads"));
    const QString counted = QStringLiteral("(WARNING): Read failed (and %1 more failed reads since the last one written)\r\n");

    for (int i = 0; i < 3; ++i)
        failures.report(QStringLiteral("Read failed"), OV_LOG_WARNING);
    for (int i = 0; i < 5; ++i)
        failures.report(QStringLiteral("Read detail"), OV_LOG_DEBUG);
    EXPECT_EQ(log.count(QStringLiteral("Read failed")), 1);
    OvLogCounts::advanceClockForTest(50000);
    EXPECT_EQ(log.count(QStringLiteral("Read failed")), 1);
    OvLogCounts::advanceClockForTest(10000);
    EXPECT_EQ(log.count(counted.arg(2)), 1) << log.text().toStdString();

    // The count began the next interval.
    failures.report(QStringLiteral("Read failed"), OV_LOG_WARNING);
    EXPECT_EQ(log.count(QStringLiteral("Read failed")), 2);
    OvLogCounts::advanceClockForTest(60000);
    EXPECT_EQ(log.count(counted.arg(1)), 1) << log.text().toStdString();

    // A quiet interval ends the repeats.
    OvLogCounts::advanceClockForTest(60000);
    failures.report(QStringLiteral("Read failed again"), OV_LOG_WARNING);
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Read failed again\r\n")), 1) << log.text().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Read detail")));

    // What is held when the log goes is written then.
    {
        OvRepeatedFailureLog going(QStringLiteral("refusals"));
        for (int i = 0; i < 4; ++i)
            going.report(QStringLiteral("Refused"), OV_LOG_ERROR);
    }
    EXPECT_EQ(log.count(QStringLiteral("(ERROR): Refused (and 3 more refusals since the last one written)\r\n")), 1)
        << log.text().toStdString();
}

} // namespace
