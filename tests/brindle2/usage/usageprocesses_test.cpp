#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <memory>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stree/resourcenametable.h"
#include "support/testlogfile.h"
#include "support/waituntil.h"
#include "usage/pluginusagewatcher.h"
#include "usagetestsupport.h"

using namespace DecoderResource;

namespace {

class UsageProcessesTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_log.isValid());
    }

    std::unique_ptr<UsageHelperProcess> startHelper(const QString &name)
    {
        return std::make_unique<UsageHelperProcess>(m_key, m_dir.path() + QLatin1Char('/') + name);
    }

    // The machine-wide decoder count as a watcher of this process sees it.
    static uint decoderTotal(PluginUsageWatcher &watcher)
    {
        if (!watcher.lock())
            return 9999;
        watcher.readExternalUsage();
        QVariant count;
        watcher.currentTotalUsage().get(SimultaneousStreamCount, count);
        watcher.unlock();
        return count.toUInt();
    }

    // The hosts a test runs: one of this user and, where the test may
    // start one (as root), one of user "nobody".
    static QStringList hostUsers()
    {
        QStringList users{QString()};
        if (::geteuid() == 0)
            users << QStringLiteral("65534");
        return users;
    }

    QTemporaryDir m_dir;
    TestLogFile m_log;
    TestUsageKey m_key;
};

} // namespace

TEST_F(UsageProcessesTest, FirstDecodersOfTwoProcessesGetIdsTwoAndThree)
{
    auto a = startHelper(QStringLiteral("a"));
    auto b = startHelper(QStringLiteral("b"));
    ASSERT_EQ(a->readLine(), QLatin1String("ready"));
    ASSERT_EQ(b->readLine(), QLatin1String("ready"));
    EXPECT_EQ(a->command(QStringLiteral("decoder 100 25 1000 7")), QLatin1String("created 2"));
    EXPECT_EQ(b->command(QStringLiteral("decoder 50 5 10 1")), QLatin1String("created 3"));
    // A second decoder keeps the process's id.
    EXPECT_EQ(a->command(QStringLiteral("decoder 100 25 1000 7")), QLatin1String("created 2"));
    EXPECT_EQ(b->command(QStringLiteral("totals")), QLatin1String("totals 250 55 2010 15 3"));
    EXPECT_TRUE(a->log().contains(QLatin1String("PluginUsageWatcher. Selected usage record id 2")));
    EXPECT_TRUE(b->log().contains(QLatin1String("PluginUsageWatcher. Selected usage record id 3")));
}

TEST_F(UsageProcessesTest, AnotherUsersHostSharesTheTable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a helper as another user";
    // Root's host came first and made the files; a host of user "nobody"
    // takes the lock, publishes beside it and sees its decoders.
    PluginUsageWatcher watcher(m_key);
    const stree::ResourceContainer mine = [] {
        stree::ResourceContainer c;
        c.put(FramePictureSize, 100u);
        c.put(Fps, 25.0);
        c.put(PixelsPerSecond, quint64(1000));
        c.put(VideoMemoryUsage, quint64(7));
        return c;
    }();
    watcher.decoderCreated(&mine);
    ASSERT_TRUE(watcher.lock());
    ASSERT_TRUE(watcher.readExternalUsage() && watcher.updateUsageRecord());
    watcher.unlock();

    UsageHelperProcess other(m_key, m_dir.path() + QStringLiteral("/nobody"), QStringLiteral("65534"));
    ASSERT_EQ(other.readLine(), QLatin1String("ready")) << other.log().toStdString();
    EXPECT_EQ(other.command(QStringLiteral("lock")), QLatin1String("locked 1"));
    EXPECT_EQ(other.command(QStringLiteral("unlock")), QLatin1String("unlocked 1"));
    EXPECT_EQ(other.command(QStringLiteral("decoder 50 5 10 1")), QLatin1String("created 3")) << other.log().toStdString();
    EXPECT_EQ(other.command(QStringLiteral("totals")), QLatin1String("totals 150 30 1010 8 2"));
    EXPECT_EQ(decoderTotal(watcher), 2u);
    watcher.decoderDestroyed(&mine);
}

TEST_F(UsageProcessesTest, ProcessesStartingTogetherInitialiseTheTableOnce)
{
    std::vector<std::unique_ptr<UsageHelperProcess>> helpers;
    for (int i = 0; i < 8; ++i)
        helpers.push_back(startHelper(QString::number(i)));
    int creators = 0;
    for (auto &helper: helpers) {
        ASSERT_EQ(helper->readLine(), QLatin1String("ready"));
        EXPECT_EQ(helper->command(QStringLiteral("totals")), QLatin1String("totals 0 0 0 0 0"));
        if (helper->log().contains(QLatin1String(
                "PluginUsageWatcher. Successfully created usage data shared memory region. Initializing...")))
            ++creators;
    }
    EXPECT_EQ(creators, 1);
    EXPECT_EQ(helpers.back()->command(QStringLiteral("decoder 1 1 1 1")), QLatin1String("created 2"));
}

TEST_F(UsageProcessesTest, KilledProcessLeavesTheTotals)
{
    PluginUsageWatcher watcher(m_key);
    auto killed = startHelper(QStringLiteral("killed"));
    auto survivor = startHelper(QStringLiteral("survivor"));
    // Reads the table every cycle but never publishes.
    auto idle = startHelper(QStringLiteral("idle"));
    ASSERT_EQ(killed->readLine(), QLatin1String("ready"));
    ASSERT_EQ(survivor->readLine(), QLatin1String("ready"));
    ASSERT_EQ(idle->readLine(), QLatin1String("ready"));
    ASSERT_EQ(killed->command(QStringLiteral("decoder 100 25 1000 7")), QLatin1String("created 2"));
    ASSERT_EQ(survivor->command(QStringLiteral("decoder 100 25 1000 7")), QLatin1String("created 3"));
    EXPECT_EQ(idle->command(QStringLiteral("totals")), QLatin1String("totals 200 50 2000 14 2"));
    EXPECT_EQ(decoderTotal(watcher), 2u);

    ::kill(pid_t(killed->pid()), SIGKILL);
    QElapsedTimer sinceKill;
    sinceKill.start();
    ASSERT_TRUE(testWaitUntil([&] { return decoderTotal(watcher) == 1u; }, 10000));
    EXPECT_LT(sinceKill.elapsed(), 4000) << "a record stops counting 1000 ms after its last refresh";

    // The survivor's next refresh drops the dead record; nobody else wrote one.
    const RawUsageRegion region(m_key);
    ASSERT_TRUE(testWaitUntil(
        [&] {
            if (!watcher.lock())
                return false;
            const std::vector<qint32> ids = region.recordIds();
            watcher.unlock();
            return ids == std::vector<qint32>{3};
        },
        10000));
    EXPECT_EQ(idle->command(QStringLiteral("totals")), QLatin1String("totals 100 25 1000 7 1"));
}

TEST_F(UsageProcessesTest, StoppedHolderTimesTheLockOutAndItsDeathFreesIt)
{
    PluginUsageWatcher watcher(m_key);
    auto holder = startHelper(QStringLiteral("holder"));
    ASSERT_EQ(holder->readLine(), QLatin1String("ready"));
    ASSERT_EQ(holder->command(QStringLiteral("lock")), QLatin1String("locked 1"));
    ASSERT_EQ(::kill(pid_t(holder->pid()), SIGSTOP), 0);

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(watcher.lock());
    EXPECT_GE(timer.elapsed(), 1000);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(m_log.contains(QStringLiteral("(ERROR): PluginUsageWatcher. Failed to lock semaphore. id %1. error: %2")
                                   .arg(m_key.key())
                                   .arg(ETIMEDOUT)));

    ::kill(pid_t(holder->pid()), SIGKILL);
    ASSERT_TRUE(holder->process().waitForFinished(10000));
    timer.restart();
    EXPECT_TRUE(watcher.lock());
    EXPECT_LT(timer.elapsed(), 500) << "the kernel frees the lock of a dead holder";
    EXPECT_TRUE(watcher.unlock());
}

// Another user's FIFO where the lock file or the region goes would hold
// every host in its set-up (and in every lock): it is refused at once, once,
// and the host goes on without shared usage, admitting no hardware decoder.
TEST_F(UsageProcessesTest, AFifoAtAUsagePathIsRefusedAtOnce)
{
    for (const bool lockFile: {true, false}) {
        SCOPED_TRACE(lockFile ? "lock file" : "region");
        const TestUsageKey key;
        const QString path = usageFilePath(key.key() + QLatin1String(lockFile ? "_sync" : "_shared"));
        const QString warning = lockFile
            ? QStringLiteral("(WARNING): PluginUsageWatcher. Failed to open the lock file: the lock file %1 is a FIFO\r\n").arg(path)
            : QStringLiteral("(WARNING): PluginUsageWatcher. Failed to read usage data: the usage table %1 is a FIFO\r\n").arg(path);
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
        ::chmod(QFile::encodeName(path).constData(), 0666);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }
        for (const QString &user: hostUsers()) {
            SCOPED_TRACE(user.toStdString());
            UsageHelperProcess host(key, m_dir.path() + QStringLiteral("/fifo%1%2").arg(int(lockFile)).arg(user), user);
            ASSERT_EQ(host.readLine(), QLatin1String("ready")) << "the host hangs in its set-up";
            EXPECT_EQ(host.command(QStringLiteral("decoder 1 1 1 1")), QLatin1String("failed"));
            EXPECT_EQ(host.command(QStringLiteral("totals")), QLatin1String("failed"));
            EXPECT_EQ(host.log().count(warning), 1) << host.log().toStdString();
            EXPECT_EQ(host.log().count(QLatin1String("(WARNING)")), 1) << host.log().toStdString();
            EXPECT_FALSE(host.log().contains(QLatin1String("(ERROR)"))) << host.log().toStdString();
        }
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
    }
}

// A record stamped far ahead with the most decoders, planted in the table:
// no host counts it, whichever user runs it, and the next write drops it.
// (What a record may hold is the table's tests' business.)
TEST_F(UsageProcessesTest, ARecordFromTheFutureCountsForNoHost)
{
    PluginUsageWatcher watcher(m_key);
    RawUsageRegion region(m_key);
    RawRecord future;
    future.id = 40;
    future.timestamp = QDateTime::currentMSecsSinceEpoch() + 1000000000000ll;
    future.framePictureSize = 16 * 1920 * 1088;
    future.fps = 16 * 25;
    future.pixelsPerSecond = quint64(future.framePictureSize) * 25;
    future.videoMemoryUsage = 16ull << 20;
    future.decoderCount = 16;
    ASSERT_TRUE(watcher.lock());
    region.write(encodeRawTable(42, 1, {future}));
    watcher.unlock();

    for (const QString &user: hostUsers()) {
        SCOPED_TRACE(user.toStdString());
        UsageHelperProcess host(m_key, m_dir.path() + QStringLiteral("/forged") + user, user);
        ASSERT_EQ(host.readLine(), QLatin1String("ready")) << host.log().toStdString();
        EXPECT_EQ(host.command(QStringLiteral("totals")), QLatin1String("totals 0 0 0 0 0"));
    }
    UsageHelperProcess host(m_key, m_dir.path() + QStringLiteral("/publisher"));
    ASSERT_EQ(host.readLine(), QLatin1String("ready"));
    EXPECT_EQ(host.command(QStringLiteral("decoder 100 25 1000 7")), QLatin1String("created 43"));
    EXPECT_EQ(decoderTotal(watcher), 1u);
    ASSERT_TRUE(watcher.lock());
    const std::vector<qint32> ids = region.recordIds();
    watcher.unlock();
    EXPECT_EQ(ids, std::vector<qint32>{43});
}
