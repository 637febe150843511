#pragma once

// Registers the business types that travel in queued signals and variants:
// the event reason, the event pointer, and the action and rule pointers and
// lists, in the order of the shared registration. Main thread, before worker
// threads start; later calls register nothing again.
void ovRegisterBusinessMetaTypes();
