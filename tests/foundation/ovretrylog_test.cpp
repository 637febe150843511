#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include "foundation/ovlogcounts.h"
#include "foundation/ovretrylog.h"
#include "support/testlogfile.h"

namespace {

// The lines of a level, in order.
QStringList linesOf(const TestLogFile &log, const QString &level)
{
    QStringList lines;
    for (const QString &line: log.text().split(QStringLiteral("\r\n"))) {
        const int at = line.indexOf(QStringLiteral("(%1): ").arg(level));
        if (at >= 0)
            lines.append(line.mid(at + level.size() + 4));
    }
    return lines;
}

// A retry loop's attempts, one a second on the family's clock, and what the
// log says of them: the count comes when the interval ends, without waiting
// for the next attempt.
TEST(OvRetryLog, TellsAFailureOnceCountsItOnceAnIntervalAndItsEndAtInfo)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    OvRetryLog retries(60000);

    // 150 s of the same failure: told at once, then at 60 s and at 120 s.
    for (int second = 0; second < 150; ++second) {
        retries.failed(QStringLiteral("Can't connect: refused"));
        OvLogCounts::advanceClockForTest(1000);
    }
    EXPECT_EQ(linesOf(log, QStringLiteral("WARNING")),
              QStringList({QStringLiteral("Can't connect: refused"),
                           QStringLiteral("Can't connect: refused (60 failed attempts in a row)"),
                           QStringLiteral("Can't connect: refused (120 failed attempts in a row)")}))
        << log.text().toStdString();
    EXPECT_EQ(retries.failedAttempts(), 150);

    // Another reason is news, told at once; the count goes on.
    retries.failed(QStringLiteral("Can't connect: HTTP 401"));
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Can't connect: HTTP 401\r\n")), 1);
    EXPECT_EQ(retries.failedAttempts(), 151);

    // The success names what no line told since the last count.
    retries.succeeded(QStringLiteral("Connected"));
    EXPECT_TRUE(log.contains(QStringLiteral("(INFO): Connected (after 151 failed attempts), of them 30 with "
                                            "\"Can't connect: refused\"\r\n")))
        << log.text().toStdString();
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

// Reasons that take turns are no news once told: each is written at most
// once an interval, and every count covers every failure since the last
// success.
TEST(OvRetryLog, ReasonsInTurnAreToldOnceAndCountedTogether)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    OvRetryLog retries(60000);
    for (int second = 0; second < 200; ++second) {
        const QString status = second % 2 == 0 ? QStringLiteral("500") : QStringLiteral("503");
        retries.failed(QStringLiteral("Can't connect to Vantrel: HTTP ") + status);
        OvLogCounts::advanceClockForTest(1000);
    }
    retries.succeeded(QStringLiteral("Connected to Vantrel"));
    EXPECT_EQ(linesOf(log, QStringLiteral("WARNING")),
              QStringList({QStringLiteral("Can't connect to Vantrel: HTTP 500"),
                           QStringLiteral("Can't connect to Vantrel: HTTP 503"),
                           QStringLiteral("Can't connect to Vantrel: HTTP 503 (60 failed attempts in a row), "
                                          "of them 29 with \"Can't connect to Vantrel: HTTP 500\""),
                           QStringLiteral("Can't connect to Vantrel: HTTP 503 (120 failed attempts in a row), "
                                          "of them 30 with \"Can't connect to Vantrel: HTTP 500\""),
                           QStringLiteral("Can't connect to Vantrel: HTTP 503 (180 failed attempts in a row), "
                                          "of them 30 with \"Can't connect to Vantrel: HTTP 500\"")}))
        << log.text().toStdString();
    EXPECT_EQ(linesOf(log, QStringLiteral("INFO")),
              QStringList({QStringLiteral("Connected to Vantrel (after 200 failed attempts), of them 10 with "
                                          "\"Can't connect to Vantrel: HTTP 500\", 10 with \"Can't connect to Vantrel: HTTP 503\"")}));

    // A reason of each attempt (a peer that varies its text) is news a few
    // times an interval at most; the rest is counted.
    for (int second = 0; second < 30; ++second) {
        retries.failed(QStringLiteral("Refused, try %1").arg(second));
        OvLogCounts::advanceClockForTest(1000);
    }
    OvLogCounts::advanceClockForTest(30000);
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Refused, try ")), OvRetryLog::kMaxReasons + 1)
        << log.text().toStdString();
    // The count names the reasons it counts, up to a bound.
    EXPECT_TRUE(log.contains(QStringLiteral("(WARNING): Refused, try 29 (30 failed attempts in a row), of them "
                                            "1 with \"Refused, try 10\", 1 with \"Refused, try 11\"")))
        << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("1 with \"Refused, try ")), OvRetryLog::kMaxCountedReasons);
    EXPECT_TRUE(log.contains(QStringLiteral(", 6 with other reasons\r\n"))) << log.text().toStdString();

    // The same with an interval that does not fall on the attempts: a
    // reason that the pending count covers is no news either.
    TestLogFile shortLog;
    ASSERT_TRUE(shortLog.isValid());
    OvRetryLog often(2500);
    for (int second = 0; second < 20; ++second) {
        often.failed(second % 2 == 0 ? QStringLiteral("Failed: 500") : QStringLiteral("Failed: 503"));
        OvLogCounts::advanceClockForTest(1000);
    }
    const QStringList lines = linesOf(shortLog, QStringLiteral("WARNING"));
    EXPECT_EQ(lines.mid(0, 2), QStringList({QStringLiteral("Failed: 500"), QStringLiteral("Failed: 503")}));
    EXPECT_EQ(lines.filter(QStringLiteral("failed attempts in a row")).size(), lines.size() - 2) << shortLog.text().toStdString();
    EXPECT_GE(lines.size(), 2 + 5) << shortLog.text().toStdString();
}

// Reasons that take turns, one attempt every 250 ms, over three intervals of
// 6 s: in each interval every reason that failed is named by a line of that
// interval (news, or the count at its end), and the lines stay few.
TEST(OvRetryLog, EveryReasonThatFailedIsNamedInEachInterval)
{
    constexpr int kIntervalMs = 6000;
    constexpr int kAttemptMs = 250;
    const struct
    {
        const char *name;
        QList<int> statuses;
    } cases[] = {
        {"two reasons", {500, 503}},
        {"twelve reasons", {500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511, 429}},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        TestLogFile log;
        ASSERT_TRUE(log.isValid());
        OvRetryLog retries(kIntervalMs);
        int attempt = 0;
        for (int interval = 0; interval < 3; ++interval) {
            SCOPED_TRACE(interval);
            const int linesBefore = linesOf(log, QStringLiteral("WARNING")).size();
            QSet<int> failed;
            for (int i = 0; i < kIntervalMs / kAttemptMs; ++i, ++attempt) {
                const int status = c.statuses[attempt % c.statuses.size()];
                failed.insert(status);
                retries.failed(QStringLiteral("Can't connect to Vantrel: HTTP %1 Failed").arg(status));
                // The interval's count is written as the last advance ends
                // it.
                OvLogCounts::advanceClockForTest(kAttemptMs);
            }
            const QStringList lines = linesOf(log, QStringLiteral("WARNING")).mid(linesBefore);
            EXPECT_LE(lines.size(), OvRetryLog::kMaxReasons + 1) << log.text().toStdString();
            for (const int status: failed) {
                EXPECT_FALSE(lines.filter(QStringLiteral("HTTP %1 Failed").arg(status)).isEmpty())
                    << "HTTP " << status << " is not named:\n" << log.text().toStdString();
            }
        }
        EXPECT_EQ(retries.failedAttempts(), attempt);
    }
}

// A count line that named many reasons leaves the news budget as it was:
// a reason new after it is told at once, not by the next count.
TEST(OvRetryLog, ANewReasonAfterACountOfManyReasonsIsNews)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    OvRetryLog retries(60000);
    // Eight reasons are news at once; ten more, within the minute, are
    // counted and named by its count.
    for (int reason = 1; reason <= OvRetryLog::kMaxReasons + 10; ++reason) {
        retries.failed(QStringLiteral("Refused: reason %1").arg(reason));
        if (reason > OvRetryLog::kMaxReasons)
            OvLogCounts::advanceClockForTest(1000);
    }
    OvLogCounts::advanceClockForTest(50000);
    const QStringList counts = linesOf(log, QStringLiteral("WARNING")).filter(QStringLiteral("failed attempts in a row"));
    ASSERT_EQ(counts.size(), 1) << log.text().toStdString();
    ASSERT_GE(counts[0].count(QStringLiteral(" with \"Refused: reason ")), OvRetryLog::kMaxReasons) << log.text().toStdString();

    OvLogCounts::advanceClockForTest(1000);
    retries.failed(QStringLiteral("Refused: a new reason"));
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Refused: a new reason\r\n")), 1) << log.text().toStdString();
}

// A success ends the failures before their count is due: its line names the
// reasons of the failures that no line told, as the count would have.
TEST(OvRetryLog, TheSuccessNamesTheReasonsItCounts)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    OvRetryLog retries(60000);
    const QList<int> statuses = {500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511, 429};
    for (int second = 0; second < 100; ++second) {
        retries.failed(QStringLiteral("Can't connect to Vantrel: HTTP %1").arg(statuses[second % statuses.size()]));
        OvLogCounts::advanceClockForTest(1000);
    }
    retries.succeeded(QStringLiteral("Connected to Vantrel"));
    const QStringList infos = linesOf(log, QStringLiteral("INFO"));
    ASSERT_EQ(infos.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(infos[0].startsWith(QStringLiteral("Connected to Vantrel (after 100 failed attempts), of them ")))
        << infos[0].toStdString();
    // Attempts 61 to 100 went by the reasons in turn: 3 or 4 of each.
    for (const int status: statuses) {
        EXPECT_TRUE(infos[0].contains(QRegularExpression(
            QStringLiteral("[34] with \"Can't connect to Vantrel: HTTP %1\"").arg(status))))
            << status << ": " << infos[0].toStdString();
    }

    // A success right after a count has nothing more to name.
    for (int second = 0; second < 60; ++second) {
        retries.failed(QStringLiteral("Refused"));
        OvLogCounts::advanceClockForTest(1000);
    }
    retries.succeeded(QStringLiteral("Accepted"));
    EXPECT_TRUE(log.contains(QStringLiteral("(INFO): Accepted (after 60 failed attempts)\r\n"))) << log.text().toStdString();
}

// What the count holds is told however the failures end: when the interval
// ends (the loop stopped trying), at a reset and when the log goes. New
// settings make the next failure news and keep the count.
TEST(OvRetryLog, NoCountIsLost)
{
    TestLogFile log;
    ASSERT_TRUE(log.isValid());
    {
        OvRetryLog retries(60000);
        for (int i = 0; i < 5; ++i)
            retries.failed(QStringLiteral("Burst"));
        OvLogCounts::advanceClockForTest(50000);
        EXPECT_FALSE(log.contains(QStringLiteral("failed attempts"))) << log.text().toStdString();
        OvLogCounts::advanceClockForTest(10000);
        EXPECT_TRUE(log.contains(QStringLiteral("(WARNING): Burst (5 failed attempts in a row)\r\n"))) << log.text().toStdString();

        retries.failed(QStringLiteral("At reset"));
        retries.failed(QStringLiteral("At reset"));
        retries.reset();
        EXPECT_TRUE(log.contains(QStringLiteral("(WARNING): At reset (7 failed attempts in a row)\r\n"))) << log.text().toStdString();

        retries.failed(QStringLiteral("Refused by the settings"));
        retries.renew();
        retries.failed(QStringLiteral("Refused by the settings"));
        EXPECT_EQ(log.count(QStringLiteral("(WARNING): Refused by the settings\r\n")), 2);
        retries.succeeded(QStringLiteral("Accepted"));
        EXPECT_TRUE(log.contains(QStringLiteral("(INFO): Accepted (after 2 failed attempts)\r\n")));

        retries.failed(QStringLiteral("Gone"), QString(), OV_LOG_ERROR);
        retries.failed(QStringLiteral("Gone"), QString(), OV_LOG_ERROR);
        EXPECT_TRUE(log.contains(QStringLiteral("(ERROR): Gone\r\n")));
    }
    EXPECT_TRUE(log.contains(QStringLiteral("(ERROR): Gone (2 failed attempts in a row)\r\n"))) << log.text().toStdString();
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
