#include "pluginusagewatcher.h"

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QSharedMemory>
#include <QtCore/QWaitCondition>

#include <atomic>
#include <set>

#include "foundation/ovlog.h"
#include "namedmutex.h"
#include "stree/resourcenametable.h"
#include "usagetable.h"

namespace {

constexpr int kRefreshPeriodMs = 500;

void logLine(OvLogLevel level, const QString &text)
{
    OvLog::instance()->log(text, level);
}

bool logActive(OvLogLevel level)
{
    return OvLog::instance()->isActive(level);
}

} // namespace

struct PluginUsageWatcher::Private
{
    explicit Private(const QString &key): key(key), namedMutex(key + QLatin1String("_sync")) {}

    QString key;
    // Guards the decoder set.
    mutable QMutex mutex;
    std::set<const stree::AbstractResourceReader *> decoders;
    bool locked = false;
    NamedMutex namedMutex;
    // ownRecordId, table and the region's content: under the named mutex.
    quint32 ownRecordId = 0;
    UsageTable table;
    QSharedMemory region;

    std::atomic<bool> stop{false};
    QMutex sleepMutex;
    QWaitCondition sleepCondition;
    std::atomic<qint64> fixedNow{0};

    qint64 now() const
    {
        const qint64 fixed = fixedNow.load(std::memory_order_relaxed);
        return fixed != 0 ? fixed : QDateTime::currentMSecsSinceEpoch();
    }

    // The usage of this process's live decoders. Caller holds the mutex.
    UsageRecord ownUsage() const;
    bool writeTable();
    void setUpRegion();
};

UsageRecord PluginUsageWatcher::Private::ownUsage() const
{
    using namespace DecoderResource;
    UsageRecord record;
    for (const stree::AbstractResourceReader *reader: decoders) {
        quint32 size = 0;
        double fps = 0;
        quint64 pixels = 0;
        quint64 memory = 0;
        if (stree::getAs(*reader, FramePictureSize, size))
            record.framePictureSize += size;
        if (stree::getAs(*reader, Fps, fps))
            record.fps += fps;
        if (stree::getAs(*reader, PixelsPerSecond, pixels))
            record.pixelsPerSecond += pixels;
        if (stree::getAs(*reader, VideoMemoryUsage, memory))
            record.videoMemoryUsage += memory;
    }
    record.decoderCount = qint32(decoders.size());
    return record;
}

bool PluginUsageWatcher::Private::writeTable()
{
    uchar *data = region.isAttached() ? static_cast<uchar *>(region.data()) : nullptr;
    if (writeUsageTable(table, data, region.size()))
        return true;
    if (logActive(OV_LOG_WARNING))
        logLine(OV_LOG_WARNING, QStringLiteral("PluginUsageWatcher. Failed to serialize usage data to shared memory region"));
    return false;
}

void PluginUsageWatcher::Private::setUpRegion()
{
    region.setKey(key + QLatin1String("_shared"));
    bool created = region.create(UsageTable::kRegionSize, QSharedMemory::ReadWrite);
    if (!created && region.error() != QSharedMemory::AlreadyExists) {
        if (logActive(OV_LOG_WARNING)) {
            logLine(OV_LOG_WARNING,
                QStringLiteral("Failed to create shared memory with key %1. %2").arg(key, region.errorString()));
        }
        return;
    }
    if (!region.isAttached() && !region.attach(QSharedMemory::ReadWrite)) {
        if (logActive(OV_LOG_WARNING)) {
            logLine(OV_LOG_WARNING,
                QStringLiteral("Failed to attach to shared memory with key %1. %2").arg(key).arg(int(region.error())));
        }
        return;
    }
    if (created) {
        if (logActive(OV_LOG_DEBUG)) {
            logLine(OV_LOG_DEBUG,
                QStringLiteral("PluginUsageWatcher. Successfully created usage data shared memory region. Initializing..."));
        }
        table.lastId = 1;
        writeTable();
    }
}

PluginUsageWatcher::PluginUsageWatcher(const QString &key): d(new Private(key))
{
    // Held over the set-up so that of two processes starting together only
    // one initialises the region; without it the set-up goes on regardless.
    NamedMutexLocker guard(&d->namedMutex);
    d->setUpRegion();
    if (!d->region.isAttached())
        return;
    start(QThread::InheritPriority);
    if (isRunning()) {
        if (logActive(OV_LOG_DEBUG)) {
            logLine(OV_LOG_DEBUG,
                QStringLiteral("PluginUsageWatcher. Successfully attached to usage data shared memory region %1").arg(key));
        }
    } else if (logActive(OV_LOG_DEBUG)) {
        logLine(OV_LOG_DEBUG, QStringLiteral("PluginUsageWatcher. Failed to start internal thread"));
    }
}

PluginUsageWatcher::~PluginUsageWatcher()
{
    {
        QMutexLocker guard(&d->sleepMutex);
        d->stop.store(true, std::memory_order_release);
        d->sleepCondition.wakeAll();
    }
    wait();
    d->region.detach();
}

QString PluginUsageWatcher::key() const
{
    return d->key;
}

void PluginUsageWatcher::run()
{
    while (!d->stop.load(std::memory_order_acquire)) {
        {
            NamedMutexLocker guard(&d->namedMutex);
            if (guard.isLocked() && d->ownRecordId != 0) {
                readExternalUsage();
                updateUsageRecord();
            }
        }
        QMutexLocker guard(&d->sleepMutex);
        if (!d->stop.load(std::memory_order_acquire))
            d->sleepCondition.wait(&d->sleepMutex, kRefreshPeriodMs);
    }
}

bool PluginUsageWatcher::lock()
{
    if (d->namedMutex.lock()) {
        d->locked = true;
        return true;
    }
    if (logActive(OV_LOG_ERROR)) {
        logLine(OV_LOG_ERROR, QStringLiteral("PluginUsageWatcher. Failed to lock semaphore. id %1. error: %2")
                                  .arg(d->key)
                                  .arg(d->namedMutex.lastError()));
    }
    return false;
}

bool PluginUsageWatcher::unlock()
{
    if (d->namedMutex.unlock()) {
        d->locked = false;
        return true;
    }
    if (logActive(OV_LOG_ERROR)) {
        logLine(OV_LOG_ERROR, QStringLiteral("PluginUsageWatcher. Failed to release semaphore. id %1. error: %2")
                                  .arg(d->key)
                                  .arg(d->namedMutex.lastError()));
    }
    return false;
}

bool PluginUsageWatcher::readExternalUsage()
{
    d->table.records.clear();
    const uchar *data = d->region.isAttached() ? static_cast<const uchar *>(d->region.constData()) : nullptr;
    if (!parseUsageTable(data, data ? d->region.size() : 0, d->now(), &d->table)) {
        if (logActive(OV_LOG_WARNING)) {
            logLine(OV_LOG_WARNING,
                QStringLiteral("PluginUsageWatcher. Failed to deserialize usage data from shared memory region"));
        }
        return false;
    }
    if (logActive(OV_LOG_DEBUG2))
        logLine(OV_LOG_DEBUG2, QStringLiteral("PluginUsageWatcher. Read %1 usage records").arg(d->table.records.size()));
    return true;
}

bool PluginUsageWatcher::updateUsageRecord()
{
    UsageRecord record;
    {
        QMutexLocker guard(&d->mutex);
        record = d->ownUsage();
    }
    if (d->ownRecordId == 0) {
        // Id 0 means "none" and 1 is the fresh table's lastId: a damaged
        // lastId must not hand out either.
        qint32 next = qint32(quint32(d->table.lastId) + 1);
        if (next < 2)
            next = 2;
        d->table.lastId = next;
        d->ownRecordId = quint32(next);
        if (logActive(OV_LOG_DEBUG))
            logLine(OV_LOG_DEBUG, QStringLiteral("PluginUsageWatcher. Selected usage record id %1").arg(next));
    }
    record.id = qint32(d->ownRecordId);
    record.timestamp = d->now();
    QVector<UsageRecord> &records = d->table.records;
    records.erase(std::remove_if(records.begin(), records.end(),
                      [&](const UsageRecord &r) { return quint32(r.id) == d->ownRecordId; }),
        records.end());
    records.append(record);
    return d->writeTable();
}

stree::ResourceContainer PluginUsageWatcher::currentTotalUsage()
{
    using namespace DecoderResource;
    QMutexLocker guard(&d->mutex);
    const qint64 now = d->now();
    const UsageRecord own = d->ownUsage();
    quint64 size = own.framePictureSize;
    double fps = own.fps;
    quint64 pixels = own.pixelsPerSecond;
    quint64 memory = own.videoMemoryUsage;
    quint32 count = quint32(own.decoderCount);
    // This process's part comes from its live decoders, never from its record.
    for (const UsageRecord &r: d->table.records) {
        if (quint32(r.id) == d->ownRecordId || !UsageTable::isLive(r, now))
            continue;
        size += r.framePictureSize;
        fps += r.fps;
        pixels += r.pixelsPerSecond;
        memory += r.videoMemoryUsage;
        count += quint32(r.decoderCount);
    }
    stree::ResourceContainer totals;
    totals.put(FramePictureSize, QVariant(qulonglong(size)));
    totals.put(Fps, QVariant(fps));
    totals.put(PixelsPerSecond, QVariant(qulonglong(pixels)));
    totals.put(VideoMemoryUsage, QVariant(qulonglong(memory)));
    totals.put(SimultaneousStreamCount, QVariant(uint(count)));
    return totals;
}

quint64 PluginUsageWatcher::currentSessionCount() const
{
    QMutexLocker guard(&d->mutex);
    return d->decoders.size();
}

void PluginUsageWatcher::decoderCreated(const stree::AbstractResourceReader *reader)
{
    if (!reader)
        return;
    QMutexLocker guard(&d->mutex);
    d->decoders.insert(reader);
}

void PluginUsageWatcher::decoderDestroyed(const stree::AbstractResourceReader *reader)
{
    QMutexLocker guard(&d->mutex);
    d->decoders.erase(reader);
}

quint32 PluginUsageWatcher::ownRecordIdForTest() const
{
    return d->ownRecordId;
}

void PluginUsageWatcher::setCurrentTimeForTest(qint64 msecsSinceEpoch)
{
    d->fixedNow.store(msecsSinceEpoch, std::memory_order_relaxed);
}
