#pragma once

// The resource layer's share of ovRegisterCommonMetaTypes, which calls it.
void ovRegisterResourceMetaTypes();
