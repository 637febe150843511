#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QObject>

#include <functional>
#include <memory>

class OvServerTimeSource;
class OvSyncTimePrivate;

// The clock that agrees with the central server: the last server time plus
// the local time elapsed since, or the local clock until a server time has
// arrived. A missing or stale server time is requested again in the
// background (Qt's global thread pool) through OvServerTimeSource. Any thread
// may query.
class OvSyncTime: public QObject
{
    Q_OBJECT

public:
    explicit OvSyncTime(QObject *parent = nullptr);
    // Waits for a background request of this clock that is still running.
    ~OvSyncTime() override;

    // Created on first use; null after process exit.
    static OvSyncTime *instance();

    qint64 currentMSecsSinceEpoch();
    QDateTime currentDateTime();
    qint64 currentUSecsSinceEpoch();

    // Stores a new server time (ms since the epoch); emits timeChanged, after
    // the mutex is released, when the answer moves by more than 30000 ms.
    void updateTime(qint64 serverTimeMs);

    // Replaces the local wall clock (ms since the epoch) and the monotonic
    // elapsed clock (ms) the answer is built from; empty functions restore the
    // real ones.
    void setClocksForTest(std::function<qint64()> wallClockMs, std::function<qint64()> elapsedMs);

signals:
    void timeChanged();

private:
    friend class OvSyncTimeTask;
    // failure: why the request failed; empty when it was abandoned.
    void requestFinished(bool ok, qint64 serverTimeMs, const QString &failure);

    std::unique_ptr<OvSyncTimePrivate> d;
};
