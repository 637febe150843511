#pragma once

#include <QtCore/QMutex>
#include <QtCore/QSharedPointer>

#include <memory>

#include "decoders/ovabstractvideodecoder.h"

struct OvCompressedVideoData;

// The decoder the plug-in hands out: it forwards to its current decoder,
// first a hardware one. When that decoder reports stream parameters (or a
// speed) that the plug-in no longer admits, the switcher replaces it by a
// software decoder at the next key frame; that key frame is the first one
// the software decoder decodes. There is no way back to hardware.
//
// Threads: every operation takes the switcher's mutex, since a switch inside
// decode deletes the decoder the others forward to; streamParamsChanged
// takes none, as the current decoder calls it from inside decode or
// setSpeed, and it asks the plug-in there: the switcher's mutex comes before
// the plug-in's (plugin/lockorder.h), so no caller may hold the plug-in's
// mutex while it calls the switcher. The plug-in is not owned and must
// outlive the switcher.
class VideoDecoderSwitcher: public OvAbstractVideoDecoder, public AbstractDecoderEventReceiver
{
public:
    // decoder (may be null) becomes owned; firstFrame is kept for the
    // switcher's lifetime.
    VideoDecoderSwitcher(OvAbstractVideoDecoder *decoder, QSharedPointer<const OvCompressedVideoData> firstFrame,
                         OvAbstractVideoDecoderPlugin *plugin);
    ~VideoDecoderSwitcher() override;

    // Takes ownership of decoder and deletes the previous one when it is
    // another object.
    void setDecoder(OvAbstractVideoDecoder *decoder);

    int getPixelFormat() const override;
    int targetMemoryType() const override;
    bool decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame) override;
    void setDecodeMode(int mode) override;
    void setMultiThreaded(bool value) override;
    bool isMultiThreaded() const override;
    bool isHardwareAccelerationEnabled() const override;
    int getWidth() const override;
    int getHeight() const override;
    QSize getOriginalPictureSize() const override;
    double getSampleAspectRatio() const override;
    const AVFrame *lastFrame() const override;
    void resetDecoder(QSharedPointer<const OvCompressedVideoData> frame) override;
    void setOutPictureSize(const QSize &size) override;
    unsigned int getDecoderCaps() const override;
    void setSpeed(float speed) override;

    // Asks the plug-in whether it admits the new parameters; a refusal
    // makes the switch pending and answers ParamsRefused.
    int streamParamsChanged(OvAbstractVideoDecoder *decoder, const stree::AbstractResourceReader *newStreamParams) override;

private:
    // Replaces the current decoder by a software one when a switch is
    // pending and frame is a key frame; true when it did.
    bool switchAtKeyFrame(const QSharedPointer<const OvCompressedVideoData> &frame);

    std::unique_ptr<OvAbstractVideoDecoder> m_decoder;
    const QSharedPointer<const OvCompressedVideoData> m_firstFrame;
    OvAbstractVideoDecoderPlugin *const m_plugin;
    bool m_switchPending = false;
    // The current decoder is the software one of a switch.
    bool m_software = false;
    mutable QMutex m_mutex;
};
