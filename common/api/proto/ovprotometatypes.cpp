/*
 * Registers the three key-value types with Qt by name, for queued signals.
 */
#include "api/proto/ovprotometatypes.h"

#include <QtCore/QMetaType>

#include "api/proto/ovkvpair.h"

void ovRegisterProtoMetaTypes()
{
    qRegisterMetaType<OvKvPair>("OvKvPair");
    qRegisterMetaType<OvKvPairList>("OvKvPairList");
    qRegisterMetaType<OvKvPairs>("OvKvPairs");
}
