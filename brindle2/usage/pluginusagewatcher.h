#pragma once

#include <QtCore/QString>
#include <QtCore/QThread>

#include <memory>

#include "stree/resources.h"
#include "usagetable.h"

// Shares the decoder usage of this process with every other process on the
// machine that uses the same key, whichever local user runs it. Each process
// publishes one record (the sums over its live hardware decoders) in a table
// in a shared region (the file key + "_shared" of usagefiles.h, 16384 bytes,
// read whole and written as far as the table goes, under the lock) and
// refreshes it every 500 ms from the watcher's own thread; a record not
// refreshed for 1000 ms belongs to a process that is gone. The table is
// guarded by a machine-wide named mutex (key + "_sync"). The region's content comes from other users' processes
// and is read as such: a damaged or cut table fails to parse.
//
// Threads: the watcher's thread, the callers of lock/readExternalUsage/
// updateUsageRecord/currentTotalUsage (which hold the named mutex), and the
// threads that register decoders (any thread). Lock order: the named mutex,
// then the watcher's own mutex.
class PluginUsageWatcher: public QThread
{
public:
    // Sets up the region and starts the thread; failures are logged.
    explicit PluginUsageWatcher(const QString &key);
    // Stops the thread and detaches. The own record stays until it ages out.
    ~PluginUsageWatcher() override;

    QString key() const;

    // Takes the named mutex, waiting at most 1000 ms. False when it cannot
    // be taken; the caller must then not touch the table. With failure the
    // reason goes there for the caller to tell ("the lock file <path> is a
    // FIFO"), else it is logged: a lock file that cannot be used once until
    // a lock succeeds, any other failure every time.
    bool lock(QString *failure = nullptr);
    bool unlock();

    // Re-reads the table from the region. Precondition: the named mutex is
    // held. False when there is no region or its table does not parse; with
    // failure the reason goes there ("the usage table <path> is a FIFO"),
    // else it is logged once, then once a minute with the count.
    bool readExternalUsage(QString *failure = nullptr);
    // Publishes this process's record, choosing its id on first use.
    // Precondition: the named mutex is held and readExternalUsage was called
    // within the same hold.
    bool updateUsageRecord();
    enum UsageScope
    {
        MachineWide,
        ThisProcessOnly
    };
    // The machine-wide totals: this process's live decoders plus the other
    // live records, as resources 17, 18, 20, 21 and 23; with ThisProcessOnly
    // the live decoders alone. Precondition as for updateUsageRecord.
    stree::ResourceContainer currentTotalUsage(UsageScope scope = MachineWide);
    // The other processes' live records that currentTotalUsage counts.
    // Precondition as for updateUsageRecord.
    QVector<UsageRecord> otherLiveRecords() const;

    // The number of registered and reserved decoders of this process.
    quint64 currentSessionCount() const;
    // Registers the reader of a live decoder (not owned; it must stay valid
    // until decoderDestroyed). A pointer already registered is not added
    // twice. Either call ends the decoder's reservation.
    void decoderCreated(const stree::AbstractResourceReader *reader);
    void decoderDestroyed(const stree::AbstractResourceReader *reader);

    // Counts a decoder that was admitted but is not up yet: the figures
    // (read now) stand for decoder in this process's usage, in its record
    // and in currentTotalUsage and currentSessionCount, until decoder
    // registers itself (decoderCreated), which confirms the reservation in
    // the same step, or decoderDestroyed or cancelReservation gives it
    // back. An admission reserves and publishes within the hold of the
    // named mutex in which it read the table, so that no other process
    // passes its check against a table that lacks the new decoder. Any
    // thread; the caller publishes.
    void reserveDecoder(const stree::AbstractResourceReader *decoder, const stree::AbstractResourceReader &figures);
    void cancelReservation(const stree::AbstractResourceReader *decoder);

    // While a registered or reserved decoder asks whether its stream still
    // fits (a new speed, new parameters in band), its own share (its live
    // figures or its reservation) is left out of what the asking thread
    // reads through currentTotalUsage and currentSessionCount, so that its
    // new parameters do not come on top of its old ones. Its published
    // record keeps it meanwhile. Calls pair up on one thread.
    void beginOwnQuestion(const stree::AbstractResourceReader *reader);
    void endOwnQuestion(const stree::AbstractResourceReader *reader);

    // This process's record id; 0 until the first update. Read under the named mutex.
    quint32 ownRecordIdForTest() const;
    // Fixes the clock that ages and stamps records (ms since the epoch); 0
    // returns to the system clock.
    void setCurrentTimeForTest(qint64 msecsSinceEpoch);

protected:
    void run() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
