#pragma once

#include "resource/ovabstractdataconsumer.h"

// Runs resource commands one at a time, in queue order, on its own thread
// (queue of 1000). Each command runs once; when one fails, the commands
// still queued for a resource of the same unique id are dropped unrun.
// The process-wide instance is reached through OvResource's static
// command-processor operations.
class OvResourceCommandProcessor: public OvAbstractDataConsumer
{
    Q_OBJECT

public:
    OvResourceCommandProcessor();
    ~OvResourceCommandProcessor() override;

    void putData(const OvAbstractDataPacketPtr &data) override;

    // The process-wide processor, made (not started) on first use and
    // destroyed at process exit; null after that.
    static OvResourceCommandProcessor *instance();

protected:
    bool processData(const OvAbstractDataPacketPtr &data) override;
};
