/*
 * Registers one list type under two names, since Qt looks types up by name.
 */
#include "network/ovnetworkmetatypes.h"

#include <QtCore/QMetaType>

#include "network/ovrestconnectionprocessor.h"

void ovRegisterNetworkMetaTypes()
{
    qRegisterMetaType<OvRequestParamList>("OvRequestParamList");
    qRegisterMetaType<OvRequestParamList>("OvRequestHeaderList");
}
