/*
 * Checks how the Quick Sync decoder's loop reacts to the answers of a scripted fake Media SDK:
 * warnings, busy hardware, device failures, unread bytes and a shortage of surfaces. Most tests
 * first decode a key frame normally, then script the answers for the next call and count calls,
 * waits and log lines. Listed answers are used up one by one, while a persistent answer holds
 * until the test changes it. Time is simulated: the fixture's tick is moved by hand and the waits
 * are collected in a list.
 */
#include "quicksync_testsupport.h"

#include "stree/resourcenametable.h"

using namespace qstest;

namespace {

class QuickSyncLoopTest: public QuickSyncFixture
{
protected:
    // Index 0 gives a key frame with parameter sets, any other index a P slice. Index 0 can
    // therefore be used again to restart a stream.
    OvConstCompressedVideoDataPtr frameAt(int index, qint64 timestamp) const
    {
        return packet(index == 0 ? keyFrame() : annexB({handSlice(false)}), timestamp, index == 0);
    }

    double fps(const QuickSyncVideoDecoder &decoder) const
    {
        QVariant value;
        decoder.get(DecoderResource::Fps, value);
        return value.toDouble();
    }
};

} // namespace

// Until ten timestamps are known, the rate comes from the stream: 30000 / 1001, about 29.97. The
// estimate takes over with the eleventh call.
TEST_F(QuickSyncLoopTest, FrameRateIsEstimatedFromTenTimestamps)
{
    auto decoder = makeDecoder();
    for (int i = 0; i < 10; ++i)
        decode(*decoder, frameAt(i, qint64(i) * 40000));
    EXPECT_NEAR(fps(*decoder), 30000.0 / 1001.0, 1e-4) << "the stream's rate until ten timestamps are known";
    decode(*decoder, frameAt(10, 400000));
    // Ten timestamps 40 ms apart span nine frame times: exactly 25.
    EXPECT_NEAR(fps(*decoder), 25.0, 1e-9);
}

TEST_F(QuickSyncLoopTest, InputLaterThanThreeFrameTimesIsLoggedAsDelayed)
{
    auto decoder = makeDecoder();
    // Ten timestamps 40 ms apart: 25 fps from the eleventh call on.
    for (int i = 0; i < 11; ++i)
        decode(*decoder, frameAt(i, qint64(i) * 40000));
    ASSERT_DOUBLE_EQ(fps(*decoder), 25.0);
    EXPECT_FALSE(m_log.contains(QStringLiteral(". Delayed input frame")));
    // At 25 fps a frame lasts 40 ms, so the limit is 120 ms. A gap of exactly 120 is still
    // accepted and 121 is reported.
    m_tick += 120;
    decode(*decoder, frameAt(11, 480000));
    EXPECT_FALSE(m_log.contains(QStringLiteral(". Delayed input frame")));
    m_tick += 121;
    decode(*decoder, frameAt(12, 520000));
    EXPECT_EQ(m_log.count(QStringLiteral("millis since prev input frame 121. Delayed input frame")), 1);
}

TEST_F(QuickSyncLoopTest, ChangedVideoParametersAreReadBackAndTheStepRepeated)
{
    auto decoder = makeDecoder();
    ASSERT_TRUE(decode(*decoder, frameAt(0, 0)));
    EXPECT_DOUBLE_EQ(decoder->getSampleAspectRatio(), 1.0);
    // The warning is given once. The decoder reads the parameters back and repeats the step with
    // the same input, which makes two decode calls for one frame.
    fakemfx::script().decodeAnswers = {MFX_WRN_VIDEO_PARAM_CHANGED};
    fakemfx::script().reportedVideoParam = [](mfxVideoParam &p) {
        p.mfx.FrameInfo.AspectRatioW = 40;
        p.mfx.FrameInfo.AspectRatioH = 33;
    };
    const int calls = fakemfx::counters().decodeCalls;
    EXPECT_TRUE(decode(*decoder, frameAt(1, 40000)));
    EXPECT_EQ(fakemfx::counters().getVideoParamCalls, 1);
    EXPECT_EQ(fakemfx::counters().decodeCalls, calls + 2);
    // The pixel aspect of 40:33, about 1.21, replaces the 1.0 seen before.
    EXPECT_NEAR(decoder->getSampleAspectRatio(), 40.0 / 33.0, 1e-9);
}

TEST_F(QuickSyncLoopTest, BusyHardwareIsWaitedForSevenTimes)
{
    auto decoder = makeDecoder();
    ASSERT_TRUE(decode(*decoder, frameAt(0, 0)));
    // Seven busy answers use up the permitted waits of 5 ms, 35 ms in all, and the call returns
    // without a picture. Three are survived, as the next attempt succeeds.
    fakemfx::script().decodeAnswers.assign(7, MFX_WRN_DEVICE_BUSY);
    m_sleeps.clear();
    EXPECT_FALSE(decode(*decoder, frameAt(1, 40000)));
    EXPECT_EQ(m_sleeps, QList<int>({5, 5, 5, 5, 5, 5, 5}));

    fakemfx::script().decodeAnswers.assign(3, MFX_WRN_DEVICE_BUSY);
    m_sleeps.clear();
    EXPECT_TRUE(decode(*decoder, frameAt(2, 80000)));
    EXPECT_EQ(m_sleeps.size(), 3);
}

// A single device failure is repaired within the call: the session is drained and reopened and the
// same packet is submitted again, so the caller loses no frame.
TEST_F(QuickSyncLoopTest, ADeviceFailureRestartsTheSessionAndDecodesTheFrameAgain)
{
    auto decoder = makeDecoder();
    fakemfx::script().decodeAnswers = {MFX_ERR_DEVICE_FAILED};
    OvDecodedFramePtr out;
    EXPECT_TRUE(decode(*decoder, frameAt(0, 40000), &out));
    EXPECT_EQ(out->pts, 40000);
    EXPECT_EQ(m_log.count(QStringLiteral("QuickSyncVideoDecoder. Critical error occured during Quicksync decode session device operation failure")), 1);
    EXPECT_FALSE(m_log.contains(QStringLiteral("Recursion detected!")));
    EXPECT_EQ(fakemfx::counters().sessionsOpened, 2);
    // The packet was submitted once before and once after the restart.
    EXPECT_EQ(fakemfx::counters().decodeCallsWithData, 2);
    // The drain asked with no bitstream.
    EXPECT_EQ(fakemfx::counters().decodeCalls, 3);
}

TEST_F(QuickSyncLoopTest, AFailureInsideTheRecoveryStopsIt)
{
    auto decoder = makeDecoder();
    // The failure persists, so the repeated decode inside the recovery fails too. It must not
    // start another recovery, or the calls would nest without end.
    fakemfx::script().persistentDecodeAnswer = MFX_ERR_DEVICE_FAILED;
    EXPECT_FALSE(decode(*decoder, frameAt(0, 40000)));
    EXPECT_EQ(m_log.count(QStringLiteral("Critical error occured during Quicksync decode session")), 1);
    EXPECT_EQ(m_log.count(QStringLiteral("QuickSyncVideoDecoder. Recursion detected!")), 2);
    // The next frame tries again.
    fakemfx::script().persistentDecodeAnswer = MFX_ERR_NONE;
    // A key frame is used because decoding after the failed recovery has to start from parameter
    // sets.
    EXPECT_TRUE(decode(*decoder, frameAt(0, 80000)));
}

TEST_F(QuickSyncLoopTest, BytesTheDecoderLeavesAreDropped)
{
    auto decoder = makeDecoder();
    ASSERT_TRUE(decode(*decoder, frameAt(0, 0)));
    // The fake leaves the whole slice unread. Each call drops those bytes instead of carrying them
    // into the next one, and the total adds up over both calls.
    fakemfx::script().persistentDecodeAnswer = fakemfx::kTakeNoBytes;
    const QByteArray slice = annexB({handSlice(false)});
    EXPECT_FALSE(decode(*decoder, frameAt(1, 40000)));
    EXPECT_FALSE(decode(*decoder, frameAt(2, 80000)));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Warning! Intel media decoder left %1 bytes of data (status -10). Dropping these bytes... "
                                              "Total bytes dropped %2")
                                   .arg(slice.size())
                                   .arg(2 * slice.size())));
    // A single refusal in the first cycle is tried again.
    fakemfx::script().persistentDecodeAnswer = MFX_ERR_NONE;
    fakemfx::script().decodeAnswers = {fakemfx::kTakeNoBytes};
    EXPECT_TRUE(decode(*decoder, frameAt(3, 120000)));
}

TEST_F(QuickSyncLoopTest, ASecondPictureInOneCallIsNotHandedOut)
{
    auto decoder = makeDecoder();
    OvDecodedFramePtr out;
    // Two pictures in one packet: the first is returned, the second only logged.
    EXPECT_TRUE(decode(*decoder, packet(keyFrame() + annexB({handSlice(false)}), 40000, true), &out));
    EXPECT_EQ(m_log.count(QStringLiteral("QuickSyncVideoDecoder. Warning! Got second picture from Intel media decoder during single "
                                         "decoding step! Ignoring...")),
              1);
    EXPECT_EQ(fakemfx::counters().picturesOut, 2);
    EXPECT_EQ(out->display_picture_number, 0);
    // Counts the surfaces marked as given out. The ignored picture's surface must not be among
    // them, since no caller holds it and it would never come back.
    int givenOut = 0;
    for (const QuickSyncVideoDecoder::SurfaceStateForTest &surface: decoder->decoderPoolForTest())
        givenOut += surface.givenOut ? 1 : 0;
    EXPECT_EQ(givenOut, 1);
}

TEST_F(QuickSyncLoopTest, RequestsForMoreSurfacesAreBounded)
{
    auto decoder = makeDecoder();
    ASSERT_TRUE(decode(*decoder, frameAt(0, 0)));
    // The SDK asks for another surface every time. The loop stops after 32 attempts and logs once,
    // so such an answer cannot hang the caller.
    fakemfx::script().persistentDecodeAnswer = MFX_ERR_MORE_SURFACE;
    const int calls = fakemfx::counters().decodeCalls;
    EXPECT_FALSE(decode(*decoder, frameAt(1, 40000)));
    EXPECT_EQ(fakemfx::counters().decodeCalls - calls, 32);
    EXPECT_EQ(m_log.count(QStringLiteral("asked for more surfaces")), 1);
}

TEST_F(QuickSyncLoopTest, TheSearchForAFreeSurfaceGivesUpAfterASecond)
{
    // Two surfaces, both kept as references by the Media SDK and handed out.
    fakemfx::script().suggestedSurfaces = 2;
    fakemfx::script().referenceFrames = 2;
    auto decoder = makeDecoder();
    // Both pictures are held until the end of the test, so neither surface can become free during
    // the search.
    OvDecodedFramePtr first;
    OvDecodedFramePtr second;
    ASSERT_TRUE(decode(*decoder, frameAt(0, 0), &first));
    ASSERT_TRUE(decode(*decoder, frameAt(1, 40000), &second));
    m_sleeps.clear();
    EXPECT_FALSE(decode(*decoder, frameAt(2, 80000)));
    // 200 waits of 5 ms make up the second, and the shortage is logged once rather than on every
    // attempt.
    EXPECT_EQ(m_sleeps.size(), 200);
    EXPECT_EQ(m_log.count(QStringLiteral("No empty frame for decoding. Waiting for a frame to get free...")), 1);
    // Giving up must not take back a surface whose picture is still held by the caller.
    EXPECT_FALSE(first->pictureData->isStale());
}

// A timestamp that goes backwards is only logged. The picture still comes out and keeps its own
// value of 40000.
TEST_F(QuickSyncLoopTest, ADecreasingTimestampIsReported)
{
    auto decoder = makeDecoder();
    ASSERT_TRUE(decode(*decoder, frameAt(0, 80000)));
    OvDecodedFramePtr out;
    ASSERT_TRUE(decode(*decoder, frameAt(1, 40000), &out));
    EXPECT_TRUE(m_log.contains(QStringLiteral("QuickSyncVideoDecoder. Warning! timestamp decreased by 40000. Current 90KHz timestamp "
                                              "40000, previous 80000. Ignoring frame...")));
    EXPECT_EQ(out->pts, 40000);
}
