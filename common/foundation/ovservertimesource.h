#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <memory>

// Where the synchronised clock gets the central server's time. The server
// connection installs one over its "time" request; until then there is none
// and the clock runs on the local clock alone.
class OvServerTimeSource
{
public:
    virtual ~OvServerTimeSource();

    // True when a request can be made: the session manager is ready and a
    // default server URL is set. Called with the clock's mutex held.
    virtual bool isAvailable() const = 0;

    // Asks the central server for its time, blocking the calling thread.
    // Stores milliseconds since the epoch and answers true; false when the
    // request failed or the answer was no positive number, with the reason
    // in *failure when given (left empty when the request never went out,
    // the client not ready or stopped: no failure of the server's).
    virtual bool requestTime(qint64 *serverTimeMs, QString *failure = nullptr) = 0;

    // The installed source, or null. Any thread.
    static std::shared_ptr<OvServerTimeSource> instance();
    static void setInstance(std::shared_ptr<OvServerTimeSource> source);
};
