// A decoder plug-in whose initialisation fails.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "testdecoder.h"

class FailingTestPlugin: public QObject, public OvAbstractVideoDecoderPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.videodecoder/0.1")
    Q_INTERFACES(OvAbstractVideoDecoderPlugin)

public:
    unsigned int interfaceVersion() const override { return 0x01000000; }
    void initializeLog(OvLog *) override {}
    bool initialize() override { return false; }
    QList<int> supportedCodecTypes() const override { return {28}; }
    bool isHardwareAccelerated() const override { return true; }
    OvAbstractVideoDecoder *create(int codecId, QSharedPointer<const OvCompressedVideoData>, const QOpenGLContext *, int) override
    {
        return new TestPluginDecoder(true, codecId, nullptr);
    }
    bool isStreamSupported(const stree::AbstractResourceReader *) override { return true; }
};

#include "initfailplugin.moc"
