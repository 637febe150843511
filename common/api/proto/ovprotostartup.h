#pragma once

// The wire schema's share of ovRegisterCommonMetaTypes (run from there).
void ovRegisterProtoMetaTypes();
