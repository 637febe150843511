/*
 * Records which server held a camera over which time span and answers lookups by time from that
 * record. Assignments enter through the pool, which finds or creates the history of the physical
 * id and lets it keep its spans sorted; queries bisect those spans, resolve the server guid to a
 * resource, and build the camera's unique id from the physical id and the server id. The current
 * camera is the one of the last span, and the pool signals when it changes. Pool and histories
 * each have a recursive mutex, since locked methods call one another.
 */
#include "devices/ovcamerahistory.h"

#include <algorithm>

#include <QtCore/QDateTime>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

#include "foundation/ovprocessinstance.h"
#include "foundation/ovlog.h"
#include "resource/ovresourcepool.h"

namespace {

const qint64 kNow = Q_INT64_C(0x7FFFFFFFFFFFFFFF);
const qint64 kNoTime = qint64(Q_UINT64_C(0x8000000000000000));

// Takes the result of a guid lookup directly, so null, meaning a server the pool does not know,
// counts as unusable.
bool isUsableServer(const OvResourcePtr &server)
{
    if (!server || server->isDisabled())
        return false;
    // Read once, so both comparisons see the same status even if it changes meanwhile.
    const OvResource::Status status = server->getStatus();
    return status == OvResource::Online || status == OvResource::Recording;
}

QString timeText(qint64 timeMs)
{
    return QDateTime::fromMSecsSinceEpoch(timeMs).toString();
}

} // namespace

// ---- OvCameraHistory ----------------------------------------------------

OvCameraHistory::OvCameraHistory() {}

QString OvCameraHistory::getPhysicalId() const
{
    return m_physicalId;
}

void OvCameraHistory::setPhysicalId(const QString &physicalId)
{
    m_physicalId = physicalId;
}

void OvCameraHistory::addTimePeriod(const OvCameraTimePeriod &period)
{
    QMutexLocker lock(&m_mutex);
    // Finds the first period that starts after the new one. A period with an equal start goes
    // behind those already there.
    auto next = std::upper_bound(m_timePeriods.begin(), m_timePeriods.end(), period.startTimeMs,
                                 [](qint64 t, const OvCameraTimePeriod &p) { return t < p; });
    if (next == m_timePeriods.end()) {
        // The new start ends the open period: one open since 1000 gets duration 4000 when a period
        // starting at 5000 is appended.
        if (!m_timePeriods.isEmpty() && m_timePeriods.last().durationMs == -1)
            m_timePeriods.last().durationMs = period.startTimeMs - m_timePeriods.last().startTimeMs;
        m_timePeriods.append(period);
        return;
    }

    // An item that arrives late: the list must stay ordered by start, or every
    // bisection below answers wrongly, and closing the last period at an
    // earlier start would give it a negative duration.
    OvCameraTimePeriod inserted = period;
    // Example: the list holds 1000 to 5000 and an open period from 5000, and an open item arrives
    // for 3000. It gets duration 5000 - 3000 = 2000, and the period from 1000 is cut to 3000 -
    // 1000 = 2000. The period from 5000 stays last and open.
    const qint64 nextStart = next->startTimeMs;
    if (inserted.durationMs == -1 || inserted.endTimeMs() > nextStart)
        inserted.durationMs = nextStart - inserted.startTimeMs;
    if (next != m_timePeriods.begin()) {
        OvCameraTimePeriod &previous = *(next - 1);
        if (previous.endTimeMs() > inserted.startTimeMs)
            previous.durationMs = inserted.startTimeMs - previous.startTimeMs;
    }
    // Inserting comes last because it can move the elements, which would invalidate both next and
    // the reference to the previous period.
    m_timePeriods.insert(next, inserted);
}

qint64 OvCameraHistory::getEarliestTime() const
{
    QMutexLocker lock(&m_mutex);
    return m_timePeriods.isEmpty() ? kNoTime : m_timePeriods.first().startTimeMs;
}

// Filtering can leave gaps where a server is unusable, so neighbours in the result need not touch
// in time. The resource pool is queried with this history's lock held, which follows the lock
// order.
OvCameraTimePeriodList OvCameraHistory::getOnlinePeriods() const
{
    QMutexLocker lock(&m_mutex);
    OvCameraTimePeriodList result;
    OvResourcePool *pool = OvResourcePool::instance();
    if (!pool)
        return result;
    for (const OvCameraTimePeriod &period: m_timePeriods) {
        if (isUsableServer(pool->getResourceByGuid(period.mediaServerGuid)))
            result.append(period);
    }
    return result;
}

// Returns the last period that starts at or before timeMs, or the first one when timeMs precedes
// them all. With periods 1000 to 3000 and 5000 to 6000, time 4000 gives the first, or the second
// with searchForward. Time 9000 gives the second, but constEnd with searchForward, so callers must
// test for the end even when the list is not empty. The iterator points into the caller's list,
// which must outlive it unchanged.
OvCameraHistory::Position OvCameraHistory::findPeriodAt(const OvCameraTimePeriodList &periods,
                                                        qint64 timeMs, bool searchForward)
{
    if (periods.isEmpty())
        return periods.constEnd();
    Position i = std::upper_bound(periods.constBegin(), periods.constEnd(), timeMs,
                                  [](qint64 t, const OvCameraTimePeriod &p) { return t < p; });
    if (i != periods.constBegin())
        --i;
    if (searchForward && timeMs > i->endTimeMs())
        ++i;
    return i;
}

// Id 0 means that the guid has no resource in the pool.
OvId OvCameraHistory::resolveServerId(const OvCameraTimePeriod &period)
{
    OvResourcePool *pool = OvResourcePool::instance();
    if (!pool)
        return OvId(0);
    const OvResourcePtr resource = pool->getResourceByGuid(period.mediaServerGuid);
    return resource ? resource->getId() : OvId(0);
}

OvMediaServerResourcePtr OvCameraHistory::resolveServer(const OvCameraTimePeriod &period)
{
    OvResourcePool *pool = OvResourcePool::instance();
    if (!pool)
        return OvMediaServerResourcePtr();
    // The cast gives null when the resource found is not a media server.
    return pool->getResourceById(resolveServerId(period), false).dynamicCast<OvMediaServerResource>();
}

// Each server has its own resource for the same physical camera; its unique id is the physical id
// followed directly by the server id. The result is null when the pool has no such network
// resource.
OvNetworkResourcePtr OvCameraHistory::cameraOfServer(OvId serverId) const
{
    OvResourcePool *pool = OvResourcePool::instance();
    if (!pool)
        return OvNetworkResourcePtr();
    return pool->getResourceByUniqId(m_physicalId + serverId.toString())
        .dynamicCast<OvNetworkResource>();
}

OvMediaServerResourcePtr OvCameraHistory::getMediaServerOnTime(qint64 timeMs, bool searchForward,
                                                               OvTimePeriod &currentPeriod,
                                                               bool allowOfflineServers) const
{
    QMutexLocker lock(&m_mutex);
    // A local copy, so the iterators below stay valid whichever list was chosen. getOnlinePeriods
    // locks the mutex again, which works because it is recursive.
    const OvCameraTimePeriodList periods = allowOfflineServers ? m_timePeriods : getOnlinePeriods();

    Position found;
    // Now is not searched for: with searchForward, a closed last period would be stepped past and
    // nothing found, while the last period is the wanted answer.
    if (timeMs == kNow && !periods.isEmpty())
        found = periods.constEnd() - 1;
    else
        found = findPeriodAt(periods, timeMs, searchForward);
    if (found == periods.constEnd())
        return OvMediaServerResourcePtr();

    currentPeriod.startTimeMs = found->startTimeMs;
    currentPeriod.durationMs = found->durationMs;
    return resolveServer(*found);
}

// Goes through the server resource, so an assignment whose server is not in the pool gives null
// even if the camera resource exists.
OvNetworkResourcePtr OvCameraHistory::getCameraResourceOnTime(qint64 timeMs, bool searchForward,
                                                              bool allowOfflineServers) const
{
    OvTimePeriod unused;
    const OvMediaServerResourcePtr server =
        getMediaServerOnTime(timeMs, searchForward, unused, allowOfflineServers);
    if (!server)
        return OvNetworkResourcePtr();
    return cameraOfServer(server->getId());
}

OvMediaServerResourcePtr OvCameraHistory::getFollowingServer(const OvCameraTimePeriodList &periods,
                                                             qint64 timeMs, OvTimePeriod &period) const
{
    Position i = findPeriodAt(periods, timeMs, true);
    // Both the found period and the one after it must exist before the step, since moving past
    // constEnd is undefined.
    if (i == periods.constEnd() || i + 1 == periods.constEnd())
        return OvMediaServerResourcePtr();
    ++i;
    period.startTimeMs = i->startTimeMs;
    period.durationMs = i->durationMs;
    return resolveServer(*i);
}

OvMediaServerResourcePtr OvCameraHistory::getPreviousServer(const OvCameraTimePeriodList &periods,
                                                            qint64 timeMs, OvTimePeriod &period) const
{
    Position i = findPeriodAt(periods, timeMs, false);
    // The first period has no predecessor, so stepping back from constBegin is ruled out here.
    if (i == periods.constEnd() || i == periods.constBegin())
        return OvMediaServerResourcePtr();
    --i;
    period.startTimeMs = i->startTimeMs;
    period.durationMs = i->durationMs;
    OV_LOG(QLatin1String("switch to previous video server. prevTime=") + timeText(timeMs)
               + QLatin1String(" newPeriod=") + timeText(i->startTimeMs) + QLatin1Char('-')
               + timeText(i->endTimeMs()),
           OV_LOG_DEBUG);
    return resolveServer(*i);
}

OvMediaServerResourcePtr OvCameraHistory::getAdjacentServerOnTime(qint64 timeMs, bool searchForward,
                                                                  OvTimePeriod &period) const
{
    QMutexLocker lock(&m_mutex);
    const OvCameraTimePeriodList periods = getOnlinePeriods();
    return searchForward ? getFollowingServer(periods, timeMs, period)
                         : getPreviousServer(periods, timeMs, period);
}

// Walks from the period at the start of the span to the one at its end. The periods list must not
// change during the walk; callers passing m_timePeriods itself therefore hold the lock already.
OvNetworkResourceList OvCameraHistory::collectCamerasInPeriod(const OvTimePeriod &timePeriod,
                                                              const OvCameraTimePeriodList &periods) const
{
    QMutexLocker lock(&m_mutex);
    const Position first = findPeriodAt(periods, timePeriod.startTimeMs, true);
    Position last = findPeriodAt(periods, timePeriod.endTimeMs(), false);
    // Turns the last position into an exclusive bound. For an empty list both positions are
    // constEnd and the loop does not run; a span starting after the last period has ended has
    // first at constEnd, so it yields nothing either.
    if (last != periods.constEnd())
        ++last;

    // A camera can return to a server it was on before: servers A, B, A give the cameras of A and
    // B once each. Raw pointers suffice as keys because result keeps those cameras alive.
    QSet<OvNetworkResource *> seen;
    OvNetworkResourceList result;
    for (Position i = first; i < last; ++i) {
        const OvNetworkResourcePtr camera = cameraOfServer(resolveServerId(*i));
        if (camera && !seen.contains(camera.data())) {
            seen.insert(camera.data());
            result.append(camera);
        }
    }
    return result;
}

OvNetworkResourceList OvCameraHistory::getCamerasInPeriod(const OvTimePeriod &timePeriod) const
{
    QMutexLocker lock(&m_mutex);
    return collectCamerasInPeriod(timePeriod, m_timePeriods);
}

OvNetworkResourceList OvCameraHistory::getOnlineCamerasInPeriod(const OvTimePeriod &timePeriod) const
{
    QMutexLocker lock(&m_mutex);
    return collectCamerasInPeriod(timePeriod, getOnlinePeriods());
}

OvNetworkResourceList OvCameraHistory::getAllCameras() const
{
    QMutexLocker lock(&m_mutex);
    // Starts at the earliest period and stays open-ended to cover the whole list. The outer lock
    // keeps the earliest time and the list consistent with each other.
    return collectCamerasInPeriod(OvTimePeriod(getEarliestTime(), -1), m_timePeriods);
}

// ---- OvCameraHistoryPool ------------------------------------------------

namespace {

OvProcessInstance<OvCameraHistoryPool> s_historyPool;

// Offline servers are allowed, so a server merely going offline does not count as a change of
// current camera.
OvNetworkResourcePtr currentCamera(const OvCameraHistoryPtr &history)
{
    return history ? history->getCameraResourceOnTime(kNow, true, true) : OvNetworkResourcePtr();
}

} // namespace

OvCameraHistoryPool::OvCameraHistoryPool() {}
OvCameraHistoryPool::~OvCameraHistoryPool() = default;

OvCameraHistoryPool *OvCameraHistoryPool::instance()
{
    return s_historyPool.get();
}

OvCameraHistoryPtr OvCameraHistoryPool::getCameraHistory(const QString &physicalId) const
{
    QMutexLocker lock(&m_mutex);
    // An unknown id gives a null pointer. Otherwise the shared pointer keeps the history alive
    // after unlocking, even if it is replaced in the map.
    return m_histories.value(physicalId);
}

void OvCameraHistoryPool::addCameraHistory(const OvCameraHistoryPtr &history)
{
    if (!history)
        return;
    // Keeps the replaced history alive for the comparison made after the lock is released.
    OvCameraHistoryPtr old;
    {
        QMutexLocker lock(&m_mutex);
        const QString physicalId = history->getPhysicalId();
        old = m_histories.value(physicalId);
        m_histories.insert(physicalId, history);
    }
    // A first history for an id counts as a change even when its current camera does not resolve.
    const bool changed = !old || currentCamera(old) != currentCamera(history);
    if (!changed)
        return;
    // Emitted without the pool lock, so directly connected slots do not run while other threads
    // are kept out of the pool.
    for (const OvNetworkResourcePtr &camera: history->getAllCameras())
        emit currentCameraChanged(camera);
}

void OvCameraHistoryPool::addHistoryItem(const OvCameraHistoryItem &item)
{
    OvCameraHistoryPtr history;
    bool changed;
    {
        QMutexLocker lock(&m_mutex);
        history = m_histories.value(item.physicalId);
        OvNetworkResourcePtr oldCurrent;
        if (!history) {
            history.reset(new OvCameraHistory());
            history->setPhysicalId(item.physicalId);
        } else {
            // Must be read before the new period is added, because afterwards the last period may
            // be a different one.
            oldCurrent = currentCamera(history);
        }
        // Added as open; addTimePeriod gives it an end if a later period already exists.
        history->addTimePeriod(OvCameraTimePeriod(item.timestamp, -1, item.mediaServerGuid));
        m_histories.insert(item.physicalId, history);
        // An item that arrives late lands before the last period, so the current camera stays the
        // same and nothing is announced. For a new history oldCurrent is null, so a signal needs a
        // current camera that resolves.
        changed = currentCamera(history) != oldCurrent;
    }
    if (!changed)
        return;
    for (const OvNetworkResourcePtr &camera: history->getAllCameras())
        emit currentCameraChanged(camera);
}

qint64 OvCameraHistoryPool::getEarliestTime(const OvNetworkResourcePtr &camera) const
{
    if (!camera)
        return kNoTime;
    const OvCameraHistoryPtr history = getCameraHistory(camera->getPhysicalId());
    return history ? history->getEarliestTime() : kNoTime;
}

OvNetworkResourceList OvCameraHistoryPool::getAllCameras(const OvNetworkResourcePtr &camera) const
{
    const OvCameraHistoryPtr history = camera ? getCameraHistory(camera->getPhysicalId())
                                              : OvCameraHistoryPtr();
    // This holds for a null camera too: the list then has one null element rather than none.
    return history ? history->getAllCameras() : OvNetworkResourceList{camera};
}

OvNetworkResourceList OvCameraHistoryPool::getCamerasInPeriod(const OvNetworkResourcePtr &camera,
                                                              const OvTimePeriod &timePeriod) const
{
    const OvCameraHistoryPtr history = camera ? getCameraHistory(camera->getPhysicalId())
                                              : OvCameraHistoryPtr();
    return history ? history->getCamerasInPeriod(timePeriod) : OvNetworkResourceList{camera};
}

OvNetworkResourceList OvCameraHistoryPool::getOnlineCamerasInPeriod(const OvNetworkResourcePtr &camera,
                                                                    const OvTimePeriod &timePeriod) const
{
    const OvCameraHistoryPtr history = camera ? getCameraHistory(camera->getPhysicalId())
                                              : OvCameraHistoryPtr();
    return history ? history->getOnlineCamerasInPeriod(timePeriod) : OvNetworkResourceList{camera};
}
