#pragma once

// The wire schema's share of ovRegisterCommonMetaTypes, which calls it.
void ovRegisterProtoMetaTypes();
