#pragma once

#include <QtCore/QAtomicInt>

#include <memory>

#include "decoders/ovabstractvideodecoder.h"

struct AVCodecContext;

// Decodes compressed video in software with libavcodec. Threading (frame
// or slice) is chosen from the stream's first frame; frames are dropped by
// the decode mode; an H.264 stream that changes its picture size in band
// restarts the decoder; motion metadata of an input frame rides on the
// picture of the same decode time; frames the codec cannot decode and that
// are marked as still images go through Qt's image reader. One stream, one
// calling thread; libavcodec's own threads do the work.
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
    // A null frame gives the next picture that the codec still delays.
    bool decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame) override;
    // 1 decodes all; 2 drops B frames (and two MJPEG frames of three); 3
    // keeps key frames only. Lowering from above 2 waits for a key frame.
    void setDecodeMode(int mode) override;
    int getWidth() const override;
    int getHeight() const override;
    QSize getOriginalPictureSize() const override;
    double getSampleAspectRatio() const override;
    const AVFrame *lastFrame() const override;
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

private:
    struct Private;
    std::unique_ptr<Private> d;
};
