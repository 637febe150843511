#pragma once

#include <memory>

#include "dornlibrary.h"
#include "dornstreamsource.h"
#include "dvrrequest.h"

namespace throwing {
class TCPSocket;
}

// Drives one DVR through the vendor's stream source and sends its frames and
// archive answers to the media server.
//
// Threads: the operations run on the command thread; onVideoFrame and
// onResult run on the vendor library's threads, which write frames and
// answers to the socket. Each message goes out whole under a send lock; when
// a write fails the connection is shut down, so the command thread's receive
// ends. Only the command thread closes the socket, after close() has returned.
// No request goes to the library and nothing is written to the socket with
// the provider's lock held, so a library that answers on the calling thread
// cannot deadlock it, and a media server that stops reading holds up only
// the threads that write, and those, once close() has begun, for at most
// kStalledWriteMs more.
//
// Lifetime: call close() before destroying the provider; once it has
// returned the vendor library calls back no more, and a callback that comes
// all the same is dropped.
class OvTarvolineProvider
{
public:
    // socket: the media-server connection, not owned; it must outlive the
    // provider. library: bound entry points of the vendor library.
    OvTarvolineProvider(throwing::TCPSocket *socket, const OvDornLibrary &library);
    virtual ~OvTarvolineProvider();

    OvTarvolineProvider(const OvTarvolineProvider &) = delete;
    OvTarvolineProvider &operator=(const OvTarvolineProvider &) = delete;

    // Creates the stream source and starts the DVR login ("url", "channel",
    // "login", "password"). Does nothing when already open.
    void open(const OvRequestParams &params, qint8 sequence, bool live);
    // Waits up to timeoutMs for the login, less once a stop is requested
    // (stoprequest.h) or the connection is shut; true when logged in.
    bool waitConnected(int timeoutMs);
    // Gives up the messages the media server no longer takes: one under way
    // is finished while the media server takes its bytes (within the write
    // time-out) and cut short once it has taken none for kStalledWriteMs,
    // which shuts the connection down; one that would have to wait before
    // its first byte is dropped whole. Then waits (bounded) for an
    // outstanding play request, disconnects and destroys the stream source.
    // Messages that go out without waiting still do until the source is gone.
    void close();
    // True once this provider has shut the connection down (a message that
    // failed or was cut short, or the DVR's error): nothing more can reach
    // the media server over it. Any thread.
    bool hasShutConnection() const;
    // Asks the DVR whether it is still there (logged in only).
    void keepAlive();

    // "pos" (microseconds since the epoch) and "speed" (> 0 forward, < 0
    // backward, 0 stop). While another play request is out the latest one is
    // parked and sent when the DVR answers.
    void archivePlay(const OvRequestParams &params, qint8 sequence);
    // "points": seconds since the epoch separated by ";"; one frame is sent
    // for each.
    void playPoints(const OvRequestParams &params, qint8 sequence);
    // "channel": a bit mask. Waits up to 5000 ms for the DVR's answer, less
    // once a stop is requested or the connection is shut.
    void addChannel(const OvRequestParams &params);
    void removeChannel(const OvRequestParams &params);
    // "month", "day": answered in the order asked.
    void requestMonthInfo(const OvRequestParams &params);
    void requestDayInfo(const OvRequestParams &params);
    void requestRange();

    // Vendor callbacks.
    void onVideoFrame(const DornVideoFrame &frame);
    void onResult(const DornResult &result);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The name a result code is logged with; "Unknown" for codes without one.
const char *resultCodeName(qint32 code);
