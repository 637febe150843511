#include "network/ovtcplistener.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "foundation/ovlog.h"
#include "foundation/ovretrylog.h"
#include "foundation/ovdescriptorreserve.h"
#include "network/oveventaccepts.h"
#include "network/ovhttpheader.h"
#include "network/ovtcpconnectionprocessor.h"
#include "network/socket.h"
#include "network/socketsystem_p.h"

namespace {

// Accept failures that say nothing about the listening socket itself: the
// process or system is short of descriptors or memory, a client gave up
// before it was accepted, or Linux passes on a network error that belongs to
// the new connection. Rebinding would only drop the live connections.
bool isTransientAcceptError(int code)
{
    switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

// The listener whose turn to accept the calling thread holds while it
// serves a connection (servesOnAcceptingThread); null otherwise.
thread_local OvTcpListener *t_turnHeldFor = nullptr;
// The connection the calling thread accepted last: its listener, and that
// listener's count of accepted connections then.
struct AcceptedHere
{
    const OvTcpListener *listener = nullptr;
    quint64 count = 0;
};
thread_local AcceptedHere t_acceptedHere;

// How often a connection comes while another is served on the accepting
// thread, as a moving mean in 1024ths (each new figure weighs an eighth).
// Above this share the turn passes on as soon as a connection begins to be
// served: handing it on costs a wake of another thread, which at a quiet
// port (one client at a time) only adds to each connection's time, but
// once connections overlap, waiting for the accepting thread to finish
// costs more. Handed on at every connection, the relay made 0.75-0.87 of
// the new connections a second with one client, 1.02-1.22 with four, on 8
// cores. One connection in eight overlapping is about two clients at a
// time.
constexpr int overlapScale = 1024;
constexpr int overlapShareToRelease = overlapScale / 8;

constexpr int transientBackoffMs = 100;
// A connection thread left waiting for its turn to accept ends after this;
// under a steady stream of connections each thread serves many in turn.
constexpr int connectionThreadIdleMs = 200;
// The pause before a failed bind or accept is tried again.
constexpr int retryPauseMs = 1000;

} // namespace

class OvTcpListenerPrivate
{
public:
    explicit OvTcpListenerPrivate(int maxConnections):
        room(maxConnections)
    {
    }

    // The threads take turns: the one whose turn it is accepts; with a
    // connection it hands the turn to a waiting thread and serves the
    // connection itself, so that no other thread has to be woken before the
    // connection's first bytes are read.
    std::mutex turnMutex;
    std::condition_variable turnChanged;
    bool turnTaken = false;
    // The accept loop has ended: every thread leaves.
    bool loopEnded = false;
    // Changed under turnMutex; releaseAcceptingTurnUnderLoad reads it
    // without, on every connection.
    std::atomic<int> waitingForTurn{0};
    // The listener's own thread is among them.
    bool ownThreadWaiting = false;
    // Connections accepted so far, and how often one came while another
    // was served (overlapScale: always): see releaseAcceptingTurnUnderLoad.
    std::atomic<quint64> accepted{0};
    std::atomic<int> overlap{0};
    // The last accept found a connection: the next one tries the queue
    // before it waits (see acceptOrWake). The accepting thread's alone (the
    // turn passes under turnMutex).
    bool queueHadMore = false;
    // Threads made for turns, besides the listener's own.
    int helpers = 0;
    bool helperFailureWarned = false;
    // Address and port in use, for the log lines: changed by the accepting
    // thread under portMutex, read by it or under portMutex.
    QString where;

    mutable OvRoomPolicy room;

    // Holds what the event loops handed back, too.
    std::shared_ptr<OvEventAccepts> eventAccepts;
    // The socket is offered to the event loops; the accepting thread's.
    bool offeredToEventLoops = false;

    std::unique_ptr<TCPServerSocket> serverSocket;
    QByteArray authDigest;
    mutable QMutex portMutex;
    int newPort = 0;
    // The port the server socket is bound to; 0 while there is none.
    std::atomic<int> boundPort{0};
    // newPort is the port in use and the socket must be made again.
    bool rebind = false;
    // The binds the loop retries, told once while their failure repeats
    // (under portMutex, or before the loop runs); the move that was told.
    OvRetryLog bindLog;
    int announcedMove = 0;
    // Why the last move failed while the old socket serves.
    QString lastBindError;
    // A move to a busy port is tried again from this moment on.
    qint64 nextMoveAttemptMs = 0;
    QHostAddress address;
    int port = 0;
    SSL_CTX *sslContext = nullptr;
};

OvTcpListener::OvTcpListener(const QHostAddress &address, int port, int maxConnections):
    d(new OvTcpListenerPrivate(maxConnections))
{
    net::raiseDescriptorLimit();
    d->eventAccepts = std::make_shared<OvEventAccepts>(this, &d->room);
    d->address = address;
    d->port = port;
    d->serverSocket.reset(new TCPServerSocket(address.toString(), (unsigned short) port, listenBacklog, true));
    if (d->serverSocket->failed()) {
        // The loop binds again every second; this is the failure it repeats,
        // told once (with a count while it repeats).
        d->bindLog.failed(QStringLiteral("TCPListener (%1:%2). Initial bind failed: %3 (%4)")
                              .arg(address.toString(), QString::number(port),
                                  QString::number(d->serverSocket->lastErrorCode()), d->serverSocket->lastErrorText()),
                          d->serverSocket->lastErrorText());
    } else {
        OV_LOG(QStringLiteral("Server started at ") + address.toString() + QLatin1Char(':') + QString::number(port),
            OV_LOG_INFO);
        // Port 0 picks a free one: that is the port in use from now on.
        d->port = d->serverSocket->getLocalPort();
        d->boundPort.store(d->port, std::memory_order_release);
    }
    setWhere();
}

OvTcpListener::~OvTcpListener()
{
    stop();
    d->eventAccepts->close();
    if (d->sslContext)
        SSL_CTX_free(d->sslContext);
}

void OvTcpListener::pleaseStop()
{
    OvLongRunnable::pleaseStop();
    // A normal part of every stop: no warning.
    qDebug("OvTcpListener::pleaseStop() called");
    // The event loops accept no more from here on.
    d->eventAccepts->withdraw();
    wake();
    QMutexLocker lock(&d->portMutex);
    // Shut down rather than closed: the loop may be waiting on the
    // descriptor, and a closed number could be reused meanwhile. The
    // destructor closes it.
    if (d->serverSocket)
        d->serverSocket->shutdown();
}

void OvTcpListener::updatePort(int port)
{
    {
        QMutexLocker lock(&d->portMutex);
        if (port != d->newPort) {
            dropPendingMove(port);
            // Another port than the one being retried is tried at once.
            d->nextMoveAttemptMs = 0;
        }
        d->newPort = port;
    }
    wake();
}

void OvTcpListener::dropPendingMove(int port)
{
    const int pending = d->newPort;
    if (pending == 0 || pending == port)
        return;
    // The failures counted so far were those of the port given up: a later
    // success or failure tells only its own port's. A move given up is no
    // longer tried, whatever its failures' lines said.
    const bool move = pending != d->port;
    d->bindLog.reset(move && d->boundPort.load(std::memory_order_acquire) != 0
                         ? QStringLiteral("TCPListener (%1). Bind failed: %2. Still listening on port %3; "
                                          "port %4 is no longer tried")
                               .arg(d->where, d->lastBindError, QString::number(d->port), QString::number(pending))
                         : QString());
    d->announcedMove = 0;
    // A rebind of the port in use is not a move that anyone asked for.
    if (!move)
        return;
    const QString stays = port == d->port ? QStringLiteral("staying on port %1").arg(d->port)
                                          : QStringLiteral("moving to port %1 instead").arg(port);
    OV_LOG(QStringLiteral("TCPListener (%1). The move to port %2 is dropped, %3")
               .arg(d->where, QString::number(pending), stays),
        OV_LOG_INFO);
}

void OvTcpListener::wake()
{
    d->room.wake();
}

int OvTcpListener::getPort() const
{
    // Without portMutex: processors ask while the loop, holding it for a
    // move, waits for them to end.
    return d->boundPort.load(std::memory_order_acquire);
}

void OvTcpListener::setAuth(const QByteArray &user, const QByteArray &password)
{
    if (user.isEmpty() && password.isEmpty())
        d->authDigest.clear();
    else
        d->authDigest = QByteArray(user + ':' + password).toBase64();
}

bool OvTcpListener::authenticate(const OvHttpRequestHeader &request, OvHttpResponseHeader &response) const
{
    if (d->authDigest.isEmpty())
        return true;
    const QList<QByteArray> parts = request.value(QStringLiteral("Authorization")).toUtf8().split(' ');
    bool passed = false;
    if (parts.size() >= 2 && parts[0].toLower() == "basic") {
        const QByteArray &token = parts[1];
        passed = token.size() == d->authDigest.size()
            && CRYPTO_memcmp(token.constData(), d->authDigest.constData(), size_t(token.size())) == 0;
    }
    if (!passed)
        response.addValue(QStringLiteral("WWW-Authenticate"), QStringLiteral("Basic realm=\"Secure Area\""));
    return passed;
}

bool OvTcpListener::enableSsl()
{
    QFile file(QStringLiteral(":/cert.pem"));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("No SSL sertificate for mediaServer!");
        return false;
    }
    return enableSsl(file.readAll());
}

bool OvTcpListener::enableSsl(const QByteArray &pem)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context)
        return false;
    bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;

    BIO *certBio = BIO_new_mem_buf(pem.constData(), pem.size());
    X509 *cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certBio);
    BIO *keyBio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);

    ok = ok && cert && key
        && SSL_CTX_use_certificate(context, cert) == 1
        && SSL_CTX_use_PrivateKey(context, key) == 1
        && SSL_CTX_check_private_key(context) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(context);
        return false;
    }
    // TLS writes go through the library's own socket calls, which cannot
    // ask for MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    if (d->sslContext)
        SSL_CTX_free(d->sslContext);
    d->sslContext = context;
    return true;
}

SSL_CTX *OvTcpListener::getSslContext() const
{
    return d->sslContext;
}

OvConnectionRoom &OvTcpListener::room() const
{
    return d->room;
}

int OvTcpListener::connectionCount() const
{
    return d->room.connectionCount();
}

std::shared_ptr<OvEventAccepts> OvTcpListener::eventAccepts() const
{
    return d->eventAccepts;
}

std::unique_ptr<TCPSocket> OvTcpListener::takeHandedBack(std::unique_ptr<OvConnectionLease> *slot, QByteArray *read,
    qint64 *acceptedMs)
{
    OvEventAccepts::HandedBack connection = d->eventAccepts->takeHandedBack();
    if (connection.fd < 0)
        return nullptr;
    if (OvDescriptorReserve::isReserved(connection.fd)) {
        const int lower = OvDescriptorReserve::moveBelow(connection.fd);
        // A loop reads nothing of a connection on a number kept back. It
        // waits as one that the accept put there would, or is closed when
        // one waits already.
        if (lower < 0 && connection.read.isEmpty()) {
            d->serverSocket->hold(connection.fd);
            return nullptr;
        }
        if (lower >= 0)
            connection.fd = lower;
    }
    // The lease goes with the connection, or once its processor holds the
    // slot.
    *slot = std::move(connection.lease);
    *read = std::move(connection.read);
    *acceptedMs = connection.acceptedMs;
    return TCPServerSocket::adopt(connection.fd);
}

void OvTcpListener::offerToEventLoops()
{
    if (d->offeredToEventLoops || needToStop() || d->sslContext || d->serverSocket->failed()
        || d->serverSocket->handle() < 0 || d->boundPort.load(std::memory_order_acquire) == 0)
        return;
    // A loop must never wait in an accept that another took from.
    d->serverSocket->setNonBlockingMode(true);
    d->eventAccepts->offer(d->serverSocket->handle());
    d->offeredToEventLoops = true;
}

void OvTcpListener::withdrawFromEventLoops()
{
    d->eventAccepts->withdraw();
    d->offeredToEventLoops = false;
}

int OvTcpListener::failedBindsForTest() const
{
    return d->bindLog.failedAttempts();
}

int OvTcpListener::threadsWaitingForTurnForTest() const
{
    return d->waitingForTurn.load(std::memory_order_relaxed);
}

void OvTcpListener::removeDisconnectedConnections()
{
    d->room.deleteEndedProcessors();
}

void OvTcpListener::endConnections()
{
    withdrawFromEventLoops();
    d->eventAccepts->dropHandedBack();
    d->room.stopAll();
}

OvTCPConnectionProcessor *OvTcpListener::acceptConnection(
    std::unique_ptr<TCPSocket> &&socket, QByteArray &&read, qint64 acceptedMs)
{
    d->room.noteAccepted();
    if (OvLog::instance()->isActive(OV_LOG_DEBUG)) {
        OV_LOG(QStringLiteral("New client connection from %1:%2")
                   .arg(socket->getPeerAddress(), QString::number(socket->getForeignPort())),
            OV_LOG_DEBUG);
    }
    t_acceptedHere = {this, d->accepted.fetch_add(1, std::memory_order_relaxed) + 1};
    std::unique_ptr<OvTCPConnectionProcessor> processor = createRequestProcessor(std::move(socket), this);
    if (!processor)
        return nullptr;
    if (acceptedMs != 0)
        processor->takeReceived(std::move(read), acceptedMs);
    if (!processor->servesOnAcceptingThread())
        processor->setSocketTimeOuts(processor->getSocketTimeout());
    // Started before it is listed, so that it never looks finished there.
    OvTCPConnectionProcessor *started = processor.get();
    started->startHere();
    d->room.addProcessor(std::move(processor));
    return started;
}

namespace {

struct HelperStart
{
    OvTcpListener *listener;
    OvTCPConnectionProcessor *processor;
};

} // namespace

void *OvTcpListener::helperMain(void *start)
{
    const HelperStart begin = *static_cast<HelperStart *>(start);
    delete static_cast<HelperStart *>(start);
    if (begin.processor) {
        // Accepted by the thread that made this one: when is not known here.
        t_acceptedHere = AcceptedHere();
        // May be deleted by the thread with the turn as soon as it returns.
        begin.processor->runHere();
        begin.listener->d->room.noteSlotFreed();
    }
    begin.listener->takeTurns(false);
    return nullptr;
}

bool OvTcpListener::startHelper(OvTCPConnectionProcessor *processor)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, connectionStackSize);
    auto *start = new HelperStart{this, processor};
    pthread_t thread;
    const bool made = pthread_create(&thread, &attributes, &OvTcpListener::helperMain, start) == 0;
    pthread_attr_destroy(&attributes);
    if (made)
        ++d->helpers;
    else
        delete start;
    return made;
}

void OvTcpListener::releaseAcceptingTurn()
{
    if (t_turnHeldFor != this)
        return;
    t_turnHeldFor = nullptr;
    std::unique_lock<std::mutex> lock(d->turnMutex);
    const bool made = d->waitingForTurn == 0 && startHelper(nullptr);
    passTurn(lock, made);
}

void OvTcpListener::releaseAcceptingTurnUnderLoad()
{
    if (t_turnHeldFor != this || d->overlap.load(std::memory_order_relaxed) < overlapShareToRelease)
        return;
    // A thread made for the turn would cost more than the wait it saves. A
    // look that misses a thread that has just come to wait only keeps the
    // turn here; one that has just left makes one.
    if (d->waitingForTurn.load(std::memory_order_relaxed) > 0)
        releaseAcceptingTurn();
}

void OvTcpListener::releaseAcceptingTurnIfConnectionsWait()
{
    // Only a thread that accepted a connection here knows when that was.
    if (t_acceptedHere.listener != this)
        return;
    const bool held = t_turnHeldFor == this;
    // Accepted by another thread since this one's accept, or waiting to be
    // accepted while this thread holds the turn.
    bool came = d->accepted.load(std::memory_order_relaxed) != t_acceptedHere.count;
    if (!came && held) {
        pollfd waiting{d->serverSocket->handle(), POLLIN, 0};
        came = ::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN);
    }
    int share = d->overlap.load(std::memory_order_relaxed);
    int next;
    do {
        next = share - share / 8 + (came ? overlapScale / 8 : 0);
    } while (!d->overlap.compare_exchange_weak(share, next, std::memory_order_relaxed));
    if (came && held)
        releaseAcceptingTurn();
}

bool OvTcpListener::acceptingTurnHeldHere() const
{
    return t_turnHeldFor == this;
}

bool OvTcpListener::serveHere(OvTCPConnectionProcessor *processor)
{
    std::unique_lock<std::mutex> lock(d->turnMutex);
    // A thread made now would keep the next accept waiting until it runs: in
    // a burst the accepting goes on here and the new thread serves.
    if (d->waitingForTurn == 0 && startHelper(processor))
        return false;
    passTurn(lock, false);
    return true;
}

void OvTcpListener::passTurn(std::unique_lock<std::mutex> &lock, bool helperMade)
{
    if (!helperMade && d->waitingForTurn == 0 && !d->helperFailureWarned) {
        d->helperFailureWarned = true;
        qWarning("TCPListener: no thread could be made; accepting waits for a connection to end");
    }
    d->turnTaken = false;
    lock.unlock();
    d->turnChanged.notify_one();
}

void OvTcpListener::takeTurns(bool ownThread)
{
    // A processor served on the accepting thread that never waited leaves
    // the turn with this thread.
    bool turnHeld = false;
    for (;;) {
        if (!turnHeld) {
            std::unique_lock<std::mutex> lock(d->turnMutex);
            const auto turnFree = [this] { return !d->turnTaken || d->loopEnded; };
            ++d->waitingForTurn;
            bool got = true;
            if (ownThread) {
                d->ownThreadWaiting = true;
                d->turnChanged.wait(lock, turnFree);
                d->ownThreadWaiting = false;
            } else {
                got = d->turnChanged.wait_for(lock, std::chrono::milliseconds(connectionThreadIdleMs), turnFree);
            }
            --d->waitingForTurn;
            if (!got || d->loopEnded) {
                if (!ownThread) {
                    --d->helpers;
                    // The listener's own thread waits for the last to leave.
                    d->turnChanged.notify_all();
                }
                return;
            }
            d->turnTaken = true;
        }
        bool yielded = false;
        bool keepsTurn = false;
        OvTCPConnectionProcessor *processor = acceptUntilConnection(ownThread, &yielded, &keepsTurn);
        if (yielded) {
            // Back to the listener's own thread, so that a quiet port keeps
            // no thread but that one.
            std::lock_guard<std::mutex> lock(d->turnMutex);
            d->turnTaken = false;
            --d->helpers;
            d->turnChanged.notify_all();
            return;
        }
        if (!processor) {
            std::lock_guard<std::mutex> lock(d->turnMutex);
            d->turnTaken = false;
            d->loopEnded = true;
            if (!ownThread)
                --d->helpers;
            d->turnChanged.notify_all();
            return;
        }
        if (keepsTurn)
            t_turnHeldFor = this;
        // May be deleted by the thread with the turn as soon as it returns.
        processor->runHere();
        turnHeld = keepsTurn && t_turnHeldFor == this;
        t_turnHeldFor = nullptr;
        d->room.noteSlotFreed();
    }
}

void OvTcpListener::run()
{
    initSystemThreadId();
    OV_LOG(QStringLiteral("Entered OvTcpListener::run. %1, system thread id %2")
               .arg(d->where, QString::number(systemThreadId())),
        OV_LOG_DEBUG);

    if (!d->serverSocket)
        OvLongRunnable::pleaseStop();

    takeTurns(true);
    {
        std::unique_lock<std::mutex> lock(d->turnMutex);
        d->turnChanged.wait(lock, [this] { return d->helpers == 0; });
    }
    OV_LOG(QStringLiteral("Exiting OvTcpListener::run. %1").arg(d->where), OV_LOG_DEBUG);
}

OvTcpListener::Step OvTcpListener::movePortIfAsked(quint64 wakesSeen)
{
    const DueBind due = takeDueBind();
    if (due.port == 0)
        return Step::Accept;
    // What the loops accept from here on would belong to neither socket's
    // connections. A move that fails keeps the socket and every connection,
    // those handed back included: the loops take the socket again.
    withdrawFromEventLoops();
    // The same port cannot be bound twice: for a rebind the old socket's
    // connections go first. They are stopped without the lock: that may
    // wait for leases to end (OvRoomPolicy::leaseEndWaitMs), and a stop or
    // another move must not wait for it.
    if (due.rebinding)
        endConnections();
    switch (bind(due)) {
    case BindResult::Kept:
    case BindResult::Rebound:
        return Step::Accept;
    case BindResult::Moved:
        // The connections of the old port: new ones wait in the new port's
        // queue meanwhile.
        endConnections();
        return Step::Accept;
    case BindResult::Failed:
        // The pause is taken without the lock, so that updatePort and
        // getPort are never starved by the retries; a stop or another port
        // ends it.
        d->room.waitForWake(wakesSeen, retryPauseMs);
        return Step::NextTurn;
    }
    return Step::Accept;
}

OvTcpListener::DueBind OvTcpListener::takeDueBind()
{
    QMutexLocker lock(&d->portMutex);
    // A request for the port in use changes nothing; a rebind on it (after
    // an accept failure) replaces the socket.
    if (d->newPort == d->port && !d->rebind)
        d->newPort = 0;
    if (d->newPort == 0 || QDateTime::currentMSecsSinceEpoch() < d->nextMoveAttemptMs)
        return DueBind();
    DueBind due;
    due.port = d->newPort;
    due.rebinding = due.port == d->port;
    // Never bound: the port of the start, not a move.
    due.starting = due.rebinding && d->boundPort.load(std::memory_order_acquire) == 0;
    if (!due.starting && d->announcedMove != due.port) {
        OV_LOG(QStringLiteral("TCPListener (%1). Switching port to: %2").arg(d->where, QString::number(due.port)),
            OV_LOG_INFO);
        d->announcedMove = due.port;
    }
    return due;
}

OvTcpListener::BindResult OvTcpListener::bind(const DueBind &due)
{
    QMutexLocker lock(&d->portMutex);
    if (due.rebinding) {
        d->serverSocket.reset();
        d->boundPort.store(0, std::memory_order_release);
    }
    // A new port is bound before the old one is given up, so that a busy
    // port leaves the listener serving.
    std::unique_ptr<TCPServerSocket> bound(
        new TCPServerSocket(d->address.toString(), (unsigned short) due.port, listenBacklog, true));
    if (bound->failed() && d->serverSocket) {
        // The old socket goes on accepting meanwhile.
        d->lastBindError = bound->lastErrorText();
        d->bindLog.failed(QStringLiteral("TCPListener (%1). Bind failed: %2. Still listening on port %3; "
                                         "port %4 is tried again every second")
                              .arg(d->where, bound->lastErrorText(), QString::number(d->port), QString::number(due.port)),
                          QString::number(due.port) + QLatin1Char(' ') + bound->lastErrorText());
        d->nextMoveAttemptMs = QDateTime::currentMSecsSinceEpoch() + retryPauseMs;
        return BindResult::Kept;
    }
    if (bound->failed()) {
        d->bindLog.failed(QStringLiteral("TCPListener (%1). Bind failed: %2").arg(d->where, bound->lastErrorText()),
                          bound->lastErrorText());
        d->serverSocket = std::move(bound);
        return BindResult::Failed;
    }
    d->serverSocket = std::move(bound);
    d->boundPort.store(d->serverSocket->getLocalPort(), std::memory_order_release);
    const QString started = due.starting
        ? QStringLiteral("Server started at ") + d->address.toString() + QLatin1Char(':') + QString::number(due.port)
        : QStringLiteral("TCPListener (%1). Switched to port %2").arg(d->where, QString::number(due.port));
    d->bindLog.succeeded(started, OvRetryLog::Tell::Always);
    d->port = due.port;
    setWhere();
    // While a rebind stopped the connections, another port may have been
    // asked for: the next turn moves there.
    if (d->newPort == due.port)
        d->newPort = 0;
    d->rebind = false;
    d->nextMoveAttemptMs = 0;
    d->announcedMove = 0;
    return due.rebinding ? BindResult::Rebound : BindResult::Moved;
}

void OvTcpListener::setWhere()
{
    d->where = QStringLiteral("%1:%2").arg(d->address.toString(), QString::number(d->port));
    d->room.setLogName(d->where);
}

std::unique_ptr<TCPSocket> OvTcpListener::acceptOrWake(quint64 wakesSeen)
{
    // The wait for a connection is a wait for a wake too, so that a move
    // need not wait for the accept's own time-out.
    const int listenFd = d->serverSocket->handle();
    if (listenFd < 0 || d->serverSocket->failed())
        return d->serverSocket->accept();
    // While event loops watch the socket, these threads take only what the
    // loops hand back (a wake tells) and look at their stop and port.
    if (!d->serverSocket->holdsConnection() && d->eventAccepts->takesAccepts()) {
        d->queueHadMore = false;
        d->room.waitForWake(wakesSeen, net::SocketCore::acceptWaitMs);
        return nullptr;
    }
    // The accepts go without a wait of their own: a client that gave up
    // before it was accepted leaves nothing to take, and a blocking accept
    // would then wait for the next one. (A system call only the first time
    // for each socket.)
    d->serverSocket->setNonBlockingMode(true);
    // While connections keep coming the queue is taken from without a
    // wait: the poll would only say what the accept finds out anyway. A
    // stop or a move is still looked at before each accept.
    if (!d->serverSocket->holdsConnection() && d->queueHadMore) {
        std::unique_ptr<TCPSocket> socket = d->serverSocket->accept(0);
        if (socket)
            return socket;
        d->queueHadMore = false;
        if (d->serverSocket->failed()) {
            // The system looks for a free number before it looks at the
            // queue: a full table says nothing of a connection waiting, and
            // room is made only for one that does (after the wait below).
            const int code = d->serverSocket->lastErrorCode();
            if (d->serverSocket->holdsConnection() || (code != EMFILE && code != ENFILE))
                return nullptr;
            d->serverSocket->clearErrorFlag();
        }
    }
    // A connection that waits for a descriptor below the reserve is tried
    // again first (the caller's wait for a descriptor paces the tries).
    if (!d->serverSocket->holdsConnection()
        && !d->room.waitForWake(wakesSeen, net::SocketCore::acceptWaitMs, listenFd))
        return nullptr;
    // A connection, or the socket's failure: the accept tells which.
    std::unique_ptr<TCPSocket> socket = d->serverSocket->accept(0);
    d->queueHadMore = socket != nullptr;
    return socket;
}

void OvTcpListener::handleAcceptFailure(int code, quint64 wakesSeen)
{
    if (code == EMFILE || code == ENFILE) {
        d->room.waitForDescriptor(code, wakesSeen);
        return;
    }
    if (isTransientAcceptError(code)) {
        interruptibleSleep(transientBackoffMs);
    } else if (!needToStop()) {
        // A socket that never bound has nothing to accept on: the bind is
        // what is tried again (and told).
        if (d->boundPort.load(std::memory_order_acquire) != 0) {
            OV_LOG(QStringLiteral("TCPListener (%1). Accept failed: %2 (%3)")
                       .arg(d->where, QString::number(code), d->serverSocket->lastErrorText()),
                OV_LOG_WARNING);
            d->room.waitForWake(wakesSeen, retryPauseMs);
        }
        QMutexLocker lock(&d->portMutex);
        if (d->newPort == 0) {
            d->newPort = d->port;
            d->rebind = true;
        }
    }
    removeDisconnectedConnections();
}

OvTCPConnectionProcessor *OvTcpListener::acceptUntilConnection(bool ownThread, bool *yielded, bool *keepsTurn)
{
    try {
        while (true) {
            // Read before the stop and the port are looked at: a wake that
            // comes after this ends every wait of the turn at once.
            const quint64 wakesSeen = d->room.wakes();
            if (needToStop()) {
                OV_LOG(QStringLiteral("TCPListener (%1). Removing all connections before stop").arg(d->where),
                    OV_LOG_DEBUG);
                endConnections();
                return nullptr;
            }
            if (movePortIfAsked(wakesSeen) == Step::NextTurn)
                continue;
            offerToEventLoops();

            // A connection that an event loop left to these threads holds
            // its slot already.
            std::unique_ptr<OvConnectionLease> handedBackSlot;
            QByteArray handedBackRead;
            qint64 handedBackAcceptedMs = 0;
            std::unique_ptr<TCPSocket> socket = takeHandedBack(&handedBackSlot, &handedBackRead, &handedBackAcceptedMs);
            // Beyond the limit a client waits in the listen queue, where it
            // is served once a slot frees, rather than being closed.
            if (!socket && !d->serverSocket->failed()
                && !d->room.waitForFreeSlot(d->serverSocket->handle(), wakesSeen))
                continue;
            if (!socket)
                socket = acceptOrWake(wakesSeen);
            if (socket) {
                // Ended processors go first, so that the limit counts only
                // the connections still served.
                removeDisconnectedConnections();
                OvTCPConnectionProcessor *processor = acceptConnection(std::move(socket), std::move(handedBackRead), handedBackAcceptedMs);
                handedBackSlot.reset();
                if (processor && processor->servesOnAcceptingThread()) {
                    *keepsTurn = true;
                    return processor;
                }
                if (processor && serveHere(processor))
                    return processor;
            } else if (d->serverSocket->failed()) {
                const int code = d->serverSocket->lastErrorCode();
                d->serverSocket->clearErrorFlag();
                handleAcceptFailure(code, wakesSeen);
            } else {
                removeDisconnectedConnections();
                if (!ownThread) {
                    std::lock_guard<std::mutex> lock(d->turnMutex);
                    if (d->ownThreadWaiting) {
                        *yielded = true;
                        return nullptr;
                    }
                }
            }
        }
    } catch (const std::exception &e) {
        OV_LOG(QStringLiteral("Exception in TCPListener (%1). %2").arg(d->where, QString::fromLocal8Bit(e.what())),
            OV_LOG_WARNING);
    }
    // No thread accepts any more: none may go on serving either.
    endConnections();
    return nullptr;
}
