#pragma once

#include "decoders/ovabstractvideodecoder.h"

// A thin decoder over the optional H.264 decoder library "fennock", looked
// for once per process (by the platform's library naming, on the loader's
// search path) when the first of these decoders is made. Without the
// library, or without its three entry points, decode always answers false.
// The first decoder should be made before several threads make more.
class IPPH264Decoder: public OvAbstractVideoDecoder
{
public:
    IPPH264Decoder();
    ~IPPH264Decoder() override;

    int targetMemoryType() const override { return SystemMemory; }
    // True when the library produced a picture into *outFrame.
    bool decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame) override;
    void setDecodeMode(int) override {}
    QSize getOriginalPictureSize() const override { return QSize(); }
    void resetDecoder(QSharedPointer<const OvCompressedVideoData>) override {}
    void setOutPictureSize(const QSize &) override {}
    unsigned int getDecoderCaps() const override { return 0; }
    void setSpeed(float) override {}

    // The library's handle of this decoder; 0 without one.
    unsigned int handle() const { return m_handle; }

private:
    unsigned int m_handle = 0;
};
