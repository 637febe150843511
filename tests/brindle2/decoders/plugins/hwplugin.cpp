// A decoder plug-in that runs H.264 on "hardware".
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "testdecoder.h"

// Passes decoder creation on to the shared test base and records what the host did on the way: the
// log it handed over, how often it called initialize(), and the decoder count of the latest
// create() call. The private fields hold these records. Read-only Qt properties expose them, so a
// test that has loaded the plug-in can read them by name through QObject.
class HardwareTestPlugin: public QObject, public TestDecoderPluginBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.videodecoder/0.1")
    Q_INTERFACES(OvAbstractVideoDecoderPlugin)
    Q_PROPERTY(int initializeCalls READ initializeCalls)
    Q_PROPERTY(bool hasLog READ hasLog)
    Q_PROPERTY(int lastDecoderCount READ lastDecoderCount)

public:
    void initializeLog(OvLog *log) override { m_log = log; }
    bool initialize() override
    {
        ++m_initializeCalls;
        return true;
    }
    OvAbstractVideoDecoder *create(int codecId, QSharedPointer<const OvCompressedVideoData> firstFrame,
                                   const QOpenGLContext *context, int currentDecoderCount) override
    {
        m_lastDecoderCount = currentDecoderCount;
        return TestDecoderPluginBase::create(codecId, firstFrame, context, currentDecoderCount);
    }

    int initializeCalls() const { return m_initializeCalls; }
    bool hasLog() const { return m_log != nullptr; }
    int lastDecoderCount() const { return m_lastDecoderCount; }

private:
    OvLog *m_log = nullptr;
    int m_initializeCalls = 0;
    // Stays -1 until create() runs, which tells "not called yet" from a call with a count of 0.
    int m_lastDecoderCount = -1;
};

#include "hwplugin.moc"
