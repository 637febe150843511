#pragma once

// The device resources's share of ovRegisterCommonMetaTypes, which calls it.
void ovRegisterDevicesMetaTypes();
