#include "network/ovroompolicy.h"

#include <QtCore/QDeadlineTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include "foundation/ovdescriptorreserve.h"
#include "foundation/ovlog.h"
#include "foundation/ovloglimiter.h"
#include "network/ovtcpconnectionprocessor.h"
#include "network/ovwake.h"
#include "network/socketpoll.h"

// What the leases share with the policy, so that a lease that outlives its
// listener still has somewhere to sign off. The slot-freed count, the wake
// count and the accepting thread's wake descriptor live here too: a lease
// that ends after the policy still writes to an open descriptor.
struct OvRoomState
{
    OvRoomState() = default;
    OvRoomState(const OvRoomState &) = delete;
    OvRoomState &operator=(const OvRoomState &) = delete;

    // Makes the wake descriptor readable: a slot has freed while the
    // accepting thread waits for one, or a wake is due.
    void signalAcceptingThread() const { wake.wake(); }

    std::mutex mutex;
    // The last lease has ended.
    std::condition_variable leasesEnded;
    // A processor or a lease has ended, or stopAll asks the threads in
    // freeDescriptor to look at their stop.
    std::condition_variable slotFreed;
    quint64 slotsFreed = 0;
    // The accepting thread waits for a slot: a freed one signals it then
    // (an end costs no write, nor a needless wake of its other waits,
    // otherwise).
    int slotWaiters = 0;
    std::atomic<quint64> wakes{0};
    // The accepting thread's one way to be woken: when it could not be made,
    // its waits end at their time-outs.
    OvWake wake;
    std::unordered_set<OvConnectionLease *> live;
    std::atomic<int> leaseCount{0};
    // Leases closed for room that have not ended yet.
    int closingForRoom = 0;
};

OvConnectionLease::OvConnectionLease(std::shared_ptr<OvRoomState> state, std::function<void()> &&stop,
    std::function<QString()> &&describe):
    m_state(std::move(state)),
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
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_closedForRoom)
        --m_state->closingForRoom;
    m_state->live.erase(this);
    m_state->leaseCount.store(int(m_state->live.size()), std::memory_order_release);
    if (m_state->live.empty())
        m_state->leasesEnded.notify_all();
    ++m_state->slotsFreed;
    m_state->slotFreed.notify_all();
    if (m_state->slotWaiters > 0)
        m_state->signalAcceptingThread();
}

struct OvConnectionRoom::Private
{
    std::shared_ptr<OvRoomState> state{std::make_shared<OvRoomState>()};

    // The listener's address and port, for the log lines: a move changes
    // them while connections are served.
    QString logName() const
    {
        std::lock_guard<std::mutex> lock(whereMutex);
        return where;
    }
    void setLogName(const QString &name)
    {
        std::lock_guard<std::mutex> lock(whereMutex);
        where = name;
    }

    // Processors added and not yet deleted. Changed under processorsMutex
    // only; deleted outside it.
    std::mutex processorsMutex;
    std::vector<std::unique_ptr<OvTCPConnectionProcessor>> processors;
    // processors.size(), for readers without the lock.
    std::atomic<int> processorCount{0};

    // Connections waiting between requests, by the order in which they last
    // began to answer (see activityOrder).
    std::mutex idleMutex;
    std::map<quint64, OvTCPConnectionProcessor *> idleByAge;
    std::unordered_map<OvTCPConnectionProcessor *, quint64> idleOrder;
    // A connection waiting between requests was closed for room when the
    // count of ended connections was this one: its room is on the way
    // until a connection ends after it.
    bool closedForRoom = false;
    quint64 freedAtCloseForRoom = 0;
    std::atomic<quint64> nextActivityOrder{0};

    mutable std::mutex whereMutex;
    QString where;

    // The accepting thread's alone (the turn passes under the listener's
    // lock). The full house has been told since the last accept.
    bool overloadWarned = false;
    // overloadWarned or shortageTold, for other threads.
    std::atomic<bool> shortageShown{false};
    // An accept found no descriptor since the last accept.
    bool shortSinceAccept = false;
    // The count of ended connections at the last accept that found none.
    quint64 freedAtShortage = 0;
    // The shortage has been told, and when an accept last found none.
    bool shortageTold = false;
    qint64 lastShortageMs = 0;
};

namespace {

std::atomic<int> acceptingWaitMsForTest{0};

} // namespace

void OvRoomPolicy::setAcceptingWaitMsForTest(int ms)
{
    acceptingWaitMsForTest.store(ms, std::memory_order_relaxed);
}

int OvRoomPolicy::acceptingWaitMs(int waitMs)
{
    const int stretched = acceptingWaitMsForTest.load(std::memory_order_relaxed);
    return stretched > 0 ? stretched : waitMs;
}

OvConnectionRoom::OvConnectionRoom(int maxConnections):
    d(new Private),
    m_maxConnections(maxConnections)
{
}

OvConnectionRoom::~OvConnectionRoom() = default;

OvRoomPolicy::OvRoomPolicy(int maxConnections):
    OvConnectionRoom(maxConnections)
{
}

OvRoomPolicy::~OvRoomPolicy() = default;

void OvRoomPolicy::setLogName(const QString &where)
{
    d->setLogName(where);
}

void OvRoomPolicy::addProcessor(std::unique_ptr<OvTCPConnectionProcessor> &&processor)
{
    std::lock_guard<std::mutex> lock(d->processorsMutex);
    d->processors.push_back(std::move(processor));
    d->processorCount.store(int(d->processors.size()), std::memory_order_release);
}

int OvConnectionRoom::connectionCount() const
{
    return d->processorCount.load(std::memory_order_acquire)
        + d->state->leaseCount.load(std::memory_order_acquire);
}

bool OvConnectionRoom::deleteEndedProcessors()
{
    std::vector<std::unique_ptr<OvTCPConnectionProcessor>> ended;
    {
        std::lock_guard<std::mutex> lock(d->processorsMutex);
        const auto running = std::stable_partition(d->processors.begin(), d->processors.end(),
            [](const std::unique_ptr<OvTCPConnectionProcessor> &processor) { return processor->isRunning(); });
        std::move(running, d->processors.end(), std::back_inserter(ended));
        d->processors.erase(running, d->processors.end());
        d->processorCount.store(int(d->processors.size()), std::memory_order_release);
    }
    // Deleted here, after the lock: a destructor joins its thread.
    return !ended.empty();
}

void OvRoomPolicy::stopAll()
{
    std::vector<std::unique_ptr<OvTCPConnectionProcessor>> all;
    {
        std::lock_guard<std::mutex> lock(d->processorsMutex);
        all.swap(d->processors);
        d->processorCount.store(0, std::memory_order_release);
    }
    for (const auto &processor: all)
        processor->pleaseStop();
    // A processor that waits in freeDescriptor sees its stop at once.
    {
        std::lock_guard<std::mutex> lock(d->state->mutex);
        d->state->slotFreed.notify_all();
    }
    for (auto &processor: all) {
        OV_LOG(QStringLiteral("TCPListener. Stopping processor (sysThreadID %1)").arg(processor->systemThreadId()),
            OV_LOG_DEBUG);
        processor.reset();
    }
    // Every processor has ended, and the listener took its socket back from
    // the event loops first: no lease comes after this.
    OvRoomState &state = *d->state;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.live.empty())
        return;
    OV_LOG(QStringLiteral("TCPListener. Ending %1 leased connections").arg(state.live.size()), OV_LOG_DEBUG);
    for (OvConnectionLease *lease: state.live) {
        // One not armed yet ends as it is armed.
        if (!lease->m_stopped) {
            lease->m_stopped = true;
            if (lease->m_stop)
                lease->m_stop();
        }
    }
    if (!state.leasesEnded.wait_for(lock, std::chrono::milliseconds(leaseEndWaitMs), [&state] { return state.live.empty(); })) {
        OV_LOG(QStringLiteral("TCPListener. %1 leased connections did not end in time").arg(state.live.size()),
            OV_LOG_WARNING);
    }
}

bool OvConnectionLease::arm(std::function<void()> stop, std::function<QString()> describe)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_stopped)
        return false;
    m_stop = std::move(stop);
    m_describe = std::move(describe);
    return true;
}

bool OvConnectionLease::stopped() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_stopped;
}

bool OvConnectionRoom::hasRoomForLease() const
{
    // The lease and the accepting thread's next connection.
    return connectionCount() + 2 <= m_maxConnections;
}

std::unique_ptr<OvConnectionLease> OvConnectionRoom::tryLeaseConnection()
{
    std::lock_guard<std::mutex> lock(d->state->mutex);
    // The count of processors changes without this lock; up only on the
    // accepting thread, which looks before it accepts and counts after.
    if (!hasRoomForLease())
        return nullptr;
    std::unique_ptr<OvConnectionLease> lease(new OvConnectionLease(d->state, nullptr, nullptr));
    d->state->live.insert(lease.get());
    d->state->leaseCount.store(int(d->state->live.size()), std::memory_order_release);
    return lease;
}

std::unique_ptr<OvConnectionLease> OvConnectionRoom::leaseConnection(
    std::function<void()> stop, std::function<QString()> describe)
{
    std::unique_ptr<OvConnectionLease> lease(new OvConnectionLease(d->state, std::move(stop), std::move(describe)));
    std::lock_guard<std::mutex> lock(d->state->mutex);
    d->state->live.insert(lease.get());
    d->state->leaseCount.store(int(d->state->live.size()), std::memory_order_release);
    return lease;
}

quint64 OvConnectionRoom::activityOrder()
{
    return d->nextActivityOrder.fetch_add(1, std::memory_order_relaxed) + 1;
}

void OvConnectionRoom::noteIdleConnection(OvTCPConnectionProcessor *processor, quint64 since)
{
    std::lock_guard<std::mutex> lock(d->idleMutex);
    const quint64 order = since ? since : activityOrder();
    if (d->idleOrder.emplace(processor, order).second)
        d->idleByAge.emplace(order, processor);
}

void OvConnectionRoom::noteBusyConnection(OvTCPConnectionProcessor *processor)
{
    std::lock_guard<std::mutex> lock(d->idleMutex);
    const auto it = d->idleOrder.find(processor);
    if (it == d->idleOrder.end())
        return;
    d->idleByAge.erase(it->second);
    d->idleOrder.erase(it);
}

bool OvConnectionRoom::closeLongestIdleConnection()
{
    std::lock_guard<std::mutex> lock(d->idleMutex);
    // The room of the one on its way out comes once its thread has ended,
    // which on a busy machine may take longer than any wait for it: closing
    // another meanwhile would be one too many for the connection that
    // waits. Whatever connection ends first gives a descriptor and a slot
    // back.
    const quint64 freed = slotsFreed();
    if (d->closedForRoom && freed == d->freedAtCloseForRoom)
        return true;
    d->closedForRoom = false;
    if (d->idleByAge.empty())
        return false;
    OvTCPConnectionProcessor *longest = d->idleByAge.begin()->second;
    d->idleByAge.erase(d->idleByAge.begin());
    d->idleOrder.erase(longest);
    d->closedForRoom = true;
    d->freedAtCloseForRoom = freed;
    // Under the lock: the processor cannot end before its noteBusyConnection
    // has got it.
    longest->pleaseStop();
    return true;
}

bool OvConnectionRoom::closeQuietestLease()
{
    OvRoomState &state = *d->state;
    QString description;
    qint64 quietMs = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The slot of the one on its way out comes soon: closing another
        // meanwhile would be one too many for the connection that waits.
        if (state.closingForRoom > 0)
            return true;
        const qint64 now = OvConnectionLease::clockMs();
        OvConnectionLease *quietest = nullptr;
        for (OvConnectionLease *lease: state.live) {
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
        ++state.closingForRoom;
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
                    .arg(d->logName(), description.isEmpty() ? QStringLiteral("connection served elsewhere") : description,
                        QString::number(quietMs / 1000)));
    return true;
}

bool OvConnectionRoom::makeRoom()
{
    return closeLongestIdleConnection() || closeQuietestLease();
}

void OvRoomPolicy::noteSlotFreed()
{
    OvRoomState &state = *d->state;
    bool waited;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.slotsFreed;
        state.slotFreed.notify_all();
        waited = state.slotWaiters > 0;
    }
    if (waited)
        state.signalAcceptingThread();
}

void OvRoomPolicy::wake()
{
    d->state->wakes.fetch_add(1, std::memory_order_acq_rel);
    d->state->signalAcceptingThread();
}

quint64 OvRoomPolicy::wakes() const
{
    return d->state->wakes.load(std::memory_order_acquire);
}

bool OvRoomPolicy::waitForWake(quint64 wakesSeen, int ms, int fd)
{
    return pollWakes(acceptingWaitMs(ms), fd, [this, wakesSeen] { return wakes() != wakesSeen; });
}

bool OvRoomPolicy::pollWakes(int ms, int fd, const std::function<bool()> &done)
{
    const net::PollClock::time_point deadline = net::PollClock::now() + std::chrono::milliseconds(qMax(0, ms));
    OvWake &wake = d->state->wake;
    if (done())
        return false;
    pollfd waits[2];
    int count = 0;
    if (fd >= 0)
        waits[count++] = {fd, POLLIN, 0};
    waits[count++] = {wake.descriptor(), POLLIN, 0};
    const auto over = [&] {
        if (fd >= 0 && waits[0].revents != 0)
            return true;
        // Only the accepting thread takes it; whatever was signalled is
        // looked at again through done.
        wake.take();
        return done();
    };
    switch (net::pollUntil(waits, count, deadline, over)) {
    case net::PollResult::Ready:
        return fd >= 0 && waits[0].revents != 0;
    case net::PollResult::TimedOut:
        return false;
    case net::PollResult::Failed:
        // fd's owner finds out what is wrong with it.
        return fd >= 0;
    }
    return false;
}

quint64 OvConnectionRoom::slotsFreed() const
{
    std::lock_guard<std::mutex> lock(d->state->mutex);
    return d->state->slotsFreed;
}

void OvConnectionRoom::waitForSlotFreedAfter(quint64 freedBefore, int waitMs, const std::function<bool()> &interrupted)
{
    OvRoomState &state = *d->state;
    std::unique_lock<std::mutex> lock(state.mutex);
    state.slotFreed.wait_for(lock, std::chrono::milliseconds(qMax(0, waitMs)),
        [&] { return state.slotsFreed != freedBefore || interrupted(); });
}

void OvRoomPolicy::waitForSlotOrWake(quint64 freedBefore, quint64 wakesSeen, int ms)
{
    OvRoomState &state = *d->state;
    // Counted before the first look at slotsFreed: a slot freed after it
    // signals.
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.slotWaiters;
    }
    pollWakes(ms, -1, [this, freedBefore, wakesSeen] { return slotsFreed() != freedBefore || wakes() != wakesSeen; });
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.slotWaiters;
}

bool OvRoomPolicy::waitForFreeSlot(int listenFd, quint64 wakesSeen)
{
    if (connectionCount() < m_maxConnections)
        return true;
    const quint64 freedBefore = slotsFreed();
    deleteEndedProcessors();
    if (connectionCount() < m_maxConnections)
        return true;
    if (!d->overloadWarned) {
        d->overloadWarned = true;
        d->shortageShown.store(true, std::memory_order_relaxed);
        static OvLogLimiter limiter(QStringLiteral("connection slots taken"), 1, 60000);
        limiter.log(QStringLiteral("TCPListener (%1). All %2 connection slots are taken; new connections wait "
                                   "for one to free")
                        .arg(d->logName()).arg(m_maxConnections));
    }
    // Only a client that waits is worth closing a connection for.
    pollfd waiting{listenFd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN))
        makeRoom();
    waitForSlotOrWake(freedBefore, wakesSeen, acceptingWaitMs(slotWaitMs));
    return false;
}

void OvRoomPolicy::waitForDescriptor(int code, quint64 wakesSeen)
{
    const quint64 freedBefore = slotsFreed();
    if (deleteEndedProcessors())
        return;
    const qint64 now = OvConnectionLease::clockMs();
    // One shortage goes on until accepts have gone on without one for a
    // while: told once, however often an accept in between succeeds.
    const bool newShortage = !d->shortageTold || now - d->lastShortageMs >= descriptorCalmMs;
    d->lastShortageMs = now;
    if (d->shortSinceAccept) {
        // A lease ends before its holder closes the connection's
        // descriptors, so an accept right after an end may still find none:
        // making room again would close one connection too many.
        const bool endedSinceLastTry = freedBefore != d->freedAtShortage;
        d->freedAtShortage = freedBefore;
        if (endedSinceLastTry) {
            waitForSlotOrWake(freedBefore, wakesSeen, descriptorCloseWaitMs);
            return;
        }
    } else {
        d->shortSinceAccept = true;
        d->freedAtShortage = freedBefore;
    }
    if (newShortage) {
        d->shortageTold = true;
        d->shortageShown.store(true, std::memory_order_relaxed);
        QString limit;
        rlimit descriptors = {};
        if (code == ENFILE) {
            limit = QStringLiteral("the system's table of open files is full");
        } else if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
            limit = QStringLiteral("the limit of %1 per process is reached").arg(quint64(descriptors.rlim_cur));
            if (const int kept = OvDescriptorReserve::sizeFor(descriptors.rlim_cur))
                limit += QStringLiteral(", but for the %1 kept for the program's own needs").arg(kept);
        } else {
            limit = QStringLiteral("the limit per process is reached");
        }
        static OvLogLimiter limiter(QStringLiteral("no descriptor for a connection"), 1, 60000);
        limiter.log(QStringLiteral("TCPListener (%1). No descriptor is left for a new connection (%2); new "
                                   "connections wait for one to free")
                        .arg(d->logName(), limit));
    }
    makeRoom();
    waitForSlotOrWake(freedBefore, wakesSeen, acceptingWaitMs(slotWaitMs));
}

void OvRoomPolicy::noteAccepted()
{
    if (d->overloadWarned) {
        static OvLogLimiter limiter(QStringLiteral("connection slots free again"), 1, 60000);
        limiter.log(QStringLiteral("TCPListener (%1). Connection slots free again").arg(d->logName()), OV_LOG_INFO);
    }
    d->overloadWarned = false;
    d->shortSinceAccept = false;
    if (d->shortageTold && OvConnectionLease::clockMs() - d->lastShortageMs >= descriptorCalmMs) {
        d->shortageTold = false;
        static OvLogLimiter limiter(QStringLiteral("descriptors free again"), 1, 60000);
        limiter.log(QStringLiteral("TCPListener (%1). Descriptors free again; new connections are accepted")
                        .arg(d->logName()),
            OV_LOG_INFO);
    }
    d->shortageShown.store(d->shortageTold, std::memory_order_relaxed);
}

bool OvRoomPolicy::shortageTold() const
{
    return d->shortageShown.load(std::memory_order_relaxed);
}

bool OvConnectionRoom::freeDescriptor(const OvLongRunnable &caller, int waitMs)
{
    const QDeadlineTimer deadline(OvRoomPolicy::acceptingWaitMs(waitMs));
    quint64 freed = slotsFreed();
    if (deleteEndedProcessors())
        return true;
    if (caller.needToStop())
        return false;
    // A connection closed for room, now or by the call before, gives its
    // descriptor back only once its processor has ended and is deleted,
    // which on a busy machine takes a while after its slot is free.
    const bool madeRoom = makeRoom();
    const auto stopped = [&caller] { return caller.needToStop(); };
    for (;;) {
        waitForSlotFreedAfter(freed, int(deadline.remainingTime()), stopped);
        freed = slotsFreed();
        if (deleteEndedProcessors())
            return true;
        if (caller.needToStop())
            return false;
        if (deadline.hasExpired())
            return madeRoom;
    }
}
