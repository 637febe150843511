/*
 * Feeds H.264 packets to the Quick Sync decoder on top of a scripted fake Media SDK and checks the
 * pictures, their timestamps and the decoder's state. A packet goes in through decode, which
 * returns true when a picture comes out; a null packet drains what is still held back. The script
 * decides the output delay and what is recorded, so it is set before the decode call it should
 * affect. The counters show which calls reached the SDK. Streams are either built by hand from
 * parameter sets and slices or taken from a reference stream whose software decode supplies the
 * expected pixels.
 */
#include "quicksync_testsupport.h"

#include "stree/resourcenametable.h"

using namespace qstest;

namespace {

class QuickSyncDecodeTest: public QuickSyncFixture
{
};

// The stream's frames as packets: hand-made 1920x1080, an IDR then P slices.
QList<OvConstCompressedVideoDataPtr> handStream(int frames, const QByteArray &first)
{
    // Timestamps start at 1000000 and grow by 40000 per frame, so frame 2 has 1080000. Distinct
    // values let a test match each picture to its packet.
    QList<OvConstCompressedVideoDataPtr> packets;
    for (int i = 0; i < frames; ++i)
        packets << packet(i == 0 ? first : annexB({handSlice(false)}), 1000000 + qint64(i) * 40000, i == 0);
    return packets;
}

// A second sequence parameter set, of 1280x720 (no cropping).
SpsFields sps1280x720()
{
    SpsFields sps;
    // The id has to differ from the 0 of the default set, because the decoder reports a change of
    // id before it sets itself up again.
    sps.id = 1;
    // Sizes are counted in 16-pixel macroblocks: 80 * 16 = 1280 and 45 * 16 = 720. As 720 is a
    // whole number of macroblocks, no bottom cropping is needed.
    sps.widthMbs = 80;
    sps.heightMapUnits = 45;
    sps.cropBottom = 0;
    return sps;
}

} // namespace

// With a delay of two, calls 0 and 1 return nothing, calls 2 to 4 return pictures 0 to 2, and
// draining returns the last two.
TEST_F(QuickSyncDecodeTest, OnePicturePerFrameAfterTheDelay)
{
    fakemfx::script().outputDelay = 2;
    auto decoder = makeDecoder();
    const QList<OvConstCompressedVideoDataPtr> packets = handStream(5, keyFrame());
    QList<OvDecodedFramePtr> pictures;
    for (int i = 0; i < packets.size(); ++i) {
        OvDecodedFramePtr out;
        const bool decoded = decode(*decoder, packets[i], &out);
        EXPECT_EQ(decoded, i >= 2) << i;
        if (decoded)
            pictures << out;
    }
    // Null packets are sent until decode returns false, which is how the end of the drain shows.
    for (OvDecodedFramePtr out; decode(*decoder, OvConstCompressedVideoDataPtr(), &out);)
        pictures << out;
    ASSERT_EQ(pictures.size(), 5);
    for (int i = 0; i < pictures.size(); ++i) {
        const OvDecodedFrame &frame = *pictures[i];
        // The delayed picture carries the timestamp of the packet it was decoded from, not that of
        // the packet whose call returned it.
        EXPECT_EQ(frame.pts, packets[i]->timestamp);
        EXPECT_EQ(frame.pkt_dts, packets[i]->timestamp);
        EXPECT_EQ(frame.format, 25);
        EXPECT_EQ(frame.flags & 0x4000, 0x4000);
        EXPECT_EQ(frame.width, 1920);
        EXPECT_EQ(frame.height, 1080);
        EXPECT_EQ(frame.display_picture_number, i);
        EXPECT_EQ(frame.interlaced_frame, 0);
        ASSERT_TRUE(frame.pictureData);
        EXPECT_EQ(frame.pictureData->type(), OvAbstractPictureDataRef::Direct3DSurface);
        EXPECT_EQ(frame.pictureData->cropRect(), QRect(0, 0, 1920, 1080));
        EXPECT_FALSE(frame.pictureData->isStale());
        // The hand-out itself and the live picture.
        EXPECT_EQ(frame.pictureData->syncRecord()->externalRefCounter.loadAcquire(), 2);
        EXPECT_NE(static_cast<D3DPictureData *>(frame.pictureData.data())->getSurface(), nullptr);
    }
    EXPECT_EQ(decoder->getPixelFormat(), 25);
    EXPECT_EQ(decoder->targetMemoryType(), 2);
    EXPECT_EQ(decoder->getDecoderCaps(), 5u);
    EXPECT_EQ(decoder->lastFrame(), nullptr);
    // Two calls went by without a picture, yet the delay is logged once, with the first picture.
    EXPECT_EQ(m_log.count(QStringLiteral("QuickSyncVideoDecoder. First decoded frame delayed for")), 1);
    // Dropping a picture gives its reference back.
    SurfaceSyncRecord *record = pictures[0]->pictureData->syncRecord();
    // The record was fetched beforehand because it cannot be reached through a dropped picture.
    // The count falls from 2 to 1, which leaves the hand-out's own reference.
    pictures[0].clear();
    EXPECT_EQ(record->externalRefCounter.loadAcquire(), 1);
}

// Compares every picture, pixel by pixel, with a software decode of the same stream.
TEST_F(QuickSyncDecodeTest, PicturesEqualTheReferenceDecode)
{
    fakemfx::script().fillPixels = true;
    const QList<dectest::Unit> units = dectest::split(dectest::highStream().bytes, AV_CODEC_ID_H264);
    const QList<dectest::Picture> reference = dectest::referenceDecode(units, AV_CODEC_ID_H264, dectest::Threading());
    // One picture per unit is needed because later loops use the same index for units and
    // pictures.
    ASSERT_EQ(reference.size(), units.size());
    auto decoder = makeDecoder();
    QList<OvDecodedFramePtr> pictures;
    for (const dectest::Unit &unit: units) {
        OvDecodedFramePtr out;
        if (decode(*decoder, dectest::packet(unit, 28), &out))
            pictures << out;
    }
    for (OvDecodedFramePtr out; decode(*decoder, OvConstCompressedVideoDataPtr(), &out);)
        pictures << out;
    ASSERT_EQ(pictures.size(), reference.size());
    // In display order, each with the time stamp of its own frame (the
    // units are stamped in decoding order).
    QList<qint64> inputTimes;
    QList<qint64> outputTimes;
    for (int i = 0; i < units.size(); ++i) {
        inputTimes << units[i].timestamp();
        outputTimes << pictures[i]->pts;
    }
    EXPECT_NE(outputTimes, inputTimes) << "the stream has B frames";
    // Sorting removes the effect of reordering. Equality then means that each input timestamp came
    // out exactly once, with none lost or repeated.
    std::sort(outputTimes.begin(), outputTimes.end());
    EXPECT_EQ(outputTimes, inputTimes);
    for (int i = 0; i < pictures.size(); ++i) {
        auto *picture = static_cast<D3DPictureData *>(pictures[i]->pictureData.data());
        // Only the visible 1920 x 1080 area is read, so padding lines below it cannot cause a
        // mismatch.
        const QByteArray bytes = surfaceBytes(picture->getSurface(), 0, 1920, 1080);
        // The comparison is done inside EXPECT_TRUE so that a failure does not print two buffers
        // of about 3 MB each.
        EXPECT_TRUE(bytes == toNv12(reference[i])) << "picture " << i;
    }
}

// Passing no output frame still decodes and synchronizes the picture, but no surface may be marked
// as given out. Nobody would ever return it, and the pool would be short of one surface.
TEST_F(QuickSyncDecodeTest, WithoutAnOutputFrameThePictureIsSynchronisedAndKept)
{
    auto decoder = makeDecoder();
    EXPECT_TRUE(decoder->decode(packet(keyFrame(), 40000, true), nullptr));
    EXPECT_EQ(fakemfx::counters().syncCalls, 1);
    for (const QuickSyncVideoDecoder::SurfaceStateForTest &surface: decoder->decoderPoolForTest()) {
        EXPECT_FALSE(surface.givenOut);
        EXPECT_EQ(surface.externalRefCounter, 0);
    }
}

// Before initialization a null or empty packet does nothing, as there are no parameters to set up
// from. Afterwards a null packet drains the decoder.
TEST_F(QuickSyncDecodeTest, EmptyFramesBeforeAndAfterInitialisation)
{
    auto decoder = makeDecoder();
    EXPECT_FALSE(decode(*decoder, OvConstCompressedVideoDataPtr()));
    EXPECT_FALSE(decode(*decoder, packet(QByteArray(), 0)));
    EXPECT_EQ(fakemfx::counters().initCalls, 0);
    EXPECT_EQ(fakemfx::counters().decodeCalls, 0);

    fakemfx::script().outputDelay = 1;
    EXPECT_FALSE(decode(*decoder, packet(keyFrame(), 40000, true)));
    OvDecodedFramePtr out;
    // The key frame was held back by the delay of one and comes out here. The next null packet
    // finds nothing left and returns false.
    EXPECT_TRUE(decode(*decoder, OvConstCompressedVideoDataPtr(), &out));
    EXPECT_EQ(out->pts, 40000);
    EXPECT_FALSE(decode(*decoder, OvConstCompressedVideoDataPtr()));
}

// In this mode the first key frame only sets the decoder up and its slices are not submitted, so a
// picture needs another key frame once the mode is off.
TEST_F(QuickSyncDecodeTest, InitialiseOnlyDecodesNothing)
{
    auto decoder = makeDecoder();
    decoder->setInitializeOnly(true);
    EXPECT_FALSE(decode(*decoder, packet(keyFrame(), 40000, true)));
    decoder->setInitializeOnly(false);
    EXPECT_EQ(decoder->stateForTest(), QuickSyncVideoDecoder::Decoding);
    EXPECT_EQ(fakemfx::counters().decodeCalls, 0);
    EXPECT_TRUE(decode(*decoder, packet(keyFrame(), 80000, true)));
}

TEST_F(QuickSyncDecodeTest, LengthPrefixedInputIsConvertedIntoTheDecodersOwnBuffer)
{
    const QByteArray sps = handSps(SpsFields());
    const QByteArray pps = handPps();
    // Both prefix sizes are run because the size is read from the configuration record and decides
    // how the payload is split.
    for (int lengthSize: {4, 2}) {
        fakemfx::reset();
        fakemfx::script().recordUnits = true;
        const OvMediaContextPtr context = contextWithExtradata(configurationRecord(sps, pps, lengthSize));
        auto decoder = makeDecoder();
        // The second frame ends with a slice cut to three bytes. The third has stray bytes at its
        // end: 00 ff reads as a two-byte length of 255 with no data behind it, while a single ff
        // is too short for a four-byte length.
        const QList<QByteArray> frames{lengthPrefixed({handSlice(true)}, lengthSize),
                                       lengthPrefixed({handSlice(false), handSlice(false).left(3)}, lengthSize),
                                       // A length that runs past the payload is cut at its end.
                                       lengthPrefixed({handSlice(false)}, lengthSize) + QByteArray::fromHex("00ff").right(lengthSize == 2 ? 2 : 1)};
        QList<OvConstCompressedVideoDataPtr> packets;
        for (int i = 0; i < frames.size(); ++i)
            packets << packet(frames[i], 40000 * (i + 1), i == 0, context);

        // The first call feeds only the converted sets.
        EXPECT_FALSE(decode(*decoder, packets[0])) << lengthSize;
        ASSERT_EQ(fakemfx::counters().units.size(), 1);
        EXPECT_EQ(fakemfx::counters().units[0].toHex(), annexB({sps, pps}).toHex());
        EXPECT_FALSE(decoder->isAnnexBForTest());
        EXPECT_EQ(decoder->nalLengthSizeForTest(), lengthSize);

        // Starts at packet 0 again, because the earlier call used it only to initialize and its
        // slice has not been decoded yet.
        for (int i = 0; i < packets.size(); ++i) {
            OvDecodedFramePtr out;
            EXPECT_TRUE(decode(*decoder, packets[i], &out)) << lengthSize << " frame " << i;
            EXPECT_EQ(packets[i]->data.size(), unsigned(frames[i].size()));
            // The packet is shared with the host, so replacing the length prefixes with start
            // codes must not happen in place.
            EXPECT_EQ(QByteArray(packets[i]->data.constData(), frames[i].size()), frames[i]) << "the host's bytes stay";
        }
        const QList<QByteArray> units = fakemfx::counters().units;
        // One unit holds the parameter sets, the first frame adds one, the second two and the
        // third one.
        ASSERT_EQ(units.size(), 1 + 3 + 1);
        EXPECT_EQ(units[1].toHex(), annexB({handSlice(true)}).toHex());
        // Two slices, the second one opening a new picture: two access units.
        EXPECT_EQ(units[2].toHex(), annexB({handSlice(false)}).toHex());
        EXPECT_EQ(units[3].toHex(), annexB({handSlice(false).left(3)}).toHex());
        // Only the beginning is compared, so the test leaves open what becomes of the stray bytes.
        EXPECT_TRUE(units[4].startsWith(annexB({handSlice(false)})));
    }
}

// The delay makes the first picture come out during the second call. Its motion data has to be
// found by timestamp 40000; taking it from the current packet would give none.
TEST_F(QuickSyncDecodeTest, MotionRidesOnThePictureOfItsTime)
{
    fakemfx::script().outputDelay = 1;
    auto decoder = makeDecoder();
    OvCompressedVideoDataPtr first(new OvCompressedVideoData(32, 64));
    first->data.write(keyFrame());
    first->timestamp = 40000;
    first->motion = OvMetaDataV1Ptr(new OvMetaDataV1(true));
    EXPECT_FALSE(decode(*decoder, first));
    OvDecodedFramePtr out;
    ASSERT_TRUE(decode(*decoder, packet(annexB({handSlice(false)}), 80000), &out));
    EXPECT_EQ(out->motion, first->motion);
}

TEST_F(QuickSyncDecodeTest, WhileTheDecoderIsSetUpAgainItsFiguresStayWhole)
{
    // What the usage watcher's thread would read in the middle of a set-up
    // (the first one and the one for a new size): the figures of one whole
    // state, never the new size beside the pools that are not there yet.
    const SpsFields next = sps1280x720();
    TestEventReceiver receiver;
    // The receiver has to accept the new size, otherwise the second set-up would not take place.
    receiver.answer = AbstractDecoderEventReceiver::ParamsAccepted;
    auto decoder = makeDecoder(&receiver);
    QList<QPair<int, quint64>> seen;
    // Runs inside the fake's initialization call, so get has to be answerable while the decoder is
    // in the middle of a set-up.
    fakemfx::script().onDecodeInit = [&] {
        QVariant width;
        QVariant memory;
        decoder->get(DecoderResource::FramePictureWidth, width);
        decoder->get(DecoderResource::VideoMemoryUsage, memory);
        seen << qMakePair(width.toInt(), memory.toULongLong());
    };
    EXPECT_TRUE(decode(*decoder, packet(keyFrame(), 40000, true)));
    QVariant firstWidth;
    QVariant firstMemory;
    decoder->get(DecoderResource::FramePictureWidth, firstWidth);
    decoder->get(DecoderResource::VideoMemoryUsage, firstMemory);
    // Guards the comparison below: if the first memory figure were zero, equality would not show
    // that the old state was kept.
    ASSERT_GT(firstMemory.toULongLong(), 0u);
    OvDecodedFramePtr out;
    EXPECT_TRUE(decode(*decoder, packet(keyFrame(next), 80000, true), &out));
    // The callback captures locals by reference and the script is global, so it is removed before
    // they go out of scope.
    fakemfx::script().onDecodeInit = nullptr;
    ASSERT_EQ(seen.size(), 2);
    // The variants stay unset or zero before the first set-up, and both read as 0.
    EXPECT_EQ(seen[0], qMakePair(0, quint64(0))) << "nothing before the first set-up is done";
    EXPECT_EQ(seen[1], qMakePair(firstWidth.toInt(), firstMemory.toULongLong())) << "the previous state until the new one is done";
    QVariant width;
    decoder->get(DecoderResource::FramePictureWidth, width);
    EXPECT_EQ(width.toInt(), 1280);
}

// The same size change is run with both answers. Acceptance opens a second session and returns a
// picture in the new size; refusal returns no picture and leaves the decoder uninitialized.
TEST_F(QuickSyncDecodeTest, ANewSpsRestartsTheSessionUnlessTheReceiverRefuses)
{
    const SpsFields next = sps1280x720();
    for (int answer: {AbstractDecoderEventReceiver::ParamsAccepted, AbstractDecoderEventReceiver::ParamsRefused}) {
        // Restarts the counts, so that the sessions of the first round are not added to the
        // second.
        fakemfx::reset();
        TestEventReceiver receiver;
        receiver.answer = answer;
        auto decoder = makeDecoder(&receiver);
        EXPECT_TRUE(decode(*decoder, packet(keyFrame(), 40000, true)));
        EXPECT_EQ(fakemfx::counters().sessionsOpened, 1);
        OvDecodedFramePtr out;
        const bool decoded = decode(*decoder, packet(keyFrame(next), 80000, true), &out);
        EXPECT_TRUE(m_log.contains(QStringLiteral("QuickSyncVideoDecoder. SPS id changed from 0 to 1. Reinitializing...")));
        // The receiver is asked once per change and is given the new size, not the current one.
        EXPECT_EQ(receiver.calls, 1);
        EXPECT_EQ(receiver.lastDecoder, decoder.get());
        EXPECT_EQ(receiver.width.toInt(), 1280);
        EXPECT_EQ(receiver.height.toInt(), 720);
        if (answer == AbstractDecoderEventReceiver::ParamsAccepted) {
            EXPECT_TRUE(decoded);
            EXPECT_EQ(fakemfx::counters().sessionsOpened, 2);
            EXPECT_EQ(out->width, 1280);
            EXPECT_EQ(out->height, 720);
            EXPECT_EQ(decoder->getOriginalPictureSize(), QSize(1280, 720));
        } else {
            EXPECT_FALSE(decoded);
            EXPECT_EQ(decoder->stateForTest(), QuickSyncVideoDecoder::Uninitialized);
        }
    }
}
