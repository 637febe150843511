#pragma once

#include <QtCore/QList>

#include <memory>

#include "connection/ovappserverconnection.h"
#include "connection/ovconnectinfo.h"
#include "foundation/ovlongrunnable.h"

class OvPendingLoad;
class OvUniversalTcpListener;
class QSettings;

// The program's main worker. Its thread builds what serves clients (the
// listener on "proxyPort" with the relay and the "events" entries, the
// resource pool, the rule processor), connects to the central server, loads
// the installation and then runs its own event loop, where the central
// server's pushed messages are applied. Created with the service object,
// started by the service start, torn down after the application's event loop
// has ended. The private members run in the main object's thread only.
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

    // Sets the stop flag, then releases the synchronous requests to the
    // central server that the thread may be waiting on (and refuses new
    // ones), so that a server that does not answer cannot hold the stop.
    void pleaseStop() override;

protected:
    void run() override;

private:
    // The connect phase: log-in, version check, resource types, the command
    // processor, the appserverHost gate and the event channel. True once the
    // channel is open; false on a stop or an incompatible central server.
    bool connectToCentralServer();
    // The connection factory's defaults from the settings.
    void initConnectionFactory(QSettings &settings);
    // Creates the event source of the message processor.
    void initEventChannel(QSettings &settings);
    // The initial load: makes the resource processor and the discovery
    // manager, then starts the load of resources and rules in this thread's
    // event loop, once the event stream has opened or failed (or after a
    // short wait).
    void initResources();
    // The load, one step per attempt from the event loop: the resources
    // (their media servers become the relay targets), then the rules. Each
    // step's request is sent without blocking: the event loop, and with it
    // the stream, runs while it waits, and what is pushed meanwhile is
    // applied at once and wins over the answer. A load that starts over
    // drops the answer of the request under way. A failed step is
    // tried again after a pause that grows as the event stream's does, never
    // below 5.5 s. The first load fills the pool, later ones (after lost
    // events, after every reopening of the stream, or a stream that opened
    // only after the load had begun) replace what it holds.
    void continueLoad();
    void at_loadReply(const OvHTTPRawResponse &response, int handle);
    void applyResources(std::unique_ptr<OvPendingLoad> &&load, const OvResourceList &resources);
    void restartLoad();
    void startLoadAttempt();
    void retryLoadLater();
    int loadRetryDelayMs() const;
    // After lost events: resources and rules again.
    void reloadAfterReset();
    // The event stream's first Initial, its reopenings and its ends.
    void at_streamOpened();
    void at_streamReopened();
    void at_streamClosed();
    // Emits the HTTP client's start and waits until its thread has made the
    // client, so the first request is not refused; false on a stop.
    bool startHttpClient();

    bool isCompatible(const OvConnectInfo &connectInfo) const;
    // Holds until "appserverHost" resolves to an IPv4 address; false on a
    // stop.
    bool waitForAppserverHost(QSettings &settings);
    // A failed attempt of the resources' or the rules' load (told once while
    // it repeats).
    void loadFailed(bool resources, const QByteArray &reason);

    // The rule engine's side of the main object.
    void createRuleProcessor();
    void destroyRuleProcessor();

    struct Private;
    std::unique_ptr<Private> d;
};

// The compatibility rows korvel knows itself (26 rows, built on each call).
QList<OvCompatibilityItem> ovLocalCompatibilityItems();
