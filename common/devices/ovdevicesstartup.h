#pragma once

// The device resources' share of ovRegisterCommonMetaTypes (run from there).
void ovRegisterDevicesMetaTypes();
