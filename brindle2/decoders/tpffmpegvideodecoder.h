#pragma once

#include <QtCore/QAtomicInt>

#include <memory>

#include "decoders/ovabstractvideodecoder.h"

struct AVCodecContext;

// Decodes compressed video in software with libavcodec. Threading (frame
// or slice) is chosen from the stream's first frame; frames are dropped by
// the decode mode; an H.264 stream whose in-band sequence parameter set is
// sound and changes the picture size, chroma format or bit depth at an IDR
// picture (a set in a packet of its own counts for the next picture)
// restarts the decoder, and so does a change of threading at a key frame:
// the pictures the old context still holds come out first, a frame that
// failed among them not ending them, and the new context meets again the
// parameter sets the old one held where its packets name them
// (keptparametersets.h) and keeps the reordering depth it learned.
// Each picture carries its own packet's time stamp and motion metadata;
// frames the codec cannot decode and that are marked as still images go
// through Qt's image reader. FFmpeg's messages go to the log
// (ovffmpeglog.h). One stream, one calling thread; libavcodec's own threads
// do the work.
class TpFFmpegVideoDecoder: public OvAbstractVideoDecoder
{
public:
    // codecId is a wire codec id; firstFrame (may be null) chooses the
    // threading and lends its codec context. liveDecoderCount, when given,
    // is raised here and lowered by the destructor; it must outlive the
    // decoder.
    TpFFmpegVideoDecoder(int codecId, const QSharedPointer<const OvCompressedVideoData> &firstFrame, bool multiThreaded,
                         QAtomicInt *liveDecoderCount = nullptr);
    ~TpFFmpegVideoDecoder() override;

    // 30 (BGRA) after a still image; otherwise the codec's format with the
    // full-range formats 12, 13 and 14 given as 0, 4 and 5.
    int getPixelFormat() const override;
    int targetMemoryType() const override { return SystemMemory; }
    // A null frame gives the next picture that the codec still delays. True
    // only with a picture whose planes are set: a picture of a pixel format
    // without wire number gives false (and a warning naming it once), and so
    // does a packet above OvCompressedVideoData::kMaxCapacity bytes.
    bool decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame) override;
    // 1 decodes all; 2 drops B frames (and two MJPEG frames of three); 3
    // keeps key frames only. Lowering from above 2 waits for a key frame.
    void setDecodeMode(int mode) override;
    int getWidth() const override;
    int getHeight() const override;
    QSize getOriginalPictureSize() const override;
    double getSampleAspectRatio() const override;
    // Valid until the next packet goes to the codec; so are the planes of an
    // output that borrows them.
    const AVFrame *lastFrame() const override;
    // Discards what the codec still holds but the parameter sets it met, as
    // avcodec_flush_buffers does; a new context only when the threading for
    // frame is another.
    void resetDecoder(QSharedPointer<const OvCompressedVideoData> frame) override;
    void setOutPictureSize(const QSize &) override {}
    unsigned int getDecoderCaps() const override { return 2; }
    void setSpeed(float) override {}

    // The codec's pixel format as it is (wire numbering).
    virtual int codecPixelFormat() const;
    // Drains the codec, discarding the pictures it still delays.
    virtual void flushDecoder();

    // The processor count the threading choice starts from; 0 restores the
    // machine's.
    static void setIdealThreadCountForTest(int count);
    const AVCodecContext *codecContextForTest() const;
    // New contexts so far, a reset's included.
    int restartCountForTest() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
