#pragma once

// Registers the business types that travel in queued signals: the rule and
// action pointers and lists. Main thread, before worker threads start; later
// calls register nothing again.
void ovRegisterBusinessMetaTypes();
