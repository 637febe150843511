/*
 * Runs the decoder over the fake Media SDK and device and checks how it shares out surfaces and
 * how a session starts, fails and ends. Most tests set the fakes' script first, since it decides
 * pool size, reference frames and failing calls, then feed frames and compare counters, log lines
 * or the pool. Output pictures hold references on their surfaces, so which of them a test keeps or
 * drops decides which surface the next decode gets.
 */
#include <QtCore/QElapsedTimer>

#include "quicksync_testsupport.h"

#include "quicksync/mfxvideosessionex.h"

using namespace qstest;

namespace {

class QuickSyncSessionTest: public QuickSyncFixture
{
protected:
    // Frame 0 carries the parameter sets and an IDR slice, later ones a single non-IDR slice, so a
    // run starts at index 0 and starts there again after the session was closed. Timestamps are
    // 40000 apart: index 3 gives 120000.
    OvConstCompressedVideoDataPtr frameAt(int index) const
    {
        return packet(index == 0 ? keyFrame() : annexB({handSlice(false)}), qint64(index) * 40000, index == 0);
    }
};

} // namespace

TEST_F(QuickSyncSessionTest, AHandedOutSurfaceReturnsByPassAOnceItsPictureIsGone)
{
    fakemfx::script().suggestedSurfaces = 3;
    fakemfx::script().referenceFrames = 0;
    auto decoder = makeDecoder();
    QList<OvDecodedFramePtr> held;
    for (int i = 0; i < 3; ++i) {
        OvDecodedFramePtr out;
        ASSERT_TRUE(decode(*decoder, frameAt(i), &out));
        held << out;
    }
    QVector<QuickSyncVideoDecoder::SurfaceStateForTest> pool = decoder->decoderPoolForTest();
    for (const auto &surface: pool) {
        EXPECT_TRUE(surface.givenOut);
        EXPECT_EQ(surface.locked, 1);
        EXPECT_EQ(surface.externalRefCounter, 2);
    }

    // The first picture is dropped: its surface comes back without making
    // anything stale.
    SurfaceSyncRecord *first = held[0]->pictureData->syncRecord();
    // The decoder keeps the last frame it handed out, which is the third one here, so this drop
    // ends the first picture.
    held[0].clear();
    OvDecodedFramePtr out;
    ASSERT_TRUE(decode(*decoder, frameAt(3), &out));
    EXPECT_EQ(out->pictureData->syncRecord(), first);
    EXPECT_EQ(first->sequenceCounter.loadAcquire(), 0);
    EXPECT_FALSE(out->pictureData->isStale());
    held[0] = out;

    // Every picture is still held: the first surface handed out in pool
    // order is taken from its holders, whose picture turns stale.
    OvDecodedFramePtr taken;
    ASSERT_TRUE(decode(*decoder, frameAt(4), &taken));
    EXPECT_EQ(taken->pictureData->syncRecord(), first);
    EXPECT_EQ(first->sequenceCounter.loadAcquire(), 1);
    EXPECT_TRUE(held[0]->pictureData->isStale());
    EXPECT_FALSE(held[1]->pictureData->isStale());
    EXPECT_FALSE(held[2]->pictureData->isStale());
    EXPECT_FALSE(taken->pictureData->isStale());
    // The stale picture still holds its reference; the new hand-out adds one.
    EXPECT_EQ(first->externalRefCounter.loadAcquire(), 3);
}

TEST_F(QuickSyncSessionTest, APoolLockedByTheMediaSdkHasNothingToOffer)
{
    fakemfx::script().suggestedSurfaces = 3;
    // As many reference frames as surfaces: after three frames each surface is locked by the fake,
    // though no picture is handed out, as the output pointer is null.
    fakemfx::script().referenceFrames = 3;
    auto decoder = makeDecoder();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(decoder->decode(frameAt(i), nullptr));
    EXPECT_EQ(decoder->findUnusedSurfaceForTest(false), -1);
    // A failed search must leave the counters alone, or pictures would turn stale although no
    // surface was reused.
    for (const auto &surface: decoder->decoderPoolForTest())
        EXPECT_EQ(surface.sequenceCounter, 0);
    EXPECT_EQ(decoder->findUnusedSurfaceForTest(true), 0);
}

TEST_F(QuickSyncSessionTest, ASurfaceStillReadIsSkippedAfterTheBoundAndOutlivesTheSession)
{
    QuickSyncVideoDecoder::setUsageWaitLimitForTest(30);
    fakemfx::script().suggestedSurfaces = 2;
    fakemfx::script().referenceFrames = 0;
    auto decoder = makeDecoder();
    OvDecodedFramePtr read;
    OvDecodedFramePtr other;
    ASSERT_TRUE(decode(*decoder, frameAt(0), &read));
    ASSERT_TRUE(decode(*decoder, frameAt(1), &other));
    SurfaceSyncRecord *record = read->pictureData->syncRecord();
    // Plays a reader in the middle of the first surface. Both surfaces are held, so the next
    // decode has to take one back: the first is waited for and given up, then the second is taken
    // and its picture turns stale.
    record->usageCounter.fetchAndAddOrdered(1);

    OvDecodedFramePtr next;
    ASSERT_TRUE(decode(*decoder, frameAt(2), &next));
    EXPECT_NE(next->pictureData->syncRecord(), record) << "the surface being read is skipped";
    EXPECT_TRUE(other->pictureData->isStale());
    EXPECT_EQ(m_log.count(QStringLiteral("is still being read after 30 ms")), 1);

    QElapsedTimer timer;
    timer.start();
    // The reader's mark is still set while the session closes, so the close must end without it.
    // It empties the pool, but the surfaces live on with their pictures.
    decoder->closeSessionForTest();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(decoder->decoderPoolForTest().isEmpty());
    EXPECT_EQ(fakemfx::counters().sessionsOpen, 0);
    // The picture keeps its surface readable.
    IDirect3DSurface9 *surface = static_cast<D3DPictureData *>(read->pictureData.data())->getSurface();
    // Two rows of 16 luma bytes and one interleaved chroma row of 16 make 48 bytes.
    EXPECT_EQ(surfaceBytes(surface, 0, 16, 2).size(), 16 * 2 + 16);
    record->usageCounter.fetchAndSubOrdered(1);
    EXPECT_GT(fakedevice::counters().liveSurfaces, 0);
    read.clear();
    other.clear();
    next.clear();
    decoder.reset(); // it keeps the last frame it handed out
    EXPECT_EQ(fakedevice::counters().liveSurfaces, 0);
}

TEST_F(QuickSyncSessionTest, ClosingANeverInitialisedDecoderChangesOnlyTheState)
{
    auto decoder = makeDecoder();
    decoder->closeSessionForTest();
    EXPECT_EQ(decoder->stateForTest(), QuickSyncVideoDecoder::Uninitialized);
    EXPECT_EQ(fakemfx::counters().initCalls, 0);
    EXPECT_EQ(fakemfx::counters().decodeResets, 0);
}

TEST_F(QuickSyncSessionTest, SetUpFailuresAreLoggedAndTheNextFrameTriesAgain)
{
    struct Case
    {
        const char *name;
        std::function<void()> script;
        const char *message;
        // How many sessions the fake has opened by the time the step fails: 0 when Init itself is
        // refused, 1 for the later steps.
        int sessionsOpened;
    };
    const Case cases[] = {
        {"session", [] { fakemfx::script().initStatus = MFX_ERR_UNSUPPORTED; },
         "Failed to create Intel media SDK session. Status undeveloped feature", 0},
        {"device manager", [] { fakemfx::script().setHandleStatus = MFX_ERR_INVALID_HANDLE; },
         "Failed to set IDirect3DDeviceManager9 pointer to MFX session. Status invalid handle", 1},
        {"buffer allocator", [] { fakemfx::script().setBufferAllocatorStatus = MFX_ERR_UNSUPPORTED; },
         "Failed to set buffer allocator to Intel media SDK session. Status undeveloped feature", 1},
        {"frame allocator", [] { fakemfx::script().setFrameAllocatorStatus = MFX_ERR_INVALID_HANDLE; },
         "Failed to set frame allocator to Intel media SDK session. Status invalid handle", 1},
        {"surface query", [] { fakemfx::script().queryIOSurfStatus = MFX_ERR_INVALID_VIDEO_PARAM; },
         "Failed to query surface information for decoding from Intel media SDK session. Status invalid video parameters", 1},
        {"decoder", [] { fakemfx::script().decodeInitStatus = MFX_ERR_MEMORY_ALLOC; },
         "Failed to initialize Intel media SDK decoder. Status failed to allocate memory", 1},
    };
    for (const Case &c: cases) {
        // Each case starts with zeroed counters and a default script. The log is not emptied here,
        // which works because the messages all differ.
        fakemfx::reset();
        c.script();
        auto decoder = makeDecoder();
        EXPECT_FALSE(decode(*decoder, frameAt(0))) << c.name;
        EXPECT_TRUE(m_log.contains(QLatin1String(c.message))) << c.name;
        EXPECT_EQ(fakemfx::counters().sessionsOpened, c.sessionsOpened) << c.name;
        EXPECT_TRUE(decoder->decoderPoolForTest().isEmpty()) << c.name;
        EXPECT_EQ(fakedevice::counters().liveSurfaces, 0) << c.name;
        const int opened = fakemfx::counters().sessionsOpened;
        // A failure may leave the session open for the next attempt. The retry then reuses it and
        // the total stays, for example, 1; otherwise it opens another and 1 becomes 2, or 0
        // becomes 1 when Init had failed.
        const bool sessionKept = fakemfx::counters().sessionsOpen == 1;

        fakemfx::Script &script = fakemfx::script();
        // Restores the default answers only; fakemfx::reset() would also clear the counters
        // compared afterwards.
        script = fakemfx::Script();
        EXPECT_TRUE(decode(*decoder, frameAt(0))) << c.name;
        EXPECT_EQ(fakemfx::counters().sessionsOpened, sessionKept ? opened : opened + 1) << c.name;
    }
}

TEST_F(QuickSyncSessionTest, AParentSessionIsClonedAndJoined)
{
    MFXVideoSessionEx parent;
    mfxVersion version = {{0, 1}};
    ASSERT_EQ(parent.Init(MFX_IMPL_AUTO_ANY, &version), MFX_ERR_NONE);
    {
        auto decoder = makeDecoder(nullptr, &parent);
        EXPECT_TRUE(decode(*decoder, frameAt(0)));
        EXPECT_EQ(fakemfx::counters().clones, 1);
        EXPECT_EQ(fakemfx::counters().joins, 1);
    }
    // Leaving the scope destroyed the decoder, which must detach its session from the parent while
    // that is still open.
    EXPECT_EQ(fakemfx::counters().disjoins, 1);

    fakemfx::script().cloneStatus = MFX_ERR_UNSUPPORTED;
    auto decoder = makeDecoder(nullptr, &parent);
    EXPECT_FALSE(decode(*decoder, frameAt(0)));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Failed to clone parent Intel media SDK session. Status undeveloped feature")));
    // The decoder was given a plain pointer to the parent, so it goes first.
    decoder.reset();
    parent.Close();
}

TEST_F(QuickSyncSessionTest, ADecoderWithoutSurfaceAllocatorStillStarts)
{
    fakedevice::script().getVideoServiceResult = E_NOINTERFACE;
    auto decoder = makeDecoder();
    // The failure is reported while the decoder is built; it shows in a result only when a frame
    // is decoded.
    EXPECT_TRUE(m_log.contains(QStringLiteral("Failed to initialize DXVA frame surface allocator. E_NOINTERFACE")));
    EXPECT_FALSE(decode(*decoder, frameAt(0)));
    EXPECT_TRUE(decoder->decoderPoolForTest().isEmpty());
}

TEST_F(QuickSyncSessionTest, TheDecoderCountsInTheUsageWatcherWhileItLives)
{
    auto decoder = makeDecoder();
    EXPECT_EQ(m_watcher->currentSessionCount(), 0u);
    ASSERT_TRUE(decode(*decoder, frameAt(0)));
    EXPECT_EQ(m_watcher->currentSessionCount(), 1u);
    // A second session of the same decoder must not count twice: the registration is tied to the
    // decoder and ends with its destruction.
    decoder->closeSessionForTest();
    ASSERT_TRUE(decode(*decoder, frameAt(0)));
    EXPECT_EQ(m_watcher->currentSessionCount(), 1u) << "registered once";
    decoder.reset();
    EXPECT_EQ(m_watcher->currentSessionCount(), 0u);
}

TEST_F(QuickSyncSessionTest, TheDecoderLeavesTheWatcherBeforeItsSessionCloses)
{
    // The watcher's thread reads a registered decoder at any moment; once
    // the session starts to close, the decoder is no longer whole.
    auto decoder = makeDecoder();
    ASSERT_TRUE(decode(*decoder, frameAt(0)));
    ASSERT_EQ(m_watcher->currentSessionCount(), 1u);
    // 99 is no count that can come up here, so a callback that never ran fails the last check as
    // well.
    quint64 registeredAtClose = 99;
    fakemfx::script().onSessionClose = [&] { registeredAtClose = m_watcher->currentSessionCount(); };
    decoder.reset();
    // The callback refers to local variables and must not outlive them.
    fakemfx::script().onSessionClose = nullptr;
    EXPECT_EQ(registeredAtClose, 0u);
}

TEST(QuickSyncStatusTextTest, Texts)
{
    EXPECT_EQ(QuickSyncVideoDecoder::statusText(MFX_ERR_MORE_SURFACE), QStringLiteral("expect more surface at output"));
    EXPECT_EQ(QuickSyncVideoDecoder::statusText(MFX_ERR_NONE), QStringLiteral("no error"));
    EXPECT_EQ(QuickSyncVideoDecoder::statusText(MFX_WRN_IN_EXECUTION), QStringLiteral("the previous asynchrous operation is in execution"));
    EXPECT_EQ(QuickSyncVideoDecoder::statusText(MFX_ERR_MORE_BITSTREAM), QStringLiteral("expect more bitstream buffers at output"));
    // Values without a text of their own share one fallback, on the warning side and the error
    // side alike.
    EXPECT_EQ(QuickSyncVideoDecoder::statusText(mfxStatus(10)), QStringLiteral("unknown error"));
    EXPECT_EQ(QuickSyncVideoDecoder::statusText(mfxStatus(-19)), QStringLiteral("unknown error"));
}
