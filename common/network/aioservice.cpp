/*
 * Spreads watches for socket readiness over background threads that each wait in a poll and call
 * the registered handlers. The service picks a thread for a (socket, event type) pair and hands it
 * the change as a task. The thread's loop applies the tasks to its poll set, polls, takes out
 * removed watches, calls handlers and then fires due time-outs. One service mutex guards the
 * registrations and the task queues. A handler runs under its thread's dispatch mutex and may ask
 * for the service mutex, so code holding the service mutex must let go of it before it waits for a
 * dispatch mutex.
 */
#include "network/aioservice.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>

#include <atomic>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <vector>

#include "foundation/ovlog.h"
#include "foundation/ovprocessinstance.h"
#include "network/aiothread.h"
#include "network/pollset.h"
#include "network/socket.h"
#include "network/socketsystem_p.h"

namespace aio {

qint64 monotonicMs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // +1 keeps the value away from 0, which means "none" in schedules.
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
}

// ---- AIOThread ----

namespace {

enum TaskKind
{
    addTask = 0,
    removeTask = 1
};

// State of one watch, shared by the I/O thread and a thread that removes the watch. The dispatcher
// raises busy and then reads removalMark; the remover sets removalMark and then reads busy. With
// sequentially consistent operations at least one of them sees the other, so a handler call is
// either skipped or waited for.
struct WatchRecord
{
    std::atomic<int> busy{0};
    std::atomic<int> removalMark{0};
    AIOEventHandler *handler = nullptr;
    int timeoutMs = 0;
    // Set by an event to the moment when silence after it becomes too long; 0 means no event since
    // the last time-out check.
    qint64 nextCheckTime = 0;
};

// A queued change to the poll set. Its strong reference keeps the socket alive until the I/O
// thread has applied the change, so the caller of a removal can drop its own reference first.
struct WatchTask
{
    QSharedPointer<Socket> socket;
    int eventType;
    AIOEventHandler *handler;
    int kind;
    int timeoutMs;
};

// A scheduled look at one watch. It owns a share of the record, so a check left over after a
// removal can still read removalMark; the raw socket pointer is passed on only while that mark is
// 0.
struct TimeoutCheck
{
    QSharedPointer<WatchRecord> record;
    Socket *socket;
    int eventType;
};

enum class TaskFilter
{
    all,
    removeOnly
};

// Calls the handler; nothing thrown by it may unwind the I/O thread.
void callHandler(AIOEventHandler *handler, Socket *socket, EventType eventType)
{
    try {
        handler->eventTriggered(socket, eventType);
    } catch (const std::exception &e) {
        OV_LOG(QStringLiteral("AIO thread. Exception in event handler. %1").arg(QString::fromLocal8Bit(e.what())), OV_LOG_ERROR);
    } catch (...) {
        OV_LOG(QStringLiteral("AIO thread. Unknown exception in event handler"), OV_LOG_ERROR);
    }
}

} // namespace

struct AIOThread::Private
{
    PollSet pollSet;
    QMutex *serviceMutex = nullptr;
    // Guarded by the service mutex.
    std::deque<WatchTask> tasks;
    // Adds still in the queue. They count towards the load, so a thread is not promised more
    // sockets than its poll set holds before it gets round to applying them.
    int pendingReads = 0;
    int pendingWrites = 0;
    // Owns the records whose address the poll set holds as user data; changed
    // only by this thread with the service mutex held.
    std::map<std::pair<Socket *, int>, QSharedPointer<WatchRecord>> records;
    // Held during each handler call, which lets a remover wait for the end of the call by locking
    // it.
    QMutex dispatchMutex;
    // The innermost lock: taken under the service mutex in applyAdd() and under the dispatch mutex
    // in runTimeoutChecks(), and not held while a handler runs.
    QMutex scheduleMutex;
    // Ordered by due time on the monotonicMs() clock; a multimap because several watches can fall
    // due in the same millisecond.
    std::multimap<qint64, TimeoutCheck> schedule;

    int &pending(int eventType) { return eventType == aio::read ? pendingReads : pendingWrites; }
    int pendingOf(int eventType) const { return eventType == aio::read ? pendingReads : pendingWrites; }

    // The user data is the address of the shared pointer stored in records, so this cast must
    // match what applyAdd() gives to the poll set. Callers hold the service mutex, under which the
    // I/O thread changes the set.
    QSharedPointer<WatchRecord> recordOf(Socket *socket, int eventType) const
    {
        auto *ref = static_cast<QSharedPointer<WatchRecord> *>(pollSet.getUserData(socket, eventType));
        return ref ? *ref : QSharedPointer<WatchRecord>();
    }

    void processTasks(TaskFilter filter, qint64 now);
    void applyAdd(const WatchTask &task, qint64 now);
    void applyRemove(const WatchTask &task);
    void dispatch(qint64 now);
    void runTimeoutChecks(qint64 now);
    qint64 earliestCheck();
};

// Applies the queued tasks in order. With removeOnly the adds stay queued for the next full walk,
// so the poll set gains nothing between a poll and the dispatch of its results.
void AIOThread::Private::processTasks(TaskFilter filter, qint64 now)
{
    QMutexLocker lock(serviceMutex);
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (filter == TaskFilter::removeOnly && it->kind != removeTask) {
            ++it;
            continue;
        }
        if (it->kind == removeTask)
            applyRemove(*it);
        else
            applyAdd(*it, now);
        it = tasks.erase(it);
    }
}

void AIOThread::Private::applyAdd(const WatchTask &task, qint64 now)
{
    const auto key = std::make_pair(task.socket.data(), task.eventType);
    QSharedPointer<WatchRecord> record(new WatchRecord());
    record->handler = task.handler;
    auto inserted = records.emplace(key, record);
    // The poll set keeps the address of the map's value, which std::map leaves in place while
    // other entries come and go.
    if (inserted.second && pollSet.add(task.socket.data(), task.eventType, &inserted.first->second)) {
        if (task.timeoutMs > 0) {
            record->timeoutMs = task.timeoutMs;
            QMutexLocker scheduleLock(&scheduleMutex);
            schedule.emplace(now + task.timeoutMs, TimeoutCheck{record, task.socket.data(), task.eventType});
        }
    } else {
        if (inserted.second)
            records.erase(inserted.first);
        OV_LOG(QStringLiteral("Failed to add socket to pollset. %1").arg(net::lastErrnoText()), OV_LOG_WARNING);
    }
    // The task leaves the queue whether or not the add worked; a successful one is counted by the
    // poll set's size from here on.
    if (task.eventType == aio::read || task.eventType == aio::write)
        --pending(task.eventType);
}

void AIOThread::Private::applyRemove(const WatchTask &task)
{
    // The poll set goes first, since it holds the address of the record erased next.
    pollSet.remove(task.socket.data(), task.eventType);
    records.erase(std::make_pair(task.socket.data(), task.eventType));
}

void AIOThread::Private::dispatch(qint64 now)
{
    for (auto it = pollSet.begin(); it != pollSet.end(); ++it) {
        const QSharedPointer<WatchRecord> record = *static_cast<QSharedPointer<WatchRecord> *>(it.userData());
        QMutexLocker lock(&dispatchMutex);
        record->busy.fetch_add(1, std::memory_order_seq_cst);
        if (record->removalMark.load(std::memory_order_seq_cst) == 0) {
            callHandler(record->handler, it.socket(), static_cast<EventType>(it.eventType()));
            // The scheduled check is not moved for every event; it picks up this later time when
            // it comes up itself.
            if (record->timeoutMs > 0)
                record->nextCheckTime = now + record->timeoutMs;
        }
        // Lowered before the dispatch mutex is released, so a remover that gets the mutex next no
        // longer sees this call.
        record->busy.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Handles the due checks one by one. With a time-out of 3000 and a watch added at 10000, the first
// check is at 13000. An event at 12000 sets nextCheckTime to 15000, so the check at 13000 only
// moves itself to 15000. If nothing else arrives, that one reports timedOut and schedules the next
// for 18000.
void AIOThread::Private::runTimeoutChecks(qint64 now)
{
    for (;;) {
        TimeoutCheck check;
        {
            QMutexLocker scheduleLock(&scheduleMutex);
            // Checks put back below are later than now, because only watches with a positive
            // time-out have checks; so the loop ends.
            if (schedule.empty() || schedule.begin()->first > now)
                return;
            check = schedule.begin()->second;
            schedule.erase(schedule.begin());
        }
        WatchRecord *record = check.record.data();
        QMutexLocker lock(&dispatchMutex);
        record->busy.fetch_add(1, std::memory_order_seq_cst);
        // The check of a marked record is not scheduled again, which ends the chain of checks for
        // a removed watch.
        if (record->removalMark.load(std::memory_order_seq_cst) == 0) {
            bool due = true;
            if (record->nextCheckTime > 0) {
                due = record->nextCheckTime <= now;
                if (!due) {
                    QMutexLocker scheduleLock(&scheduleMutex);
                    schedule.emplace(record->nextCheckTime, check);
                }
                record->nextCheckTime = 0;
            }
            if (due) {
                callHandler(record->handler, check.socket, aio::timedOut);
                QMutexLocker scheduleLock(&scheduleMutex);
                schedule.emplace(now + record->timeoutMs, check);
            }
        }
        record->busy.fetch_sub(1, std::memory_order_seq_cst);
    }
}

qint64 AIOThread::Private::earliestCheck()
{
    QMutexLocker scheduleLock(&scheduleMutex);
    return schedule.empty() ? 0 : schedule.begin()->first;
}

AIOThread::AIOThread(QMutex *serviceMutex):
    d(new Private())
{
    d->serviceMutex = serviceMutex;
}

AIOThread::~AIOThread()
{
    // The loop has to end before the members are destroyed, since run() uses them until it
    // returns.
    OvLongRunnable::pleaseStop();
    d->pollSet.interrupt();
    wait();
}

bool AIOThread::watchSocket(const QSharedPointer<Socket> &socket, int eventType, AIOEventHandler *handler, int timeoutMs)
{
    for (auto it = d->tasks.begin(); it != d->tasks.end(); ++it) {
        if (it->socket.data() == socket.data() && it->eventType == eventType && it->kind == removeTask) {
            if (const QSharedPointer<WatchRecord> record = d->recordOf(socket.data(), eventType))
                record->removalMark.store(0, std::memory_order_seq_cst);
            d->tasks.erase(it);
            return true;
        }
    }
    if (!canAcceptSocket(eventType))
        return false;
    d->tasks.push_back(WatchTask{socket, eventType, handler, addTask, timeoutMs});
    if (eventType == aio::read || eventType == aio::write)
        ++d->pending(eventType);
    // Wakes a poll under way so that the loop comes round to the new task.
    d->pollSet.interrupt();
    return true;
}

bool AIOThread::removeFromWatch(const QSharedPointer<Socket> &socket, int eventType)
{
    // An add that is still queued never reached the poll set, so no handler call can be running
    // for it and erasing the task is enough.
    for (auto it = d->tasks.begin(); it != d->tasks.end(); ++it) {
        if (it->socket.data() == socket.data() && it->eventType == eventType && it->kind == addTask) {
            d->tasks.erase(it);
            if (eventType == aio::read || eventType == aio::write)
                --d->pending(eventType);
            return true;
        }
    }
    // Held across the wait below: this thread's task walk may drop the poll
    // set's reference meanwhile.
    const QSharedPointer<WatchRecord> record = d->recordOf(socket.data(), eventType);
    // A set mark means that another removal is under way; false tells the service to leave the
    // registration to that one.
    if (!record || record->removalMark.load(std::memory_order_seq_cst) > 0)
        return false;
    record->removalMark.store(1, std::memory_order_seq_cst);
    d->tasks.push_back(WatchTask{socket, eventType, nullptr, removeTask, 0});

    // A handler removing a watch of its own thread already holds the dispatch mutex and would wait
    // for itself. The loop finds the task on its next walk without being woken.
    if (QThread::currentThread() != this) {
        d->pollSet.interrupt();
        if (record->busy.load(std::memory_order_seq_cst) > 0) {
            // Waits for the running handler by passing through the dispatch
            // mutex it holds; the service mutex is lent out meanwhile, since
            // the handler may need it.
            d->serviceMutex->unlock();
            while (record->busy.load(std::memory_order_seq_cst) > 0) {
                d->dispatchMutex.lock();
                d->dispatchMutex.unlock();
            }
            d->serviceMutex->lock();
        }
    }
    return true;
}

unsigned int AIOThread::socketsHandled(int eventType) const
{
    const int type = eventType == aio::read ? aio::read : aio::write;
    return d->pollSet.size(eventType) + static_cast<unsigned int>(d->pendingOf(type));
}

bool AIOThread::canAcceptSocket(int eventType) const
{
    return socketsHandled(eventType) < PollSet::maxPollSetSize();
}

void AIOThread::pleaseStop()
{
    OvLongRunnable::pleaseStop();
    d->pollSet.interrupt();
}

void AIOThread::run()
{
    initSystemThreadId();
    OV_LOG(QStringLiteral("AIO thread started"), OV_LOG_DEBUG);
    while (!needToStop()) {
        d->processTasks(TaskFilter::all, monotonicMs());
        qint64 now = monotonicMs();
        const qint64 due = d->earliestCheck();
        int timeoutMs = -1;
        // The time left until the earliest check, or -1 when none is scheduled: due at 13000 with
        // now at 12400 gives 600.
        if (due != 0)
            timeoutMs = due <= now ? 0 : static_cast<int>(qMin<qint64>(due - now, INT_MAX));
        const int result = d->pollSet.poll(timeoutMs);
        if (needToStop())
            break;
        if (result < 0) {
            OV_LOG(QStringLiteral("Poll failed. %1").arg(net::lastErrnoText()), OV_LOG_DEBUG);
            // Keeps a poll that fails again and again from spinning the thread.
            interruptibleSleep(1000);
            continue;
        }
        now = monotonicMs();
        if (result > 0 || (due != 0 && due <= now)) {
            d->processTasks(TaskFilter::removeOnly, now);
            d->dispatch(now);
            d->runTimeoutChecks(now);
        }
    }
    OV_LOG(QStringLiteral("AIO thread stopped"), OV_LOG_DEBUG);
}

// ---- AIOService ----

struct AIOService::Private
{
    mutable QMutex mutex;
    std::vector<AIOThread *> threads;
    // Ordered by socket first, so the watches of one socket are neighbours, which watchSocket()
    // makes use of.
    std::map<std::pair<Socket *, int>, AIOThread *> registrations;
    // Event types whose new registrations are refused (tests only).
    int refusedForTest = 0;

    // Called with the service mutex held; the new thread's first task walk waits until the caller
    // releases it.
    AIOThread *startThread()
    {
        auto *thread = new AIOThread(&mutex);
        thread->start(QThread::InheritPriority);
        if (!thread->isRunning()) {
            delete thread;
            return nullptr;
        }
        threads.push_back(thread);
        return thread;
    }

    // Load and room are judged per event type. The >= lets the later thread win a tie: loads of 3,
    // 7 and 3 pick the third. Null means that no thread has room.
    AIOThread *leastLoaded(int eventType) const
    {
        AIOThread *candidate = nullptr;
        for (AIOThread *thread: threads) {
            if (!thread->canAcceptSocket(eventType))
                continue;
            if (!candidate || candidate->socketsHandled(eventType) >= thread->socketsHandled(eventType))
                candidate = thread;
        }
        return candidate;
    }
};

AIOService::AIOService(unsigned int threadCount):
    d(new Private())
{
    QMutexLocker lock(&d->mutex);
    for (unsigned int i = 0; i < qMax(threadCount, 1u); ++i) {
        if (!d->startThread()) {
            for (AIOThread *thread: d->threads)
                delete thread;
            d->threads.clear();
            break;
        }
    }
}

AIOService::~AIOService()
{
    // Without the service mutex: a stopping thread's task walk may need it.
    for (AIOThread *thread: d->threads)
        delete thread;
    d->threads.clear();
}

namespace {

// The log is made first so that it outlives the threads that log while the
// service stops them at process exit.
AIOService *makeService()
{
    OvLog::instance();
    return new AIOService(0);
}

OvProcessInstance<AIOService> s_service(&makeService);

} // namespace

AIOService *AIOService::instance()
{
    return s_service.get();
}

bool AIOService::watchSocket(const QSharedPointer<Socket> &socket, aio::EventType eventType, AIOEventHandler *handler)
{
    // No thread ever accepts another type; refusing it here keeps a bad call
    // from starting a thread that then stays for the life of the service.
    if (!socket || (eventType != aio::read && eventType != aio::write))
        return false;
    QMutexLocker lock(&d->mutex);
    // Tested before the lookup, so even a pair that is already registered gets false while its
    // type is refused.
    if (d->refusedForTest & eventType)
        return false;
    // Read once, at registration: a time-out set on the socket later does not reach an existing
    // watch.
    const int timeoutMs = static_cast<int>(eventType == aio::read ? socket->getReadTimeOut() : socket->getWriteTimeOut());

    const auto key = std::make_pair(socket.data(), static_cast<int>(eventType));
    // Finds the pair itself or the next key after it. As read is 1 and write is 2, looking up the
    // read watch lands on a registered write watch of the same socket, and the read then joins
    // that thread if it has room.
    const auto found = d->registrations.lower_bound(key);
    if (found != d->registrations.end() && found->first == key)
        return true;
    if (found != d->registrations.end() && found->first.first == socket.data()
        && found->second->watchSocket(socket, eventType, handler, timeoutMs)) {
        d->registrations.emplace(key, found->second);
        return true;
    }

    AIOThread *thread = d->leastLoaded(eventType);
    if (!thread)
        thread = d->startThread();
    if (!thread || !thread->watchSocket(socket, eventType, handler, timeoutMs))
        return false;
    d->registrations.emplace(key, thread);
    return true;
}

void AIOService::removeFromWatch(const QSharedPointer<Socket> &socket, aio::EventType eventType)
{
    QMutexLocker lock(&d->mutex);
    const auto found = d->registrations.find(std::make_pair(socket.data(), static_cast<int>(eventType)));
    if (found == d->registrations.end())
        return;
    // The thread may release the service mutex while it waits. A second removal of the pair gets
    // false meanwhile, so one caller erases the entry, and the iterator survives other changes to
    // the map.
    if (found->second->removeFromWatch(socket, eventType))
        d->registrations.erase(found);
}

int AIOService::threadCountForTest() const
{
    QMutexLocker lock(&d->mutex);
    return static_cast<int>(d->threads.size());
}

void AIOService::refuseWatchesForTest(int eventTypes)
{
    QMutexLocker lock(&d->mutex);
    d->refusedForTest = eventTypes;
}

} // namespace aio
