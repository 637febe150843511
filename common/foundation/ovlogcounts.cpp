#include "ovlogcounts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace {

std::atomic<qint64> s_clockOffsetMs{0};
std::atomic<quint64> s_generation{0};

// Writes each holder's count when it falls due. Made with the first count
// that waits and never deleted, since holders on any thread may still come
// to it while the process ends; its end (finish) is one step under its lock,
// run by the ExitWriter below at the end of the process or when a plug-in
// holding this code is unloaded.
class Writer
{
public:
    // False once finished: the caller writes the holder's count itself.
    bool schedule(OvLogCounts::Counter *holder, qint64 dueMs)
    {
        std::thread ended;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_final)
                return false;
            const auto it = m_due.find(holder);
            if (it == m_due.end())
                m_due.emplace(holder, dueMs);
            else
                it->second = qMin(it->second, dueMs);
            if (!m_running) {
                // A thread that ended its turn has set m_running under the
                // lock and only returns now: it is joined outside the lock.
                ended = std::move(m_thread);
                m_running = true;
                m_thread = std::thread([this] {
#if defined(__linux__)
                    // Named, so that a look at the process's threads can
                    // tell it from those that serve.
                    ::pthread_setname_np(::pthread_self(), "OvLogCounts");
#endif
                    run();
                });
            }
            m_wake.notify_all();
        }
        if (ended.joinable())
            ended.join();
        return true;
    }

    void forget(OvLogCounts::Counter *holder)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_due.erase(holder);
    }

    // In the calling thread: the clock has moved.
    void writeDueNow()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writeDue(OvLogCounts::nowMs());
        m_wake.notify_all();
    }

    // In the calling thread: every count held, due or not.
    void writeHeldNow()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writeHeld();
        m_wake.notify_all();
    }

    // At the end of the process: the thread ends and everything held is
    // written. From m_final on nothing more is held (schedule() refuses),
    // and a forget() waits for the write of its holder under way.
    void finish()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_final = true;
            m_wake.notify_all();
            thread = std::move(m_thread);
        }
        if (thread.joinable())
            thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        writeHeld();
    }

private:
    // Under m_mutex; returns the next moment due, or -1.
    //
    // UBSan's check of a virtual call needs two descriptors (a pipe) the
    // first time it meets an object's class, and ends the process when it
    // finds none. Counts fall due at any moment, also while the process
    // has no descriptor left (a listener in a full house), and the holders
    // here are all of this file's family: the check is left out for them.
#if defined(__GNUC__)
    __attribute__((no_sanitize("vptr")))
#endif
    qint64 writeDue(qint64 now)
    {
        qint64 next = -1;
        for (auto it = m_due.begin(); it != m_due.end();) {
            if (it->second <= now)
                it->second = it->first->writeDueCounts(now, false);
            if (it->second < 0) {
                it = m_due.erase(it);
                continue;
            }
            next = next < 0 ? it->second : qMin(next, it->second);
            ++it;
        }
        return next;
    }

    // Under m_mutex.
#if defined(__GNUC__)
    __attribute__((no_sanitize("vptr")))
#endif
    void writeHeld()
    {
        const qint64 now = OvLogCounts::nowMs();
        for (const auto &entry: m_due)
            entry.first->writeDueCounts(now, true);
        m_due.clear();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_final) {
            const qint64 now = OvLogCounts::nowMs();
            const qint64 next = writeDue(now);
            if (next < 0)
                break;
            m_wake.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(1, next - now)));
        }
        m_running = false;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<OvLogCounts::Counter *, qint64> m_due;
    bool m_running = false;
    bool m_final = false;
    std::thread m_thread;
};

Writer &writer()
{
    static Writer *const instance = new Writer;
    return *instance;
}

// Made with the first count that waits, and so after the first line that was
// written (a count follows a line of its kind), with what Qt made to write
// that line's time: destroyed before those, and before the log, it writes
// what is still held with its time. A count that comes later is written at
// once by its holder.
struct ExitWriter
{
    ~ExitWriter() { writer().finish(); }
};

Writer &madeWriter()
{
    static ExitWriter exitWriter;
    (void) exitWriter;
    return writer();
}

// Changes with each resetAllForTest; members compare it with theirs.
quint64 generation()
{
    return s_generation.load(std::memory_order_relaxed);
}

// Whether resetAllForTest ran since seen was taken; seen is brought up to
// date.
bool resetSince(quint64 &seen)
{
    const quint64 current = generation();
    if (seen == current)
        return false;
    seen = current;
    return true;
}

} // namespace

qint64 OvLogCounts::nowMs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count()
        + s_clockOffsetMs.load(std::memory_order_relaxed);
}

void OvLogCounts::writeHeldNow()
{
    writer().writeHeldNow();
}

void OvLogCounts::advanceClockForTest(qint64 ms)
{
    s_clockOffsetMs.fetch_add(ms, std::memory_order_relaxed);
    writer().writeDueNow();
}

void OvLogCounts::resetAllForTest()
{
    s_generation.fetch_add(1, std::memory_order_relaxed);
}

OvLogCounts::Counter::Counter(): m_generation(generation())
{
}

OvLogCounts::Counter::~Counter() = default;

// The writer's call, and the one of goes(): see Writer::writeDue for the
// check left out.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
qint64 OvLogCounts::Counter::writeDueCounts(qint64 nowMs, bool final)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    startAfreshWhenReset();
    if (!m_intervalOpen || !holdsCount())
        return -1;
    if (!final && !intervalEnded(nowMs))
        return intervalEnd();
    writeCount(nowMs);
    return -1;
}

void OvLogCounts::Counter::goes()
{
    writer().forget(this);
    writeDueCounts(nowMs(), true);
}

void OvLogCounts::Counter::startAfreshWhenReset()
{
    if (!resetSince(m_generation))
        return;
    m_intervalOpen = false;
    forgetCounts();
}

bool OvLogCounts::Counter::isCurrent() const
{
    return m_generation == generation();
}

void OvLogCounts::Counter::openInterval(qint64 nowMs)
{
    m_intervalOpen = true;
    m_intervalStart = nowMs;
}

void OvLogCounts::Counter::endIntervalWhenDue(qint64 nowMs)
{
    if (!m_intervalOpen || !intervalEnded(nowMs))
        return;
    if (holdsCount())
        writeCount(nowMs);
    else
        m_intervalOpen = false;
}

// See Writer::writeDue for the check left out.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
void OvLogCounts::Counter::scheduleCount(qint64 dueMs)
{
    if (!madeWriter().schedule(this, dueMs))
        writeDueCounts(nowMs(), true);
}
