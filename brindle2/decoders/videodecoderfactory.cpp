/*
 * Picks one of three decoder implementations from a shared type setting and hands the new object
 * to the caller. With the initial setting the plug-ins are tried first and the software decoder is
 * the fallback, so a stream no hardware takes still gets a decoder. The type and the count of live
 * software decoders are atomics; the count is passed both to the software decoder and, as a value,
 * to the plug-in being asked.
 */
#include "videodecoderfactory.h"

#include <QtCore/QAtomicInt>

#include "decoders/ipph264decoder.h"
#include "decoders/ovabstractvideodecoder.h"
#include "decoders/pluginmanager.h"
#include "decoders/tpffmpegvideodecoder.h"
#include "foundation/ovlog.h"
#include "resource/ovabstractmediadata.h"

namespace {

QAtomicInt g_decoderType(VideoDecoderFactory::PluginDecoder);
// Software decoders lower this counter through a pointer in their destructor, so it has to outlive
// them.
QAtomicInt g_liveSoftwareDecoders(0);

OvAbstractVideoDecoder *createHardwareDecoder(const QSharedPointer<const OvCompressedVideoData> &firstFrame,
                                              const QOpenGLContext *glContext)
{
    const int codecId = firstFrame ? firstFrame->compressionType : 0;
    for (OvAbstractVideoDecoderPlugin *plugin: PluginManager::instance()->findPlugins<OvAbstractVideoDecoderPlugin>()) {
        if (!plugin->isHardwareAccelerated() || !plugin->supportedCodecTypes().contains(codecId))
            continue;
        OvAbstractVideoDecoder *decoder = plugin->create(codecId, firstFrame, glContext, g_liveSoftwareDecoders.loadAcquire());
        if (decoder && decoder->isHardwareAccelerationEnabled())
            return decoder;
        // The first plug-in that matches decides: a decoder without working acceleration is
        // deleted here, and later matches are not asked.
        delete decoder;
        break;
    }
    return nullptr;
}

} // namespace

OvAbstractVideoDecoder *VideoDecoderFactory::createVideoDecoder(const QSharedPointer<const OvCompressedVideoData> &firstFrame,
                                                                bool multiThreaded, const QOpenGLContext *glContext,
                                                                bool hardwareAllowed)
{
    const int type = decoderType();
    if (type == OutsideLibraryDecoder)
        return new IPPH264Decoder();
    // With hardware disallowed this goes to software without the warning; so does a type value
    // outside the enum.
    if (type == PluginDecoder && hardwareAllowed) {
        if (OvAbstractVideoDecoder *decoder = createHardwareDecoder(firstFrame, glContext))
            return decoder;
        if (OvLog::instance()->logLevel() >= OV_LOG_WARNING)
            OV_LOG(QLatin1String("Hardware acceleration is not supported. Switching to software decoding..."), OV_LOG_WARNING);
    }
    const int codecId = firstFrame ? firstFrame->compressionType : 0;
    return new TpFFmpegVideoDecoder(codecId, firstFrame, multiThreaded, &g_liveSoftwareDecoders);
}

int VideoDecoderFactory::decoderType()
{
    return g_decoderType.loadAcquire();
}

void VideoDecoderFactory::setDecoderType(int type)
{
    // Affects later createVideoDecoder() calls only; decoders already made stay as they are.
    g_decoderType.storeRelease(type);
}

int VideoDecoderFactory::liveSoftwareDecoders()
{
    return g_liveSoftwareDecoders.loadAcquire();
}
