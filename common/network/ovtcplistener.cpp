#include "network/ovtcplistener.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include "foundation/ovlog.h"
#include "foundation/ovloglimiter.h"
#include "foundation/ovretrylog.h"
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

constexpr int transientBackoffMs = 100;
// A leased connection ends within moments of its stop; a server that does
// not end it is not waited for beyond this.
constexpr int leaseEndWaitMs = 5000;
// A connection thread left waiting for its turn to accept ends after this;
// under a steady stream of connections each thread serves many in turn.
constexpr int connectionThreadIdleMs = 200;
// The longest wait for a free slot before the loop looks at its stop and
// its port again.
constexpr int slotWaitMs = 100;
// What a connection that has just ended may take to give its descriptors
// back.
constexpr int descriptorCloseWaitMs = 10;

} // namespace

// The leased connections of one listener. Shared with every lease, so that a
// lease that outlives its listener still has somewhere to sign off.
struct OvConnectionLeases
{
    QMutex mutex;
    QWaitCondition ended;
    // A processor or a lease has ended: a slot may be free. Under mutex.
    QWaitCondition slotFreed;
    quint64 slotsFreed = 0;
    std::unordered_set<OvConnectionLease *> live;
    std::atomic<int> count{0};
    // Leases closed for room that have not ended yet. Under mutex.
    int closingForRoom = 0;
};

OvConnectionLease::OvConnectionLease(std::shared_ptr<OvConnectionLeases> leases, std::function<void()> &&stop,
    std::function<QString()> &&describe):
    m_leases(std::move(leases)),
    m_stop(std::move(stop)),
    m_describe(std::move(describe)),
    m_lastActivityMs(clockMs())
{
}

qint64 OvConnectionLease::clockMs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

OvConnectionLease::~OvConnectionLease()
{
    QMutexLocker lock(&m_leases->mutex);
    if (m_closedForRoom)
        --m_leases->closingForRoom;
    m_leases->live.erase(this);
    m_leases->count.store(int(m_leases->live.size()), std::memory_order_release);
    if (m_leases->live.empty())
        m_leases->ended.wakeAll();
    ++m_leases->slotsFreed;
    m_leases->slotFreed.wakeAll();
}

class OvTcpListenerPrivate
{
public:
    // The threads take turns: the one whose turn it is accepts; with a
    // connection it hands the turn to a waiting thread and serves the
    // connection itself, so that no other thread has to be woken before the
    // connection's first bytes are read.
    std::mutex turnMutex;
    std::condition_variable turnChanged;
    bool turnTaken = false;
    // The accept loop has ended: every thread leaves.
    bool loopEnded = false;
    int waitingForTurn = 0;
    // The listener's own thread is among them.
    bool ownThreadWaiting = false;
    // Threads made for turns, besides the listener's own.
    int helpers = 0;
    bool helperFailureWarned = false;
    // Address and port as the loop started, for its log lines.
    QString where;

    std::unique_ptr<TCPServerSocket> serverSocket;
    std::vector<std::unique_ptr<OvTCPConnectionProcessor>> connections;
    QByteArray authDigest;
    mutable QMutex portMutex;
    QMutex connectionsMutex;
    int newPort = 0;
    // The port the server socket is bound to; 0 while there is none.
    std::atomic<int> boundPort{0};
    // newPort is the port in use and the socket must be made again.
    bool rebind = false;
    // The binds the loop retries, told once while their failure repeats
    // (under portMutex, or before the loop runs); the move that was told.
    OvRetryLog bindLog;
    int announcedMove = 0;
    // A move to a busy port is tried again from this moment on.
    qint64 nextMoveAttemptMs = 0;
    QHostAddress address;
    int port = 0;
    SSL_CTX *sslContext = nullptr;
    int maxConnections = 0;
    bool overloadWarned = false;
    // Accepts find no descriptor: told since the last accept.
    bool descriptorsWarned = false;
    // The count of ended connections at the last accept that found none.
    quint64 freedAtDescriptorShortage = 0;
    // connections.size(), for readers outside the loop.
    std::atomic<int> processorCount{0};
    std::shared_ptr<OvConnectionLeases> leases{std::make_shared<OvConnectionLeases>()};

    // Connections waiting between requests, by the order in which they last
    // began to answer (see activityOrder).
    std::mutex idleMutex;
    std::map<quint64, OvTCPConnectionProcessor *> idleByAge;
    std::unordered_map<OvTCPConnectionProcessor *, quint64> idleOrder;
    std::atomic<quint64> nextActivityOrder{0};
};

OvTcpListener::OvTcpListener(const QHostAddress &address, int port, int maxConnections):
    d(new OvTcpListenerPrivate())
{
    net::raiseDescriptorLimit();
    d->address = address;
    d->port = port;
    d->maxConnections = maxConnections;
    d->serverSocket.reset(new TCPServerSocket(address.toString(), (unsigned short) port, listenBacklog, true));
    if (d->serverSocket->failed()) {
        // The loop binds again every second; this is the failure it repeats.
        d->bindLog.failed(QStringLiteral("TCPListener (%1:%2). Initial bind failed: %3 (%4)")
                              .arg(address.toString()).arg(port)
                              .arg(d->serverSocket->lastErrorCode()).arg(d->serverSocket->lastErrorText()),
                          d->serverSocket->lastErrorText());
        qCritical().noquote() << "Can't start TCP listener at address" << address.toString() << ":" << port
                              << ". Reason: " << d->serverSocket->lastErrorText()
                              << "(" << d->serverSocket->lastErrorCode() << ")";
    } else {
        OV_LOG(QStringLiteral("Server started at ") + address.toString() + QLatin1Char(':') + QString::number(port),
            OV_LOG_INFO);
        // Port 0 picks a free one: that is the port in use from now on.
        d->port = d->serverSocket->getLocalPort();
        d->boundPort.store(d->port, std::memory_order_release);
    }
}

OvTcpListener::~OvTcpListener()
{
    stop();
    if (d->sslContext)
        SSL_CTX_free(d->sslContext);
}

void OvTcpListener::pleaseStop()
{
    OvLongRunnable::pleaseStop();
    // A normal part of every stop: no warning.
    qDebug("OvTcpListener::pleaseStop() called");
    QMutexLocker lock(&d->portMutex);
    // Shut down rather than closed: the loop may be waiting on the
    // descriptor, and a closed number could be reused meanwhile. The
    // destructor closes it.
    if (d->serverSocket)
        d->serverSocket->shutdown();
}

void OvTcpListener::updatePort(int port)
{
    QMutexLocker lock(&d->portMutex);
    d->newPort = port;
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

void OvTcpListener::removeDisconnectedConnections()
{
    std::vector<std::unique_ptr<OvTCPConnectionProcessor>> finished;
    {
        QMutexLocker lock(&d->connectionsMutex);
        for (auto it = d->connections.begin(); it != d->connections.end();) {
            if (!(*it)->isRunning()) {
                finished.push_back(std::move(*it));
                it = d->connections.erase(it);
            } else {
                ++it;
            }
        }
        d->processorCount.store(int(d->connections.size()), std::memory_order_release);
    }
    // Deleted outside the lock: a destructor joins its thread.
}

void OvTcpListener::removeAllConnections()
{
    {
        QMutexLocker lock(&d->connectionsMutex);
        for (const auto &processor: d->connections)
            processor->pleaseStop();
        for (auto &processor: d->connections) {
            OV_LOG(QStringLiteral("TCPListener. Stopping processor (sysThreadID %1)").arg(processor->systemThreadId()),
                OV_LOG_DEBUG);
            processor.reset();
        }
        d->connections.clear();
        d->processorCount.store(0, std::memory_order_release);
    }
    // Every processor has ended, so no lease comes after this.
    OvConnectionLeases &leases = *d->leases;
    QMutexLocker lock(&leases.mutex);
    if (leases.live.empty())
        return;
    OV_LOG(QStringLiteral("TCPListener. Ending %1 leased connections").arg(leases.live.size()), OV_LOG_DEBUG);
    for (OvConnectionLease *lease: leases.live) {
        if (!lease->m_stopped && lease->m_stop) {
            lease->m_stopped = true;
            lease->m_stop();
        }
    }
    QDeadlineTimer deadline(leaseEndWaitMs);
    while (!leases.live.empty()) {
        if (!leases.ended.wait(&leases.mutex, deadline)) {
            OV_LOG(QStringLiteral("TCPListener. %1 leased connections did not end in time").arg(leases.live.size()),
                OV_LOG_WARNING);
            return;
        }
    }
}

std::unique_ptr<OvConnectionLease> OvTcpListener::leaseConnection(
    std::function<void()> stop, std::function<QString()> describe)
{
    std::unique_ptr<OvConnectionLease> lease(new OvConnectionLease(d->leases, std::move(stop), std::move(describe)));
    QMutexLocker lock(&d->leases->mutex);
    d->leases->live.insert(lease.get());
    d->leases->count.store(int(d->leases->live.size()), std::memory_order_release);
    return lease;
}

int OvTcpListener::connectionCount() const
{
    return d->processorCount.load(std::memory_order_acquire) + d->leases->count.load(std::memory_order_acquire);
}

quint64 OvTcpListener::activityOrder()
{
    return d->nextActivityOrder.fetch_add(1, std::memory_order_relaxed) + 1;
}

void OvTcpListener::noteIdleConnection(OvTCPConnectionProcessor *processor, quint64 since)
{
    std::lock_guard<std::mutex> lock(d->idleMutex);
    const quint64 order = since ? since : activityOrder();
    if (d->idleOrder.emplace(processor, order).second)
        d->idleByAge.emplace(order, processor);
}

void OvTcpListener::noteBusyConnection(OvTCPConnectionProcessor *processor)
{
    std::lock_guard<std::mutex> lock(d->idleMutex);
    const auto it = d->idleOrder.find(processor);
    if (it == d->idleOrder.end())
        return;
    d->idleByAge.erase(it->second);
    d->idleOrder.erase(it);
}

bool OvTcpListener::closeLongestIdleConnection()
{
    std::lock_guard<std::mutex> lock(d->idleMutex);
    if (d->idleByAge.empty())
        return false;
    OvTCPConnectionProcessor *longest = d->idleByAge.begin()->second;
    d->idleByAge.erase(d->idleByAge.begin());
    d->idleOrder.erase(longest);
    // Under the lock: the processor cannot end before its noteBusyConnection
    // has got it.
    longest->pleaseStop();
    return true;
}

bool OvTcpListener::closeQuietestLease()
{
    OvConnectionLeases &leases = *d->leases;
    QString description;
    qint64 quietMs = 0;
    {
        QMutexLocker lock(&leases.mutex);
        // The slot of the one on its way out comes soon: closing another
        // meanwhile would be one too many for the connection that waits.
        if (leases.closingForRoom > 0)
            return true;
        const qint64 now = OvConnectionLease::clockMs();
        OvConnectionLease *quietest = nullptr;
        for (OvConnectionLease *lease: leases.live) {
            const qint64 closableAfter = lease->m_closableAfterMs.load(std::memory_order_relaxed);
            if (lease->m_stopped || closableAfter <= 0)
                continue;
            const qint64 quiet = now - lease->m_lastActivityMs.load(std::memory_order_relaxed);
            if (quiet >= closableAfter && (!quietest || quiet > quietMs)) {
                quietest = lease;
                quietMs = quiet;
            }
        }
        if (!quietest)
            return false;
        quietest->m_stopped = true;
        quietest->m_closedForRoom = true;
        ++leases.closingForRoom;
        // Under the lock: the lease cannot end, nor its descriptors close,
        // before both have run.
        if (quietest->m_describe)
            description = quietest->m_describe();
        if (quietest->m_stop)
            quietest->m_stop();
    }
    static OvLogLimiter limiter(QStringLiteral("quiet connection closed for room"));
    limiter.log(QStringLiteral("TCPListener (%1). Closed the %2, in which nothing has moved for %3 s, to make room "
                               "for a waiting connection")
                    .arg(d->where, description.isEmpty() ? QStringLiteral("connection served elsewhere") : description,
                        QString::number(quietMs / 1000)));
    return true;
}

bool OvTcpListener::makeRoom()
{
    return closeLongestIdleConnection() || closeQuietestLease();
}

void OvTcpListener::noteSlotFreed()
{
    OvConnectionLeases &leases = *d->leases;
    QMutexLocker lock(&leases.mutex);
    ++leases.slotsFreed;
    leases.slotFreed.wakeAll();
}

quint64 OvTcpListener::slotsFreed() const
{
    QMutexLocker lock(&d->leases->mutex);
    return d->leases->slotsFreed;
}

void OvTcpListener::waitForSlotFreedAfter(quint64 freedBefore, int waitMs)
{
    OvConnectionLeases &leases = *d->leases;
    QMutexLocker lock(&leases.mutex);
    if (leases.slotsFreed == freedBefore)
        leases.slotFreed.wait(&leases.mutex, ulong(waitMs));
}

bool OvTcpListener::waitForFreeSlot()
{
    if (connectionCount() < d->maxConnections)
        return true;
    const quint64 freedBefore = slotsFreed();
    removeDisconnectedConnections();
    if (connectionCount() < d->maxConnections)
        return true;
    if (!d->overloadWarned) {
        d->overloadWarned = true;
        static OvLogLimiter limiter(QStringLiteral("connection slots taken"), 1, 60000);
        limiter.log(QStringLiteral("TCPListener (%1). All %2 connection slots are taken; new connections wait "
                                   "for one to free")
                        .arg(d->where).arg(d->maxConnections));
    }
    // Only a client that waits is worth closing a connection for.
    pollfd waiting{d->serverSocket->handle(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN))
        makeRoom();
    waitForSlotFreedAfter(freedBefore, slotWaitMs);
    return false;
}

bool OvTcpListener::deleteEndedProcessors()
{
    // A processor's descriptor is given back only when it is deleted: ended
    // ones may be all that was missing.
    const int before = d->processorCount.load(std::memory_order_acquire);
    removeDisconnectedConnections();
    return d->processorCount.load(std::memory_order_acquire) < before;
}

bool OvTcpListener::freeDescriptor(int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    const quint64 freedBefore = slotsFreed();
    if (deleteEndedProcessors())
        return true;
    // A connection closed for room, now or by the call before, gives its
    // descriptor back only once its processor has ended and is deleted,
    // which on a busy machine takes a while after its slot is free.
    const bool madeRoom = makeRoom();
    waitForSlotFreedAfter(freedBefore, int(deadline.remainingTime()));
    while (!deleteEndedProcessors()) {
        if (deadline.hasExpired() || needToStop())
            return madeRoom;
        QThread::msleep(5);
    }
    return true;
}

void OvTcpListener::waitForDescriptor(int code)
{
    const quint64 freedBefore = slotsFreed();
    if (deleteEndedProcessors())
        return;
    if (d->descriptorsWarned) {
        // A lease ends before its holder closes the connection's
        // descriptors, so an accept right after an end may still find none:
        // making room again would close one connection too many.
        const bool endedSinceLastTry = freedBefore != d->freedAtDescriptorShortage;
        d->freedAtDescriptorShortage = freedBefore;
        if (endedSinceLastTry) {
            waitForSlotFreedAfter(freedBefore, descriptorCloseWaitMs);
            return;
        }
    } else {
        d->descriptorsWarned = true;
        d->freedAtDescriptorShortage = freedBefore;
        QString limit;
        rlimit descriptors = {};
        if (code == ENFILE)
            limit = QStringLiteral("the system's table of open files is full");
        else if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
            limit = QStringLiteral("the limit of %1 per process is reached").arg(quint64(descriptors.rlim_cur));
        else
            limit = QStringLiteral("the limit per process is reached");
        static OvLogLimiter limiter(QStringLiteral("no descriptor for a connection"), 1, 60000);
        limiter.log(QStringLiteral("TCPListener (%1). No descriptor is left for a new connection (%2); new "
                                   "connections wait for one to free")
                        .arg(d->where, limit));
    }
    makeRoom();
    waitForSlotFreedAfter(freedBefore, slotWaitMs);
}

OvTCPConnectionProcessor *OvTcpListener::acceptConnection(std::unique_ptr<TCPSocket> &&socket)
{
    if (d->overloadWarned) {
        static OvLogLimiter limiter(QStringLiteral("connection slots free again"), 1, 60000);
        limiter.log(QStringLiteral("TCPListener (%1). Connection slots free again").arg(d->where), OV_LOG_INFO);
    }
    d->overloadWarned = false;
    if (d->descriptorsWarned) {
        static OvLogLimiter limiter(QStringLiteral("descriptors free again"), 1, 60000);
        limiter.log(QStringLiteral("TCPListener (%1). Descriptors free again; new connections are accepted")
                        .arg(d->where),
            OV_LOG_INFO);
    }
    d->descriptorsWarned = false;
    if (OvLog::instance()->isActive(OV_LOG_DEBUG)) {
        OV_LOG(QStringLiteral("New client connection from %1:%2")
                   .arg(socket->getPeerAddress()).arg(socket->getForeignPort()),
            OV_LOG_DEBUG);
    }
    std::unique_ptr<OvTCPConnectionProcessor> processor = createRequestProcessor(std::move(socket), this);
    if (!processor)
        return nullptr;
    if (TCPSocket *s = processor->getSocket()) {
        s->setReadTimeOut(uint(processor->getSocketTimeout()));
        s->setWriteTimeOut(uint(processor->getSocketTimeout()));
    }
    // Started before it is listed, so that it never looks finished there.
    OvTCPConnectionProcessor *started = processor.get();
    started->startHere();
    QMutexLocker lock(&d->connectionsMutex);
    d->connections.push_back(std::move(processor));
    d->processorCount.store(int(d->connections.size()), std::memory_order_release);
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
    // May be deleted by the thread with the turn as soon as it returns.
    begin.processor->runHere();
    begin.listener->noteSlotFreed();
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

bool OvTcpListener::serveHere(OvTCPConnectionProcessor *processor)
{
    std::unique_lock<std::mutex> lock(d->turnMutex);
    // A thread made now would keep the next accept waiting until it runs: in
    // a burst the accepting goes on here and the new thread serves.
    if (d->waitingForTurn == 0 && startHelper(processor))
        return false;
    if (d->waitingForTurn == 0 && !d->helperFailureWarned) {
        d->helperFailureWarned = true;
        qWarning("TCPListener: no thread could be made; accepting waits for a connection to end");
    }
    d->turnTaken = false;
    lock.unlock();
    d->turnChanged.notify_one();
    return true;
}

void OvTcpListener::takeTurns(bool ownThread)
{
    for (;;) {
        {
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
        OvTCPConnectionProcessor *processor = acceptUntilConnection(ownThread, &yielded);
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
        // May be deleted by the thread with the turn as soon as it returns.
        processor->runHere();
        noteSlotFreed();
    }
}

void OvTcpListener::run()
{
    initSystemThreadId();
    d->where = QStringLiteral("%1:%2").arg(d->address.toString()).arg(d->port);
    const QString &where = d->where;
    OV_LOG(QStringLiteral("Entered OvTcpListener::run. %1, system thread id %2").arg(where).arg(systemThreadId()),
        OV_LOG_DEBUG);

    if (!d->serverSocket)
        OvLongRunnable::pleaseStop();

    takeTurns(true);
    {
        std::unique_lock<std::mutex> lock(d->turnMutex);
        d->turnChanged.wait(lock, [this] { return d->helpers == 0; });
    }
    OV_LOG(QStringLiteral("Exiting OvTcpListener::run. %1").arg(where), OV_LOG_DEBUG);
}

OvTCPConnectionProcessor *OvTcpListener::acceptUntilConnection(bool ownThread, bool *yielded)
{
    const QString &where = d->where;
    try {
        while (true) {
            if (needToStop()) {
                OV_LOG(QStringLiteral("TCPListener (%1). Removing all connections before stop").arg(where),
                    OV_LOG_DEBUG);
                removeAllConnections();
                return nullptr;
            }

            {
                QMutexLocker lock(&d->portMutex);
                // A request for the port in use changes nothing; a rebind on
                // it (after an accept failure) replaces the socket.
                if (d->newPort == d->port && !d->rebind)
                    d->newPort = 0;
                if (d->newPort != 0 && QDateTime::currentMSecsSinceEpoch() >= d->nextMoveAttemptMs) {
                    const int target = d->newPort;
                    // Never bound: the port of the start, not a move.
                    const bool starting = target == d->port && d->boundPort.load(std::memory_order_acquire) == 0;
                    if (!starting && d->announcedMove != target) {
                        OV_LOG(QStringLiteral("TCPListener (%1). Switching port to: %2").arg(where).arg(target),
                            OV_LOG_WARNING);
                        d->announcedMove = target;
                    }
                    // A new port is bound before the old one is given up, so
                    // that a busy port leaves the listener serving. The same
                    // port cannot be bound twice: for a rebind the old socket
                    // and its connections go first.
                    if (target == d->port) {
                        removeAllConnections();
                        d->serverSocket.reset();
                        d->boundPort.store(0, std::memory_order_release);
                    }
                    std::unique_ptr<TCPServerSocket> moved(
                        new TCPServerSocket(d->address.toString(), (unsigned short) target, listenBacklog, true));
                    if (moved->failed() && d->serverSocket) {
                        // The old socket goes on accepting meanwhile.
                        d->bindLog.failed(QStringLiteral("TCPListener (%1). Bind failed: %2. Still listening on port %3; "
                                                         "port %4 is tried again every second")
                                              .arg(where, moved->lastErrorText()).arg(d->port).arg(target),
                                          QString::number(target) + QLatin1Char(' ') + moved->lastErrorText());
                        d->nextMoveAttemptMs = QDateTime::currentMSecsSinceEpoch() + 1000;
                    } else if (moved->failed()) {
                        d->bindLog.failed(QStringLiteral("TCPListener (%1). Bind failed: %2").arg(where, moved->lastErrorText()),
                                          moved->lastErrorText());
                        d->serverSocket = std::move(moved);
                        // The pause is taken without the lock, so that
                        // updatePort and getPort are never starved by the
                        // retries.
                        lock.unlock();
                        interruptibleSleep(1000);
                        continue;
                    } else {
                        if (target != d->port)
                            removeAllConnections();
                        d->serverSocket = std::move(moved);
                        d->boundPort.store(d->serverSocket->getLocalPort(), std::memory_order_release);
                        if (starting) {
                            d->bindLog.succeeded(QStringLiteral("Server started at ") + d->address.toString()
                                                     + QLatin1Char(':') + QString::number(target),
                                                 OvRetryLog::Tell::Always);
                        } else if (d->bindLog.isFailing()) {
                            d->bindLog.succeeded(
                                QStringLiteral("TCPListener (%1). Switched to port %2").arg(where).arg(target));
                        } else {
                            OV_LOG(QStringLiteral("TCPListener (%1). Switched to port %2").arg(where).arg(target),
                                OV_LOG_WARNING);
                        }
                        d->port = target;
                        d->newPort = 0;
                        d->rebind = false;
                        d->nextMoveAttemptMs = 0;
                        d->announcedMove = 0;
                    }
                }
            }

            // Beyond the limit a client waits in the listen queue, where it
            // is served once a slot frees, rather than being closed.
            if (!d->serverSocket->failed() && !waitForFreeSlot())
                continue;
            std::unique_ptr<TCPSocket> socket(d->serverSocket->accept());
            if (socket) {
                // Ended processors go first, so that the limit counts only
                // the connections still served.
                removeDisconnectedConnections();
                OvTCPConnectionProcessor *processor = acceptConnection(std::move(socket));
                if (processor && serveHere(processor))
                    return processor;
            } else if (d->serverSocket->failed()) {
                const int code = d->serverSocket->lastErrorCode();
                d->serverSocket->clearErrorFlag();
                if (code == EMFILE || code == ENFILE) {
                    waitForDescriptor(code);
                    continue;
                } else if (isTransientAcceptError(code)) {
                    interruptibleSleep(transientBackoffMs);
                } else if (!needToStop()) {
                    // A socket that never bound has nothing to accept on: the
                    // bind is what is tried again (and told).
                    if (d->boundPort.load(std::memory_order_acquire) != 0) {
                        OV_LOG(QStringLiteral("TCPListener (%1). Accept failed: %2 (%3)")
                                   .arg(where).arg(code).arg(d->serverSocket->lastErrorText()),
                            OV_LOG_WARNING);
                        interruptibleSleep(1000);
                    }
                    QMutexLocker lock(&d->portMutex);
                    if (d->newPort == 0) {
                        d->newPort = d->port;
                        d->rebind = true;
                    }
                }
                removeDisconnectedConnections();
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
        OV_LOG(QStringLiteral("Exception in TCPListener (%1). %2").arg(where, QString::fromLocal8Bit(e.what())),
            OV_LOG_WARNING);
    }
    // No thread accepts any more: none may go on serving either.
    removeAllConnections();
    return nullptr;
}
