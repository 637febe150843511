// A decoder plug-in that claims hardware for MPEG-4 but makes decoders
// that run in software.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "testdecoder.h"

class FakeHardwareTestPlugin: public QObject, public TestDecoderPluginBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.videodecoder/0.1")
    Q_INTERFACES(OvAbstractVideoDecoderPlugin)
    Q_PROPERTY(int liveDecoders READ liveDecoders)

public:
    QList<int> supportedCodecTypes() const override { return {13}; }
    OvAbstractVideoDecoder *create(int codecId, QSharedPointer<const OvCompressedVideoData>, const QOpenGLContext *, int) override
    {
        return new TestPluginDecoder(false, codecId, &m_live);
    }

    int liveDecoders() const { return m_live.loadAcquire(); }

private:
    QAtomicInt m_live;
};

#include "fakehwplugin.moc"
