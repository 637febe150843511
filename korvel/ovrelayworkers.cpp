#include "ovrelayworkers.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/ovdescriptorreserve.h"
#include "foundation/ovlongrunnable.h"
#include "foundation/ovprocessinstance.h"
#include "network/oveventaccepts.h"
#include "network/ovtcplistener.h"
#include "network/ovwake.h"
#include "network/socketpoll.h"
#include "ovtestenvironment.h"

namespace {

OvProcessInstance<OvRelayWorkers> s_instance;

// One read, into the buffer that all sessions of a thread share.
constexpr int kReadSize = 65536;
// A pipe holds references to the pages in flight, not copies; a larger one
// moves more per call.
constexpr int kPipeSize = 256 * 1024;
// Once its pipe is empty, a direction whose last spliced read was smaller
// than this goes back to copying: for small messages a copy is cheaper.
constexpr ssize_t kSpliceBelow = 16 * 1024;
// What one direction moves per turn before the thread's other sessions get
// theirs.
constexpr qint64 kTurnBytes = 1 << 20;
constexpr qint64 kIdleMs = 1000000;
// Once either side has ended, a session that moves nothing for this long is
// over: a target that never answers must not hold the slot of a client that
// has gone.
constexpr qint64 kEndedIdleMs = 30000;
// A client that takes no byte for this long while bytes wait for it is
// dropped.
constexpr qint64 kClientStallMs = 60000;
// While every slot of the listener is taken and a connection waits, the
// session quiet for longest is closed for it once this has passed.
constexpr qint64 kRoomIdleMs = 60000;
constexpr int kSweepMs = 1000;
// Without a wake descriptor a thread looks this often at its stop.
constexpr int kNoWakeCheckMs = 50;
// What the system holds unsent for a side before a write waits. Without a
// bound a socket's buffer grows to megabytes (4 MB here) for a side that
// reads slowly: memory the session holds, and bytes that a side that is
// dropped still finds before its end.
constexpr int kUnsentBytes = 512 * 1024;
constexpr int kMaxEvents = 256;
// A connection accepted here is relayed from here only when its first read
// holds its whole head, within this many bytes; a longer one goes to the
// listener's threads.
constexpr int kFirstReadBytes = 16 * 1024;
// A connection accepted before its first bytes came waits for them here this
// long; then, or with bytes that do not make a head relayed at once, it goes
// to the listener's threads, whose own deadlines take over.
constexpr qint64 kFirstBytesWaitMs = 200;
constexpr size_t kSparePipes = 8;

// The leases' clock, so that their stamps are the session's.
qint64 coarseMs()
{
    return OvConnectionLease::clockMs();
}

bool isWouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

struct Pipe
{
    int read = -1;
    int write = -1;
    int capacity = 0;

    bool valid() const { return read >= 0; }
    void close()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
        read = write = -1;
    }
};

struct Session;

// One socket of a session, as epoll names it.
struct Side
{
    Session *session = nullptr;
    int fd = -1;
    // Its room is watched too: only once a write to it has found it full.
    // A socket has room from the start, and watched for it from the start
    // it would wake the thread for nothing as soon as it is added.
    bool watchingRoom = false;
    // Bytes written to the socket, and how many of them had left it (were
    // taken by the peer's system) at the last sweep: a peer that reads is
    // seen by the second catching up with the first, not by room reported
    // on the socket, which comes only once a good part of its buffer is
    // free.
    qint64 written = 0;
    qint64 left = 0;
    // The system holds at most kUnsentBytes unsent for it. Set once that
    // many could have been written: until then what was written bounds it,
    // and a session of small messages (most of them) needs no call for it.
    bool unsentBounded = false;
};

// One direction of a session: the bytes from one side's socket to the
// other's.
struct Flow
{
    int from = -1;
    int to = -1;
    Side *toSide = nullptr;
    // The other direction of the session.
    const Flow *opposite = nullptr;
    // Copying: bytes read that 'to' has not taken yet; allocated only while
    // 'to' is behind.
    std::unique_ptr<char[]> pending;
    int pendingStart = 0;
    int pendingEnd = 0;
    // Splicing: the pipe and the bytes in it.
    Pipe pipe;
    qint64 inPipe = 0;
    bool splicing = false;
    bool wantSplice = false;
    qint64 lastSpliced = 0;
    // What the edges said: 'from' has something to read (bytes or its end),
    // 'to' has room.
    bool readable = false;
    bool writable = true;
    // 'from' has hung up: read on until its end shows. Its side counts as
    // ended from then on, also while the bytes before its end wait unread
    // behind a 'to' that takes nothing.
    bool hungUp = false;
    bool readOpen = true;
    bool endSent = false;

    // Since when 'to' has taken no byte of what waits for it.
    qint64 waitingSinceMs = 0;

    bool hasPending() const { return splicing ? inPipe > 0 : pendingStart < pendingEnd; }
    bool finished() const { return !readOpen && endSent && !hasPending(); }
    bool fromEnded() const { return hungUp || !readOpen; }
};

struct Session
{
    Side client;
    Side target;
    Flow up; // client to target
    Flow down; // target to client
    std::unique_ptr<OvConnectionLease> lease;
    qint64 lastActivityMs = 0;
    // Index in the worker's list of sessions, once the worker has taken it
    // in.
    size_t index = 0;
    bool takenIn = false;
    bool ended = false;
    bool queued = false;
    // The thread could not watch a socket of it.
    std::atomic<bool> unwatched{false};
    // Accepted here: the connect to the target ends (the first byte goes
    // out to it) by then, or the session does. While the session waits for
    // its first bytes (awaitingHead, no target yet): until then.
    qint64 connectDeadlineMs = 0;
    struct ListenEntry *awaitingHead = nullptr;
    // Listed among the thread's waits for first bytes, which deletes it.
    bool inWaitQueue = false;
};

Session *makeSession(int clientFd, int targetFd, std::unique_ptr<OvConnectionLease> &&lease, qint64 roomIdleMs)
{
    Session *session = new Session;
    session->client = {session, clientFd};
    session->target = {session, targetFd};
    session->up.from = session->down.to = clientFd;
    session->up.to = session->down.from = targetFd;
    session->up.toSide = &session->target;
    session->down.toSide = &session->client;
    session->up.opposite = &session->down;
    session->down.opposite = &session->up;
    session->lease = std::move(lease);
    if (session->lease)
        session->lease->setClosableForRoomAfter(roomIdleMs);
    return session;
}

// A listener whose connections a thread accepts (OvRelayWorkers::acceptFrom).
struct ListenSource
{
    std::shared_ptr<OvEventAccepts> accepts;
    OvRelayWorkers::Prepare prepare;
    OvRelayWorkers::Arm arm;
};

// One thread's part in a listen source: what its epoll set names.
struct ListenEntry
{
    std::shared_ptr<ListenSource> source;
    OvEventAccepts::Serve serve;
    OvEventAccepts::Serve serveAgain;
};

// epoll's data for a listen entry: its address with the lowest bit set (a
// Side's address, or null for the wake, has it clear).
quint64 tagOf(ListenEntry *entry)
{
    return quint64(reinterpret_cast<quintptr>(entry)) | 1u;
}

// What a direction does next.
enum class Next
{
    // Nothing more until an edge comes.
    Wait,
    // Bytes were moved (or the end was seen): go on.
    More,
    // Its turn is used up; it goes on after the thread's other sessions.
    Later,
    // A side failed: the session ends.
    Fail,
};

// When a session is over for want of traffic.
struct TimeOuts
{
    qint64 idleMs = kIdleMs;
    qint64 endedIdleMs = kEndedIdleMs;
    qint64 clientStallMs = kClientStallMs;
    qint64 roomIdleMs = kRoomIdleMs;
};

class RelayWorker: public OvLongRunnable
{
public:
    RelayWorker(std::atomic<int> *sessionCount, const TimeOuts &timeOuts);
    ~RelayWorker() override;

    void pleaseStop() override;
    // Takes the session; the thread picks it up on its next turn.
    void add(Session *session);
    // The thread accepts from source too, from its next turn.
    void addSource(const std::shared_ptr<ListenSource> &source);

protected:
    void run() override;

private:
    void wake();
    void takeIncoming();
    void endUnwatched();
    void onEvent(Side *side, uint32_t events);
    void serve(Session *session);
    Next move(Flow &flow, qint64 &turn);
    Next flush(Flow &flow);
    Next read(Flow &flow, qint64 &turn);
    Next writeThrough(Flow &flow, int size);
    // The write to flow's 'to' found it full: its room comes back with an
    // edge. False when the socket cannot be watched for it.
    bool waitForRoom(Flow &flow);
    // Counts bytes written to side, and bounds what its socket holds unsent
    // before that bound could be passed.
    static void noteWritten(Side &side, qint64 bytes);
    void startSplicing(Flow &flow);
    void stopSplicing(Flow &flow);
    void end(Session *session);
    // True when bytes have left the side's socket since the last sweep.
    bool tookBytes(Side &side);
    void endIdle();
    bool isOver(const Session &session) const;
    // Watches side's socket for what it brings (edge-triggered); false
    // when it cannot be watched.
    bool watchReads(Side *side);
    // Lists the session among the thread's, as active now, or takes it off
    // (the last one takes its place).
    void list(Session *session);
    void unlist(Session *session);
    void takeSources();
    void acceptFor(ListenEntry *entry);
    // The first serve of a connection accepted here waits for its first
    // bytes (waitForBytes); the second serves or leaves it.
    bool serveAccepted(ListenEntry &entry, OvTcpListener &listener, int fd, std::unique_ptr<OvConnectionLease> &lease,
        QByteArray &read, bool waitForBytes);
    bool waitForFirstBytes(ListenEntry &entry, int fd, std::unique_ptr<OvConnectionLease> &lease);
    // Its bytes have come, or the wait is over: served again.
    void endWaitForBytes(Session *session);
    // The waits for first bytes that are over.
    void endBytesWaits();
    // Once a second: sources paused may be watched again; those whose
    // listener has gone are dropped.
    void sweepSources();

    std::atomic<int> *m_sessionCount;
    const TimeOuts m_timeOuts;
    int m_epoll = -1;
    // Ends the thread's wait for its stop and for a session it could not
    // watch.
    OvWake m_wake;
    QMutex m_incomingMutex;
    std::vector<Session *> m_incoming;
    std::atomic<bool> m_hasIncoming{false};
    std::vector<Session *> m_sessions;
    std::vector<Session *> m_later;
    std::vector<Session *> m_ended;
    std::vector<Pipe> m_sparePipes;
    std::vector<std::shared_ptr<ListenSource>> m_incomingSources;
    std::vector<std::unique_ptr<ListenEntry>> m_sources;
    // Dropped, and deleted after the round whose events may name them.
    std::vector<std::unique_ptr<ListenEntry>> m_droppedSources;
    // In the order they began, so the oldest ends first.
    std::deque<Session *> m_waitingForBytes;
    std::unique_ptr<char[]> m_buffer{new char[kReadSize]};
    qint64 m_now = 0;
};

RelayWorker::RelayWorker(std::atomic<int> *sessionCount, const TimeOuts &timeOuts):
    m_sessionCount(sessionCount),
    m_timeOuts(timeOuts),
    m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    setObjectName(QStringLiteral("OvRelayWorker"));
    if (m_wake.isValid()) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake.descriptor(), &event);
    }
}

RelayWorker::~RelayWorker()
{
    stop();
    for (Pipe &pipe: m_sparePipes)
        pipe.close();
    ::close(m_epoll);
}

void RelayWorker::pleaseStop()
{
    OvLongRunnable::pleaseStop();
    wake();
}

void RelayWorker::wake()
{
    m_wake.wake();
}

void RelayWorker::add(Session *session)
{
    // Watched here, so that the thread first wakes for the session's first
    // bytes rather than for its arrival. Under the lock: a thread woken by
    // the session's events takes it in (which waits for the lock) before it
    // serves them, so it never ends a session whose watch is still being
    // set up. A failed watch is the thread's to end, on a wake-up. The
    // thread is told of the session only once its watch is set up, so that
    // a wake-up for another session does not wait for the lock meanwhile.
    QMutexLocker lock(&m_incomingMutex);
    m_incoming.push_back(session);
    for (Side *side: {&session->client, &session->target}) {
        if (!watchReads(side)) {
            session->unwatched.store(true, std::memory_order_release);
            m_hasIncoming.store(true, std::memory_order_release);
            wake();
            return;
        }
    }
    m_hasIncoming.store(true, std::memory_order_release);
}

bool RelayWorker::watchReads(Side *side)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = side;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, side->fd, &event) == 0;
}

void RelayWorker::list(Session *session)
{
    session->index = m_sessions.size();
    session->takenIn = true;
    session->lastActivityMs = m_now;
    m_sessions.push_back(session);
}

void RelayWorker::unlist(Session *session)
{
    Session *last = m_sessions.back();
    m_sessions[session->index] = last;
    last->index = session->index;
    m_sessions.pop_back();
}

void RelayWorker::run()
{
    initSystemThreadId();
    // splice() into a socket that the peer has reset raises SIGPIPE, and
    // unlike send() it takes no MSG_NOSIGNAL; the kernel sends it to the
    // writing thread, this one, which keeps it blocked.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    epoll_event events[kMaxEvents];
    m_now = coarseMs();
    qint64 nextSweep = m_now + kSweepMs;
    while (!needToStop()) {
        int waitMs = !m_later.empty() ? 0 : m_wake.isValid() ? kSweepMs : kNoWakeCheckMs;
        if (!m_waitingForBytes.empty())
            waitMs = int(qBound<qint64>(0, m_waitingForBytes.front()->connectDeadlineMs - coarseMs() + 1, waitMs));
        const int count = ::epoll_wait(m_epoll, events, kMaxEvents, waitMs);
        if (count < 0 && errno != EINTR)
            break;
        m_now = coarseMs();
        if (m_hasIncoming.load(std::memory_order_acquire))
            takeIncoming();
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 & 1u) {
                acceptFor(reinterpret_cast<ListenEntry *>(quintptr(events[i].data.u64 & ~quint64(1))));
                continue;
            }
            if (events[i].data.ptr) {
                onEvent(static_cast<Side *>(events[i].data.ptr), events[i].events);
                continue;
            }
            m_wake.take();
            endUnwatched();
        }
        std::vector<Session *> later;
        later.swap(m_later);
        for (Session *session: later) {
            session->queued = false;
            if (!session->ended)
                serve(session);
        }
        // Only now: events of this round may still have named them.
        for (Session *session: m_ended) {
            if (!session->inWaitQueue)
                delete session;
        }
        m_ended.clear();
        endBytesWaits();
        m_droppedSources.clear();
        if (m_now >= nextSweep) {
            endIdle();
            sweepSources();
            nextSweep = m_now + kSweepMs;
        }
    }

    takeIncoming();
    for (const std::unique_ptr<ListenEntry> &entry: m_sources)
        entry->source->accepts->removeLoop(m_epoll);
    m_sources.clear();
    while (!m_sessions.empty())
        end(m_sessions.back());
    for (Session *session: m_ended) {
        if (!session->inWaitQueue)
            delete session;
    }
    m_ended.clear();
    for (Session *session: m_waitingForBytes)
        delete session;
    m_waitingForBytes.clear();
    const timespec none = {0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
    }
}

void RelayWorker::addSource(const std::shared_ptr<ListenSource> &source)
{
    {
        QMutexLocker lock(&m_incomingMutex);
        m_incomingSources.push_back(source);
        m_hasIncoming.store(true, std::memory_order_release);
    }
    wake();
}

void RelayWorker::takeSources()
{
    std::vector<std::shared_ptr<ListenSource>> taken;
    {
        QMutexLocker lock(&m_incomingMutex);
        taken.swap(m_incomingSources);
    }
    for (std::shared_ptr<ListenSource> &source: taken) {
        std::unique_ptr<ListenEntry> entry(new ListenEntry);
        entry->source = std::move(source);
        ListenEntry *at = entry.get();
        entry->serve = [this, at](OvTcpListener &listener, int fd, std::unique_ptr<OvConnectionLease> &lease,
                           QByteArray &read) { return serveAccepted(*at, listener, fd, lease, read, true); };
        entry->serveAgain = [this, at](OvTcpListener &listener, int fd, std::unique_ptr<OvConnectionLease> &lease,
                                QByteArray &read) { return serveAccepted(*at, listener, fd, lease, read, false); };
        entry->source->accepts->addLoop(m_epoll, tagOf(at));
        m_sources.push_back(std::move(entry));
    }
}

void RelayWorker::acceptFor(ListenEntry *entry)
{
    // One at a time: the socket is watched level-triggered, so a connection
    // left waiting is reported again by the next wait, with what else has
    // come meanwhile, and a queue found empty costs no accept.
    entry->source->accepts->accept(m_epoll, entry->serve);
}

bool RelayWorker::serveAccepted(ListenEntry &entry, OvTcpListener &listener, int fd,
    std::unique_ptr<OvConnectionLease> &lease, QByteArray &read, bool waitForBytes)
{
    // What is read here goes with a connection left to the listener's
    // threads.
    ssize_t n;
    do {
        n = ::recv(fd, m_buffer.get(), kFirstReadBytes, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && isWouldBlock(errno) && waitForBytes)
        return waitForFirstBytes(entry, fd, lease);
    if (n <= 0)
        return false;
    read = QByteArray(m_buffer.get(), int(n));
    // Rewritten in a copy: what was read goes back as it came.
    QByteArray bytes = read;
    int targetFd = -1;
    const OvRelayWorkers::FirstBytes verdict = entry.source->prepare(listener, bytes, &targetFd);
    if (verdict == OvRelayWorkers::FirstBytes::HandBack)
        return false;
    if (verdict == OvRelayWorkers::FirstBytes::Refused || !entry.source->arm(*lease, fd, targetFd)) {
        lease.reset();
        ::close(fd);
        if (targetFd >= 0)
            ::close(targetFd);
        return true;
    }
    Session *session = makeSession(fd, targetFd, std::move(lease), m_timeOuts.roomIdleMs);
    session->connectDeadlineMs = m_now + OvRoomPolicy::acceptingWaitMs(OvRelayWorkers::kConnectTimeOutMs);
    session->up.pending.reset(new char[size_t(bytes.size())]);
    std::memcpy(session->up.pending.get(), bytes.constData(), size_t(bytes.size()));
    session->up.pendingEnd = bytes.size();
    // The head leaving is the session's start, not bytes moved since: a
    // session carried on from the listener's threads has sent it before.
    session->target.left = bytes.size();
    list(session);
    m_sessionCount->fetch_add(1, std::memory_order_relaxed);
    if (!watchReads(&session->client) || !watchReads(&session->target)) {
        end(session);
        return true;
    }
    serve(session);
    return true;
}

bool RelayWorker::waitForFirstBytes(ListenEntry &entry, int fd, std::unique_ptr<OvConnectionLease> &lease)
{
    if (!lease->arm([fd] { ::shutdown(fd, SHUT_RDWR); }, nullptr)) {
        lease.reset();
        ::close(fd);
        return true;
    }
    Session *session = new Session;
    session->client = {session, fd};
    session->lease = std::move(lease);
    session->awaitingHead = &entry;
    session->connectDeadlineMs = m_now + kFirstBytesWaitMs;
    if (!watchReads(&session->client)) {
        // Served as it is: the listener's threads wait for it.
        lease = std::move(session->lease);
        delete session;
        return false;
    }
    list(session);
    session->inWaitQueue = true;
    m_waitingForBytes.push_back(session);
    m_sessionCount->fetch_add(1, std::memory_order_relaxed);
    return true;
}

void RelayWorker::endWaitForBytes(Session *session)
{
    ListenEntry *entry = session->awaitingHead;
    const int fd = session->client.fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    std::unique_ptr<OvConnectionLease> lease = std::move(session->lease);
    session->awaitingHead = nullptr;
    session->ended = true;
    unlist(session);
    m_sessionCount->fetch_sub(1, std::memory_order_relaxed);
    // The wait queue deletes it. Its wait for a first byte counts from its
    // accept on the listener's threads too.
    entry->source->accepts->serveAgain(fd, lease, session->connectDeadlineMs - kFirstBytesWaitMs, entry->serveAgain);
}

void RelayWorker::endBytesWaits()
{
    while (!m_waitingForBytes.empty()) {
        Session *session = m_waitingForBytes.front();
        if (session->awaitingHead && m_now < session->connectDeadlineMs)
            return;
        m_waitingForBytes.pop_front();
        if (session->awaitingHead)
            endWaitForBytes(session);
        delete session;
    }
}

void RelayWorker::sweepSources()
{
    for (size_t i = 0; i < m_sources.size();) {
        OvEventAccepts &accepts = *m_sources[i]->source->accepts;
        if (accepts.closed()) {
            // Its connections waiting for their first bytes end with it.
            for (Session *session: m_waitingForBytes) {
                if (session->awaitingHead == m_sources[i].get())
                    endWaitForBytes(session);
            }
            accepts.removeLoop(m_epoll);
            m_droppedSources.push_back(std::move(m_sources[i]));
            m_sources[i] = std::move(m_sources.back());
            m_sources.pop_back();
            continue;
        }
        accepts.resume(m_epoll);
        ++i;
    }
}

void RelayWorker::takeIncoming()
{
    std::vector<Session *> taken;
    {
        QMutexLocker lock(&m_incomingMutex);
        taken.swap(m_incoming);
        m_hasIncoming.store(false, std::memory_order_relaxed);
    }
    takeSources();
    for (Session *session: taken)
        list(session);
    // Without a wake, add() cannot call the thread for a session it could
    // not watch: that one ends as it comes in (add() has marked it before it
    // let go of the lock).
    if (!m_wake.isValid()) {
        for (Session *session: taken) {
            if (session->unwatched.load(std::memory_order_acquire))
                end(session);
        }
    }
}

void RelayWorker::endUnwatched()
{
    takeIncoming();
    for (size_t i = 0; i < m_sessions.size();) {
        Session *session = m_sessions[i];
        if (session->unwatched.load(std::memory_order_acquire))
            end(session); // the last one takes its place
        else
            ++i;
    }
}

void RelayWorker::onEvent(Side *side, uint32_t events)
{
    Session *session = side->session;
    // Its events may come before the thread is told of it.
    if (!session->takenIn)
        takeIncoming();
    if (session->ended)
        return;
    if (session->awaitingHead) {
        endWaitForBytes(session);
        return;
    }
    if (session->lastActivityMs != m_now && session->lease)
        session->lease->noteActivity(m_now);
    session->lastActivityMs = m_now;
    // A reset or failure of either side: nothing more can pass.
    if (events & EPOLLERR) {
        end(session);
        return;
    }
    const bool isClient = side == &session->client;
    Flow &reading = isClient ? session->up : session->down;
    Flow &writing = isClient ? session->down : session->up;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
        reading.readable = true;
        if (events & (EPOLLRDHUP | EPOLLHUP))
            reading.hungUp = true;
    }
    if (events & (EPOLLOUT | EPOLLHUP))
        writing.writable = true;
    serve(session);
}

void RelayWorker::serve(Session *session)
{
    qint64 upTurn = kTurnBytes;
    qint64 downTurn = kTurnBytes;
    const Next up = move(session->up, upTurn);
    const Next down = up == Next::Fail ? Next::Fail : move(session->down, downTurn);
    if (up == Next::Fail || down == Next::Fail || (session->up.finished() && session->down.finished())) {
        end(session);
        return;
    }
    if ((up == Next::Later || down == Next::Later) && !session->queued) {
        session->queued = true;
        m_later.push_back(session);
    }
}

Next RelayWorker::move(Flow &flow, qint64 &turn)
{
    for (;;) {
        if (flow.hasPending()) {
            const Next flushed = flush(flow);
            if (flushed != Next::More)
                return flushed;
        }
        if (flow.splicing && flow.lastSpliced < kSpliceBelow)
            stopSplicing(flow);
        if (!flow.readOpen) {
            if (!flow.endSent) {
                flow.endSent = true;
                // Once the other direction is over, the session ends now and
                // the close passes the end on: both sockets were read to
                // their ends, so the close sends no reset.
                if (!flow.opposite->finished())
                    ::shutdown(flow.to, SHUT_WR);
            }
            return Next::Wait;
        }
        if (!flow.readable)
            return Next::Wait;
        if (turn <= 0)
            return Next::Later;
        const Next read = this->read(flow, turn);
        if (read != Next::More)
            return read;
    }
}

// Writes what is pending; More once all of it is out.
Next RelayWorker::flush(Flow &flow)
{
    if (!flow.writable)
        return Next::Wait;
    while (flow.hasPending()) {
        const ssize_t n = flow.splicing
            ? ::splice(flow.pipe.read, nullptr, flow.to, nullptr, size_t(flow.inPipe), SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
            : ::send(flow.to, flow.pending.get() + flow.pendingStart, size_t(flow.pendingEnd - flow.pendingStart),
                MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && isWouldBlock(errno))
            return waitForRoom(flow) ? Next::Wait : Next::Fail;
        if (n <= 0)
            return Next::Fail;
        flow.waitingSinceMs = m_now;
        noteWritten(*flow.toSide, n);
        if (flow.splicing)
            flow.inPipe -= n;
        else
            flow.pendingStart += int(n);
    }
    if (!flow.splicing) {
        flow.pending.reset();
        flow.pendingStart = flow.pendingEnd = 0;
    }
    return Next::More;
}

// One read from 'from'; what was read is written on at once.
Next RelayWorker::read(Flow &flow, qint64 &turn)
{
    if (flow.wantSplice && !flow.splicing)
        startSplicing(flow);
    for (;;) {
        const ssize_t n = flow.splicing
            ? ::splice(flow.from, nullptr, flow.pipe.write, nullptr, size_t(flow.pipe.capacity),
                SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
            : ::recv(flow.from, m_buffer.get(), kReadSize, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && isWouldBlock(errno)) {
            flow.readable = false;
            return Next::Wait;
        }
        if (n < 0)
            return Next::Fail;
        if (n == 0) {
            flow.readOpen = false;
            flow.readable = false;
            return Next::More;
        }
        turn -= n;
        if (flow.splicing) {
            flow.inPipe = n;
            flow.lastSpliced = n;
            flow.waitingSinceMs = m_now;
            return Next::More;
        }
        if (n == kReadSize)
            flow.wantSplice = true;
        else if (!flow.hungUp)
            flow.readable = false; // a short read drained the socket: its next byte brings an edge
        return writeThrough(flow, int(n));
    }
}

// Writes the bytes just read from the thread's buffer; what 'to' does not
// take now waits in the flow's own buffer.
Next RelayWorker::writeThrough(Flow &flow, int size)
{
    int sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(flow.to, m_buffer.get() + sent, size_t(size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && isWouldBlock(errno))
            break;
        if (n <= 0)
            return Next::Fail;
        sent += int(n);
    }
    noteWritten(*flow.toSide, sent);
    if (sent == size)
        return Next::More;
    flow.pending.reset(new char[kReadSize]);
    std::memcpy(flow.pending.get(), m_buffer.get() + sent, size_t(size - sent));
    flow.pendingStart = 0;
    flow.pendingEnd = size - sent;
    flow.waitingSinceMs = m_now;
    return waitForRoom(flow) ? Next::Wait : Next::Fail;
}

void RelayWorker::noteWritten(Side &side, qint64 bytes)
{
    side.written += bytes;
    // No write moves more than a pipe holds: below this, what was written
    // stays within the bound whatever the next write.
    if (side.unsentBounded || side.written < kUnsentBytes - kPipeSize)
        return;
    side.unsentBounded = true;
    // A system without the option keeps the whole buffer.
    ::setsockopt(side.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof(kUnsentBytes));
}

bool RelayWorker::waitForRoom(Flow &flow)
{
    flow.writable = false;
    Side *side = flow.toSide;
    if (side->watchingRoom)
        return true;
    // Watched from now on: an edge reports the room as it comes back, and
    // one that came since the write is reported at once.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = side;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, side->fd, &event) != 0)
        return false;
    side->watchingRoom = true;
    return true;
}

void RelayWorker::startSplicing(Flow &flow)
{
    flow.wantSplice = false;
    if (!m_sparePipes.empty()) {
        flow.pipe = m_sparePipes.back();
        m_sparePipes.pop_back();
    } else {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return; // copying goes on
        // Nor does it take what is left to korvel's own needs.
        fds[0] = OvDescriptorReserve::keepBelow(fds[0]);
        fds[1] = OvDescriptorReserve::keepBelow(fds[1]);
        if (fds[0] < 0 || fds[1] < 0) {
            if (fds[0] >= 0)
                ::close(fds[0]);
            if (fds[1] >= 0)
                ::close(fds[1]);
            return;
        }
        flow.pipe.read = fds[0];
        flow.pipe.write = fds[1];
        const int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
        flow.pipe.capacity = std::min(kPipeSize, size > 0 ? size : int(::fcntl(fds[1], F_GETPIPE_SZ)));
        if (flow.pipe.capacity <= 0)
            flow.pipe.capacity = kReadSize;
    }
    flow.splicing = true;
    flow.lastSpliced = kReadSize;
}

void RelayWorker::stopSplicing(Flow &flow)
{
    flow.splicing = false;
    if (m_sparePipes.size() < kSparePipes)
        m_sparePipes.push_back(flow.pipe);
    else
        flow.pipe.close();
    flow.pipe = Pipe();
}

void RelayWorker::end(Session *session)
{
    if (session->ended)
        return;
    session->ended = true;
    // Before the descriptors close: until the lease is gone, the listener's
    // stop may still shut them down.
    session->lease.reset();
    ::close(session->client.fd);
    ::close(session->target.fd);
    for (Flow *flow: {&session->up, &session->down}) {
        if (flow->splicing && flow->inPipe == 0)
            stopSplicing(*flow);
        else
            flow->pipe.close();
    }
    unlist(session);
    m_ended.push_back(session);
    m_sessionCount->fetch_sub(1, std::memory_order_relaxed);
}

bool RelayWorker::isOver(const Session &session) const
{
    // Its wait for first bytes ends on its own.
    if (session.awaitingHead)
        return false;
    const qint64 quietMs = m_now - session.lastActivityMs;
    if (quietMs >= m_timeOuts.idleMs)
        return true;
    if (session.connectDeadlineMs != 0 && session.target.written == 0 && m_now >= session.connectDeadlineMs)
        return true;
    if ((session.up.fromEnded() || session.down.fromEnded()) && quietMs >= m_timeOuts.endedIdleMs)
        return true;
    return session.down.hasPending() && m_now - session.down.waitingSinceMs >= m_timeOuts.clientStallMs;
}

bool RelayWorker::tookBytes(Side &side)
{
    if (side.left == side.written)
        return false;
    const int queued = net::unacknowledgedBytes(side.fd);
    if (queued < 0 || side.written - queued <= side.left)
        return false;
    side.left = side.written - queued;
    return true;
}

void RelayWorker::endIdle()
{
    for (size_t i = 0; i < m_sessions.size();) {
        Session *session = m_sessions[i];
        // A session whose bytes drain to a side that reads slowly moves,
        // although no edge has come for it since.
        const bool clientTook = tookBytes(session->client);
        const bool targetTook = tookBytes(session->target);
        if (clientTook)
            session->down.waitingSinceMs = m_now;
        if (targetTook)
            session->up.waitingSinceMs = m_now;
        if ((clientTook || targetTook) && session->lastActivityMs != m_now) {
            session->lastActivityMs = m_now;
            if (session->lease)
                session->lease->noteActivity(m_now);
        }
        if (isOver(*session))
            end(session); // the last one takes its place
        else
            ++i;
    }
}

// The cores this process may run on: a relay held to two of them gains
// nothing from more threads, whose wake-ups then batch fewer events.
int usableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof(cores), &cores) == 0 && CPU_COUNT(&cores) > 0)
        return CPU_COUNT(&cores);
    return std::max(1, QThread::idealThreadCount());
}

// The tests set the count through the environment (1 to 64; other values
// are ignored), so that a machine of two cores runs as many threads as a
// large one.
int workerCount()
{
    return ovTestSettingFromEnvironment("KORVEL_RELAY_THREADS", 1, 64, usableCores());
}

// The tests shorten the time-outs through the environment; only values
// from 100 ms to the default are taken.
qint64 timeOutFromEnvironment(const char *name, qint64 defaultMs)
{
    return ovTestSettingFromEnvironment(name, 100, int(defaultMs), int(defaultMs));
}

} // namespace

struct OvRelayWorkers::Private
{
    std::once_flag started;
    QMutex mutex;
    bool stopping = false;
    std::vector<std::unique_ptr<RelayWorker>> workers;
    std::atomic<unsigned> next{0};
    std::atomic<int> sessionCount{0};
    TimeOuts timeOuts;
};

OvRelayWorkers *OvRelayWorkers::instance()
{
    return s_instance.get();
}

OvRelayWorkers::OvRelayWorkers():
    d(new Private)
{
    d->timeOuts.endedIdleMs = timeOutFromEnvironment("KORVEL_RELAY_ENDED_IDLE_MS", kEndedIdleMs);
    d->timeOuts.clientStallMs = timeOutFromEnvironment("KORVEL_RELAY_CLIENT_STALL_MS", kClientStallMs);
    d->timeOuts.roomIdleMs = timeOutFromEnvironment("KORVEL_RELAY_ROOM_IDLE_MS", kRoomIdleMs);
}

OvRelayWorkers::~OvRelayWorkers()
{
    {
        QMutexLocker lock(&d->mutex);
        d->stopping = true;
    }
    for (auto &worker: d->workers)
        worker->pleaseStop();
    d->workers.clear();
}

void OvRelayWorkers::start()
{
    std::call_once(d->started, [this] {
        const int count = workerCount();
        for (int i = 0; i < count; ++i) {
            d->workers.emplace_back(new RelayWorker(&d->sessionCount, d->timeOuts));
            d->workers.back()->start();
        }
    });
}

void OvRelayWorkers::relay(int clientFd, int targetFd, std::unique_ptr<OvConnectionLease> &&lease)
{
    start();
    std::unique_ptr<Session> session(makeSession(clientFd, targetFd, std::move(lease), d->timeOuts.roomIdleMs));

    QMutexLocker lock(&d->mutex);
    if (d->stopping) {
        session->lease.reset();
        ::close(clientFd);
        ::close(targetFd);
        return;
    }
    d->sessionCount.fetch_add(1, std::memory_order_relaxed);
    const unsigned at = d->next.fetch_add(1, std::memory_order_relaxed) % unsigned(d->workers.size());
    d->workers[at]->add(session.release());
}

void OvRelayWorkers::acceptFrom(const std::shared_ptr<OvEventAccepts> &accepts, Prepare prepare, Arm arm)
{
    start();
    std::shared_ptr<ListenSource> source(new ListenSource{accepts, std::move(prepare), std::move(arm)});
    QMutexLocker lock(&d->mutex);
    if (d->stopping)
        return;
    for (auto &worker: d->workers)
        worker->addSource(source);
}

int OvRelayWorkers::sessionCountForTest() const
{
    return d->sessionCount.load(std::memory_order_relaxed);
}
