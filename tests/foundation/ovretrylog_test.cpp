#include <gtest/gtest.h>

#include "foundation/ovretrylog.h"
#include "support/testlogfile.h"

namespace {

// A retry loop's attempts, one a second, and what the log says of them.
TEST(OvRetryLog, TellsAFailureOnceCountsItOnceAnIntervalAndItsEndAtInfo)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    qint64 now = 0;
    OvRetryLog retries(60000);
    retries.setClockForTest([&now] { return now; });

    // 150 s of the same failure: told at once, then at 60 s and at 120 s.
    for (; now < 150000; now += 1000)
        retries.failed(QStringLiteral("Can't connect: refused"));
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Can't connect: refused\r\n")), 1) << qPrintable(log.text());
    EXPECT_TRUE(log.contains(QStringLiteral("(WARNING): Can't connect: refused (61 failed attempts in a row)")));
    EXPECT_TRUE(log.contains(QStringLiteral("(WARNING): Can't connect: refused (121 failed attempts in a row)")));
    EXPECT_EQ(log.count(QStringLiteral("(WARNING)")), 3);
    EXPECT_EQ(retries.failedAttempts(), 150);

    // Another reason is news: told at once, and counted afresh.
    retries.failed(QStringLiteral("Can't connect: HTTP 401"));
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Can't connect: HTTP 401\r\n")), 1);
    EXPECT_EQ(retries.failedAttempts(), 1);

    retries.succeeded(QStringLiteral("Connected"));
    EXPECT_TRUE(log.contains(QStringLiteral("(INFO): Connected (after 1 failed attempts)")));
    EXPECT_FALSE(retries.isFailing());
    // A success without a failure before says nothing, unless asked to.
    retries.succeeded(QStringLiteral("Connected quietly"));
    retries.succeeded(QStringLiteral("Loaded"), OvRetryLog::Tell::Always);
    EXPECT_FALSE(log.contains(QStringLiteral("Connected quietly")));
    EXPECT_TRUE(log.contains(QStringLiteral("(INFO): Loaded\r\n")));

    // After a reset the same failure is news again, and no success is told.
    retries.failed(QStringLiteral("Can't connect: refused"));
    retries.reset();
    retries.succeeded(QStringLiteral("Connected after the reset"));
    retries.failed(QStringLiteral("Can't connect: refused"));
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Can't connect: refused\r\n")), 3);
    EXPECT_FALSE(log.contains(QStringLiteral("Connected after the reset")));
}

TEST(OvRetryLog, AReasonTellsRepeatsApartFromTheirText)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    OvRetryLog retries(60000);
    // The texts differ (a count, a time); the reason is the same.
    for (int i = 0; i < 5; ++i)
        retries.failed(QStringLiteral("Bind of port 8000 failed, try %1").arg(i), QStringLiteral("in use"));
    EXPECT_EQ(log.count(QStringLiteral("(WARNING)")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("try 0")));
    // Peer text is taken as it is: no "%1" in it is filled in.
    retries.failed(QStringLiteral("Refused: %1 %2"), QStringLiteral("other"));
    EXPECT_TRUE(log.contains(QStringLiteral("(WARNING): Refused: %1 %2\r\n")));
}

} // namespace
