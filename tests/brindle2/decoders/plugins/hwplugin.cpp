// A decoder plug-in that runs H.264 on "hardware".
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "testdecoder.h"

class HardwareTestPlugin: public QObject, public OvAbstractVideoDecoderPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.videodecoder/0.1")
    Q_INTERFACES(OvAbstractVideoDecoderPlugin)
    Q_PROPERTY(int initializeCalls READ initializeCalls)
    Q_PROPERTY(bool hasLog READ hasLog)
    Q_PROPERTY(int lastDecoderCount READ lastDecoderCount)

public:
    unsigned int interfaceVersion() const override { return 0x01000000; }
    void initializeLog(OvLog *log) override { m_log = log; }
    bool initialize() override
    {
        ++m_initializeCalls;
        return true;
    }
    QList<int> supportedCodecTypes() const override { return {28}; }
    bool isHardwareAccelerated() const override { return true; }
    OvAbstractVideoDecoder *create(int codecId, QSharedPointer<const OvCompressedVideoData>, const QOpenGLContext *,
                                   int currentDecoderCount) override
    {
        m_lastDecoderCount = currentDecoderCount;
        return new TestPluginDecoder(true, codecId, nullptr);
    }
    bool isStreamSupported(const stree::AbstractResourceReader *) override { return true; }

    int initializeCalls() const { return m_initializeCalls; }
    bool hasLog() const { return m_log != nullptr; }
    int lastDecoderCount() const { return m_lastDecoderCount; }

private:
    OvLog *m_log = nullptr;
    int m_initializeCalls = 0;
    int m_lastDecoderCount = -1;
};

#include "hwplugin.moc"
