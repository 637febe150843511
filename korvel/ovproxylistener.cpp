/*
 * Accepts TCP connections on one port and gives each its own thread, which reads the request head,
 * picks a factory by protocol and path, and lets the runner it builds serve the socket. The
 * listener thread loops over rebinding, polling, reaping finished threads and accepting. Other
 * threads steer it by changing fields under the mutex and then writing to a pipe that ends its
 * poll. Handlers must be added before the start, since connection threads read that list without a
 * lock.
 */
#include "ovproxylistener.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "foundation/ovlog.h"
#include "ovproxysocket_p.h"

namespace {

constexpr int kHeadTimeoutMs = 5000;
constexpr int kMaxHeadSize = 15 * 1024 * 1024;
constexpr int kReadChunk = 65536;
constexpr int kAcceptBudget = 64;
// Relay threads only copy bytes; a small stack keeps 1000 of them cheap.
constexpr uint kConnectionStackSize = 256 * 1024;

struct HandlerEntry
{
    QString protocol;
    QString path;
    OvConnectionFactory factory;
};

// Returns a non-blocking listening socket, or -1 with nothing left open. Non-blocking matters to
// run(), whose accept loop ends when accept4() finds the queue empty.
int bindListener(const QHostAddress &address, int port)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Lets the port be bound again while old connections on it still linger in TIME_WAIT, as after
    // a restart.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    socklen_t length;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(quint16(port));
        // Any (dual stack in Qt) and AnyIPv4 both mean every IPv4 interface here.
        in->sin_addr.s_addr = address.protocol() == QAbstractSocket::IPv4Protocol
            ? htonl(address.toIPv4Address()) : htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel for the real port, as a bind to port 0 leaves the choice to it. Returns 0 when
// the socket can't be queried.
int boundPort(int fd)
{
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

// Position just behind the empty line that ends a head, or -1. Only the bytes
// from 'from' on (minus three for a terminator split across reads) are looked at.
int headEnd(const QByteArray &data, int from)
{
    // With "GET / HTTP/1.0\r\n\r\n" the last '\n' is at index 17, behind '\r' at 16 and '\n' at
    // 15, so the result is 18. Bare "\n\n" ends a head too.
    for (int i = qMax(0, from - 3); i < data.size(); ++i) {
        if (data[i] != '\n')
            continue;
        if (i >= 1 && data[i - 1] == '\n')
            return i + 1;
        if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n')
            return i + 1;
    }
    return -1;
}

} // namespace

// Entries are fixed before the listener starts, so connection threads read
// them without a lock.
static const OvConnectionFactory *findFactory(const QList<HandlerEntry> &handlers, const QString &protocol, const QString &path)
{
    // The first match in order of adding wins, not the longest: "api" added before "api/x" also
    // takes "api/x/1". The prefix is plain text, so "api" matches "apix" as well. Entries need an
    // upper-case protocol and a path without leading slash, because protocolOf() and pathOf()
    // deliver them so.
    for (const HandlerEntry &entry: handlers) {
        if (entry.protocol == protocol && entry.path != QLatin1String("*") && path.startsWith(entry.path))
            return &entry.factory;
    }
    for (const HandlerEntry &entry: handlers) {
        if (entry.protocol == protocol && entry.path == QLatin1String("*"))
            return &entry.factory;
    }
    for (const HandlerEntry &entry: handlers) {
        if (entry.protocol == QLatin1String("*") && entry.path == QLatin1String("*"))
            return &entry.factory;
    }
    return nullptr;
}

class OvProxyConnectionThread;

struct OvProxyListener::Private
{
    QHostAddress address;
    int maxConnections = 0;
    QList<HandlerEntry> handlers;

    // Guards the descriptor, both ports and the connection list. Where both are held, it is taken
    // before a connection's own m_mutex, as in the destructor.
    mutable QMutex mutex;
    int listenFd = -1;
    int boundPort = 0;
    // A nonzero value that differs from boundPort makes run() rebind; 0 accepts whatever port is
    // bound.
    int wantedPort = 0;
    int wakePipe[2] = {-1, -1};
    QList<OvProxyConnectionThread *> connections;

    void wake();
    void reapFinished(bool all);
};

// One accepted connection: reads the first head, then runs the chosen runner.
class OvProxyConnectionThread: public QThread
{
public:
    OvProxyConnectionThread(const QList<HandlerEntry> *handlers, int fd):
        m_handlers(handlers), m_fd(fd)
    {
        setStackSize(kConnectionStackSize);
    }

    // Still holds the descriptor if run() left before calling a factory, for example after a
    // timeout or a stop.
    ~OvProxyConnectionThread() override { ovproxy::closeSocket(m_fd); }

    void pleaseStop()
    {
        // The lock makes the stop meet one of two states: the socket is still here, or the runner
        // has it. Shutting down rather than closing keeps the descriptor number from being reused
        // while readHead() still polls it.
        QMutexLocker lock(&m_mutex);
        m_stop = true;
        if (m_runner)
            m_runner->pleaseStop();
        else if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR); // wakes the head read
    }

protected:
    void run() override
    {
        QByteArray request;
        if (!readHead(&request))
            return;
        const OvConnectionFactory *factory = findFactory(*m_handlers, protocolOf(request), pathOf(request));
        if (!factory)
            return;
        {
            // Checking m_stop and handing over the socket are one step, so a stop can't slip in
            // between and get lost. The factory runs with the mutex held and must not call back
            // into this thread's pleaseStop().
            QMutexLocker lock(&m_mutex);
            if (m_stop)
                return;
            const int fd = m_fd;
            m_fd = -1; // the factory owns it from here, also when it refuses
            m_runner = (*factory)(fd, request);
            if (!m_runner)
                return;
        }
        // Runs unlocked, or pleaseStop() would block until the connection ended by itself. A stop
        // may reach the runner before its run() begins.
        m_runner->run();
        // Destroying the runner under the lock keeps pleaseStop() from calling one that is half
        // gone.
        QMutexLocker lock(&m_mutex);
        m_runner.reset();
    }

private:
    bool readHead(QByteArray *request)
    {
        ovproxy::setNonBlocking(m_fd, true);
        char chunk[4096];
        // Checked before each read, so the data may pass the limit by up to 4095 bytes.
        while (request->size() < kMaxHeadSize) {
            pollfd p{m_fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, kHeadTimeoutMs);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc != 1)
                return false;
            const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            const int before = request->size();
            request->append(chunk, int(n));
            // Bytes that came in behind the head stay in the request, and the runner gets them
            // with it. The socket is blocking again from here.
            if (headEnd(*request, before) >= 0) {
                ovproxy::setNonBlocking(m_fd, false);
                return true;
            }
        }
        return false;
    }

    static QList<QByteArray> requestLinePieces(const QByteArray &request)
    {
        int end = request.indexOf('\n');
        QByteArray line = request.left(end);
        if (line.endsWith('\r'))
            line.chop(1);
        return line.split(' ');
    }

    static QString protocolOf(const QByteArray &request)
    {
        const QList<QByteArray> pieces = requestLinePieces(request);
        // A request line with fewer than three pieces gives an empty protocol, which normally
        // leaves just the "*"/"*" entry. "HTTP/1.0" gives "HTTP".
        if (pieces.size() < 3)
            return QString();
        const QByteArray &version = pieces[2];
        const int slash = version.indexOf('/');
        return QString::fromLatin1(slash >= 0 ? version.left(slash) : version).toUpper();
    }

    static QString pathOf(const QByteArray &request)
    {
        const QList<QByteArray> pieces = requestLinePieces(request);
        if (pieces.size() < 2)
            return QString();
        // path() leaves out the query: "/api/x?y=1" becomes "api/x".
        QString path = QUrl(QString::fromLatin1(pieces[1])).path();
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        return path;
    }

    const QList<HandlerEntry> *m_handlers; // the listener's; it joins this thread before it goes
    int m_fd;
    QMutex m_mutex;
    bool m_stop = false;
    std::unique_ptr<OvConnectionRunner> m_runner;
};

void OvProxyListener::Private::wake()
{
    const char byte = 1;
    // A full pipe ends the loop with EAGAIN, which loses nothing: the pipe is readable, so the
    // poll wakes anyway.
    while (::write(wakePipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void OvProxyListener::Private::reapFinished(bool all)
{
    QList<OvProxyConnectionThread *> done;
    {
        QMutexLocker lock(&mutex);
        // Runs backwards so that takeAt() doesn't shift entries still to be visited. Taking them
        // out under the lock gives each thread to one caller, and the joins happen outside it so
        // that others needn't wait.
        for (int i = connections.size() - 1; i >= 0; --i) {
            if (all || connections[i]->isFinished())
                done.append(connections.takeAt(i));
        }
    }
    for (OvProxyConnectionThread *thread: done) {
        thread->wait();
        delete thread;
    }
}

OvProxyListener::OvProxyListener(const QHostAddress &address, int port, int maxConnections):
    d(new Private)
{
    d->address = address;
    d->maxConnections = maxConnections;
    d->wantedPort = port;
    // poll() ignores a negative descriptor, so without the pipe run() still notices changes
    // through its one second timeout.
    if (::pipe2(d->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        d->wakePipe[0] = d->wakePipe[1] = -1;
    d->listenFd = bindListener(address, port);
    if (d->listenFd >= 0)
        d->boundPort = boundPort(d->listenFd);
    else
        OV_LOG(QStringLiteral("Can't bind to port %1: %2").arg(port).arg(QString::fromLocal8Bit(std::strerror(errno))), OV_LOG_ERROR);
}

OvProxyListener::~OvProxyListener()
{
    stop();
    {
        QMutexLocker lock(&d->mutex);
        // All are asked before any is joined, so they wind down side by side. The joins must come
        // before d goes, since the threads point into d->handlers.
        for (OvProxyConnectionThread *thread: qAsConst(d->connections))
            thread->pleaseStop();
    }
    d->reapFinished(true);
    ovproxy::closeSocket(d->listenFd);
    ovproxy::closeSocket(d->wakePipe[0]);
    ovproxy::closeSocket(d->wakePipe[1]);
}

void OvProxyListener::addHandler(const QString &protocol, const QString &path, OvConnectionFactory factory)
{
    d->handlers.append(HandlerEntry{protocol, path, std::move(factory)});
}

void OvProxyListener::updatePort(int port)
{
    {
        QMutexLocker lock(&d->mutex);
        d->wantedPort = port;
    }
    d->wake();
}

bool OvProxyListener::isListening() const
{
    QMutexLocker lock(&d->mutex);
    return d->listenFd >= 0;
}

int OvProxyListener::port() const
{
    QMutexLocker lock(&d->mutex);
    return d->listenFd >= 0 ? d->boundPort : 0;
}

int OvProxyListener::connectionCountForTest() const
{
    d->reapFinished(false);
    QMutexLocker lock(&d->mutex);
    return d->connections.size();
}

void OvProxyListener::pleaseStop()
{
    // The stop is set before the wake; the other way round, run() could wake, see no stop and poll
    // again.
    OvLongRunnable::pleaseStop();
    d->wake();
}

void OvProxyListener::run()
{
    int retryMs = -1;
    while (!needToStop()) {
        // A port change, or a bind that failed before, is (re)tried here.
        int listenFd, wanted, bound;
        {
            QMutexLocker lock(&d->mutex);
            listenFd = d->listenFd;
            wanted = d->wantedPort;
            bound = d->boundPort;
        }
        // The new port is bound before the old one is closed. Moving from 7001 to a taken 7002
        // thus keeps 7001 served, and the bind is tried again on later passes.
        if (listenFd < 0 || (wanted != 0 && wanted != bound)) {
            const int fd = bindListener(d->address, wanted);
            QMutexLocker lock(&d->mutex);
            if (fd >= 0) {
                ovproxy::closeSocket(d->listenFd);
                d->listenFd = fd;
                d->boundPort = boundPort(fd);
                listenFd = fd;
                retryMs = -1;
            } else {
                retryMs = 1000;
            }
        }

        pollfd fds[2] = {{d->wakePipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        const int rc = ::poll(fds, listenFd >= 0 ? 2 : 1, retryMs >= 0 ? retryMs : 1000);
        if (rc < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(d->wakePipe[0], drain, sizeof(drain)) > 0) {
            }
        }
        d->reapFinished(false);
        if (listenFd < 0 || !(fds[1].revents & POLLIN))
            continue;

        // After 64 accepts the outer loop gets a turn, so a steady rush of clients can't hold up a
        // port change or the reaping. Dropped connections count too.
        for (int i = 0; i < kAcceptBudget && !needToStop(); ++i) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors or memory: back off instead of spinning on
                // a listening socket that stays readable. The port stays bound.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    QThread::msleep(50);
                break;
            }
            QMutexLocker lock(&d->mutex);
            // Threads that have finished but aren't reaped yet still take a place here, which is
            // why reaping comes before accepting.
            if (d->connections.size() >= d->maxConnections) {
                ::close(fd);
                continue;
            }
            auto *thread = new OvProxyConnectionThread(&d->handlers, fd);
            d->connections.append(thread);
            thread->start();
        }
    }
}
