/*
 * Checks what the abstract decoder interface does by itself, through a decoder with stub overrides
 * and a picture reference over a hand-made sync record. The tests pin the values a decoder reports
 * before any decoding, when setting multithreading raises the change flag, and how a picture
 * reference notices that its storage was reused.
 */
#include <gtest/gtest.h>

#include "decoders/ovabstractvideodecoder.h"

namespace {

// Only what a decoder must give; everything else is the interface's.
class MinimalDecoder: public OvAbstractVideoDecoder
{
public:
    int targetMemoryType() const override { return SystemMemory; }
    bool decode(QSharedPointer<const OvCompressedVideoData>, QSharedPointer<OvDecodedFrame> *) override { return false; }
    void setDecodeMode(int) override {}
    QSize getOriginalPictureSize() const override { return QSize(); }
    void resetDecoder(QSharedPointer<const OvCompressedVideoData>) override {}
    void setOutPictureSize(const QSize &) override {}
    unsigned int getDecoderCaps() const override { return 0; }
    void setSpeed(float) override {}

    // Exposes the inherited flag, so a test can read it and lower it between two calls of
    // setMultiThreaded.
    bool multiThreadedChanged() const { return m_multiThreadedChanged; }
    void clearMultiThreadedChanged() { m_multiThreadedChanged = false; }
};

class TexturePicture: public OvOpenGLPictureData
{
public:
    using OvOpenGLPictureData::OvOpenGLPictureData;
    QRect cropRect() const override { return QRect(0, 0, 16, 16); }
};

TEST(DecoderInterfaceTest, Defaults)
{
    MinimalDecoder decoder;
    EXPECT_EQ(decoder.getWidth(), 0);
    EXPECT_EQ(decoder.getHeight(), 0);
    EXPECT_DOUBLE_EQ(decoder.getSampleAspectRatio(), 1.0);
    EXPECT_EQ(decoder.lastFrame(), nullptr);
    EXPECT_EQ(decoder.getPixelFormat(), -1);
    EXPECT_FALSE(decoder.isHardwareAccelerationEnabled());
    EXPECT_FALSE(decoder.isMultiThreaded());
    EXPECT_FALSE(decoder.multiThreadedChanged());
}

TEST(DecoderInterfaceTest, OnlyANewThreadingValueCountsAsAChange)
{
    MinimalDecoder decoder;
    decoder.setMultiThreaded(false);
    EXPECT_FALSE(decoder.multiThreadedChanged());
    decoder.setMultiThreaded(true);
    EXPECT_TRUE(decoder.isMultiThreaded());
    EXPECT_TRUE(decoder.multiThreadedChanged());
    // The flag stays up until it is lowered; without this the last check could not tell an old
    // change from a new one.
    decoder.clearMultiThreadedChanged();
    decoder.setMultiThreaded(true);
    EXPECT_FALSE(decoder.multiThreadedChanged());
}

TEST(DecoderInterfaceTest, PictureReferencesGoStaleWhenTheStorageIsReused)
{
    SurfaceSyncRecord record;
    record.sequenceCounter.storeRelease(7);
    // The reference notes the counter as it is built, so the 7 must be stored before.
    TexturePicture picture(&record, 33);
    EXPECT_EQ(picture.type(), OvAbstractPictureDataRef::OpenGLTexture);
    EXPECT_EQ(picture.glTexture(), 33u);
    EXPECT_EQ(picture.syncRecord(), &record);
    EXPECT_EQ(picture.initialSequence(), 7);
    EXPECT_FALSE(picture.isStale());
    // The counter goes from 7 to 8 while the picture still holds 7, and that difference makes it
    // stale.
    record.sequenceCounter.ref();
    EXPECT_TRUE(picture.isStale());
}

} // namespace
