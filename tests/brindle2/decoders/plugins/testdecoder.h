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
