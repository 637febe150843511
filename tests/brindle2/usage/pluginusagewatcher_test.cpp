#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <cstdio>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ovrepeatedfailurelog.h"
#include "stree/resourcenametable.h"
#include "support/testlogfile.h"
#include "usage/pluginusagewatcher.h"
#include "usagetestsupport.h"

using namespace DecoderResource;

namespace {

constexpr qint64 kNow = 1700000000000;

QVariant total(const stree::ResourceContainer &totals, int id)
{
    QVariant v;
    totals.get(id, v);
    return v;
}

stree::ResourceContainer decoder(quint32 size, double fps, quint64 pixels, quint64 memory)
{
    stree::ResourceContainer c;
    c.put(FramePictureSize, size);
    c.put(Fps, fps);
    c.put(PixelsPerSecond, pixels);
    c.put(VideoMemoryUsage, memory);
    return c;
}

RawRecord otherProcess(qint32 id, qint64 timestamp, quint32 size, qint32 decoders)
{
    RawRecord r;
    r.id = id;
    r.timestamp = timestamp;
    r.framePictureSize = size;
    r.fps = 25;
    r.pixelsPerSecond = 1000;
    r.videoMemoryUsage = 10;
    r.decoderCount = decoders;
    return r;
}

// lock, readExternalUsage, updateUsageRecord, unlock: what the plug-in does
// after it created a decoder.
bool publish(PluginUsageWatcher &watcher)
{
    if (!watcher.lock())
        return false;
    const bool ok = watcher.readExternalUsage() && watcher.updateUsageRecord();
    return watcher.unlock() && ok;
}

class PluginUsageWatcherTest: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_log.isValid()); }

    TestLogFile m_log;
    TestUsageKey m_key;
};

} // namespace

TEST_F(PluginUsageWatcherTest, FirstWatcherCreatesAnEmptyTable)
{
    PluginUsageWatcher first(m_key);
    const RawUsageRegion region(m_key);
    ASSERT_TRUE(region.isAttached());
    EXPECT_EQ(region.size(), 16384);
    EXPECT_EQ(region.bytes().left(8).toHex(), QByteArray("0100000000000000"));

    PluginUsageWatcher second(m_key);
    EXPECT_EQ(m_log.count(QStringLiteral(
                  "(DEBUG): PluginUsageWatcher. Successfully created usage data shared memory region. Initializing...")),
        1);
    EXPECT_EQ(m_log.count(QStringLiteral(
                  "(DEBUG): PluginUsageWatcher. Successfully attached to usage data shared memory region ")
                  + m_key.key()),
        2);
    EXPECT_EQ(second.currentSessionCount(), 0u);
}

TEST_F(PluginUsageWatcherTest, RegionAndLockAreOpenToEveryLocalUser)
{
    // Whatever the creating host's umask, every other user's host can take
    // the lock and read and write the table.
    const mode_t previous = ::umask(077);
    {
        PluginUsageWatcher watcher(m_key);
    }
    ::umask(previous);
    for (const char *suffix: {"_sync", "_shared"}) {
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(usageFilePath(m_key.key() + QLatin1String(suffix))).constData(), &st), 0)
            << suffix;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << suffix;
        EXPECT_EQ(st.st_mode & 07777, 0666u) << suffix;
    }
}

TEST_F(PluginUsageWatcherTest, PlantedLinksAreNotWrittenThrough)
{
    // A symbolic link or a second name of a file elsewhere, planted where
    // the region goes: the watcher shares nothing rather than write the
    // table into the other file.
    const QString path = usageFilePath(m_key.key() + QLatin1String("_shared"));
    const QString target = path + QLatin1String(".target");
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(100, 'x'));
    file.close();
    for (const bool hard: {false, true}) {
        SCOPED_TRACE(hard);
        if (hard)
            ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
        else
            ASSERT_TRUE(QFile::link(target, path));
        {
            PluginUsageWatcher watcher(m_key);
            ASSERT_TRUE(watcher.lock());
            QString failure;
            EXPECT_FALSE(watcher.readExternalUsage(&failure));
            EXPECT_EQ(failure, QStringLiteral("the usage table %1 %2").arg(path, hard ? QStringLiteral("is a file of 2 names")
                                                                                   : QStringLiteral("is a symbolic link")));
            // Without a caller to tell, the watcher does, once.
            EXPECT_FALSE(watcher.readExternalUsage());
            EXPECT_FALSE(watcher.readExternalUsage());
            watcher.unlock();
        }
        QFile::remove(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray(100, 'x'));
        file.close();
    }
    QFile::remove(target);
    // Each kind once, and the count of its repeat when its watcher goes.
    const int counts = m_log.count(QStringLiteral("(and 1 more failed reads since the last one written)"));
    EXPECT_EQ(counts, 2) << m_log.text().toStdString();
    EXPECT_EQ(m_log.count(QStringLiteral("(WARNING): PluginUsageWatcher. Failed to read usage data: the usage table %1 is a ").arg(path)) - counts, 2)
        << m_log.text().toStdString();
    EXPECT_EQ(m_log.count(QStringLiteral("(WARNING)")) - counts, 2) << "nothing was read, so nothing failed to deserialize";
}

// A region that exists is set up by its maker only: one shorter than the
// table's header, found at the start, cut short while in use or put in the
// place of the one in use, is refused like a damaged table and left as it
// is (setting it up again would hand out ids anew and wipe what other
// processes write). Only a region this process makes is set up.
TEST_F(PluginUsageWatcherTest, ARegionCutShortIsRefusedNotSetUp)
{
    const QString path = usageFilePath(m_key.key() + QLatin1String("_shared"));
    // A replacement takes the place at once (a rename over it): the
    // watcher's thread must not find the region gone in between, or it
    // makes one anew, as it should.
    const auto plantShort = [&](const QByteArray &bytes, bool replace) {
        const QString written = replace ? path + QLatin1String(".new") : path;
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(0));
        ASSERT_EQ(file.write(bytes), bytes.size());
        file.close();
        if (replace)
            ASSERT_EQ(::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData()), 0);
    };
    enum When
    {
        AtTheStart,
        CutWhileInUse,
        Replaced
    };
    for (const QByteArray &bytes: {QByteArray(), QByteArray("\x05\0\0", 3), QByteArray("\x05\0\0\0\x01\0\0", 7)}) {
        for (const When when: {AtTheStart, CutWhileInUse, Replaced}) {
            SCOPED_TRACE(QStringLiteral("%1 bytes, %2").arg(bytes.size()).arg(int(when)).toStdString());
            QFile::remove(path);
            if (when == AtTheStart)
                plantShort(bytes, false);
            PluginUsageWatcher watcher(m_key);
            if (when != AtTheStart) {
                ASSERT_TRUE(publish(watcher));
                plantShort(bytes, when == Replaced);
            }
            EXPECT_FALSE(publish(watcher));
            EXPECT_EQ(RawUsageRegion(m_key).bytes(), bytes);
        }
    }
    // A region that is gone is made and set up again.
    QFile::remove(path);
    PluginUsageWatcher watcher(m_key);
    ASSERT_TRUE(publish(watcher));
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_TRUE(publish(watcher));
    EXPECT_EQ(RawUsageRegion(m_key).size(), 16384);
    EXPECT_TRUE(publish(watcher)) << "the table it set up reads back";
}

TEST_F(PluginUsageWatcherTest, PublishesTheSumsOfItsDecoders)
{
    PluginUsageWatcher watcher(m_key);
    const stree::ResourceContainer a = decoder(100, 25, 1000, 7);
    const stree::ResourceContainer b = decoder(100, 25, 1000, 7);
    watcher.decoderCreated(&a);
    watcher.decoderCreated(&b);
    watcher.decoderCreated(&a);
    EXPECT_EQ(watcher.currentSessionCount(), 2u);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(publish(watcher));
    EXPECT_TRUE(m_log.contains(QStringLiteral("(DEBUG): PluginUsageWatcher. Selected usage record id 2")));

    ASSERT_TRUE(watcher.lock());
    const RawUsageRegion region(m_key);
    const QByteArray bytes = region.bytes();
    ASSERT_TRUE(watcher.unlock());
    EXPECT_EQ(bytes.left(8).toHex(), QByteArray("0200000001000000"));
    const RawRecord r = decodeRawRecord(bytes, 0);
    EXPECT_EQ(r.id, 2);
    EXPECT_GE(r.timestamp, before);
    EXPECT_LE(r.timestamp, QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(r.framePictureSize, 200u);
    EXPECT_EQ(r.fps, 50.0);
    EXPECT_EQ(r.pixelsPerSecond, 2000u);
    EXPECT_EQ(r.videoMemoryUsage, 14u);
    EXPECT_EQ(r.decoderCount, 2);

    watcher.decoderDestroyed(&a);
    watcher.decoderDestroyed(&a);
    EXPECT_EQ(watcher.currentSessionCount(), 1u);
    watcher.decoderDestroyed(&b);
}

TEST_F(PluginUsageWatcherTest, OwnDecodersCountOnceFromTheLiveReaders)
{
    PluginUsageWatcher watcher(m_key);
    stree::ResourceContainer mine = decoder(100, 10, 500, 1);
    watcher.decoderCreated(&mine);
    ASSERT_TRUE(publish(watcher));

    ASSERT_TRUE(watcher.lock());
    RawUsageRegion region(m_key);
    const RawRecord own = decodeRawRecord(region.bytes(), 0);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    region.write(encodeRawTable(50, 2, {own, otherProcess(50, now, 1000, 3)}));
    ASSERT_TRUE(watcher.readExternalUsage());
    mine.put(FramePictureSize, 300u);
    const stree::ResourceContainer totals = watcher.currentTotalUsage();
    watcher.unlock();

    EXPECT_EQ(total(totals, FramePictureSize).userType(), int(QVariant::ULongLong));
    EXPECT_EQ(total(totals, FramePictureSize).toULongLong(), 1300u);
    EXPECT_EQ(total(totals, Fps).toDouble(), 35.0);
    EXPECT_EQ(total(totals, PixelsPerSecond).toULongLong(), 1500u);
    EXPECT_EQ(total(totals, VideoMemoryUsage).toULongLong(), 11u);
    EXPECT_EQ(total(totals, SimultaneousStreamCount).userType(), int(QVariant::UInt));
    EXPECT_EQ(total(totals, SimultaneousStreamCount).toUInt(), 4u);
    watcher.decoderDestroyed(&mine);
}

// An admitted decoder counts from its admission on: by its stream's
// figures while it comes up, by its own once it registered (never both),
// and not at all once it went, or its admission was called off, without
// coming up.
TEST_F(PluginUsageWatcherTest, AReservedDecoderCountsOnceFromItsAdmission)
{
    PluginUsageWatcher watcher(m_key);
    const stree::ResourceContainer up = decoder(120, 25, 1200, 9);
    const stree::ResourceContainer gone = decoder(0, 0, 0, 0);
    const stree::ResourceContainer calledOff = decoder(0, 0, 0, 0);
    // This process's decoders and their picture sizes.
    const auto own = [&] {
        EXPECT_TRUE(watcher.lock() && watcher.readExternalUsage());
        const stree::ResourceContainer totals = watcher.currentTotalUsage(PluginUsageWatcher::ThisProcessOnly);
        watcher.unlock();
        return std::make_pair(total(totals, SimultaneousStreamCount).toUInt(), total(totals, FramePictureSize).toULongLong());
    };
    using Own = std::pair<uint, qulonglong>;

    // The stream's figures are read at once: the description may go.
    watcher.reserveDecoder(&up, decoder(100, 25, 1000, 7));
    EXPECT_EQ(own(), Own(1, 100));
    EXPECT_EQ(watcher.currentSessionCount(), 1u);
    ASSERT_TRUE(publish(watcher));
    ASSERT_TRUE(watcher.lock());
    const RawRecord published = decodeRawRecord(RawUsageRegion(m_key).bytes(), 0);
    ASSERT_TRUE(watcher.unlock());
    EXPECT_EQ(published.decoderCount, 1);
    EXPECT_EQ(published.framePictureSize, 100u);

    watcher.decoderCreated(&up);
    EXPECT_EQ(own(), Own(1, 120)) << "the registration confirms the reservation";

    watcher.reserveDecoder(&gone, decoder(50, 25, 500, 3));
    watcher.reserveDecoder(&calledOff, decoder(30, 25, 300, 2));
    EXPECT_EQ(own(), Own(3, 200));
    EXPECT_EQ(watcher.currentSessionCount(), 3u);
    // A reserved decoder that asks again before it registers (a new speed
    // while it initialises) is left out of what it reads, like a registered
    // one: the figures it asks with come in its reservation's place.
    watcher.beginOwnQuestion(&gone);
    EXPECT_EQ(own(), Own(2, 150));
    EXPECT_EQ(watcher.currentSessionCount(), 2u);
    watcher.endOwnQuestion(&gone);
    EXPECT_EQ(own(), Own(3, 200));
    watcher.decoderDestroyed(&gone);
    watcher.cancelReservation(&calledOff);
    EXPECT_EQ(own(), Own(1, 120));
    EXPECT_EQ(watcher.currentSessionCount(), 1u);
    watcher.decoderDestroyed(&up);
    EXPECT_EQ(own(), Own(0, 0));
}

TEST_F(PluginUsageWatcherTest, RecordCountsForLessThanOneSecond)
{
    PluginUsageWatcher watcher(m_key);
    watcher.setCurrentTimeForTest(kNow);
    ASSERT_TRUE(watcher.lock());
    RawUsageRegion region(m_key);
    region.write(encodeRawTable(
        6, 2, {otherProcess(5, kNow - 999, 10, 1), otherProcess(6, kNow - 1000, 100, 10)}));
    ASSERT_TRUE(watcher.readExternalUsage());
    const stree::ResourceContainer totals = watcher.currentTotalUsage();
    watcher.unlock();
    EXPECT_EQ(total(totals, SimultaneousStreamCount).toUInt(), 1u);
    EXPECT_EQ(total(totals, FramePictureSize).toULongLong(), 10u);
    EXPECT_TRUE(m_log.contains(QStringLiteral("(DEBUG2): PluginUsageWatcher. Read 1 usage records")));
}

TEST_F(PluginUsageWatcherTest, DamagedTableFailsToRead)
{
    // A region that ends before the count's records: one that another
    // process made too small for its table.
    const QByteArray cut = encodeRawTable(3, 5, {otherProcess(2, kNow, 1, 1), otherProcess(3, kNow, 1, 1)});
    RawUsageRegion region(m_key, cut.size());
    ASSERT_TRUE(region.isAttached());
    region.write(cut);
    PluginUsageWatcher watcher(m_key);
    watcher.setCurrentTimeForTest(kNow);
    ASSERT_TRUE(watcher.lock());
    EXPECT_FALSE(watcher.readExternalUsage());
    region.write(encodeRawTable(3, 373, {}));
    EXPECT_FALSE(watcher.readExternalUsage());
    region.write(encodeRawTable(3, 2, {otherProcess(2, kNow, 1, 1), otherProcess(3, kNow, 1, 1)}));
    EXPECT_TRUE(watcher.readExternalUsage());
    // A failure that repeats is written once a minute, with the count.
    const QString failed = QStringLiteral("(WARNING): PluginUsageWatcher. Failed to deserialize usage data from shared memory region");
    EXPECT_EQ(m_log.count(failed), 1);
    OvRepeatedFailureLog::advanceClockForTest(60000);
    region.write(cut);
    EXPECT_FALSE(watcher.readExternalUsage());
    watcher.unlock();
    EXPECT_EQ(m_log.count(failed), 2);
    EXPECT_EQ(m_log.count(failed + QStringLiteral(" (and 1 more failed reads since the last one written)")), 1)
        << m_log.text().toStdString();
}

TEST_F(PluginUsageWatcherTest, FullTableKeepsItsLastValidContent)
{
    PluginUsageWatcher watcher(m_key);
    watcher.setCurrentTimeForTest(kNow);
    std::vector<RawRecord> others;
    for (int i = 0; i < 372; ++i)
        others.push_back(otherProcess(10 + i, kNow, 1, 1));
    const QByteArray full = encodeRawTable(400, 372, others);
    const stree::ResourceContainer mine = decoder(1, 1, 1, 1);
    watcher.decoderCreated(&mine);

    ASSERT_TRUE(watcher.lock());
    RawUsageRegion region(m_key);
    region.write(full);
    ASSERT_TRUE(watcher.readExternalUsage());
    EXPECT_FALSE(watcher.updateUsageRecord());
    EXPECT_EQ(region.bytes().left(full.size()), full);
    EXPECT_TRUE(watcher.readExternalUsage());
    EXPECT_EQ(total(watcher.currentTotalUsage(), SimultaneousStreamCount).toUInt(), 373u);
    watcher.unlock();
    EXPECT_TRUE(m_log.contains(
        QStringLiteral("(WARNING): PluginUsageWatcher. Failed to serialize usage data to shared memory region")));
    watcher.decoderDestroyed(&mine);
}
