#pragma once

#include <QtCore/QSharedPointer>

class OvAbstractVideoDecoder;
class QOpenGLContext;
struct OvCompressedVideoData;

// Chooses and makes the decoder for a stream from its first frame: the
// outside library, a hardware decoder of the loaded decoder plug-ins
// (PluginManager::instance()), or the software decoder. Any thread.
class VideoDecoderFactory
{
public:
    enum DecoderType
    {
        SoftwareDecoder = 0,
        OutsideLibraryDecoder = 1,
        PluginDecoder = 2
    };

    // A new decoder owned by the caller. multiThreaded is for the software
    // decoder; glContext goes to the plug-ins untouched.
    static OvAbstractVideoDecoder *createVideoDecoder(const QSharedPointer<const OvCompressedVideoData> &firstFrame,
                                                      bool multiThreaded, const QOpenGLContext *glContext,
                                                      bool hardwareAllowed);

    // PluginDecoder until a host sets another.
    static int decoderType();
    static void setDecoderType(int type);

    // Software decoders made by the factory that are still alive.
    static int liveSoftwareDecoders();
};
