// A decoder plug-in that needs a library the machine lacks (absentlib.cpp):
// it has a plug-in's metadata but cannot load.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "testdecoder.h"

extern "C" int brindle2AbsentLibraryAnswer();

class NeedsAbsentTestPlugin: public QObject, public TestDecoderPluginBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.videodecoder/0.1")
    Q_INTERFACES(OvAbstractVideoDecoderPlugin)

public:
    bool initialize() override { return brindle2AbsentLibraryAnswer() == 42; }
};

#include "needsabsentplugin.moc"
