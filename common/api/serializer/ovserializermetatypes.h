#pragma once

// Registers the serializer's types that travel in queued signals (the
// events-log list). Main thread, before worker threads start; later calls
// register nothing again.
void ovRegisterSerializerMetaTypes();
