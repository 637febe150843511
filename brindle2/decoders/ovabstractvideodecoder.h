#pragma once

// The interfaces through which a host program, the plug-in object and the
// decoders talk. Hosts compile against these same declarations: the order of
// the virtual operations and the meaning of their results are part of the
// plug-in's binary interface, so operations are only ever appended.

#include <QtCore/QAtomicInt>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QRect>
#include <QtCore/QSharedPointer>
#include <QtCore/QSize>

class OvLog;
class QOpenGLContext;
struct AVFrame;
struct OvCompressedVideoData;
struct OvDecodedFrame;
namespace stree {
class AbstractResourceReader;
}

// What every plug-in of the host exposes. The host hands it its log first,
// then initialises it.
class OvAbstractClientPlugin
{
public:
    virtual ~OvAbstractClientPlugin() {}

    virtual unsigned int interfaceVersion() const = 0;
    // The host's log, which stays owned by the host.
    virtual void initializeLog(OvLog *log) = 0;
    virtual bool initialize() = 0;
};

class OvAbstractVideoDecoder;

// A plug-in that makes video decoders.
class OvAbstractVideoDecoderPlugin: public OvAbstractClientPlugin
{
public:
    // Wire codec ids (ovcodecids.h).
    virtual QList<int> supportedCodecTypes() const = 0;
    virtual bool isHardwareAccelerated() const = 0;
    // A new decoder for the stream that begins with firstFrame, owned by
    // the caller, or null. glContext is the host's graphics context (may be
    // null); currentDecoderCount the decoders the caller already runs.
    virtual OvAbstractVideoDecoder *create(int codecId, QSharedPointer<const OvCompressedVideoData> firstFrame,
                                           const QOpenGLContext *glContext, int currentDecoderCount) = 0;
    // Whether the plug-in admits a stream of the described parameters.
    virtual bool isStreamSupported(const stree::AbstractResourceReader *streamParams) = 0;
};

#define OvAbstractVideoDecoderPlugin_iid "com.halvern.plugin.videodecoder/0.1"
Q_DECLARE_INTERFACE(OvAbstractVideoDecoderPlugin, OvAbstractVideoDecoderPlugin_iid)

// One decoder serves one stream; the caller calls it from one thread at a
// time. A frame given by value is released when the call returns.
class OvAbstractVideoDecoder
{
public:
    enum MemoryType
    {
        SystemMemory = 0,
        Direct3DSurface = 2
    };

    OvAbstractVideoDecoder() = default;
    virtual ~OvAbstractVideoDecoder() {}

    // Wire pixel format of the output; -1 none.
    virtual int getPixelFormat() const { return -1; }
    // Where pictures live: SystemMemory (an OvDecodedFrame's planes) or
    // Direct3DSurface (the frame's pictureData).
    virtual int targetMemoryType() const = 0;
    // True when a picture was produced into *outFrame. A null frame asks for
    // the next picture the decoder still holds. outFrame may be null only
    // for the call with which a hardware decoder is set up.
    virtual bool decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame) = 0;
    virtual void setDecodeMode(int mode) = 0;
    virtual void setMultiThreaded(bool value)
    {
        if (value != m_multiThreaded)
            m_multiThreadedChanged = true;
        m_multiThreaded = value;
    }
    virtual bool isMultiThreaded() const { return m_multiThreaded; }
    virtual bool isHardwareAccelerationEnabled() const { return m_hardwareAccelerated; }
    virtual int getWidth() const { return 0; }
    virtual int getHeight() const { return 0; }
    virtual QSize getOriginalPictureSize() const = 0;
    virtual double getSampleAspectRatio() const { return 1.0; }
    // The last decoded picture, owned by the decoder; null when none.
    virtual const AVFrame *lastFrame() const { return nullptr; }
    // Restarts decoding at this frame.
    virtual void resetDecoder(QSharedPointer<const OvCompressedVideoData> frame) = 0;
    virtual void setOutPictureSize(const QSize &size) = 0;
    virtual unsigned int getDecoderCaps() const = 0;
    virtual void setSpeed(float speed) = 0;

protected:
    bool m_hardwareAccelerated = false;
    bool m_multiThreaded = false;
    // Set when setMultiThreaded changed the value; a decoder that restarts
    // for it clears it.
    bool m_multiThreadedChanged = false;

private:
    OvAbstractVideoDecoder(const OvAbstractVideoDecoder &) = delete;
    OvAbstractVideoDecoder &operator=(const OvAbstractVideoDecoder &) = delete;
};

// Told by a decoder, from inside its decode or setSpeed, that its stream's
// parameters changed.
class AbstractDecoderEventReceiver
{
public:
    enum Answer
    {
        // The decoder goes on.
        ParamsAccepted = 0,
        // The decoder drops the frame at hand and its decode returns false.
        ParamsRefused = 1
    };

    virtual ~AbstractDecoderEventReceiver() {}

    virtual int streamParamsChanged(OvAbstractVideoDecoder *decoder, const stree::AbstractResourceReader *newStreamParams) = 0;
};

// The record through which a producer tells whether the storage of a picture
// it handed out is still the same picture. Its layout is part of the
// interface with the host: three 32-bit counters in this order.
struct SurfaceSyncRecord
{
    // References the producer has given out on the storage.
    QAtomicInt externalRefCounter;
    // Raised each time the producer takes the storage back while references
    // may still exist.
    QAtomicInt sequenceCounter;
    // Above 0 while a user of a reference reads the storage.
    QAtomicInt usageCounter;
};
static_assert(sizeof(SurfaceSyncRecord) == 12, "three consecutive 32-bit counters");

// A decoded picture that stays in the producer's memory. The record must
// outlive the reference; a reference is stale once the record's
// sequenceCounter differs from the value it saw when it was made.
class OvAbstractPictureDataRef
{
public:
    enum PicStorageType
    {
        OpenGLTexture = 1,
        Direct3DSurface = 2
    };

    explicit OvAbstractPictureDataRef(SurfaceSyncRecord *syncRecord):
        m_syncRecord(syncRecord),
        m_initialSequence(syncRecord ? syncRecord->sequenceCounter.loadAcquire() : 0)
    {
    }
    virtual ~OvAbstractPictureDataRef() {}

    virtual int type() const = 0;
    // The visible part of the picture.
    virtual QRect cropRect() const = 0;

    SurfaceSyncRecord *syncRecord() const { return m_syncRecord; }
    int initialSequence() const { return m_initialSequence; }
    bool isStale() const { return m_syncRecord && m_syncRecord->sequenceCounter.loadAcquire() != m_initialSequence; }

protected:
    SurfaceSyncRecord *const m_syncRecord;
    const int m_initialSequence;
};

// Defined by the device layer the hardware decoder runs on.
struct IDirect3DSurface9;

// A picture kept in a Direct3D surface.
class D3DPictureData: public OvAbstractPictureDataRef
{
public:
    explicit D3DPictureData(SurfaceSyncRecord *syncRecord): OvAbstractPictureDataRef(syncRecord) {}

    int type() const override { return Direct3DSurface; }
    virtual IDirect3DSurface9 *getSurface() const = 0;
};

// A picture kept in an OpenGL texture; classes derived from it give the
// visible rectangle.
class OvOpenGLPictureData: public OvAbstractPictureDataRef
{
public:
    OvOpenGLPictureData(SurfaceSyncRecord *syncRecord, unsigned int textureId):
        OvAbstractPictureDataRef(syncRecord),
        m_textureId(textureId)
    {
    }

    int type() const override { return OpenGLTexture; }
    virtual unsigned int glTexture() const { return m_textureId; }

private:
    const unsigned int m_textureId;
};
