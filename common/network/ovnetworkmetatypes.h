#pragma once

// The network layer's share of ovRegisterCommonMetaTypes, which calls it.
void ovRegisterNetworkMetaTypes();
