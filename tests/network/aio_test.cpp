/*
 * Exercises the socket polling layer from the bottom up: first the poll set alone, then a polling
 * thread and the service that spreads sockets over such threads, and last the reference count
 * behind self-deleting objects. In the threaded tests, a byte written to one end of a socket pair
 * makes the other end readable, a polling thread calls the recording handler, and the test thread
 * sleeps until the recorded events satisfy a predicate. To show that something does not happen,
 * some tests add a second "sentinel" socket and wait for its event instead of sleeping for a fixed
 * time.
 */
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "foundation/ovsemaphore.h"
#include "network/aioservice.h"
#include "network/aiothread.h"
#include "network/pollset.h"
#include "network/selfremovable.h"
#include "network/socket.h"

namespace {

// Two connected stream sockets: writing to one end makes the other readable.
struct SocketPair
{
    // If socketpair() fails, both pointers stay null, so a test must not get as far as using them.
    SocketPair()
    {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a.reset(new TCPSocket(fds[0]));
            b.reset(new TCPSocket(fds[1]));
        }
    }
    // Returns void because ASSERT_EQ needs that; a failed send ends only this function, not the
    // calling test. The byte is not read back by any handler here.
    void makeReadable() { ASSERT_EQ(b->send(QByteArray("x")), 1); }

    QSharedPointer<Socket> a;
    QSharedPointer<TCPSocket> b;
};

// The socket pointer serves only for comparison, and the thread is the one that ran the callback.
struct Event
{
    Socket *socket;
    int type;
    QThread *thread;
};

// Records every callback; waitFor() blocks until a predicate over the events
// holds or the bound passes.
class RecordingHandler: public aio::AIOEventHandler
{
public:
    // onEvent runs before the mutex is taken, so it may block without stopping the test thread
    // from reading events. It also means that an event is recorded only once onEvent has returned,
    // and not at all if it throws.
    void eventTriggered(Socket *socket, aio::EventType eventType) override
    {
        if (onEvent)
            onEvent(socket, eventType);
        QMutexLocker lock(&mutex);
        events.push_back(Event{socket, eventType, QThread::currentThread()});
        cond.wakeAll();
    }

    // The predicate runs with the mutex held, so it must not call count(), which locks the same
    // non-recursive mutex.
    template <class Pred>
    bool waitFor(Pred pred, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        QMutexLocker lock(&mutex);
        while (!pred(events)) {
            // The bound covers the whole wait, not each sleep: woken at 1200 ms of 5000 without
            // success, it sleeps for at most 3800 more. After a sleep that times out, the
            // predicate is tested once more before giving up.
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                return false;
            cond.wait(&mutex, static_cast<unsigned long>(left));
        }
        return true;
    }

    int count(Socket *socket, int type)
    {
        QMutexLocker lock(&mutex);
        int n = 0;
        for (const Event &e: events)
            n += (e.socket == socket && e.type == type) ? 1 : 0;
        return n;
    }

    // Called on the polling thread without a lock, so tests set it before they watch the first
    // socket.
    std::function<void(Socket *, aio::EventType)> onEvent;
    QMutex mutex;
    QWaitCondition cond;
    std::vector<Event> events;
};

// Captures by value, so the predicate can outlive this call. It asks for at least the given number
// of events, because a socket whose data is left unread may be reported again.
auto hasEvent(Socket *socket, int type, int times = 1)
{
    return [=](const std::vector<Event> &events) {
        int n = 0;
        for (const Event &e: events)
            n += (e.socket == socket && e.type == type) ? 1 : 0;
        return n >= times;
    };
}

} // namespace

// A set takes 63 write entries, but only 62 read entries, since the read size already counts one
// more than was added.
TEST(PollSet, CapacityAndDuplicates)
{
    PollSet set;
    ASSERT_TRUE(set.isValid());
    std::vector<std::unique_ptr<TCPSocket>> sockets;
    for (int i = 0; i < 64; ++i)
        sockets.emplace_back(new TCPSocket());
    int tag = 0;
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(set.add(sockets[i].get(), aio::write, &tag)) << i;
    EXPECT_FALSE(set.add(sockets[63].get(), aio::write));
    // User data is i + 1 so that index 0 does not give a null pointer, which remove() returns for
    // an entry that is absent.
    for (int i = 0; i < 62; ++i)
        ASSERT_TRUE(set.add(sockets[i].get(), aio::read, reinterpret_cast<void *>(quintptr(i + 1)))) << i;
    EXPECT_FALSE(set.add(sockets[62].get(), aio::read));
    EXPECT_EQ(set.size(aio::read), 63u);
    EXPECT_EQ(set.size(aio::write), 63u);
    EXPECT_EQ(set.size(aio::timedOut), 63u);
    EXPECT_FALSE(set.add(sockets[0].get(), aio::timedOut));

    // Adding a duplicate succeeds even though the set is full for reads, and keeps the first user
    // data: socket 5 still carries 6, not null.
    EXPECT_TRUE(set.add(sockets[5].get(), aio::read, nullptr));
    EXPECT_EQ(set.getUserData(sockets[5].get(), aio::read), reinterpret_cast<void *>(quintptr(6)));
    EXPECT_EQ(set.remove(sockets[63].get(), aio::read), nullptr);
    EXPECT_EQ(set.remove(sockets[5].get(), aio::read), reinterpret_cast<void *>(quintptr(6)));
    EXPECT_EQ(set.size(aio::read), 62u);
}

// Interrupts issued before poll() are kept and counted: two of them end two polls, each returning
// 0. Two polls of 10000 ms finishing within 5000 ms show that neither ran to its timeout.
TEST(PollSet, InterruptEndsOnePollEach)
{
    PollSet set;
    set.interrupt();
    set.interrupt();
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(set.poll(10000), 0);
    EXPECT_EQ(set.poll(10000), 0);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(set.begin() == set.end());
    // No third interrupt is left over, and the set holds nothing that could be ready.
    EXPECT_EQ(set.poll(0), 0);
}

TEST(PollSet, ReadyEntriesComeInAddressOrderReadFirst)
{
    SocketPair p1;
    SocketPair p2;
    PollSet set;
    p1.makeReadable();
    p2.makeReadable();
    for (Socket *s: {p1.a.data(), p2.a.data()}) {
        ASSERT_TRUE(set.add(s, aio::write));
        ASSERT_TRUE(set.add(s, aio::read));
    }
    // Two sockets, each ready for both reading and writing, give 4 entries.
    ASSERT_EQ(set.poll(1000), 4);
    std::vector<std::pair<Socket *, int>> got;
    for (auto it = set.begin(); it != set.end(); it++)
        got.emplace_back(it.socket(), it.eventType());
    // Addresses differ from run to run, so the expected order is worked out here.
    Socket *low = std::min(p1.a.data(), p2.a.data());
    Socket *high = std::max(p1.a.data(), p2.a.data());
    const std::vector<std::pair<Socket *, int>> expected{
        {low, aio::read}, {low, aio::write}, {high, aio::read}, {high, aio::write}};
    EXPECT_EQ(got, expected);
}

TEST(AIOService, DeliversReadAndGrowsAtSixtyThirdRead)
{
    RecordingHandler handler;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (int i = 0; i < 32; ++i)
        pairs.emplace_back(new SocketPair());
    // Declared after what it watches, so that it stops first.
    aio::AIOService service(0);
    // Asking for 0 threads still yields one.
    ASSERT_EQ(service.threadCountForTest(), 1);
    // Uses both ends of pairs 0 to 30, which makes 62 read entries and fills the first thread;
    // pair 31 stays free for the 63rd. The const reference keeps the temporary pointer alive for
    // the loop body.
    for (int i = 0; i < 62; ++i) {
        const QSharedPointer<Socket> &s = (i % 2) ? pairs[i / 2]->a : QSharedPointer<Socket>(pairs[i / 2]->b);
        ASSERT_TRUE(service.watchSocket(s, aio::read, &handler)) << i;
    }
    // A repeated watch succeeds without needing room, so no thread is added.
    EXPECT_TRUE(service.watchSocket(pairs[0]->b, aio::read, nullptr));
    EXPECT_EQ(service.threadCountForTest(), 1);
    ASSERT_TRUE(service.watchSocket(pairs[31]->a, aio::read, &handler));
    EXPECT_EQ(service.threadCountForTest(), 2);
    EXPECT_FALSE(service.watchSocket(pairs[31]->a, aio::timedOut, &handler));
    EXPECT_EQ(service.threadCountForTest(), 2);

    pairs[0]->makeReadable();
    pairs[31]->makeReadable();
    ASSERT_TRUE(handler.waitFor(hasEvent(pairs[0]->a.data(), aio::read)));
    ASSERT_TRUE(handler.waitFor(hasEvent(pairs[31]->a.data(), aio::read)));
    // The polling threads may still be appending events. The lock is declared after the service,
    // so it is released before the service is destroyed and cannot hold up a callback then.
    QMutexLocker lock(&handler.mutex);
    QThread *first = nullptr;
    QThread *second = nullptr;
    for (const Event &e: handler.events) {
        if (e.socket == pairs[0]->a.data())
            first = e.thread;
        if (e.socket == pairs[31]->a.data())
            second = e.thread;
    }
    EXPECT_NE(first, second);
    EXPECT_NE(first, QThread::currentThread());
}

// Works on a thread that has not been started, so the watch is still pending when it is withdrawn.
// The count starts at 1, hence 2 after the watch and 1 after the removal.
TEST(AIOThread, RemovalBeforeTakeUpMeansNoCallback)
{
    QMutex serviceMutex;
    SocketPair removed;
    SocketPair sentinel;
    RecordingHandler handler;
    // Declared after what it watches, so that it stops first.
    aio::AIOThread thread(&serviceMutex);
    {
        // The thread was given this mutex, and the test holds it around the calls that change what
        // is watched.
        QMutexLocker lock(&serviceMutex);
        ASSERT_TRUE(thread.watchSocket(removed.a, aio::read, &handler, 0));
        EXPECT_EQ(thread.socketsHandled(aio::read), 2u);
        ASSERT_TRUE(thread.removeFromWatch(removed.a, aio::read));
        EXPECT_EQ(thread.socketsHandled(aio::read), 1u);
        ASSERT_TRUE(thread.watchSocket(sentinel.a, aio::read, &handler, 0));
    }
    removed.makeReadable();
    sentinel.makeReadable();
    thread.start();
    // The sentinel was queued after the removal, so its event shows that the thread has taken up
    // its pending work.
    ASSERT_TRUE(handler.waitFor(hasEvent(sentinel.a.data(), aio::read)));
    EXPECT_EQ(handler.count(removed.a.data(), aio::read), 0);
}

TEST(AIOService, HandlerRemovesItselfInsideCallback)
{
    SocketPair pair;
    SocketPair sentinel;
    RecordingHandler handler;
    // Declared after what it watches, so that it stops first.
    aio::AIOService service(1);
    // Both removals run on the polling thread, inside the callback itself, so they must not wait
    // for that callback to end. The event is recorded after them, so the test thread sees it only
    // once they have returned.
    handler.onEvent = [&](Socket *socket, aio::EventType) {
        if (socket == pair.a.data()) {
            service.removeFromWatch(pair.a, aio::read);
            service.removeFromWatch(pair.a, aio::write);
        }
    };
    pair.makeReadable();
    // Both registrations land on the single thread, so read and write are
    // ready in the same pass.
    ASSERT_TRUE(service.watchSocket(pair.a, aio::read, &handler));
    ASSERT_TRUE(service.watchSocket(pair.a, aio::write, &handler));
    ASSERT_TRUE(handler.waitFor([&](const std::vector<Event> &e) { return !e.empty(); }));
    ASSERT_TRUE(service.watchSocket(sentinel.a, aio::read, &handler));
    sentinel.makeReadable();
    ASSERT_TRUE(handler.waitFor(hasEvent(sentinel.a.data(), aio::read)));
    // Either event may come first, so the check is on the sum.
    EXPECT_EQ(handler.count(pair.a.data(), aio::read) + handler.count(pair.a.data(), aio::write), 1);
}

TEST(AIOService, RemovalFromAnotherThreadWaitsForRunningHandler)
{
    SocketPair pair;
    OvSemaphore entered;
    OvSemaphore release;
    std::atomic<bool> handlerReturned{false};
    RecordingHandler handler;
    // Holds the callback open until the test releases it; the flag is set as the last step, so it
    // tells whether removal returned too early.
    handler.onEvent = [&](Socket *, aio::EventType) {
        entered.release();
        release.acquire();
        handlerReturned = true;
    };
    // Declared after what it watches, so that it stops first.
    aio::AIOService service(1);
    ASSERT_TRUE(service.watchSocket(pair.a, aio::read, &handler));
    pair.makeReadable();
    ASSERT_TRUE(entered.tryAcquire(1, 5000));

    std::atomic<bool> removed{false};
    std::atomic<bool> returnedAfterHandler{false};
    std::thread remover([&] {
        service.removeFromWatch(pair.a, aio::read);
        // Read straight after the removal returns, before anything else could let the handler
        // catch up.
        returnedAfterHandler = handlerReturned.load();
        removed = true;
    });
    // Gives the remover time to reach its wait; the outcome does not depend
    // on it, only the strength of the check does.
    QThread::msleep(50);
    // The handler is still blocked here, so a finished removal would mean it had not waited.
    EXPECT_FALSE(removed.load());
    release.release();
    remover.join();
    EXPECT_TRUE(returnedAfterHandler.load());
}

TEST(AIOService, TimeOutRepeatsAfterEachSilentPeriod)
{
    SocketPair pair;
    // Nothing is ever written to this pair, so the 200 ms read timeout is the only event expected.
    ASSERT_TRUE(pair.a->setReadTimeOut(200));
    RecordingHandler handler;
    std::vector<qint64> times;
    handler.onEvent = [&](Socket *, aio::EventType type) {
        // Filled without a lock on the polling thread. Each push comes before its event is
        // recorded under the handler's mutex, so once two events are seen, two times are there to
        // read.
        if (type == aio::timedOut)
            times.push_back(aio::monotonicMs());
    };
    const qint64 start = aio::monotonicMs();
    // Declared after what it watches, so that it stops first.
    aio::AIOService service(1);
    ASSERT_TRUE(service.watchSocket(pair.a, aio::read, &handler));
    ASSERT_TRUE(handler.waitFor(hasEvent(pair.a.data(), aio::timedOut, 2)));
    service.removeFromWatch(pair.a, aio::read);
    ASSERT_GE(times.size(), 2u);
    // Allows 10 ms below the 200 ms period for clock rounding.
    EXPECT_GE(times[0] - start, 190);
    EXPECT_GE(times[1] - times[0], 190);
}

TEST(AIOService, ExceptionInHandlerDoesNotStopThread)
{
    SocketPair first;
    SocketPair second;
    RecordingHandler handler;
    std::atomic<bool> thrown{false};
    handler.onEvent = [&](Socket *socket, aio::EventType) {
        // exchange() returns the old value, so only the first callback for this socket throws.
        if (socket == first.a.data() && !thrown.exchange(true))
            throw std::runtime_error("handler failure");
    };
    // Declared after what it watches, so that it stops first.
    aio::AIOService service(1);
    ASSERT_TRUE(service.watchSocket(first.a, aio::read, &handler));
    first.makeReadable();
    // The throwing call records nothing and wakes nobody, so this waits on the flag. A later
    // callback wakes it, or else the last test of the predicate at the bound sees the flag.
    ASSERT_TRUE(handler.waitFor([&](const std::vector<Event> &) { return thrown.load(); }));
    ASSERT_TRUE(service.watchSocket(second.a, aio::read, &handler));
    second.makeReadable();
    EXPECT_TRUE(handler.waitFor(hasEvent(second.a.data(), aio::read)));
}

// A new object already holds one reference, its owner's. addRef() returns 1 here, yet two releases
// are needed before the object is deleted.
TEST(SelfRemovable, LastReleaseDeletesEvenWhenTheOwnerReleasedFirst)
{
    struct Tracked: SelfRemovable
    {
        explicit Tracked(bool *deleted):
            deleted(deleted)
        {
        }
        ~Tracked() override { *deleted = true; }
        // Points outside the object, so the result can be read after the deletion.
        bool *deleted;
    };
    bool deleted = false;
    auto *object = new Tracked(&deleted);
    EXPECT_EQ(object->addRef(), 1); // a callback's reference
    object->release();              // the owner gives its reference up
    EXPECT_FALSE(deleted);
    object->release();              // the callback ends
    EXPECT_TRUE(deleted);
}
