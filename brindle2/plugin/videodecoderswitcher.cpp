/*
 * Forwards each decoder call to one current decoder under a mutex, and replaces that decoder with
 * a software one when the stream no longer fits. The change takes two steps: streamParamsChanged
 * only notes a refusal, and decode makes the switch once it is given a key frame, because a new
 * decoder cannot start in the middle of a group of pictures. Until then the old decoder goes on
 * receiving the frames. While no decoder is set, the calls do nothing or return neutral values.
 */
#include "videodecoderswitcher.h"

#include "decoders/tpffmpegvideodecoder.h"
#include "media/ovdecodedframe.h"
#include "plugin/lockorder.h"
#include "resource/ovabstractmediadata.h"

namespace {

// Set by the hardware decoder on the pictures it hands out.
constexpr int kHardwarePictureFlag = 0x4000;

// A host hands the same output frame in call after call: once software
// decodes into it, what the hardware decoder left there must go, or the host
// would draw the old surface (and keep it from being taken back).
void dropHardwarePicture(QSharedPointer<OvDecodedFrame> *outFrame)
{
    // The host may pass no pointer or an empty one; then there is nothing to clean.
    if (!outFrame || !*outFrame)
        return;
    (*outFrame)->pictureData.reset();
    (*outFrame)->flags &= ~kHardwarePictureFlag;
}

} // namespace

VideoDecoderSwitcher::VideoDecoderSwitcher(OvAbstractVideoDecoder *decoder,
                                           QSharedPointer<const OvCompressedVideoData> firstFrame,
                                           OvAbstractVideoDecoderPlugin *plugin):
    m_decoder(decoder),
    m_firstFrame(std::move(firstFrame)),
    m_plugin(plugin)
{
}

VideoDecoderSwitcher::~VideoDecoderSwitcher() = default;

void VideoDecoderSwitcher::setDecoder(OvAbstractVideoDecoder *decoder)
{
    SwitcherMutexLocker lock(&m_mutex);
    // Setting the decoder already held must change nothing: a reset to the same pointer could
    // delete the object still in use.
    if (decoder == m_decoder.get())
        return;
    m_decoder.reset(decoder);
}

// Caller holds m_mutex. Returns true only if it replaced the decoder in this call; a null frame or
// one that is no key frame leaves the switch pending.
bool VideoDecoderSwitcher::switchAtKeyFrame(const QSharedPointer<const OvCompressedVideoData> &frame)
{
    if (!m_switchPending || !frame || !(frame->flags & OvAbstractMediaData::MediaFlags_AVKey))
        return false;
    m_decoder.reset(new TpFFmpegVideoDecoder(frame->compressionType, frame, true));
    // Cleared so that the second call within the same decode does not build another software
    // decoder.
    m_switchPending = false;
    m_software = true;
    return true;
}

bool VideoDecoderSwitcher::decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame)
{
    SwitcherMutexLocker lock(&m_mutex);
    // Carries out a switch left pending by an earlier decode or setSpeed, before the frame reaches
    // the old decoder.
    switchAtKeyFrame(frame);
    if (!m_decoder)
        return false;
    if (m_software)
        dropHardwarePicture(outFrame);
    const bool result = m_decoder->decode(frame, outFrame);
    // A refusal met while decoding this key frame: the hardware decoder
    // dropped it, so the new software decoder starts with it at once rather
    // than losing the whole group of pictures up to the next key frame.
    if (switchAtKeyFrame(frame)) {
        // The check before decoding was skipped because m_software was still false then, so the
        // hardware decoder may have filled the frame during this very call.
        dropHardwarePicture(outFrame);
        // The result of the first attempt is discarded; the host sees only what the software
        // decoder made of the frame.
        return m_decoder->decode(frame, outFrame);
    }
    return result;
}

// Called by the decoder from inside decode or setSpeed, where this thread already holds m_mutex,
// so it must not take the mutex itself. Without a plug-in to ask, the answer is a refusal.
int VideoDecoderSwitcher::streamParamsChanged(OvAbstractVideoDecoder *, const stree::AbstractResourceReader *newStreamParams)
{
    if (m_plugin && m_plugin->isStreamSupported(newStreamParams))
        return ParamsAccepted;
    // Only a flag is set, because the decoder that asks is still running and must not be destroyed
    // beneath its own call.
    m_switchPending = true;
    return ParamsRefused;
}

// A refusal raised in here takes effect at the next key frame given to decode, not before this
// call returns.
void VideoDecoderSwitcher::setSpeed(float speed)
{
    SwitcherMutexLocker lock(&m_mutex);
    if (m_decoder)
        m_decoder->setSpeed(speed);
}

int VideoDecoderSwitcher::getPixelFormat() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder ? m_decoder->getPixelFormat() : OvAbstractVideoDecoder::getPixelFormat();
}

int VideoDecoderSwitcher::targetMemoryType() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder ? m_decoder->targetMemoryType() : SystemMemory;
}

void VideoDecoderSwitcher::setDecodeMode(int mode)
{
    SwitcherMutexLocker lock(&m_mutex);
    if (m_decoder)
        m_decoder->setDecodeMode(mode);
}

void VideoDecoderSwitcher::setMultiThreaded(bool value)
{
    SwitcherMutexLocker lock(&m_mutex);
    if (m_decoder)
        m_decoder->setMultiThreaded(value);
}

bool VideoDecoderSwitcher::isMultiThreaded() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder && m_decoder->isMultiThreaded();
}

// The answer follows the current decoder, so it can change after any decode that made the switch.
bool VideoDecoderSwitcher::isHardwareAccelerationEnabled() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder && m_decoder->isHardwareAccelerationEnabled();
}

int VideoDecoderSwitcher::getWidth() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder ? m_decoder->getWidth() : 0;
}

int VideoDecoderSwitcher::getHeight() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder ? m_decoder->getHeight() : 0;
}

QSize VideoDecoderSwitcher::getOriginalPictureSize() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder ? m_decoder->getOriginalPictureSize() : QSize();
}

double VideoDecoderSwitcher::getSampleAspectRatio() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder ? m_decoder->getSampleAspectRatio() : 1.0;
}

const AVFrame *VideoDecoderSwitcher::lastFrame() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder ? m_decoder->lastFrame() : nullptr;
}

// Goes to the current decoder only: a key frame passed here does not carry out a pending switch.
void VideoDecoderSwitcher::resetDecoder(QSharedPointer<const OvCompressedVideoData> frame)
{
    SwitcherMutexLocker lock(&m_mutex);
    if (m_decoder)
        m_decoder->resetDecoder(std::move(frame));
}

void VideoDecoderSwitcher::setOutPictureSize(const QSize &size)
{
    SwitcherMutexLocker lock(&m_mutex);
    if (m_decoder)
        m_decoder->setOutPictureSize(size);
}

unsigned int VideoDecoderSwitcher::getDecoderCaps() const
{
    SwitcherMutexLocker lock(&m_mutex);
    return m_decoder ? m_decoder->getDecoderCaps() : 0;
}
