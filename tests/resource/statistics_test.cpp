/*
 * Checks the stream statistics against a clock that moves only when a test moves it, which makes
 * the rates and times exact. The fixture gives the clock to the statistics and resets them before
 * each test; the tests then mix data, events and stops with clock steps and compare the results.
 */
#include <gtest/gtest.h>

#include <memory>

#include "resource/ovstatistics.h"

namespace {

// Statistics driven by a hand-moved clock, starting at a whole second.
class StatisticsTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock comes first, so that the reset takes its start time from nowMs.
        stats.setClockForTest([this] { return nowMs; });
        stats.resetStatistics();
    }

    void advance(qint64 ms) { nowMs += ms; }

    qint64 nowMs = 1700000000000;
    OvStatistics stats;
};

} // namespace

TEST_F(StatisticsTest, SteadyStreamGivesRatesAfterTwoSteps)
{
    // 10000 bytes every 100 ms.
    for (int i = 0; i <= 14; ++i) {
        stats.onData(10000);
        if (i < 7) {
            EXPECT_EQ(stats.getFrameRate(), 0.0f) << "before the first boundary, frame " << i;
            EXPECT_EQ(stats.getBitrateMbps(), 0.0f);
        }
        advance(100);
    }
    // 10000 bytes every 0.1 s are 800000 bits a second, and 800000 / 1048576 = 0.762939453125. The
    // frame size is in units of 1024 bytes, cut to a whole number: 10000 / 1024 = 9.77 gives 9.
    EXPECT_EQ(stats.getFrameRate(), 10.0f);
    EXPECT_EQ(stats.getBitrateMbps(), 0.762939453125f);
    EXPECT_EQ(stats.getAverageFrameSize(), 9);
}

TEST_F(StatisticsTest, EmptyReadsMoveTheWindowUntilRatesFallToZero)
{
    for (int i = 0; i <= 14; ++i) {
        stats.onData(10000);
        advance(100);
    }
    ASSERT_GT(stats.getFrameRate(), 0.0f);
    advance(3 * 700);
    // A single empty read after 2100 ms is enough to bring the rates down.
    stats.onData(0);
    EXPECT_EQ(stats.getFrameRate(), 0.0f);
    EXPECT_EQ(stats.getBitrateMbps(), 0.0f);
    EXPECT_EQ(stats.getAverageFrameSize(), 0) << "no division by a zero frame rate";
}

TEST_F(StatisticsTest, AveragesTreatZeroSecondsAsOne)
{
    stats.onData(131072); // 1 Mbit
    stats.onEvent(1);
    EXPECT_EQ(stats.getUptimeSecs(), 0);
    EXPECT_EQ(stats.getAverageBitrate(), 1.0f);
    EXPECT_EQ(stats.getAverageFrameRate(), 1.0f);
    EXPECT_EQ(stats.getEventsPerHour(1), 3600.0f);
}

TEST_F(StatisticsTest, StoppedStatisticsFreezeTimeAndIgnoreData)
{
    stats.onData(100);
    stats.onData(100);
    advance(2000);
    stats.onStop();
    advance(8000);
    // Two frames in 2 seconds give 1.0; if the 8 seconds after the stop counted, it would be 0.2.
    EXPECT_EQ(stats.getUptimeSecs(), 2);
    EXPECT_EQ(stats.getAverageFrameRate(), 1.0f);

    stats.onData(100);
    stats.onEvent(0);
    stats.setMark();
    EXPECT_EQ(stats.getAverageFrameRate(), 1.0f);
    EXPECT_EQ(stats.getEventCount(0), 0);
    EXPECT_FALSE(stats.isMarked());
}

TEST_F(StatisticsTest, LostConnectionIsClearedByDataWhileRunning)
{
    stats.onStop();
    stats.onLostConnection();
    EXPECT_TRUE(stats.isConnectionLost()) << "set also when stopped";
    advance(5000);
    EXPECT_EQ(stats.getSecsSinceLostConnection(), 5);

    // The reset also sets the statistics running again; stopped ones would ignore the data below.
    stats.resetStatistics();
    stats.onLostConnection();
    stats.onData(0);
    EXPECT_TRUE(stats.isConnectionLost()) << "an empty read is no data";
    stats.onData(1);
    EXPECT_FALSE(stats.isConnectionLost());
}

TEST_F(StatisticsTest, EventsKeepFirstAndLastTimesAcrossReset)
{
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(nowMs);
    stats.onEvent(2);
    advance(1000);
    stats.onEvent(2);
    EXPECT_EQ(stats.getEventCount(2), 2);
    EXPECT_EQ(stats.getEventFirstTime(2), first);
    EXPECT_EQ(stats.getEventLastTime(2), first.addMSecs(1000));

    stats.setMark();
    stats.resetStatistics();
    EXPECT_EQ(stats.getEventCount(2), 0);
    // The count starts over, but the time of the last event stays.
    EXPECT_EQ(stats.getEventLastTime(2), first.addMSecs(1000));
    EXPECT_FALSE(stats.isMarked());

    stats.onEvent(7);
    EXPECT_EQ(stats.getEventCount(7), 0) << "an unknown kind is ignored";
}
