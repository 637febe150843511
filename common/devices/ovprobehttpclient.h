#pragma once

#include <QtCore/QString>

class QObject;
class QUrl;

// The raw reply of one HTTP request, declared by the server connections
// (connection/ovsessionmanager.h); the address probe reads only its body.
struct OvHTTPRawResponse;

// The one call of the session manager that the media-server address probe
// needs. The session manager implements it; tests implement it on a loopback
// HTTP server.
class OvProbeHttpClient
{
public:
    virtual ~OvProbeHttpClient() = default;

    // Sends an HTTP GET to url with its path replaced by "api/" + objectName +
    // "/", authorised from the URL's user information. Returns the request
    // handle. Once the reply has arrived, successful or not, invokes
    // target's slot (a SLOT() signature taking (OvHTTPRawResponse, int)) as
    // a queued call with the reply and the handle; never before this call has
    // returned. A probe may wait for its turn: a renumbered installation
    // probes thousands of addresses at once, and the client bounds how many
    // are on the wire (and so how many descriptors they take).
    virtual int sendProbeRequest(const QUrl &url, const QString &objectName,
                                 QObject *target, const char *slot) = 0;
};

// The process-wide probe client; not owned, null until installed. The
// installer keeps it alive as long as media-server resources may probe.
void ovSetProbeHttpClient(OvProbeHttpClient *client);
OvProbeHttpClient *ovProbeHttpClient();

// For a probe client that has ended: its answers still to come may never be
// handled (they are queued to the servers' threads, whose event loops may
// have ended with it), so no media server waits for them any more, and what
// kept each server alive for them goes now. In the application's main
// thread, where those guards live; costs the servers that wait. A probe sent
// afterwards is kept as before.
void ovDropProbes();
