#include "pluginusagewatcher.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QWaitCondition>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ovlog.h"
#include "foundation/ovrepeatedfailurelog.h"
#include "namedmutex.h"
#include "stree/resourcenametable.h"
#include "usagefiles.h"
#include "usagetable.h"

namespace {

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
    // Guards the decoder set and the reservations.
    mutable QMutex mutex;
    std::set<const stree::AbstractResourceReader *> decoders;
    // The usage each reserved decoder stands for until it registers or goes.
    std::map<const stree::AbstractResourceReader *, UsageRecord> reservations;
    // The decoder each thread asks for, while it asks.
    std::map<Qt::HANDLE, const stree::AbstractResourceReader *> asking;
    bool locked = false;
    NamedMutex namedMutex;
    // A lock file that cannot be opened is told once, until a lock succeeds.
    std::atomic<bool> lockFileReported{false};
    // A table that cannot be read fails every admission and every round.
    OvRepeatedFailureLog readFailureLog{QStringLiteral("failed reads")};
    // Why there is no region ("the usage table <path> is a FIFO"); set up
    // by the constructor.
    QString regionProblem;
    // ownRecordId, table and the region's file and content: under the
    // named mutex.
    quint32 ownRecordId = 0;
    UsageTable table;
    QByteArray regionPath;
    int regionFd = -1;

    std::atomic<bool> stop{false};
    QMutex sleepMutex;
    QWaitCondition sleepCondition;
    std::atomic<qint64> fixedNow{0};

    qint64 now() const
    {
        const qint64 fixed = fixedNow.load(std::memory_order_relaxed);
        return fixed != 0 ? fixed : QDateTime::currentMSecsSinceEpoch();
    }

    // The usage of this process's live and reserved decoders but except.
    // Caller holds the mutex.
    UsageRecord ownUsage(const stree::AbstractResourceReader *except = nullptr) const;
    // The registered or reserved decoder the calling thread asks for; null
    // when it does not ask. A decoder is never both, so it counts once.
    // Caller holds the mutex.
    const stree::AbstractResourceReader *askedByThisThread() const
    {
        const auto it = asking.find(QThread::currentThreadId());
        if (it == asking.end())
            return nullptr;
        const bool counted = decoders.count(it->second) || reservations.count(it->second);
        return counted ? it->second : nullptr;
    }
    bool writeTable();
    void setUpRegion();
    bool isAttached() const { return regionFd >= 0; }
    // The region's size as its file has it now, at most kRegionSize; -1
    // without a region. A file that another process cut short or one made
    // longer bound the table the same way a region of that size would.
    qint64 regionSize() const;
    // Follows a region file that was replaced since it was opened, so that
    // this process goes on sharing the one at the path.
    void followReplacedRegion();
    // The region's bytes, at most kRegionSize.
    bool readRegion(QByteArray *bytes);
    // Gives a region file this process made its size and an empty table
    // (lastId 1). A region that exists is never set up again, however
    // short: its maker sets it up under the lock, and one cut short since
    // is damaged like one whose table does not parse.
    bool initialiseRegion();
    bool writeBytes(const char *bytes, qint64 size);
    // "the lock file <path> is a FIFO", after a failure with error.
    QString lockFileProblem(int error) const;
    QString regionPathText() const { return QFile::decodeName(regionPath); }
};

QString PluginUsageWatcher::Private::lockFileProblem(int error) const
{
    if (error == ETIMEDOUT) {
        return QStringLiteral("the lock file %1 is held elsewhere for more than %2 ms")
            .arg(namedMutex.filePath(), QString::number(NamedMutex::kDefaultTimeoutMs));
    }
    return QStringLiteral("the lock file %1 %2")
        .arg(namedMutex.filePath(), usageFileProblem(QFile::encodeName(namedMutex.filePath()), error));
}

bool PluginUsageWatcher::Private::writeBytes(const char *bytes, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(regionFd, bytes + done, size_t(size - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool PluginUsageWatcher::Private::initialiseRegion()
{
    if (::ftruncate(regionFd, UsageTable::kRegionSize) != 0)
        return false;
    UsageTable fresh;
    fresh.lastId = 1;
    uchar header[UsageTable::kHeaderSize];
    return writeUsageTable(fresh, header, sizeof(header))
        && writeBytes(reinterpret_cast<const char *>(header), sizeof(header));
}

qint64 PluginUsageWatcher::Private::regionSize() const
{
    struct stat st;
    if (regionFd < 0 || ::fstat(regionFd, &st) != 0)
        return -1;
    return qMin<qint64>(st.st_size, UsageTable::kRegionSize);
}

void PluginUsageWatcher::Private::followReplacedRegion()
{
    if (regionFd < 0 || isUsageFileAtPath(regionFd, regionPath))
        return;
    bool created = false;
    const int fd = openUsageFile(regionPath, O_RDWR, &created);
    if (fd < 0)
        return;
    ::close(regionFd);
    regionFd = fd;
    if (created)
        initialiseRegion();
}

bool PluginUsageWatcher::Private::readRegion(QByteArray *bytes)
{
    followReplacedRegion();
    const qint64 size = regionSize();
    if (size < 0)
        return false;
    bytes->resize(int(size));
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(regionFd, bytes->data() + done, size_t(size - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    // A file cut meanwhile ends the table where it ends.
    bytes->resize(int(done));
    return true;
}

namespace {

void addDecoderUsage(const stree::AbstractResourceReader &reader, UsageRecord *record)
{
    using namespace DecoderResource;
    quint32 size = 0;
    double fps = 0;
    quint64 pixels = 0;
    quint64 memory = 0;
    if (stree::getAs(reader, FramePictureSize, size))
        record->framePictureSize += size;
    if (stree::getAs(reader, Fps, fps))
        record->fps += fps;
    if (stree::getAs(reader, PixelsPerSecond, pixels))
        record->pixelsPerSecond += pixels;
    if (stree::getAs(reader, VideoMemoryUsage, memory))
        record->videoMemoryUsage += memory;
    ++record->decoderCount;
}

void addRecord(const UsageRecord &added, UsageRecord *record)
{
    record->framePictureSize += added.framePictureSize;
    record->fps += added.fps;
    record->pixelsPerSecond += added.pixelsPerSecond;
    record->videoMemoryUsage += added.videoMemoryUsage;
    record->decoderCount += added.decoderCount;
}

} // namespace

UsageRecord PluginUsageWatcher::Private::ownUsage(const stree::AbstractResourceReader *except) const
{
    UsageRecord record;
    for (const stree::AbstractResourceReader *reader: decoders) {
        if (reader != except)
            addDecoderUsage(*reader, &record);
    }
    for (const auto &reservation: reservations) {
        if (reservation.first != except)
            addRecord(reservation.second, &record);
    }
    return record;
}

bool PluginUsageWatcher::Private::writeTable()
{
    followReplacedRegion();
    const qint64 size = regionSize();
    QByteArray bytes(int(qMax<qint64>(size, 0)), '\0');
    uchar *data = size > 0 ? reinterpret_cast<uchar *>(bytes.data()) : nullptr;
    if (writeUsageTable(table, data, size)) {
        // Only the table's own bytes: what lies after it stays as it was.
        const qint64 used = qint64(UsageTable::kHeaderSize) + qint64(table.records.size()) * UsageTable::kRecordSize;
        if (writeBytes(bytes.constData(), used))
            return true;
    }
    if (logActive(OV_LOG_WARNING))
        logLine(OV_LOG_WARNING, QStringLiteral("PluginUsageWatcher. Failed to serialize usage data to shared memory region"));
    return false;
}

void PluginUsageWatcher::Private::setUpRegion()
{
    // What keeps the region from being shared is told with the decoders it
    // refuses, once the plug-in asks (or by readExternalUsage): here it
    // would be a second line for the same cause.
    regionPath = QFile::encodeName(usageFilePath(key + QLatin1String("_shared")));
    bool created = false;
    regionFd = openUsageFile(regionPath, O_RDWR, &created);
    if (regionFd < 0) {
        const int error = errno;
        regionProblem = QStringLiteral("the usage table %1 %2").arg(regionPathText(), usageFileProblem(regionPath, error));
    } else if (created) {
        if (!initialiseRegion()) {
            const int error = errno;
            regionProblem = QStringLiteral("the usage table %1 cannot be set up: %2")
                                .arg(regionPathText(), QString::fromLocal8Bit(std::strerror(error)));
            ::close(regionFd);
            regionFd = -1;
        } else {
            if (logActive(OV_LOG_DEBUG)) {
                logLine(OV_LOG_DEBUG,
                    QStringLiteral("PluginUsageWatcher. Successfully created usage data shared memory region. Initializing..."));
            }
            table.lastId = 1;
        }
    }
    if (!regionProblem.isEmpty() && logActive(OV_LOG_DEBUG))
        logLine(OV_LOG_DEBUG, QStringLiteral("Failed to create shared memory with key %1. %2").arg(key, regionProblem));
}

PluginUsageWatcher::PluginUsageWatcher(const QString &key): d(new Private(key))
{
    // Held over the set-up so that of two processes starting together only
    // one initialises the region; without it the set-up goes on regardless.
    NamedMutexLocker guard(&d->namedMutex);
    if (!d->namedMutex.isValid() && logActive(OV_LOG_DEBUG)) {
        logLine(OV_LOG_DEBUG, QStringLiteral("PluginUsageWatcher. Failed to open the lock file: %1")
                                  .arg(d->lockFileProblem(d->namedMutex.lastError())));
    }
    d->setUpRegion();
    if (!d->isAttached())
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
    if (d->regionFd >= 0)
        ::close(d->regionFd);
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
            d->sleepCondition.wait(&d->sleepMutex, UsageTable::kRefreshPeriodMs);
    }
}

bool PluginUsageWatcher::lock(QString *failure)
{
    if (d->namedMutex.lock()) {
        d->locked = true;
        d->lockFileReported = false;
        return true;
    }
    const int error = d->namedMutex.lastError();
    if (failure) {
        *failure = d->lockFileProblem(error);
        return false;
    }
    if (!d->namedMutex.isValid() || isRefusedUsageFile(error)) {
        if (!d->lockFileReported.exchange(true) && logActive(OV_LOG_WARNING)) {
            logLine(OV_LOG_WARNING,
                QStringLiteral("PluginUsageWatcher. Failed to open the lock file: %1").arg(d->lockFileProblem(error)));
        }
        return false;
    }
    if (logActive(OV_LOG_ERROR)) {
        logLine(OV_LOG_ERROR, QStringLiteral("PluginUsageWatcher. Failed to lock semaphore. id %1. error: %2")
                                  .arg(d->key, QString::number(error)));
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

bool PluginUsageWatcher::readExternalUsage(QString *failure)
{
    d->table.records.clear();
    QByteArray bytes;
    if (!d->readRegion(&bytes)) {
        // Nothing was read: the reason is what keeps the region away.
        const QString problem = d->regionProblem.isEmpty()
            ? QStringLiteral("the usage table %1 cannot be read").arg(d->regionPathText())
            : d->regionProblem;
        if (failure)
            *failure = problem;
        else
            d->readFailureLog.report(QStringLiteral("PluginUsageWatcher. Failed to read usage data: %1").arg(problem), OV_LOG_WARNING);
        return false;
    }
    if (!parseUsageTable(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), d->now(), &d->table)) {
        if (failure) {
            *failure = QStringLiteral("the usage table %1 does not parse").arg(d->regionPathText());
        } else {
            d->readFailureLog.report(
                QStringLiteral("PluginUsageWatcher. Failed to deserialize usage data from shared memory region"), OV_LOG_WARNING);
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

QVector<UsageRecord> PluginUsageWatcher::otherLiveRecords() const
{
    const qint64 now = d->now();
    QVector<UsageRecord> others;
    for (const UsageRecord &r: d->table.records) {
        if (quint32(r.id) != d->ownRecordId && UsageTable::isLive(r, now))
            others.append(r);
    }
    return others;
}

stree::ResourceContainer PluginUsageWatcher::currentTotalUsage(UsageScope scope)
{
    using namespace DecoderResource;
    QMutexLocker guard(&d->mutex);
    const UsageRecord own = d->ownUsage(d->askedByThisThread());
    quint64 size = own.framePictureSize;
    double fps = own.fps;
    quint64 pixels = own.pixelsPerSecond;
    quint64 memory = own.videoMemoryUsage;
    quint32 count = quint32(own.decoderCount);
    // This process's part comes from its live decoders, never from its record.
    if (scope == MachineWide) {
        for (const UsageRecord &r: otherLiveRecords()) {
            size += r.framePictureSize;
            fps += r.fps;
            pixels += r.pixelsPerSecond;
            memory += r.videoMemoryUsage;
            count += quint32(r.decoderCount);
        }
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
    return d->decoders.size() - (d->askedByThisThread() ? 1 : 0) + d->reservations.size();
}

void PluginUsageWatcher::beginOwnQuestion(const stree::AbstractResourceReader *reader)
{
    QMutexLocker guard(&d->mutex);
    d->asking[QThread::currentThreadId()] = reader;
}

void PluginUsageWatcher::endOwnQuestion(const stree::AbstractResourceReader *reader)
{
    QMutexLocker guard(&d->mutex);
    const auto it = d->asking.find(QThread::currentThreadId());
    if (it != d->asking.end() && it->second == reader)
        d->asking.erase(it);
}

void PluginUsageWatcher::decoderCreated(const stree::AbstractResourceReader *reader)
{
    if (!reader)
        return;
    QMutexLocker guard(&d->mutex);
    d->decoders.insert(reader);
    d->reservations.erase(reader);
}

void PluginUsageWatcher::decoderDestroyed(const stree::AbstractResourceReader *reader)
{
    QMutexLocker guard(&d->mutex);
    d->decoders.erase(reader);
    d->reservations.erase(reader);
}

void PluginUsageWatcher::reserveDecoder(const stree::AbstractResourceReader *decoder, const stree::AbstractResourceReader &figures)
{
    if (!decoder)
        return;
    UsageRecord usage;
    addDecoderUsage(figures, &usage);
    QMutexLocker guard(&d->mutex);
    if (!d->decoders.count(decoder))
        d->reservations[decoder] = usage;
}

void PluginUsageWatcher::cancelReservation(const stree::AbstractResourceReader *decoder)
{
    QMutexLocker guard(&d->mutex);
    d->reservations.erase(decoder);
}

quint32 PluginUsageWatcher::ownRecordIdForTest() const
{
    return d->ownRecordId;
}

void PluginUsageWatcher::setCurrentTimeForTest(qint64 msecsSinceEpoch)
{
    d->fixedNow.store(msecsSinceEpoch, std::memory_order_relaxed);
}
