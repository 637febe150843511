// A decoder plug-in that needs a library the machine lacks (absentlib.cpp):
// it has a plug-in's metadata but cannot load.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "testdecoder.h"

extern "C" int brindle2AbsentLibraryAnswer();

class NeedsAbsentTestPlugin: public QObject, public OvAbstractVideoDecoderPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.videodecoder/0.1")
    Q_INTERFACES(OvAbstractVideoDecoderPlugin)

public:
    unsigned int interfaceVersion() const override { return 0x01000000; }
    void initializeLog(OvLog *) override {}
    bool initialize() override { return brindle2AbsentLibraryAnswer() == 42; }
    QList<int> supportedCodecTypes() const override { return {28}; }
    bool isHardwareAccelerated() const override { return true; }
    OvAbstractVideoDecoder *create(int codecId, QSharedPointer<const OvCompressedVideoData>, const QOpenGLContext *, int) override
    {
        return new TestPluginDecoder(true, codecId, nullptr);
    }
    bool isStreamSupported(const stree::AbstractResourceReader *) override { return true; }
};

#include "needsabsentplugin.moc"
