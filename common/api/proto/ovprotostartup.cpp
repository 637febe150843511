// Start-up unit of the wire schema: linked whole into every program, as
// every object of this folder is.
#include "api/proto/ovprotostartup.h"

#include <QtCore/QMetaType>

#include "api/proto/ovkvpair.h"
#include "foundation/ovcommonmetatypes.h"

void ovRegisterProtoMetaTypes()
{
    qRegisterMetaType<OvKvPair>("OvKvPair");
    qRegisterMetaType<OvKvPairList>("OvKvPairList");
    qRegisterMetaType<OvKvPairs>("OvKvPairs");
}

namespace {

const OvMetaTypeRegistrar g_registrar(5, &ovRegisterProtoMetaTypes);

} // namespace
