/*
 * Implements the base resource: identity, state, parameters, attached consumers and
 * initialisation, held in OvResourcePrivate. Getters copy fields out under the resource mutex;
 * setters that emit a signal release it first, so handlers do not run under the setter's own lock.
 * init() admits one thread at a time under a separate mutex and is reached directly, through an
 * Offline to Online change in setStatus, or from the background pool through initAsync. update
 * copies another resource's fields under both mutexes, then passes status, disabled state and
 * stored parameters through the ordinary setters.
 */
#include "ovresource.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>
#include <QtCore/QRunnable>
#include <QtCore/QThreadPool>

#include <atomic>
#include <chrono>
#include <typeinfo>

#include "foundation/ovlog.h"
#include "foundation/ovprocessinstance.h"
#include "foundation/ovsynctime.h"
#include "resource/ovresourceconsumer.h"
#include "resource/ovresourcepool.h"
#include "resource/ovresourcetype.h"

namespace {

// 30 seconds in microseconds, the unit of monotonicUsec().
constexpr qint64 kAsyncInitIntervalUsec = 30000000;
constexpr int kInitPoolThreads = 64;
// Not zero, because init() counts only code 0 as success; a resource that was not tried yet must
// not report one.
constexpr int kNeverInitialisedCode = 18;

// Shared by the whole process: once set, init() returns false for every resource before doing any
// work.
std::atomic<bool> g_stopAsyncTasks{false};
std::atomic<qint64 (*)()> g_initClockForTest{nullptr};

qint64 monotonicUsec()
{
    // A replacement clock must count microseconds too, since initAsync compares differences of its
    // readings with kAsyncInitIntervalUsec.
    if (qint64 (*clock)() = g_initClockForTest.load())
        return clock();
    using namespace std::chrono;
    // steady_clock is not moved by changes of the system time, so they cannot shorten or stretch
    // the interval between background attempts.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The process-wide pool of background initialisations.
class OvInitResPool: public QThreadPool
{
public:
    OvInitResPool() { setMaxThreadCount(kInitPoolThreads); }
    ~OvInitResPool() override { waitForDone(); }
};

OvProcessInstance<OvInitResPool> s_initResPool;

OvInitResPool *initResPool()
{
    return s_initResPool.get();
}

// Runs one init() on a pool thread. The shared pointer keeps the resource alive until the task is
// deleted, even if every other owner lets go meanwhile.
class InitAsyncTask: public QRunnable
{
public:
    explicit InitAsyncTask(OvResourcePtr resource): m_resource(std::move(resource)) {}

    void run() override
    {
        if (!m_resource)
            return;
        m_resource->init();
        // Emitted on the pool thread, also when init() returned at once because of another thread
        // or the stop flag. The bool is the state found afterwards, not the result of this call.
        emit m_resource->initAsyncFinished(m_resource, m_resource->isInitialized());
    }

private:
    OvResourcePtr m_resource;
};

// Guards the cast in deserialize, so that a number outside the range Offline to Recording is not
// turned into a Status.
bool isKnownStatus(int value)
{
    return value >= OvResource::Offline && value <= OvResource::Recording;
}

} // namespace

class OvResourcePrivate
{
public:
    // Not recursive: a consumer called while it is held would deadlock on calling addConsumer or
    // removeConsumer.
    mutable QMutex consumerMutex;
    QSet<OvResourceConsumer *> consumers;

    // Recursive because deserialize calls setParentId, setName and setUrl, which lock it again,
    // while holding it.
    mutable QRecursiveMutex mutex;
    // Held for the whole of an attempt, so waiting for it means waiting for the attempt to end.
    QRecursiveMutex initMutex;

    OvParamList params;
    OvResourcePool *pool = nullptr;
    OvId id;
    QString guid;
    OvId parentId;
    OvId typeId;
    // Atomic so that flags() can read without the mutex. Writers still take it; otherwise two of
    // them combining bits at once could lose a change.
    std::atomic<int> flags{0};
    QString name;
    std::atomic<bool> disabled{false};
    OvResource::Status status = OvResource::Offline;
    QString url;
    QDateTime lastDiscoveredTime;
    QDateTime lastStatusUpdateTime;
    QStringList tags;
    std::atomic<bool> initialized{false};

    // Guards the two fields below, so that of several simultaneous requests only one starts within
    // the interval.
    QMutex asyncInitMutex;
    qint64 lastAsyncInitStart = 0;
    // The first background request must not depend on the counter's origin.
    bool asyncInitStarted = false;

    CameraDiagnostics::Result lastInitResult{kNeverInitialisedCode, QString(), QString()};
    CameraDiagnostics::Result diagnosticsResult;
    QAtomicInt initAttemptCount{0};

    // Callbacks are made over this copy with the mutex released, which lets a consumer add or
    // remove itself during the call.
    QSet<OvResourceConsumer *> consumersCopy() const
    {
        QMutexLocker lock(&consumerMutex);
        return consumers;
    }
};

OvResource::OvResource():
    d(new OvResourcePrivate())
{
}

OvResource::~OvResource()
{
    disconnectAllConsumers();
}

QRecursiveMutex *OvResource::resourceMutex() const
{
    return &d->mutex;
}

QRecursiveMutex *OvResource::initMutex() const
{
    return &d->initMutex;
}

// --- identity and state ----------------------------------------------------

void OvResource::deserialize(const QMap<QString, QString> &parameters)
{
    // The setters used below would otherwise emit while the mutex is held. The previous blocking
    // state is kept and restored, since the caller may have blocked signals already.
    const bool signalsWereBlocked = blockSignals(true);
    OvId oldId;
    OvResourcePool *pool = nullptr;
    {
        QMutexLocker lock(&d->mutex);
        oldId = d->id;
        pool = d->pool;

        // A key that is absent leaves its field unchanged. Text that is no number converts to 0.
        auto it = parameters.constFind(QStringLiteral("id"));
        if (it != parameters.cend())
            d->id = OvId(it.value().toInt());
        it = parameters.constFind(QStringLiteral("typeId"));
        if (it != parameters.cend())
            d->typeId = OvId(it.value().toInt());
        it = parameters.constFind(QStringLiteral("parentId"));
        if (it != parameters.cend())
            setParentId(OvId(it.value().toInt()));
        it = parameters.constFind(QStringLiteral("name"));
        if (it != parameters.cend())
            setName(it.value());
        it = parameters.constFind(QStringLiteral("url"));
        if (it != parameters.cend())
            setUrl(it.value());
        it = parameters.constFind(QStringLiteral("status"));
        if (it != parameters.cend()) {
            const int value = it.value().toInt();
            // Written directly rather than through setStatus, so loading a resource as Online does
            // not start init().
            d->status = isKnownStatus(value) ? Status(value) : Offline;
        }
        it = parameters.constFind(QStringLiteral("disabled"));
        if (it != parameters.cend())
            d->disabled.store(it.value().toInt() != 0);
    }
    blockSignals(signalsWereBlocked);
    // Comes after the mutex is released and only for a resource that is in a pool;
    // notifyPoolOfIdChange compares the old id with the present one.
    if (pool)
        notifyPoolOfIdChange(oldId);
}

void OvResource::setUniqId(const QString &)
{
}

// Stores the status and, unless silenced or unchanged, carries out what follows from the change:
// initialisation, signal and timestamp. A silenced change touches the status field alone.
void OvResource::setStatus(Status newStatus, bool silenceStatusChanged)
{
    Status oldStatus;
    {
        QMutexLocker lock(&d->mutex);
        oldStatus = d->status;
        d->status = newStatus;
    }
    if (silenceStatusChanged || newStatus == oldStatus)
        return;

    // Clearing the flag makes the next change from Offline to Online initialise the resource again
    // instead of finding it done.
    if (newStatus == Offline || newStatus == Unauthorized)
        d->initialized.store(false);

    // Runs before the signal, so receivers find the outcome of the attempt. If the attempt fails,
    // init() itself calls setStatus(Offline) from inside this call.
    if (oldStatus == Offline && newStatus == Online && !isDisabled())
        init();

    emit statusChanged(toSharedPointer());

    // Without an OvSyncTime instance the local system clock is used.
    OvSyncTime *clock = OvSyncTime::instance();
    const QDateTime now = clock ? clock->currentDateTime() : QDateTime::currentDateTime();
    QMutexLocker lock(&d->mutex);
    d->lastStatusUpdateTime = now;
}

QString OvResource::getName() const
{
    QMutexLocker lock(&d->mutex);
    return d->name;
}

QString OvResource::toString() const
{
    return getName() + QLatin1String("  ") + getUniqueId();
}

QString OvResource::toSearchString() const
{
    return toString();
}

bool OvResource::isNameEmpty() const
{
    return getName().isEmpty();
}

OvResourcePtr OvResource::updateResource()
{
    return OvResourcePtr();
}

void OvResource::setUrl(const QString &url)
{
    {
        QMutexLocker lock(&d->mutex);
        if (d->url == url)
            return;
        d->url = url;
    }
    // Emitted after the scope has released the mutex, so a directly connected handler may take
    // other locks. The other signalling setters are laid out the same way.
    emit urlChanged(toSharedPointer());
}

OvId OvResource::getId() const
{
    QMutexLocker lock(&d->mutex);
    return d->id;
}

void OvResource::setId(OvId id)
{
    OvId oldId;
    {
        QMutexLocker lock(&d->mutex);
        if (d->id == id)
            return;
        oldId = d->id;
        d->id = id;
    }
    notifyPoolOfIdChange(oldId);
}

void OvResource::notifyPoolOfIdChange(OvId oldId)
{
    // The pool indexes its resources by id; the resource mutex is released
    // here because the pool's mutex comes first in the lock order.
    OvResourcePool *pool = getResourcePool();
    // Callers pass the id from before their change and need not check it themselves: update, for
    // example, calls this also when both ids are equal, and nothing is reindexed.
    if (pool && getId() != oldId)
        pool->reindexResource(this);
}

QString OvResource::getGuid() const
{
    QMutexLocker lock(&d->mutex);
    return d->guid;
}

void OvResource::setGuid(const QString &guid)
{
    QMutexLocker lock(&d->mutex);
    d->guid = guid;
}

OvId OvResource::getTypeId() const
{
    QMutexLocker lock(&d->mutex);
    return d->typeId;
}

void OvResource::setTypeId(OvId id)
{
    QMutexLocker lock(&d->mutex);
    d->typeId = id;
}

OvId OvResource::getParentId() const
{
    QMutexLocker lock(&d->mutex);
    return d->parentId;
}

// There is no comparison with the old parent, so parentIdChanged is emitted even when the same id
// is set again.
void OvResource::setParentId(OvId parent)
{
    {
        QMutexLocker lock(&d->mutex);
        d->parentId = parent;
    }
    emit parentIdChanged(toSharedPointer());
}

OvResourcePool *OvResource::getResourcePool() const
{
    QMutexLocker lock(&d->mutex);
    return d->pool;
}

void OvResource::setResourcePool(OvResourcePool *pool)
{
    QMutexLocker lock(&d->mutex);
    d->pool = pool;
}

OvResourcePtr OvResource::getParentResource() const
{
    OvId parentId;
    OvResourcePool *pool;
    {
        // Id and pool are copied together and the mutex is released before the pool is asked,
        // because the pool's mutex must be taken first.
        QMutexLocker lock(&d->mutex);
        parentId = d->parentId;
        pool = d->pool;
    }
    if (!pool)
        return OvResourcePtr();
    return pool->getResourceById(parentId, false);
}

OvResource::Flags OvResource::flags() const
{
    return Flags(d->flags.load());
}

void OvResource::setFlags(Flags flags)
{
    {
        QMutexLocker lock(&d->mutex);
        if (d->flags.load() == int(flags))
            return;
        d->flags.store(int(flags));
    }
    emit flagsChanged(toSharedPointer());
}

void OvResource::addFlags(Flags flags)
{
    {
        QMutexLocker lock(&d->mutex);
        // With flags 0x1, adding 0x3 gives 0x3 and a signal; adding 0x1 leaves the value as it was
        // and emits nothing.
        const int value = d->flags.load() | int(flags);
        if (value == d->flags.load())
            return;
        d->flags.store(value);
    }
    emit flagsChanged(toSharedPointer());
}

void OvResource::removeFlags(Flags flags)
{
    {
        QMutexLocker lock(&d->mutex);
        // Only bits that are set count as a change: removing 0x2 from 0x1 leaves 0x1 and emits
        // nothing.
        const int value = d->flags.load() & ~int(flags);
        if (value == d->flags.load())
            return;
        d->flags.store(value);
    }
    emit flagsChanged(toSharedPointer());
}

void OvResource::setName(const QString &name)
{
    {
        QMutexLocker lock(&d->mutex);
        if (d->name == name)
            return;
        d->name = name;
    }
    emit nameChanged(toSharedPointer());
}

QString OvResource::getUrl() const
{
    QMutexLocker lock(&d->mutex);
    return d->url;
}

OvResource::Status OvResource::getStatus() const
{
    QMutexLocker lock(&d->mutex);
    return d->status;
}

bool OvResource::isDisabled() const
{
    return d->disabled.load();
}

void OvResource::setDisabled(bool disabled)
{
    if (d->disabled.load() == disabled)
        return;
    {
        QMutexLocker lock(&d->mutex);
        d->disabled.store(disabled);
        // A change in either direction drops the initialised state, so the next init() makes a
        // real attempt.
        d->initialized.store(false);
    }
    emit disabledChanged(toSharedPointer());
}

QDateTime OvResource::getLastDiscoveredTime() const
{
    QMutexLocker lock(&d->mutex);
    return d->lastDiscoveredTime;
}

void OvResource::setLastDiscoveredTime(const QDateTime &time)
{
    QMutexLocker lock(&d->mutex);
    d->lastDiscoveredTime = time;
}

QDateTime OvResource::getLastStatusUpdateTime() const
{
    QMutexLocker lock(&d->mutex);
    return d->lastStatusUpdateTime;
}

QStringList OvResource::getTags() const
{
    QMutexLocker lock(&d->mutex);
    return d->tags;
}

void OvResource::setTags(const QStringList &tags)
{
    QMutexLocker lock(&d->mutex);
    d->tags = tags;
}

void OvResource::addTag(const QString &tag)
{
    QMutexLocker lock(&d->mutex);
    if (!d->tags.contains(tag))
        d->tags.append(tag);
}

void OvResource::removeTag(const QString &tag)
{
    QMutexLocker lock(&d->mutex);
    d->tags.removeAll(tag);
}

bool OvResource::hasTag(const QString &tag) const
{
    QMutexLocker lock(&d->mutex);
    return d->tags.contains(tag);
}

CameraDiagnostics::Result OvResource::diagnosticsResult() const
{
    QMutexLocker lock(&d->mutex);
    return d->diagnosticsResult;
}

void OvResource::setDiagnosticsResult(const CameraDiagnostics::Result &result)
{
    QMutexLocker lock(&d->mutex);
    d->diagnosticsResult = result;
}

// --- consumers -------------------------------------------------------------

void OvResource::addConsumer(OvResourceConsumer *consumer)
{
    QMutexLocker lock(&d->consumerMutex);
    // A second registration is reported and ignored; the set would hold the consumer once anyway.
    if (d->consumers.contains(consumer)) {
        ovWarning(QStringLiteral("Given resource consumer '%1' is already associated with this resource.")
                      .arg(QLatin1String(typeid(*consumer).name())));
        return;
    }
    d->consumers.insert(consumer);
}

void OvResource::removeConsumer(OvResourceConsumer *consumer)
{
    QMutexLocker lock(&d->consumerMutex);
    d->consumers.remove(consumer);
}

bool OvResource::hasConsumer(OvResourceConsumer *consumer) const
{
    QMutexLocker lock(&d->consumerMutex);
    return d->consumers.contains(consumer);
}

// Brackets a use of getAllConsumers. Between lock and unlock the same thread must not call
// addConsumer, removeConsumer or hasConsumer, which would wait for this mutex forever.
void OvResource::lockConsumers()
{
    d->consumerMutex.lock();
}

void OvResource::unlockConsumers()
{
    d->consumerMutex.unlock();
}

QSet<OvResourceConsumer *> OvResource::getAllConsumers() const
{
    // Takes no lock itself; the caller holds it through lockConsumers.
    return d->consumers;
}

// Works in two passes, so every consumer has been warned before the first one is disconnected.
void OvResource::disconnectAllConsumers()
{
    for (OvResourceConsumer *consumer: d->consumersCopy())
        consumer->beforeDisconnectFromResource();
    // The set is copied afresh, so a consumer that removed itself during the first pass is not
    // called again.
    for (OvResourceConsumer *consumer: d->consumersCopy())
        consumer->disconnectFromResource();
    // Drops the consumers that did not remove themselves while disconnecting.
    QMutexLocker lock(&d->consumerMutex);
    d->consumers.clear();
}

// --- update ----------------------------------------------------------------

void OvResource::update(const OvResourcePtr &other, bool silenceStatusChanged)
{
    if (!other) {
        ovWarning(QStringLiteral("Unexpected null parameter 'other'."));
        return;
    }

    // Consumers are told before any field changes and again after the last stored parameter is
    // set.
    for (OvResourceConsumer *consumer: d->consumersCopy())
        consumer->beforeUpdate();

    const OvId oldId = getId();
    {
        // Both mutexes are taken in address order. If a.update(b) and b.update(a) run at once,
        // both threads lock the same mutex first and neither can hold one while waiting for the
        // other.
        QRecursiveMutex *first = &d->mutex;
        QRecursiveMutex *second = &other->d->mutex;
        if (std::less<QRecursiveMutex *>()(second, first))
            std::swap(first, second);
        QMutexLocker firstLock(first);
        QMutexLocker secondLock(second);
        updateInner(other);
    }
    // The pool is told only now that both resource mutexes are free.
    notifyPoolOfIdChange(oldId);

    // Status is left out of updateInner and goes through setStatus, so coming Online can start
    // init() with the new URL already in place. A source flagged foreigner changes it silently.
    setStatus(other->getStatus(), silenceStatusChanged || other->hasFlags(foreigner));
    setDisabled(other->isDisabled());
    emit resourceChanged(toSharedPointer());

    // Only stored values are taken over; in-memory and device values of the source stay behind.
    // Each goes through setParam, with its checks and signals.
    for (const OvParam &param: other->getResourceParamList().list()) {
        if (param.domain() == OvDomainStored)
            setParam(param.name(), param.value(), OvDomainStored);
    }

    for (OvResourceConsumer *consumer: d->consumersCopy())
        consumer->afterUpdate();
}

// Expects the mutexes of both resources to be held, as update does, since it reads the other's
// fields directly. Fields are assigned without their setters, so urlChanged, nameChanged and the
// like are not emitted; update emits resourceChanged instead. The guid and the pool are not
// copied.
void OvResource::updateInner(const OvResourcePtr &other)
{
    OvResourcePrivate *o = other->d.get();
    d->id = o->id;
    d->typeId = o->typeId;
    d->lastDiscoveredTime = o->lastDiscoveredTime;
    d->tags = o->tags;
    d->url = o->url;
    d->flags.store(o->flags.load());
    d->name = o->name;
    d->parentId = o->parentId;
}

// --- parameters ------------------------------------------------------------

void OvResource::ensureParamList()
{
    QMutexLocker lock(&d->mutex);
    if (!d->params.isEmpty())
        return;
    OvResourceTypePool *types = OvResourceTypePool::instance();
    OvResourceTypePtr type = types ? types->getResourceType(d->typeId) : OvResourceTypePtr();
    if (!type)
        return;
    OvParamList list;
    for (const OvParamTypePtr &paramType: type->paramTypeList()) {
        OvParam param(paramType, QVariant(), OvDomainInMemory);
        // A default that the type refuses leaves the parameter present but without a value.
        param.setValue(paramType->defaultValue);
        list.append(param);
    }
    d->params = list;
}

OvParamList OvResource::getResourceParamList()
{
    ensureParamList();
    QMutexLocker lock(&d->mutex);
    return d->params;
}

bool OvResource::hasParam(const QString &name)
{
    return getResourceParamList().contains(name);
}

// Looks the parameter up in memory first, then goes by domain. Each way out emits
// asyncParamGetDone once, with the mutex released, so callers can rely on the signal as well as on
// the return value.
bool OvResource::getParam(const QString &name, QVariant &value, OvDomain domain)
{
    ensureParamList();
    OvParam param;
    {
        QMutexLocker lock(&d->mutex);
        if (!d->params.contains(name)) {
            lock.unlock();
            emit asyncParamGetDone(toSharedPointer(), name, QVariant(), false);
            return false;
        }
        param = d->params.value(name);
        // Set before the domain is considered, so a failed device read returns false but leaves
        // the in-memory value in the output.
        value = param.value();
    }

    if (domain == OvDomainInMemory) {
        emit asyncParamGetDone(toSharedPointer(), name, value, true);
        return true;
    }
    if (domain == OvDomainDevice && param.isPhysical()) {
        QVariant deviceValue;
        // The device is asked without holding the mutex, so a slow answer does not block other
        // users of the resource.
        if (getParamPhysical(param, deviceValue)) {
            if (deviceValue != value) {
                value = deviceValue;
                {
                    QMutexLocker lock(&d->mutex);
                    d->params.get(name).setValue(deviceValue);
                }
                emit parameterValueChanged(toSharedPointer(), param);
            }
            emit asyncParamGetDone(toSharedPointer(), name, deviceValue, true);
            return true;
        }
    } else if (domain == OvDomainStored && param.isPhysical()) {
        emit asyncParamGetDone(toSharedPointer(), name, value, true);
        return true;
    }
    emit asyncParamGetDone(toSharedPointer(), name, QVariant(), false);
    return false;
}

// Passes the value through setSpecialParam, the lookup, the read-only check, the device if asked
// for, and last the type's check on storing. A failure at any step returns false and emits
// asyncParamSetDone with false.
bool OvResource::setParam(const QString &name, const QVariant &value, OvDomain domain)
{
    // A parameter handled here needs no entry in the table, and the table is not changed by this
    // function.
    if (setSpecialParam(name, value, domain)) {
        emit asyncParamSetDone(toSharedPointer(), name, value, true);
        return true;
    }

    ensureParamList();
    OvParam param;
    QVariant previous;
    {
        QMutexLocker lock(&d->mutex);
        if (!d->params.contains(name)) {
            lock.unlock();
            qWarning() << "Can't set parameter. Parameter" << name << "does not exists for resource" << getName();
            emit asyncParamSetDone(toSharedPointer(), name, value, false);
            return false;
        }
        param = d->params.value(name);
        if (param.isReadOnly()) {
            OV_LOG("setParam: cannot set readonly param!", OV_LOG_WARNING);
            lock.unlock();
            emit asyncParamSetDone(toSharedPointer(), name, value, false);
            return false;
        }
        // Changes only the local copy, so setParamPhysical and the signal see the requested domain
        // while the stored one waits for the value to be accepted.
        param.setDomain(domain);
        previous = param.value();
    }

    // The device is written before the table, so a write it refuses leaves the value in memory as
    // it was.
    if (domain == OvDomainDevice && (!param.isPhysical() || !setParamPhysical(param, value))) {
        emit asyncParamSetDone(toSharedPointer(), name, value, false);
        return false;
    }

    bool accepted;
    {
        QMutexLocker lock(&d->mutex);
        // Looked up again because the mutex was released in between; the earlier copy may be out
        // of date.
        OvParam &stored = d->params.get(name);
        // A parameter of type Nope holds no value, so its write fails instead
        // of announcing a change that was never stored; a refused value
        // leaves the domain as it was.
        accepted = stored.type() != OvParamType::Nope && stored.setValue(value);
        if (accepted)
            stored.setDomain(domain);
    }
    if (!accepted) {
        OV_LOG("cannot set such param!", OV_LOG_WARNING);
        emit asyncParamSetDone(toSharedPointer(), name, value, false);
        return false;
    }
    // Setting an equal value succeeds but announces no change.
    if (value != previous)
        emit parameterValueChanged(toSharedPointer(), param);
    emit asyncParamSetDone(toSharedPointer(), name, value, true);
    return true;
}

// By default there is no device access: a read or write in the device domain ends as a failure.
bool OvResource::getParamPhysical(const OvParam &, QVariant &)
{
    return false;
}

bool OvResource::setParamPhysical(const OvParam &, const QVariant &)
{
    return false;
}

// False means not handled, so setParam goes on to the parameter table.
bool OvResource::setSpecialParam(const QString &, const QVariant &, OvDomain)
{
    return false;
}

OvAbstractStreamDataProvider *OvResource::createDataProviderInternal(ConnectionRole)
{
    return nullptr;
}

// Translates deprecated bits into current ones, so callers need to test only the latter. A stored
// 0x21 becomes 0x20 + 0x40 + 0x80 = 0xE0, and 0x2 becomes 0x80. Without the parameter the value
// converts to 0, meaning no capabilities.
Ov::PtzCapabilities OvResource::getPtzCapabilities()
{
    QVariant value;
    getParam(QStringLiteral("ptzCapabilities"), value, OvDomainInMemory);
    int caps = value.toInt();
    if (caps & Ov::DeprecatedContinuousPtzCapability)
        caps = (caps & ~Ov::DeprecatedContinuousPtzCapability) | Ov::ContinuousPanTiltCapability | Ov::ContinuousZoomCapability;
    if (caps & Ov::DeprecatedZoomCapability)
        caps = (caps & ~Ov::DeprecatedZoomCapability) | Ov::ContinuousZoomCapability;
    return Ov::PtzCapabilities(caps);
}

bool OvResource::hasPtzCapabilities(Ov::PtzCapabilities capabilities)
{
    // One common bit is enough: asking for 0xC0 is answered with true when only 0x40 is present.
    return (getPtzCapabilities() & capabilities) != 0;
}

void OvResource::setPtzCapabilities(Ov::PtzCapabilities capabilities)
{
    if (hasParam(QStringLiteral("ptzCapabilities")))
        setParam(QStringLiteral("ptzCapabilities"), int(capabilities), OvDomainStored);
    // Emitted even when the resource has no such parameter and nothing was stored.
    emit ptzCapabilitiesChanged(toSharedPointer());
}

void OvResource::setPtzCapability(Ov::PtzCapabilities capability, bool on)
{
    // Starts from the translated mask, so deprecated bits are not written back: with 0x1 stored,
    // switching on 0x100 stores 0x1C0.
    const Ov::PtzCapabilities current = getPtzCapabilities();
    setPtzCapabilities(on ? (current | capability) : (current & ~capability));
}

// --- initialisation --------------------------------------------------------

bool OvResource::init()
{
    if (g_stopAsyncTasks.load())
        return false;
    // Does not wait, so a caller is never held up by an attempt on another thread; blockingInit
    // adds the waiting.
    if (!d->initMutex.tryLock())
        return false;

    if (!d->initialized.load()) {
        const CameraDiagnostics::Result result = initInternal();
        const bool initialized = result.errorCode == 0;
        d->initialized.store(initialized);
        {
            QMutexLocker lock(&d->mutex);
            d->lastInitResult = result;
        }
        // Failed attempts count too; calls that find the resource initialised do not.
        d->initAttemptCount.fetchAndAddOrdered(1);
        if (initialized) {
            // Runs while initMutex is still held but after the flag is set, so isInitialized is
            // already true inside it.
            afterInit();
        } else {
            const Status status = getStatus();
            // A resource that could not be initialised must not stay Online. Going Offline also
            // means that the next change to Online tries again.
            if (status == Online || status == Recording)
                setStatus(Offline);
        }
    }
    d->initMutex.unlock();
    return true;
}

void OvResource::blockingInit()
{
    if (init())
        return;
    // Another thread may be at work: taking the mutex waits for its end, and it is given back at
    // once. After stopAsyncTasks this returns without an attempt, so returning does not prove
    // success.
    d->initMutex.lock();
    d->initMutex.unlock();
}

// Requests an attempt on the pool, at most one per interval for each resource, for both kinds of
// request. An optional request is dropped when no thread is free, while the other kind is queued.
void OvResource::initAsync(bool optional)
{
    const qint64 now = monotonicUsec();
    QMutexLocker lock(&d->asyncInitMutex);
    // After a start at 10 s, a request at 39 s is dropped and one at 40 s goes through.
    if (d->asyncInitStarted && now - d->lastAsyncInitStart < kAsyncInitIntervalUsec)
        return;

    auto task = new InitAsyncTask(toSharedPointer());
    if (!optional) {
        d->lastAsyncInitStart = now;
        d->asyncInitStarted = true;
        lock.unlock();
        // The pool owns the task from here and deletes it after run().
        initResPool()->start(task, 0);
        return;
    }
    if (initResPool()->tryStart(task)) {
        // The start time is noted only when the task was taken, so a turned-away optional request
        // does not hold back the next one.
        d->lastAsyncInitStart = now;
        d->asyncInitStarted = true;
    } else {
        // When tryStart fails, the pool has not taken ownership, so the task is deleted here.
        delete task;
    }
}

void OvResource::stopAsyncTasks()
{
    // The flag goes up before the wait: queued tasks then find init() returning at once, and only
    // attempts already under way have to be waited for.
    g_stopAsyncTasks.store(true);
    initResPool()->waitForDone();
}

void OvResource::setInitClockForTest(qint64 (*usecClock)())
{
    g_initClockForTest.store(usecClock);
}

void OvResource::resetStopFlagForTest()
{
    g_stopAsyncTasks.store(false);
}

bool OvResource::isInitialized() const
{
    return d->initialized.load();
}

int OvResource::initializationAttemptCount() const
{
    return d->initAttemptCount.loadAcquire();
}

CameraDiagnostics::Result OvResource::getLastInitResult() const
{
    QMutexLocker lock(&d->mutex);
    return d->lastInitResult;
}

CameraDiagnostics::Result OvResource::initInternal()
{
    // Code 0 is success, so a resource without initialisation work of its own is ready after its
    // first init().
    return CameraDiagnostics::Result(0, QString(), QString());
}

void OvResource::afterInit()
{
}
