#pragma once

#include <QtCore/QAtomicInt>

#include "decoders/ovabstractvideodecoder.h"

// The decoder the test plug-ins make: it decodes nothing and says whether
// it runs on hardware. liveCount, when given, counts the live decoders.
class TestPluginDecoder: public OvAbstractVideoDecoder
{
public:
    TestPluginDecoder(bool hardware, int codecId, QAtomicInt *liveCount): m_codecId(codecId), m_liveCount(liveCount)
    {
        m_hardwareAccelerated = hardware;
        if (m_liveCount)
            m_liveCount->ref();
    }
    ~TestPluginDecoder() override
    {
        if (m_liveCount)
            m_liveCount->deref();
    }

    int targetMemoryType() const override { return m_hardwareAccelerated ? Direct3DSurface : SystemMemory; }
    bool decode(QSharedPointer<const OvCompressedVideoData>, QSharedPointer<OvDecodedFrame> *) override { return false; }
    void setDecodeMode(int) override {}
    QSize getOriginalPictureSize() const override { return QSize(m_codecId, m_codecId); }
    void resetDecoder(QSharedPointer<const OvCompressedVideoData>) override {}
    void setOutPictureSize(const QSize &) override {}
    unsigned int getDecoderCaps() const override { return 5; }
    void setSpeed(float) override {}

private:
    const int m_codecId;
    QAtomicInt *const m_liveCount;
};

// What the test decoder plug-ins share: an H.264 plug-in on "hardware" that
// initialises, takes every stream and makes hardware test decoders. Each
// plug-in overrides what it is about.
class TestDecoderPluginBase: public OvAbstractVideoDecoderPlugin
{
public:
    unsigned int interfaceVersion() const override { return 0x01000000; }
    void initializeLog(OvLog *) override {}
    bool initialize() override { return true; }
    QList<int> supportedCodecTypes() const override { return {28}; }
    bool isHardwareAccelerated() const override { return true; }
    OvAbstractVideoDecoder *create(int codecId, QSharedPointer<const OvCompressedVideoData>, const QOpenGLContext *,
                                   int) override
    {
        return new TestPluginDecoder(true, codecId, nullptr);
    }
    bool isStreamSupported(const stree::AbstractResourceReader *) override { return true; }
};
