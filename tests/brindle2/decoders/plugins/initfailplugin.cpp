// A decoder plug-in whose initialisation fails.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "testdecoder.h"

// Refuses at initialize() by returning false, though it loads normally and inherits working
// answers for the rest of the interface.
class FailingTestPlugin: public QObject, public TestDecoderPluginBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.videodecoder/0.1")
    Q_INTERFACES(OvAbstractVideoDecoderPlugin)

public:
    bool initialize() override { return false; }
};

#include "initfailplugin.moc"
