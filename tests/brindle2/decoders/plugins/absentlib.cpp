// Stands in for a library a plug-in needs and the machine lacks: it is
// built under a name other than the one it is linked by, so the loader never
// finds it.
#include <QtCore/QtGlobal>

extern "C" Q_DECL_EXPORT int brindle2AbsentLibraryAnswer()
{
    return 42;
}
