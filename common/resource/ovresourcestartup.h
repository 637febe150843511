#pragma once

// The resource layer's share of ovRegisterCommonMetaTypes (run from there).
void ovRegisterResourceMetaTypes();
