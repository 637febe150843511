/*
 * Checks that NamedMutex excludes other threads and other objects of the same name, counts
 * repeated locks by its holder, and keeps its lock file inside the usage folder. Holder supplies
 * the competing thread: it locks on construction and unlocks when told to or when destroyed.
 */
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <cerrno>
#include <future>
#include <thread>

#include "usage/namedmutex.h"
#include "usagetestsupport.h"

namespace {

// Takes the mutex in a thread of its own and holds it until released.
class Holder
{
public:
    explicit Holder(NamedMutex &mutex)
    {
        std::future<bool> result = m_lockedPromise.get_future();
        std::future<void> release = m_release.get_future();
        // Lock and unlock both run in this thread, since the mutex belongs to the thread that took
        // it. It is captured by reference and must outlive the Holder.
        m_thread = std::thread([this, &mutex, release = std::move(release)] {
            m_lockedPromise.set_value(mutex.lock());
            release.wait();
            mutex.unlock();
        });
        // Waits until the thread has tried the lock, so the outcome is settled when the
        // constructor returns.
        m_locked = result.get();
    }
    ~Holder() { release(); }

    bool locked() const { return m_locked; }
    void release()
    {
        // Makes a second call harmless, as when the destructor follows an explicit release(): a
        // promise can be set only once.
        if (m_thread.joinable()) {
            m_release.set_value();
            m_thread.join();
        }
    }

private:
    std::promise<bool> m_lockedPromise;
    std::promise<void> m_release;
    std::thread m_thread;
    bool m_locked = false;
};

} // namespace

TEST(NamedMutex, ThreadsOfOneProcessExcludeEachOther)
{
    const TestUsageKey key;
    NamedMutex mutex(key.key() + QLatin1String("_sync"));
    NamedMutex sameName(key.key() + QLatin1String("_sync"));
    ASSERT_TRUE(mutex.isValid());

    Holder holder(mutex);
    ASSERT_TRUE(holder.locked());
    // The object the other thread locked and a second object of that name must both wait out the
    // full 50 ms.
    for (NamedMutex *m: {&mutex, &sameName}) {
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(m->lock(50));
        EXPECT_GE(timer.elapsed(), 50);
        EXPECT_EQ(m->lastError(), ETIMEDOUT);
    }
    holder.release();
    EXPECT_TRUE(sameName.lock(0));
    EXPECT_EQ(sameName.lastError(), 0);
    EXPECT_TRUE(sameName.unlock());
}

TEST(NamedMutex, HolderMayTakeItAgain)
{
    const TestUsageKey key;
    NamedMutex mutex(key.key() + QLatin1String("_sync"));
    ASSERT_TRUE(mutex.lock());
    ASSERT_TRUE(mutex.lock(0));
    ASSERT_TRUE(mutex.unlock());
    {
        // Same thread, but another object: taking it again is a right of the object that holds it.
        // One unlock of two leaves it held.
        NamedMutex other(key.key() + QLatin1String("_sync"));
        EXPECT_FALSE(other.lock(0)) << "still held once";
    }
    ASSERT_TRUE(mutex.unlock());
    // Two locks allow two unlocks; the third finds nothing held.
    EXPECT_FALSE(mutex.unlock());
    EXPECT_EQ(mutex.lastError(), EPERM);

    Holder holder(mutex);
    EXPECT_TRUE(holder.locked());
}

TEST(NamedMutex, NameStaysInsideTheSharedFolder)
{
    const NamedMutex mutex(QStringLiteral("../up/and away"));
    const QString path = mutex.filePath();
    ASSERT_FALSE(usageFolder().isEmpty());
    // Slashes and the space become underscores after a leading one. The dots may stay, as without
    // a slash they cannot climb out of the folder.
    EXPECT_EQ(path, usageFolder() + QLatin1String("/_.._up_and_away"));
    QFile::remove(path);
}

TEST(NamedMutex, PlantedLinkIsNotFollowed)
{
    const TestUsageKey key;
    const QString path = usageFilePath(key.key() + QLatin1String("_sync"));
    const QString target = path + QLatin1String(".target");
    // The target does not exist, so an open that followed the link would create it, which the
    // check at the end would notice.
    ASSERT_TRUE(QFile::link(target, path));
    {
        NamedMutex mutex(key.key() + QLatin1String("_sync"));
        EXPECT_FALSE(mutex.isValid());
        EXPECT_EQ(mutex.lastError(), ELOOP);
        EXPECT_FALSE(mutex.lock(0));
    }
    EXPECT_FALSE(QFile::exists(target));
    QFile::remove(path);
}
