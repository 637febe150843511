#pragma once

// Registers the server connections' types that travel in queued signals (the
// connect reply, the raw HTTP reply and its header list, the media servers'
// reply records, the event stream's messages). Main thread, before worker
// threads start; later calls register nothing again.
void ovRegisterConnectionMetaTypes();
