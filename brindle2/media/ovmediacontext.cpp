/*
 * Wraps one FFmpeg codec context per object, made by copying a context, by opening a decoder for a
 * wire codec id, or from the serial form. A construction that fails leaves m_context null instead
 * of raising an error, so codecName and equalTo test it before they read.
 */
#include "ovmediacontext.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/ovcodecids.h"
#include "media/ovffmpeghelper.h"

OvAbstractMediaContext::~OvAbstractMediaContext() = default;

OvMediaContext::OvMediaContext(const AVCodecContext *context)
{
    if (!context)
        return;
    m_context = avcodec_alloc_context3(nullptr);
    // A half-made copy is not kept: avcodec_free_context also sets m_context to null, which is how
    // the failure shows.
    if (m_context && !OvFfmpegHelper::copyCodecContext(m_context, context))
        avcodec_free_context(&m_context);
}

OvMediaContext::OvMediaContext(int codecId)
{
    if (codecId == 0)
        return;
    const AVCodec *codec = avcodec_find_decoder(ovCodecIdToAv(codecId));
    if (!codec)
        return;
    m_context = avcodec_alloc_context3(codec);
    if (m_context && avcodec_open2(m_context, codec, nullptr) < 0)
        avcodec_free_context(&m_context);
}

OvMediaContext::OvMediaContext(const QByteArray &serialized):
    OvMediaContext(serialized.constData(), serialized.size())
{
}

OvMediaContext::OvMediaContext(const char *data, int size):
    m_context(OvFfmpegHelper::deserializeCodecContext(data, size))
{
}

OvMediaContext::~OvMediaContext()
{
    // Closes an opened codec and frees the extra data, matrices and
    // rate-control records with the context.
    avcodec_free_context(&m_context);
}

QString OvMediaContext::codecName() const
{
    if (!m_context)
        return QString();
    return OvFfmpegHelper::codecIDToString(ovCodecIdFromAv(m_context->codec_id));
}

bool OvMediaContext::equalTo(const OvMediaContext *other) const
{
    const AVCodecContext *mine = m_context;
    const AVCodecContext *theirs = other ? other->m_context : nullptr;
    // One missing context makes the two unequal, two missing ones equal; a null other counts as
    // missing.
    if (!mine || !theirs)
        return !mine && !theirs;
    return mine->codec_id == theirs->codec_id && mine->bits_per_coded_sample == theirs->bits_per_coded_sample;
}
