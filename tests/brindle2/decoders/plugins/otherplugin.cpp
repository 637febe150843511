// A Qt plug-in of some other program's interface.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

class OtherInterfaceTestPlugin: public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.example.other/1.0")
};

#include "otherplugin.moc"
