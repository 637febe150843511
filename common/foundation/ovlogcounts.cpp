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
// that waits; ended, with what is still held written, by the ExitWriter
// below, at the end of the process or when a plug-in holding this code is
// unloaded.
class Writer
{
public:
    void schedule(OvLogCounts::Holder *holder, qint64 dueMs)
    {
        std::thread ended;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_final)
                return; // the holder writes what it holds when it goes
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
    }

    void forget(OvLogCounts::Holder *holder)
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

    // At the end of the process: the thread ends, everything held is written
    // and nothing waits for a thread any more.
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
        const qint64 now = OvLogCounts::nowMs();
        for (const auto &entry: m_due)
            entry.first->writeDueCounts(now, true);
        m_due.clear();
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
    std::map<OvLogCounts::Holder *, qint64> m_due;
    bool m_running = false;
    bool m_final = false;
    std::thread m_thread;
};

std::atomic<Writer *> s_writer{nullptr};
std::atomic<bool> s_finished{false};

// Made with the first count that waits, and so after the first line that was
// written (a count follows a line of its kind), with what Qt made to write
// that line's time: destroyed before those, and before the log, it writes
// what is still held with its time. Holders that go later find no writer
// and write what they hold themselves.
struct ExitWriter
{
    ExitWriter() { s_writer.store(new Writer, std::memory_order_release); }
    ~ExitWriter()
    {
        s_finished.store(true, std::memory_order_release);
        if (Writer *writer = s_writer.exchange(nullptr, std::memory_order_acq_rel)) {
            writer->finish();
            delete writer;
        }
    }
};

Writer *madeWriter()
{
    static ExitWriter exitWriter;
    (void) exitWriter;
    return s_writer.load(std::memory_order_acquire);
}

} // namespace

qint64 OvLogCounts::nowMs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count()
        + s_clockOffsetMs.load(std::memory_order_relaxed);
}

void OvLogCounts::schedule(Holder *holder, qint64 dueMs)
{
    if (s_finished.load(std::memory_order_acquire))
        return; // the holder writes what it holds when it goes
    if (Writer *writer = madeWriter())
        writer->schedule(holder, dueMs);
}

void OvLogCounts::forget(Holder *holder)
{
    if (Writer *writer = s_writer.load(std::memory_order_acquire))
        writer->forget(holder);
}

void OvLogCounts::advanceClockForTest(qint64 ms)
{
    s_clockOffsetMs.fetch_add(ms, std::memory_order_relaxed);
    if (Writer *writer = s_writer.load(std::memory_order_acquire))
        writer->writeDueNow();
}

void OvLogCounts::resetAllForTest()
{
    s_generation.fetch_add(1, std::memory_order_relaxed);
}

quint64 OvLogCounts::generation()
{
    return s_generation.load(std::memory_order_relaxed);
}
