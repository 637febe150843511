#pragma once

// The network layer's share of ovRegisterCommonMetaTypes (run from there).
void ovRegisterNetworkMetaTypes();
