// A client plug-in of the host that makes no decoders.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "decoders/ovabstractvideodecoder.h"

class ClientOnlyTestPlugin: public QObject, public OvAbstractClientPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.client/0.1")

public:
    unsigned int interfaceVersion() const override { return 0x01000000; }
    void initializeLog(OvLog *) override {}
    bool initialize() override { return true; }
};

#include "clientonlyplugin.moc"
