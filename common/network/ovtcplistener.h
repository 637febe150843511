#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <functional>
#include <memory>

#include "foundation/ovlongrunnable.h"

class TCPSocket;
class OvHttpRequestHeader;
class OvHttpResponseHeader;
class OvTCPConnectionProcessor;
class OvTcpListenerPrivate;
struct OvConnectionLeases;
typedef struct ssl_ctx_st SSL_CTX;

// A connection that its processor has passed on to be served outside the
// listener's processor threads (the relay's workers) before its thread ends.
// While the lease lives the connection counts against the listener's limit,
// and a stop or a port move of the listener ends it: the listener calls the
// lease's stop function and waits until the lease is destroyed (a close for
// room, see setClosableForRoomAfter, calls it without waiting). Whoever
// serves the connection destroys the lease once it is done, before it
// closes the connection's descriptors. Any thread.
class OvConnectionLease
{
public:
    ~OvConnectionLease();

    OvConnectionLease(const OvConnectionLease &) = delete;
    OvConnectionLease &operator=(const OvConnectionLease &) = delete;

    // The holder's stamp of the last bytes the connection moved, on
    // clockMs(); once per batch is enough. Any thread.
    void noteActivity(qint64 nowMs) { m_lastActivityMs.store(nowMs, std::memory_order_relaxed); }
    // While every slot is taken and a new connection waits, the listener may
    // end the lease (call its stop) once nothing has moved for quietMs: the
    // quietest first, one at a time. 0, as made: never. Any thread.
    void setClosableForRoomAfter(qint64 quietMs) { m_closableAfterMs.store(quietMs, std::memory_order_relaxed); }
    // The coarse monotonic clock of the stamps, in milliseconds.
    static qint64 clockMs();

private:
    friend class OvTcpListener;
    OvConnectionLease(std::shared_ptr<OvConnectionLeases> leases, std::function<void()> &&stop,
        std::function<QString()> &&describe);

    std::shared_ptr<OvConnectionLeases> m_leases;
    std::function<void()> m_stop;
    std::function<QString()> m_describe;
    std::atomic<qint64> m_lastActivityMs{0};
    std::atomic<qint64> m_closableAfterMs{0};
    // Both under the leases' mutex.
    bool m_stopped = false;
    bool m_closedForRoom = false;
};

// The accepting threads of a listening TCP port. One thread at a time
// accepts; with a connection it hands that turn on to a waiting thread and
// runs the connection's processor itself, or, when none waits, starts a
// thread for the processor and accepts on (a thread per live connection;
// threads left waiting for a turn end after a while).
// Finished processors are deleted by the thread that accepts next. While
// maxConnections connections are live, or no descriptor is left for a new
// one, new ones are not accepted: they wait in the listen queue until a slot
// frees, and to free one the listener closes the connection that has waited
// longest between two requests (see noteIdleConnection) or, when none
// waits so, the quietest leased connection that allows it (see
// OvConnectionLease::setClosableForRoomAfter). Can move to another port
// while running (every live connection is then dropped).
//
// updatePort, getPort and pleaseStop may be called from any thread; the rest
// of the state is changed only by the thread whose turn it is to accept.
class OvTcpListener: public OvLongRunnable
{
    Q_OBJECT

public:
    OvTcpListener(const QHostAddress &address, int port, int maxConnections);
    ~OvTcpListener() override;

    void pleaseStop() override;

    // The loop moves to the port on its next turn, dropping every live
    // connection; the port in use changes nothing. The new port is bound
    // before the old one is given up: while it is busy the listener keeps
    // serving on the old one and tries again once a second.
    void updatePort(int port);
    // The port the server socket is bound to (0 when there is none). Takes
    // no lock: processors may call it while the loop moves the port.
    int getPort() const;

    // Basic credentials that requests are checked against; an empty user
    // and password switch the check off.
    void setAuth(const QByteArray &user, const QByteArray &password);
    // True when the request may pass; otherwise adds the WWW-Authenticate
    // field to response. The token is compared in constant time.
    bool authenticate(const OvHttpRequestHeader &request, OvHttpResponseHeader &response) const;

    // Loads certificate and key from the resource ":/cert.pem".
    bool enableSsl();
    // Loads certificate and private key from one PEM text. False, and no
    // TLS, when either fails to load or they do not match. Admits TLS 1.2
    // and later only.
    bool enableSsl(const QByteArray &pemCertificateAndKey);
    SSL_CTX *getSslContext() const;

    void removeDisconnectedConnections();
    // Stops and deletes every processor, then ends every leased connection
    // and waits for their ends.
    void removeAllConnections();

    // Holds a connection that is served on elsewhere (see
    // OvConnectionLease). stop is called at most once, from the accepting
    // thread while it ends the leases or closes one for room, and only while
    // the lease lives; it must only wake what serves the connection (shut
    // its sockets down) and return at once. describe, when given, names the
    // connection ("relayed session of a:p to b:q") in the warning of a close
    // for room; it is called only while the lease lives. Any thread.
    std::unique_ptr<OvConnectionLease> leaseConnection(
        std::function<void()> stop, std::function<QString()> describe = nullptr);
    // Live processors and leased connections together: what the limit
    // counts. Any thread.
    int connectionCount() const;
    // For a served connection that needs one more descriptor (a relay's
    // socket to its target) and found none: gives back those of ended
    // processors, or else makes room as for a new connection in a full house
    // and waits up to waitMs for a connection to end. False when there was
    // nothing to close and nothing closed before ended: a new try would find
    // no descriptor either. Any thread.
    bool freeDescriptor(int waitMs);

    // A processor's connection waits for the first byte of its next
    // request: while every slot is taken and a new connection waits, the
    // listener may close it to make room (it calls pleaseStop on the
    // processor), those that have waited longest first. They wait since
    // they last began to answer, an activityOrder taken then (0: now): the
    // moment the thread comes back to read may be much later on a busy
    // machine, after a connection that was answered later. noteBusyConnection
    // takes the processor off the list; once it returns the listener no
    // longer touches the processor, which calls it before it ends. Both
    // from the processor's own thread.
    void noteIdleConnection(OvTCPConnectionProcessor *processor, quint64 since);
    // A number greater than every one handed out before. Any thread.
    quint64 activityOrder();
    void noteBusyConnection(OvTCPConnectionProcessor *processor);

    // A burst of connections must not overflow the accept queue: the
    // kernel drops the SYNs of a full queue and clients retry only after a
    // second.
    static constexpr int listenBacklog = 4096;
    // Stack size of each connection thread; a thousand connections hold a
    // thousand threads.
    static constexpr uint connectionStackSize = 512 * 1024;

protected:
    void run() override;
    // Returns a new, not yet started processor that owns the socket.
    virtual std::unique_ptr<OvTCPConnectionProcessor> createRequestProcessor(
        std::unique_ptr<TCPSocket> &&socket, OvTcpListener *owner) = 0;

private:
    // Takes turns at accepting and serves what it accepted, until the loop
    // ends; the listener's own thread (ownThread) waits for its turn without
    // limit, the others leave after waiting connectionThreadIdleMs.
    void takeTurns(bool ownThread);
    // The accept loop of the thread with the turn: returns the processor of
    // the next accepted connection, started for the calling thread to run,
    // or null once the loop has ended (its connections all stopped). A
    // thread other than the listener's own gives the turn up (null, with
    // yielded set) when a wait for a connection passes without one while
    // the own thread waits for its turn.
    OvTCPConnectionProcessor *acceptUntilConnection(bool ownThread, bool *yielded);
    OvTCPConnectionProcessor *acceptConnection(std::unique_ptr<TCPSocket> &&socket);
    // With every slot taken: makes room when a new connection waits, then
    // waits a while for a slot to free. True when a slot is free.
    bool waitForFreeSlot();
    // An accept found no descriptor (code EMFILE or ENFILE): as a full
    // house, room is made and a slot waited for, unless finished
    // processors gave descriptors back.
    void waitForDescriptor(int code);
    // Deletes the processors that have ended; true when there were any.
    bool deleteEndedProcessors();
    // Closes the longest idle connection or else the quietest closable
    // lease; false when there is neither.
    bool makeRoom();
    bool closeLongestIdleConnection();
    bool closeQuietestLease();
    // Waits up to waitMs for a slot to free, unless one has freed since the
    // count freedBefore was taken.
    void waitForSlotFreedAfter(quint64 freedBefore, int waitMs);
    quint64 slotsFreed() const;
    // Wakes a wait for a free slot; any thread.
    void noteSlotFreed();
    // Decides who serves an accepted connection's processor: true when the
    // calling thread does (the turn has passed to a waiting thread), false
    // when a thread made for it does (the caller keeps accepting).
    bool serveHere(OvTCPConnectionProcessor *processor);
    // Makes a thread that runs processor and then takes turns; the caller
    // holds the turn lock.
    bool startHelper(OvTCPConnectionProcessor *processor);
    static void *helperMain(void *start);

    std::unique_ptr<OvTcpListenerPrivate> d;
};
