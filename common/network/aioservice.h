#pragma once

#include <QtCore/QSharedPointer>
#include <QtCore/QtGlobal>

#include <memory>

class Socket;

namespace aio {

enum EventType
{
    read = 1,
    write = 2,
    // Never produced by the service; receivers treat it as a socket error.
    error = 4,
    // No event for the registration within its time-out.
    timedOut = 8
};

// Receives socket readiness; called in an I/O thread.
class AIOEventHandler
{
public:
    virtual ~AIOEventHandler() = default;
    virtual void eventTriggered(Socket *socket, aio::EventType eventType) = 0;
};

// Milliseconds of a monotonic clock; never 0.
qint64 monotonicMs();

// Delivers socket readiness to handlers on a few background I/O threads. A
// registration (socket, event type, handler) is given to one thread, which
// calls the handler whenever the socket is ready, and with aio::timedOut when
// the socket stays silent longer than its read (write) time-out; every T ms of
// silence gives one more. A thread serves up to 62 read and 63 write
// registrations; a new thread is started when all are full, and threads are
// never retired while the service lives.
//
// The caller keeps the socket alive while it is registered; after
// removeFromWatch() returns it may drop its reference at once. A handler runs
// with its thread's dispatch lock held; from inside it, removeFromWatch() of a
// registration of the same thread returns at once. From any other thread,
// removeFromWatch() returns only when no call of that registration's handler
// runs, so the caller must not hold anything the handler needs. Exceptions
// escaping a handler are caught and logged.
class AIOService
{
public:
    // Starts max(threadCount, 1) threads.
    explicit AIOService(unsigned int threadCount = 0);
    virtual ~AIOService();
    AIOService(const AIOService &) = delete;
    AIOService &operator=(const AIOService &) = delete;

    // The process-wide service; null after process exit began.
    static AIOService *instance();

    // True also when the pair was already registered (the first handler
    // stays); false when no thread can take the registration.
    bool watchSocket(const QSharedPointer<Socket> &socket, aio::EventType eventType, AIOEventHandler *handler);
    // No handler call for the registration starts after this returns.
    void removeFromWatch(const QSharedPointer<Socket> &socket, aio::EventType eventType);

    int threadCountForTest() const;
    // New registrations of these event types (an or of aio::read and
    // aio::write) fail until called again with 0.
    void refuseWatchesForTest(int eventTypes);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace aio
