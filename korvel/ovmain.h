#pragma once

#include <memory>

#include "foundation/ovlongrunnable.h"

class OvUniversalTcpListener;

// The program's main worker. Its thread builds what serves clients (the
// listener on "proxyPort" with the relay and the "events" entries), then runs
// its own event loop. Created with the service object, started by the service
// start, torn down after the application's event loop has ended.
class OvMain: public OvLongRunnable
{
    Q_OBJECT

public:
    OvMain(int argc, char **argv);
    // Runs teardown() when it has not run yet.
    ~OvMain() override;

    // In this order: quits the thread's event loop, stops and joins the
    // thread, deletes the listener, deletes the resource processor. Called from
    // the application's main thread; idempotent.
    void teardown();

    // The listener once run() has created it, else null. Valid until
    // teardown(); read from the application's main thread.
    OvUniversalTcpListener *listener() const;

protected:
    void run() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
