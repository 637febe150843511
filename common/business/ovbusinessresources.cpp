#include "business/ovbusinessresources.h"

#include <QtCore/QtGlobal>

#include <mutex>

// Q_INIT_RESOURCE declares the set's function in the enclosing namespace,
// which must be the global one.
static void registerBusinessResourceSet()
{
    Q_INIT_RESOURCE(ov_business);
}

void ovInitBusinessResources()
{
    static std::once_flag once;
    std::call_once(once, registerBusinessResourceSet);
}
