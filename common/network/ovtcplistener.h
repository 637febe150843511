#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/ovlongrunnable.h"
#include "network/ovroompolicy.h"

class TCPSocket;
class OvEventAccepts;
class OvHttpRequestHeader;
class OvHttpResponseHeader;
class OvTCPConnectionProcessor;
class OvTcpListenerPrivate;
typedef struct ssl_ctx_st SSL_CTX;

// The accepting threads of a listening TCP port. One thread at a time
// accepts; with a connection it hands that turn on to a waiting thread and
// runs the connection's processor itself, or, when none waits, starts a
// thread for the processor and accepts on (a thread per live connection;
// threads left waiting for a turn end after a while). A processor that can
// tell when it is about to wait (servesOnAcceptingThread) is run by the
// accepting thread while it keeps the turn: a connection that needs no wait
// before it is passed on (a relayed request whose head and target are at
// hand) then costs no other thread a wake, and the turn passes on only at
// the first wait (releaseAcceptingTurn), or before a step that takes a
// while once connections come faster than one thread serves them
// (releaseAcceptingTurnUnderLoad, releaseAcceptingTurnIfConnectionsWait):
// the next connection is then accepted while this one is served.
// The connections and how room is made among them are the room policy's
// (OvRoomPolicy): while maxConnections connections are live, or no
// descriptor is left for a new one (none but those the program keeps back,
// OvDescriptorReserve, see TCPServerSocket::accept), new ones are not
// accepted: they wait in the listen queue until a slot frees, and room is
// made for them. Who
// deletes ended processors is the policy's too. Processors reach the part
// of it that is theirs through room(). Can move to another port while
// running (every live connection is then dropped). Event loops elsewhere in
// the program may accept on the socket too (eventAccepts()): while they
// do, these threads leave the socket to them and serve what they hand
// back.
//
// updatePort, getPort, pleaseStop, room, connectionCount,
// failedBindsForTest and threadsWaitingForTurnForTest may be called from
// any thread; the rest of the listener's state is changed only by the
// thread whose turn it is to accept. Every wait of that thread (a
// connection, a slot, a descriptor, the pause before a bind is tried again)
// ends within moments of pleaseStop or updatePort.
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
    // serving on the old one and tries again once a second. The port asked
    // for last is the one the loop heads for: a move not yet done to
    // another port is dropped (told at INFO), and so is one taken back to
    // the port in use.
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

    // What the processors of this listener, and whatever serves their
    // connections on, may ask of its room policy; lives as long as the
    // listener. Any thread.
    OvConnectionRoom &room() const;
    // Live processors and leased connections together: what the limit
    // counts. Any thread.
    int connectionCount() const;
    // Binds that failed since the last one that succeeded or was given up
    // (a move dropped): only the first failure of a port is told at once,
    // so the tests wait on this for a bind tried again. Any thread.
    int failedBindsForTest() const;
    // Threads that wait for their turn to accept: a thread back from
    // serving a connection counts here only once it has come to wait, so
    // the tests wait on this before a step whose turn is to pass on to
    // one. Any thread.
    int threadsWaitingForTurnForTest() const;

    // A processor that serves on the accepting thread
    // (OvTCPConnectionProcessor::servesOnAcceptingThread) keeps the turn to
    // accept while it does nothing that may wait; before a wait its thread
    // calls this, and the turn passes on to a thread that waits for it, or
    // to one made for it. Does nothing on a thread that does not hold the
    // turn. Any thread.
    void releaseAcceptingTurn();
    // A processor that serves on the accepting thread calls this as it
    // begins to serve: while connections have lately come during the
    // serving of others and a thread waits for its turn, the turn passes on
    // at once, so that the next connection need not wait for this one.
    // Otherwise (a quiet port) the turn stays, and the next connection costs
    // no thread a wake. Does nothing on a thread that does not hold the
    // turn. Any thread.
    void releaseAcceptingTurnUnderLoad();
    // Called before a step that takes a while (the connect to a target):
    // whether a connection came since this thread's accept is what tells
    // releaseAcceptingTurnUnderLoad the load, and while the turn is held
    // here and a connection waits to be accepted, the turn passes on first.
    // Any thread.
    void releaseAcceptingTurnIfConnectionsWait();
    // The calling thread serves a connection while it holds the turn to
    // accept: it must release the turn before it waits. Any thread.
    bool acceptingTurnHeldHere() const;

    // The listener's socket as offered to event loops elsewhere in the
    // program (OvEventAccepts): it is offered while the listener accepts
    // on it and serves no TLS. Any thread.
    std::shared_ptr<OvEventAccepts> eventAccepts() const;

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
    // The accepting thread: the next connection an event loop handed back
    // (null: none), with the lease that holds its slot until its processor
    // does, what the loop read of it and when it was accepted.
    std::unique_ptr<TCPSocket> takeHandedBack(
        std::unique_ptr<OvConnectionLease> *slot, QByteArray *read, qint64 *acceptedMs);
    // The accepting thread: offers the socket to the event loops when it
    // may, or takes it back (before a move, a rebind, the stop).
    void offerToEventLoops();
    void withdrawFromEventLoops();
    // Deletes the processors that have ended.
    void removeDisconnectedConnections();
    // The one way the connections of the socket in use end (the stop, a
    // move, a rebind, the loop's end): the event loops leave the socket,
    // what they handed back and nobody took is closed (its lease would hold
    // up the wait below, and only this thread takes it), then every
    // processor is stopped and deleted, and every leased connection is
    // ended and waited for.
    void endConnections();
    // Takes turns at accepting and serves what it accepted, until the loop
    // ends; the listener's own thread (ownThread) waits for its turn without
    // limit, the others leave after waiting connectionThreadIdleMs.
    void takeTurns(bool ownThread);
    // The accept loop of the thread with the turn: returns the processor of
    // the next accepted connection, started for the calling thread to run,
    // or null once the loop has ended (its connections all stopped). The
    // turn has passed on, unless keepsTurn is set: the processor serves on
    // the accepting thread. A thread other than the listener's own gives the
    // turn up (null, with yielded set) when a wait for a connection passes
    // without one while the own thread waits for its turn.
    OvTCPConnectionProcessor *acceptUntilConnection(bool ownThread, bool *yielded, bool *keepsTurn);
    enum class Step
    {
        // Go on to accept.
        Accept,
        // Start the loop's next turn.
        NextTurn,
    };
    // Binds the port asked for by updatePort (or the rebind after an
    // accept failure), when one is due; the pause after a failed bind ends
    // once the room policy's wakes() differs from wakesSeen. Called without
    // portMutex; each of its steps below takes it or not, throughout.
    Step movePortIfAsked(quint64 wakesSeen);
    struct DueBind
    {
        // 0: none is due.
        int port = 0;
        // The port in use, bound again: the old socket goes first.
        bool rebinding = false;
        // A rebind of a port that was never bound: the start, not a move.
        bool starting = false;
    };
    // Under portMutex: the bind that is due now, if any; a move is
    // announced.
    DueBind takeDueBind();
    enum class BindResult
    {
        // The move failed; the old socket goes on serving.
        Kept,
        // No socket serves: the pause, then the next turn.
        Failed,
        // The port in use is bound again.
        Rebound,
        // The new port serves; the old one's connections are to end.
        Moved,
    };
    // Under portMutex: replaces the socket (first, for a rebind, whose
    // connections have ended) with one bound to due.port, when that
    // succeeds or no other serves, and tells the outcome. A port asked for
    // since takeDueBind is left for the next turn.
    BindResult bind(const DueBind &due);
    // The log name of the address and the port in use; under portMutex or
    // before the loop runs.
    void setWhere();
    // Waits up to the accept wait for a connection, or for a wake after
    // wakesSeen.
    std::unique_ptr<TCPSocket> acceptOrWake(quint64 wakesSeen);
    // After an accept that failed with code; a wait for a descriptor ends
    // once the room policy's wakes() differs from wakesSeen.
    void handleAcceptFailure(int code, quint64 wakesSeen);
    // For a connection handed back by an event loop: read, its bytes read
    // there, and acceptedMs, when it was accepted (0: here, now).
    OvTCPConnectionProcessor *acceptConnection(
        std::unique_ptr<TCPSocket> &&socket, QByteArray &&read = QByteArray(), qint64 acceptedMs = 0);
    // Forgets a move not yet done that port replaces; under portMutex.
    void dropPendingMove(int port);
    // Ends the accepting thread's waits (the room policy's wake, the one
    // way to wake that thread): a stop or a move is due.
    void wake();
    // Decides who serves an accepted connection's processor: true when the
    // calling thread does (the turn has passed to a waiting thread), false
    // when a thread made for it does (the caller keeps accepting).
    bool serveHere(OvTCPConnectionProcessor *processor);
    // Under turnMutex, which it releases: the turn passes to a thread that
    // waits for it, or to the one just made (helperMade); with neither, it
    // waits for a thread that comes back for it (told once).
    void passTurn(std::unique_lock<std::mutex> &lock, bool helperMade);
    // Makes a thread that runs processor (when given) and then takes turns;
    // the caller holds the turn lock.
    bool startHelper(OvTCPConnectionProcessor *processor);
    static void *helperMain(void *start);

    std::unique_ptr<OvTcpListenerPrivate> d;
};
