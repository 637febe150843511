#include "business/ovbusinessruleprocessor.h"

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QVector>

#include <algorithm>
#include <vector>

#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinessactions.h"
#include "business/ovbusinessaggregationinfo.h"
#include "business/ovbusinessmessagebus.h"
#include "business/ovemailattachment.h"
#include "business/ovemailbranding.h"
#include "business/ovemailkeys.h"
#include "business/ovemailsettings.h"
#include "business/ovpendingactionlimit.h"
#include "business/ovbusinessstringshelper.h"
#include "connection/ovappserverconnectionfactory.h"
#include "devices/ovsecuritycamresource.h"
#include "devices/ovuserresource.h"
#include "foundation/ovloglimiter.h"
#include "foundation/ovlog.h"
#include "foundation/ovsynctime.h"
#include "resource/ovnetworkresource.h"
#include "resource/ovresourcepool.h"

using namespace OvBusiness;

namespace {

constexpr int kTimerPeriodMs = 1000;
constexpr int kEmailTimeout = 300;
const QSize kSnapshotSize(640, 480);

// Run-time state of one rule.
struct OvRuleRuntime
{
    // For events with a toggle state: the resources whose event is on, each
    // with its latest "on" event; id 0 is an event without resource.
    QMap<OvId, OvAbstractBusinessEventPtr> activeEvents;
    // Toggled action: key 0 while the action is on. Instant action: the
    // resources whose current "on" already produced an action.
    QSet<OvId> runningKeys;
};

// The events of one aggregation key waiting for their window to pass.
struct OvPendingAggregation
{
    // The first event of the key and its runtime parameters, the rule and
    // its period: what the walk over all keys reads, kept here.
    OvAbstractBusinessEventPtr event;
    OvBusinessEventParameters eventParams;
    OvBusinessEventRulePtr rule;
    qint64 periodUs = 0;
    OvBusinessAggregationInfo info;
    // Microseconds on the synchronised clock.
    qint64 lastRunTime = 0;
    bool started = false;

    qint64 dueTime() const { return started ? periodUs + lastRunTime : 0; }
};


// Events only of the kind they name; a group takes the kinds whose chain of
// parent groups reaches it (602 every kind but ET_NotDefined).
bool ruleTakesEventType(EventType ruleType, EventType eventType)
{
    if (ruleType == eventType)
        return true;
    // Inline test of the groups: most rules of a pass fail here.
    if (ruleType < ET_AnyCameraIssue || ruleType > ET_AnyEvent || eventType == ET_NotDefined)
        return false;
    EventType type = eventType;
    for (int depth = 0; depth < 4; ++depth) {
        type = parentEvent(type);
        if (type == ruleType)
            return true;
        if (type == ET_NotDefined)
            return false;
    }
    return false;
}

OvBusinessRuleProcessor *g_instance = nullptr;

// Deletes the processor still published at process exit.
struct ProcessorHolder
{
    ~ProcessorHolder() { OvBusinessRuleProcessor::fini(); }
} g_holder;

} // namespace

// The synchronised clock, read at most once per event (or timer tick).
struct OvBusinessRuleProcessor::EventTime
{
    qint64 ms = -1;

    qint64 nowMs()
    {
        if (ms < 0) {
            OvSyncTime *clock = OvSyncTime::instance();
            ms = clock ? clock->currentMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
        }
        return ms;
    }
    qint64 nowUs() { return nowMs() * 1000; }

    // Local hours begin on a quarter hour of UTC in every time zone, so the
    // hour of the week found for one quarter holds for all of it; the last
    // answer is kept (under the processor's mutex) to spare the time-zone
    // conversion on most events.
    int hourOfWeek(qint64 *cachedQuarter, int *cachedHour)
    {
        if (hour < 0) {
            const qint64 quarter = nowMs() / (15 * 60 * 1000);
            if (quarter != *cachedQuarter) {
                *cachedHour = OvBusinessEventRule::hourOfWeek(QDateTime::fromMSecsSinceEpoch(nowMs()));
                *cachedQuarter = quarter;
            }
            hour = *cachedHour;
        }
        return hour;
    }

private:
    int hour = -1;
};

// What event matching reads of a stored rule on every event, taken once when
// the rule is stored (a rule is not changed once handed on; the ids of
// pooled resources are fixed). Sixteen bytes and no pointer to follow on the
// way past a rule that does not take the event: one event resource id is
// kept here, more lie in one block shared by all rules.
struct OvBusinessRuleProcessor::RuleCache
{
    EventType eventType;
    bool disabled;
    // The rule names event resources (then only those ids take part).
    bool listsResources;
    bool toggledAction;
    quint32 resourceIdCount = 0;
    // With one id: the id; with more: the index of the first in
    // Private::eventResourceIds.
    quint32 resourceIds = 0;

    explicit RuleCache(const OvBusinessEventRulePtr &rule):
        eventType(rule->getEventType()),
        disabled(rule->isDisabled()),
        listsResources(false),
        toggledAction(hasToggleState(rule->getActionType()))
    {
    }
};

// What the rules that take one event read of it, each taken once per event
// and only when a rule asks.
struct OvBusinessRuleProcessor::EventFacts
{
    const OvAbstractBusinessEventPtr &event;
    const OvResourcePtr resource;
    // Null for an event without resource.
    const OvId resourceId;

    explicit EventFacts(const OvAbstractBusinessEventPtr &event):
        event(event),
        resource(event->getResource()),
        resourceId(resource ? resource->getId() : OvId())
    {
    }

    const OvBusinessEventParameters &runtimeParams()
    {
        if (!m_haveParams) {
            m_params = event->getRuntimeParams();
            m_haveParams = true;
        }
        return m_params;
    }
    const QString &resourceUniqueId()
    {
        if (!m_haveUniqueId) {
            m_uniqueId = resource->getUniqueId();
            m_haveUniqueId = true;
        }
        return m_uniqueId;
    }

private:
    OvBusinessEventParameters m_params;
    QString m_uniqueId;
    bool m_haveParams = false;
    bool m_haveUniqueId = false;
};

struct OvBusinessRuleProcessor::Private
{
    static_assert(sizeof(RuleCache) == 16, "the rule scan reads 16 bytes a rule");

    explicit Private(int pendingActionLimit): pendingActions(pendingActionLimit) {}

    OvBusinessEventRuleList rules;
    // Index for index beside rules, in one block: the pass over all rules
    // per event reads only these.
    std::vector<RuleCache> caches;
    // And the rules' unique ids, read only for rules that take the event.
    std::vector<QString> uniqueIds;
    // The event resource ids of the rules that name more than one, each
    // rule's in one run; runs of replaced and deleted rules stay until there
    // are as many of them as live ids.
    std::vector<OvId> eventResourceIds;
    size_t liveResourceIds = 0;
    // The actions of one event, kept between events for its storage.
    std::vector<OvAbstractBusinessActionPtr> actionBuffer;
    // The quarter hour (ms since the epoch / 900000) of the last hour-of-week
    // conversion and its result.
    qint64 scheduleQuarter = -1;
    int scheduleHour = 0;
    // Rule id to its index in rules.
    QHash<OvId, int> indexById;
    // The rule of each mail on its way, by request handle; any thread.
    QMutex mailMutex;
    QHash<int, int> mailRules;

    void reindex()
    {
        indexById.clear();
        for (int i = 0; i < rules.size(); ++i)
            indexById.insert(rules.at(i)->getId(), i);
    }

    RuleCache makeCache(const OvBusinessEventRulePtr &rule)
    {
        RuleCache cache(rule);
        const OvResourceList resources = rule->getEventResources();
        cache.listsResources = !resources.isEmpty();
        std::vector<OvId> ids;
        for (const OvResourcePtr &resource: resources) {
            if (resource)
                ids.push_back(resource->getId());
        }
        cache.resourceIdCount = quint32(ids.size());
        if (ids.size() == 1) {
            cache.resourceIds = quint32(ids.front().toInt());
        } else if (ids.size() > 1) {
            cache.resourceIds = quint32(eventResourceIds.size());
            eventResourceIds.insert(eventResourceIds.end(), ids.begin(), ids.end());
            liveResourceIds += ids.size();
        }
        return cache;
    }
    void dropCache(const RuleCache &cache)
    {
        if (cache.resourceIdCount > 1)
            liveResourceIds -= cache.resourceIdCount;
    }
    // Called after a rule's run was dropped.
    void compactResourceIds()
    {
        if (eventResourceIds.size() <= 2 * liveResourceIds + 64)
            return;
        std::vector<OvId> compact;
        compact.reserve(liveResourceIds);
        for (RuleCache &cache: caches) {
            if (cache.resourceIdCount < 2)
                continue;
            const auto first = eventResourceIds.begin() + cache.resourceIds;
            cache.resourceIds = quint32(compact.size());
            compact.insert(compact.end(), first, first + cache.resourceIdCount);
        }
        eventResourceIds.swap(compact);
    }
    bool takesResource(const RuleCache &cache, OvId id) const
    {
        if (cache.resourceIdCount == 1)
            return quint32(id.toInt()) == cache.resourceIds;
        const OvId *first = eventResourceIds.data() + cache.resourceIds;
        const OvId *last = first + cache.resourceIdCount;
        return std::find(first, last, id) != last;
    }
    QMap<QString, OvRuleRuntime> runtimes;
    QMap<QString, OvPendingAggregation> pending;
    QMap<QString, int> toggleCounts;
    // The cameras each rule (by unique id) attached its input listener to,
    // so that exactly those are detached again.
    QHash<QString, OvSecurityCamResourceList> inputListeners;
    mutable QMutex mutex;
    QTimer timer;

    // The mails, broadcasts and forwards handed on and not yet answered.
    OvPendingActionLimit pendingActions;
    // The forwarded actions among them, by action (one action may go to
    // several resources): the bus reports its outcomes to every processor
    // connected to it, and only this one's give places back.
    QMutex forwardsMutex;
    QHash<const OvAbstractBusinessAction *, int> forwards;

    void releaseForward(const OvAbstractBusinessActionPtr &action)
    {
        {
            QMutexLocker lock(&forwardsMutex);
            const auto it = forwards.find(action.data());
            if (it == forwards.end())
                return;
            if (--it.value() == 0)
                forwards.erase(it);
        }
        pendingActions.release();
    }
};

OvBusinessRuleProcessor::OvBusinessRuleProcessor(int pendingActionLimit):
    d(new Private(pendingActionLimit))
{
    if (OvBusinessMessageBus *bus = OvBusinessMessageBus::instance()) {
        connect(bus, &OvBusinessMessageBus::actionDelivered, this, &OvBusinessRuleProcessor::at_actionDelivered);
        connect(bus, &OvBusinessMessageBus::actionDeliveryFail, this,
                &OvBusinessRuleProcessor::at_actionDeliveryFailed);
        connect(bus, &OvBusinessMessageBus::actionReceived, this, &OvBusinessRuleProcessor::at_actionReceived,
                Qt::QueuedConnection);
    }
    connect(&d->timer, &QTimer::timeout, this, &OvBusinessRuleProcessor::at_timer);
    d->timer.start(kTimerPeriodMs);
    start();
}

OvBusinessRuleProcessor::~OvBusinessRuleProcessor()
{
    quit();
    wait();
    d->timer.stop();
    QList<int> abandoned;
    {
        QMutexLocker lock(&d->mailMutex);
        abandoned = d->mailRules.values();
        d->mailRules.clear();
    }
    tellAbandonedMails(abandoned);
}

void OvBusinessRuleProcessor::tellAbandonedMails(QList<int> ruleIds)
{
    if (ruleIds.isEmpty())
        return;
    std::sort(ruleIds.begin(), ruleIds.end());
    QStringList rules;
    for (int id: ruleIds)
        rules.append(QString::number(id));
    OV_LOG(QStringLiteral("%1 mail(s) abandoned by the stop before the central server answered (rules %2)")
               .arg(QString::number(ruleIds.size()), rules.join(QStringLiteral(", "))),
           OV_LOG_INFO);
}

QString OvBusinessRuleProcessor::ownServerGuid() const
{
    return QString();
}

QImage OvBusinessRuleProcessor::eventSnapshot(const OvBusinessEventParameters &, const QSize &)
{
    return QImage();
}

OvBusinessRuleProcessor *OvBusinessRuleProcessor::instance()
{
    return g_instance;
}

void OvBusinessRuleProcessor::init(OvBusinessRuleProcessor *processor)
{
    g_instance = processor;
}

void OvBusinessRuleProcessor::fini()
{
    OvBusinessRuleProcessor *processor = g_instance;
    g_instance = nullptr;
    delete processor;
}

void OvBusinessRuleProcessor::addBusinessRule(const OvBusinessEventRulePtr &rule)
{
    at_businessRuleChanged(rule);
}

OvBusinessEventRuleList OvBusinessRuleProcessor::rulesForTest() const
{
    QMutexLocker lock(&d->mutex);
    return d->rules;
}

QMap<QString, int> OvBusinessRuleProcessor::toggleCountsForTest() const
{
    QMutexLocker lock(&d->mutex);
    return d->toggleCounts;
}

QStringList OvBusinessRuleProcessor::pendingKeysForTest() const
{
    QMutexLocker lock(&d->mutex);
    return d->pending.keys();
}

int OvBusinessRuleProcessor::pendingActionsForTest() const
{
    return d->pendingActions.pending();
}

bool OvBusinessRuleProcessor::hasRuntimeForTest(const QString &ruleUniqueId) const
{
    QMutexLocker lock(&d->mutex);
    return d->runtimes.contains(ruleUniqueId);
}

void OvBusinessRuleProcessor::stopTimerForTest()
{
    d->timer.stop();
}

// Mails --------------------------------------------------------------------

// Collects the mails that an entry point's work decides on while it holds
// the mutex and sends them when it goes, after the mutex: building a mail
// looks host names up, which must not stall the rules and their timer.
// Declared before the entry point's QMutexLocker, so that it outlives it.
class OvBusinessRuleProcessor::MailsAfterUnlock
{
public:
    explicit MailsAfterUnlock(OvBusinessRuleProcessor *processor):
        m_processor(processor),
        m_outer(t_current)
    {
        t_current = this;
    }

    ~MailsAfterUnlock()
    {
        t_current = m_outer;
        for (const Mail &mail: m_mails) {
            if (!m_processor->sendMail(mail.action, mail.recipients)) {
                static OvLogLimiter limiter(QStringLiteral("mail not handed over"));
                limiter.log(QStringLiteral("Action SendMail (rule %1): the mail could not be handed to the central server.")
                                .arg(mail.action->getBusinessRuleId().toInt()));
            }
        }
    }

    MailsAfterUnlock(const MailsAfterUnlock &) = delete;
    MailsAfterUnlock &operator=(const MailsAfterUnlock &) = delete;

    // The collector of this thread's entry point into processor, or null.
    static MailsAfterUnlock *current(const OvBusinessRuleProcessor *processor)
    {
        return t_current && t_current->m_processor == processor ? t_current : nullptr;
    }

    void add(const QSharedPointer<OvSendMailBusinessAction> &action, const QStringList &recipients)
    {
        m_mails.append(Mail{action, recipients});
    }

private:
    struct Mail
    {
        QSharedPointer<OvSendMailBusinessAction> action;
        QStringList recipients;
    };

    static thread_local MailsAfterUnlock *t_current;

    OvBusinessRuleProcessor *const m_processor;
    MailsAfterUnlock *const m_outer;
    QVector<Mail> m_mails;
};

thread_local OvBusinessRuleProcessor::MailsAfterUnlock *OvBusinessRuleProcessor::MailsAfterUnlock::t_current = nullptr;

// Rule store ----------------------------------------------------------------

void OvBusinessRuleProcessor::at_businessRuleChanged(const OvBusinessEventRulePtr &rule)
{
    if (!rule)
        return;
    QMutexLocker lock(&d->mutex);
    storeRule(rule);
}

void OvBusinessRuleProcessor::storeRule(const OvBusinessEventRulePtr &rule)
{
    if (!rule)
        return;
    const auto found = d->indexById.constFind(rule->getId());
    if (found != d->indexById.constEnd()) {
        const int i = found.value();
        const OvBusinessEventRulePtr old = d->rules.at(i);
        if (!old->isDisabled())
            updateCameraListeners(old, false);
        if (!rule->isDisabled())
            updateCameraListeners(rule, true);
        stopRunningRule(old);
        d->rules[i] = rule;
        d->dropCache(d->caches[i]);
        d->caches[i] = d->makeCache(rule);
        d->uniqueIds[i] = rule->getUniqueId();
        d->compactResourceIds();
        return;
    }
    d->indexById.insert(rule->getId(), d->rules.size());
    d->rules.append(rule);
    d->caches.push_back(d->makeCache(rule));
    d->uniqueIds.push_back(rule->getUniqueId());
    if (!rule->isDisabled())
        updateCameraListeners(rule, true);
}

void OvBusinessRuleProcessor::at_businessRuleDeleted(int id)
{
    QMutexLocker lock(&d->mutex);
    const auto found = d->indexById.constFind(OvId(id));
    if (found == d->indexById.constEnd())
        return;
    const int i = found.value();
    const OvBusinessEventRulePtr rule = d->rules.at(i);
    if (!rule->isDisabled())
        updateCameraListeners(rule, false);
    stopRunningRule(rule);
    d->rules.removeAt(i);
    d->dropCache(d->caches[i]);
    d->caches.erase(d->caches.begin() + i);
    d->uniqueIds.erase(d->uniqueIds.begin() + i);
    d->compactResourceIds();
    d->reindex();
}

void OvBusinessRuleProcessor::at_businessRuleReset(const OvBusinessEventRuleList &rules)
{
    // A stop of the calling thread (its owner requests the interruption)
    // ends the reset at its next rule: what is left of it is of no use then.
    // The store is emptied all the same, so that it stays whole; the actions
    // still running stay as they are, as at the processor's end.
    QThread *const caller = QThread::currentThread();
    QMutexLocker lock(&d->mutex);
    const OvBusinessEventRuleList old = d->rules;
    for (const OvBusinessEventRulePtr &rule: old) {
        if (caller->isInterruptionRequested())
            break;
        if (!rule->isDisabled())
            updateCameraListeners(rule, false);
        stopRunningRule(rule);
    }
    d->rules.clear();
    d->caches.clear();
    d->uniqueIds.clear();
    d->eventResourceIds.clear();
    d->liveResourceIds = 0;
    d->indexById.clear();
    for (const OvBusinessEventRulePtr &rule: rules) {
        if (caller->isInterruptionRequested())
            return;
        storeRule(rule);
    }
}

void OvBusinessRuleProcessor::stopRunningRule(const OvBusinessEventRulePtr &rule)
{
    const QString uniqueId = rule->getUniqueId();
    const OvRuleRuntime runtime = d->runtimes.value(uniqueId);
    if (!runtime.runningKeys.isEmpty() && !runtime.activeEvents.isEmpty()
        && hasToggleState(rule->getActionType())) {
        for (const OvId key: runtime.runningKeys) {
            const OvAbstractBusinessEventPtr event = key.isNull()
                ? runtime.activeEvents.first()
                : runtime.activeEvents.value(key);
            if (!event)
                continue;
            const OvAbstractBusinessActionPtr action =
                OvBusinessActionFactory::instantiateAction(rule, event, TS_Off);
            if (action)
                executeAction(action);
        }
    }
    d->runtimes.remove(uniqueId);

    // The unique id ends with a separator, so rule 1 never takes rule 12's
    // keys.
    auto it = d->pending.lowerBound(uniqueId);
    while (it != d->pending.end() && it.key().startsWith(uniqueId))
        it = d->pending.erase(it);
}

void OvBusinessRuleProcessor::updateCameraListeners(const OvBusinessEventRulePtr &rule, bool added)
{
    if (rule->getEventType() == ET_CameraInput) {
        const QString uniqueId = rule->getUniqueId();
        if (added) {
            OvSecurityCamResourceList cameras;
            const OvResourceList resources = rule->getEventResources();
            if (resources.isEmpty()) {
                if (OvResourcePool *pool = OvResourcePool::instance())
                    cameras = pool->getAllEnabledCameras();
            } else {
                cameras = resources.filtered<OvSecurityCamResource>();
            }
            for (const OvSecurityCamResourcePtr &camera: cameras)
                camera->inputPortListenerAttached();
            d->inputListeners[uniqueId] += cameras;
        } else {
            for (const OvSecurityCamResourcePtr &camera: d->inputListeners.take(uniqueId))
                camera->inputPortListenerDetached();
        }
    }
    if (rule->getActionType() == AT_CameraRecording) {
        for (const OvSecurityCamResourcePtr &camera:
             rule->getActionResources().filtered<OvSecurityCamResource>()) {
            if (added)
                camera->recordingEventAttached();
            else
                camera->recordingEventDetached();
        }
    }
}

// Event processing ----------------------------------------------------------

void OvBusinessRuleProcessor::processBusinessEvent(const OvAbstractBusinessEventPtr &event)
{
    if (!event)
        return;
    MailsAfterUnlock mails(this);
    QMutexLocker lock(&d->mutex);
    EventTime time;
    std::vector<OvAbstractBusinessActionPtr> actions;
    actions.swap(d->actionBuffer);
    actionsForEvent(event, time, actions);
    for (const OvAbstractBusinessActionPtr &action: actions)
        executeAction(action);
    actions.clear();
    d->actionBuffer.swap(actions);
}

void OvBusinessRuleProcessor::actionsForEvent(const OvAbstractBusinessEventPtr &event, EventTime &time,
                                              std::vector<OvAbstractBusinessActionPtr> &result)
{
    const EventType eventType = event->getEventType();
    EventFacts facts(event);
    const bool hasResource = bool(facts.resource);
    const bool toggled = hasToggleState(eventType);
    for (size_t i = 0; i < d->caches.size(); ++i) {
        const RuleCache &cache = d->caches[i];
        if (cache.disabled)
            continue;
        if (!ruleTakesEventType(cache.eventType, eventType))
            continue;
        if (hasResource && cache.listsResources && !d->takesResource(cache, facts.resourceId))
            continue;
        const QString &uniqueId = d->uniqueIds[i];
        if (toggled)
            noteEventState(event, facts.resourceId, uniqueId);
        const OvBusinessEventRulePtr &rule = d->rules.at(int(i));
        OvAbstractBusinessActionPtr action = cache.toggledAction
            ? toggleActionFor(facts, rule, uniqueId, time)
            : instantActionFor(facts, rule, uniqueId, time);
        if (action)
            result.push_back(std::move(action));
        auto it = d->runtimes.find(uniqueId);
        if (it != d->runtimes.end() && it->activeEvents.isEmpty())
            d->runtimes.erase(it);
    }
}

void OvBusinessRuleProcessor::noteEventState(const OvAbstractBusinessEventPtr &event, OvId resourceId,
                                             const QString &uniqueId)
{
    OvRuleRuntime &runtime = d->runtimes[uniqueId];
    if (event->getToggleState() == TS_On)
        runtime.activeEvents.insert(resourceId, event);
    else
        runtime.activeEvents.remove(resourceId);
}

bool OvBusinessRuleProcessor::eventConditionHolds(const OvAbstractBusinessEventPtr &event,
                                                  const OvBusinessEventRulePtr &rule, EventTime &time)
{
    if (!event->checkCondition(rule->getEventState(), rule->getEventParams()))
        return false;
    return !rule->hasSchedule() || rule->isScheduleMatchHour(time.hourOfWeek(&d->scheduleQuarter, &d->scheduleHour));
}

OvAbstractBusinessActionPtr OvBusinessRuleProcessor::toggleActionFor(EventFacts &facts,
                                                                     const OvBusinessEventRulePtr &rule,
                                                                     const QString &uniqueId, EventTime &time)
{
    const OvAbstractBusinessEventPtr &event = facts.event;
    // A group rule also takes events without on and off. Under a rule that
    // asks for a state such an event never meets the condition, yet it says
    // nothing about the state: it must not end the action, nor leave an
    // action behind that has no state.
    if (!hasToggleState(event->getEventType()) && rule->getEventState() != TS_NotDefined)
        return OvAbstractBusinessActionPtr();
    const bool condition = eventConditionHolds(event, rule, time);
    OvRuleRuntime &runtime = d->runtimes[uniqueId];
    const ToggleState state = event->getToggleState();
    if (state == TS_Off && !runtime.activeEvents.isEmpty())
        return OvAbstractBusinessActionPtr();

    OvAbstractBusinessActionPtr action;
    if (!runtime.runningKeys.isEmpty()) {
        if (condition && state != TS_Off)
            return OvAbstractBusinessActionPtr();
        action = OvBusinessActionFactory::instantiateAction(rule, event, facts.runtimeParams(), TS_Off);
    } else {
        if (!condition) {
            runtime.runningKeys.clear();
            return OvAbstractBusinessActionPtr();
        }
        action = OvBusinessActionFactory::instantiateAction(rule, event, facts.runtimeParams(), TS_NotDefined);
    }
    if (action && action->getToggleState() == TS_On)
        runtime.runningKeys.insert(OvId());
    else
        runtime.runningKeys.clear();
    return action;
}

OvAbstractBusinessActionPtr OvBusinessRuleProcessor::instantActionFor(EventFacts &facts,
                                                                      const OvBusinessEventRulePtr &rule,
                                                                      const QString &uniqueId, EventTime &time)
{
    const OvAbstractBusinessEventPtr &event = facts.event;
    const bool condition = eventConditionHolds(event, rule, time);
    auto it = d->runtimes.find(uniqueId);
    if (it != d->runtimes.end()) {
        const OvId id = facts.resourceId;
        if (condition && event->getToggleState() == TS_On) {
            if (it->runningKeys.contains(id))
                return OvAbstractBusinessActionPtr();
            it->runningKeys.insert(id);
        } else {
            it->runningKeys.remove(id);
        }
    }
    if (!condition)
        return OvAbstractBusinessActionPtr();
    if (rule->getEventState() != TS_NotDefined && rule->getEventState() != event->getToggleState())
        return OvAbstractBusinessActionPtr();
    const int period = rule->getAggregationPeriod();
    if (period == 0)
        return OvBusinessActionFactory::instantiateAction(rule, event, facts.runtimeParams(), TS_NotDefined);

    const qint64 now = time.nowUs();
    OvPendingAggregation &pending =
        d->pending[facts.resource ? uniqueId + facts.resourceUniqueId() : uniqueId];
    if (!pending.started) {
        pending.event = event;
        pending.eventParams = facts.runtimeParams();
        pending.rule = rule;
        pending.periodUs = qint64(period) * 1000000;
        pending.lastRunTime = now;
        pending.started = true;
    }
    pending.info.append(facts.runtimeParams());
    if (now <= pending.dueTime())
        return OvAbstractBusinessActionPtr();
    OvAbstractBusinessActionPtr action = OvBusinessActionFactory::instantiateAction(
        pending.rule, pending.event, pending.eventParams, pending.info);
    pending.lastRunTime = now;
    pending.info.clear();
    return action;
}

void OvBusinessRuleProcessor::at_timer()
{
    MailsAfterUnlock mails(this);
    QMutexLocker lock(&d->mutex);
    EventTime time;
    const qint64 now = time.nowUs();
    for (OvPendingAggregation &pending: d->pending) {
        if (pending.info.totalCount() <= 0 || pending.dueTime() >= now)
            continue;
        const OvAbstractBusinessActionPtr action = OvBusinessActionFactory::instantiateAction(
            pending.rule, pending.event, pending.eventParams, pending.info);
        if (action)
            executeAction(action);
        pending.lastRunTime = now;
        pending.info.clear();
    }
}

// Action execution ----------------------------------------------------------

void OvBusinessRuleProcessor::executeAction(const OvAbstractBusinessActionPtr &action)
{
    if (!action)
        return;
    OvResourceList resources;
    const OvResourceList actionResources = action->getResources();
    for (const OvResourcePtr &resource: actionResources) {
        // Cameras and media servers; users have no owner to run on.
        if (resource && (dynamic_cast<OvNetworkResource *>(resource.data())
                         || dynamic_cast<OvMediaServerResource *>(resource.data()))) {
            resources.append(resource);
        }
    }
    if (resources.isEmpty()) {
        executeActionInternal(action, OvResourcePtr());
        return;
    }
    for (const OvResourcePtr &resource: resources) {
        const OvMediaServerResourcePtr server = ownerServerFor(action, resource);
        if (server && !action->isReceivedFromRemoteHost() && server->getGuid() != ownServerGuid()) {
            OvBusinessMessageBus *bus = OvBusinessMessageBus::instance();
            if (!bus)
                continue;
            QUrl url = OvAppServerConnectionFactory::defaultUrl();
            url.setScheme(QStringLiteral("http"));
            url.setPort(OvAppServerConnectionFactory::defaultProxyPort());
            const QUrl apiUrl(server->getApiUrl());
            url.setPath(QStringLiteral("/proxy/%1:%2/api/execAction").arg(apiUrl.host(), QString::number(apiUrl.port(80))));
            // The text form keeps the user information the proxy port asks for.
            const QUrl target(url.toString());
            if (OvLog::instance()->logLevel() >= OV_LOG_DEBUG2) {
                OV_LOG(QStringLiteral("Forwarding action %1 (rule %2) to %3")
                           .arg(actionName(action->getActionType()))
                           .arg(action->getBusinessRuleId().toInt())
                           .arg(target.toString(QUrl::RemoveUserInfo)),
                       OV_LOG_DEBUG2);
            }
            if (!d->pendingActions.tryTake())
                continue;
            {
                QMutexLocker lock(&d->forwardsMutex);
                ++d->forwards[action.data()];
            }
            bus->postAction(action, resource, target);
        } else {
            executeActionInternal(action, resource);
        }
    }
}

OvMediaServerResourcePtr OvBusinessRuleProcessor::ownerServerFor(const OvAbstractBusinessActionPtr &action,
                                                                 const OvResourcePtr &resource) const
{
    const ActionType type = action->getActionType();
    if (type == AT_SendMail || type == AT_Diagnostics || !resource)
        return OvMediaServerResourcePtr();
    OvResourcePool *pool = OvResourcePool::instance();
    if (!pool)
        return OvMediaServerResourcePtr();
    return pool->getResourceById(resource->getParentId()).dynamicCast<OvMediaServerResource>();
}

bool OvBusinessRuleProcessor::executeActionInternal(const OvAbstractBusinessActionPtr &action,
                                                    const OvResourcePtr &resource)
{
    if (!action)
        return false;
    const ActionType type = action->getActionType();
    if (hasToggleState(type)) {
        QString key = action->getStateKey();
        if (resource)
            key += QLatin1Char('_') + resource->getUniqueId();
        if (action->getToggleState() == TS_On) {
            if (++d->toggleCounts[key] > 1)
                return true;
        } else if (action->getToggleState() == TS_Off) {
            auto it = d->toggleCounts.find(key);
            if (it != d->toggleCounts.end()) {
                if (--it.value() > 0)
                    return true;
                d->toggleCounts.erase(it);
            }
        }
    }

    switch (type) {
    case AT_SendMail:
        return runSendMail(action.dynamicCast<OvSendMailBusinessAction>());
    case AT_ShowPopup:
    case AT_PlaySound:
    case AT_SayText:
        broadcastAction(action);
        return true;
    case AT_Diagnostics:
        return true;
    default:
        return false;
    }
}

void OvBusinessRuleProcessor::at_actionReceived(const OvAbstractBusinessActionPtr &action,
                                                const OvResourcePtr &resource)
{
    MailsAfterUnlock mails(this);
    QMutexLocker lock(&d->mutex);
    executeActionInternal(action, resource);
}

bool OvBusinessRuleProcessor::broadcastAction(const OvAbstractBusinessActionPtr &action)
{
    const OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
    if (connection && d->pendingActions.tryTake()) {
        if (connection->broadcastBusinessAction(
                action, this, SLOT(at_broadcastBusinessActionFinished(OvHTTPRawResponse, int))) == -1) {
            d->pendingActions.release();
        }
    }
    return true;
}

void OvBusinessRuleProcessor::at_broadcastBusinessActionFinished(const OvHTTPRawResponse &response, int handle)
{
    d->pendingActions.release();
    if (response.status == 0)
        return;
    static OvLogLimiter limiter(QStringLiteral("failed broadcast"));
    limiter.log(QStringLiteral("error delivering broadcast action message # %1 error: %2 ")
                    .arg(handle)
                    .arg(QString::fromUtf8(response.errorString)));
}

bool OvBusinessRuleProcessor::runSendMail(const QSharedPointer<OvSendMailBusinessAction> &action)
{
    if (!action)
        return false;
    QStringList recipients;
    QStringList allRecipients;
    for (const OvResourcePtr &resource: action->getResources()) {
        const OvUserResourcePtr user = resource.dynamicCast<OvUserResource>();
        if (!user)
            continue;
        const QString email = user->getEmail();
        allRecipients << QStringLiteral("%1 <%2>").arg(user->getName(), email);
        if (!email.isEmpty() && isValidEmailAddress(email))
            recipients << email;
    }
    const OvBusinessActionParameters params = action->getParams();
    const QStringList pieces = params.getEmailAddress().split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &piece: pieces) {
        allRecipients << piece;
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty() && isValidEmailAddress(trimmed))
            recipients << piece;
    }

    if (!recipients.isEmpty() && !d->pendingActions.tryTake())
        return false; // before the mail is made: a dropped one costs nothing
    if (recipients.isEmpty()) {
        // Each raised event can bring these: limited, the pair as one.
        static OvLogLimiter limiter(QStringLiteral("mail without recipients"));
        if (limiter.log(QStringLiteral("Action SendMail (rule %1) missing valid recipients. Ignoring...")
                            .arg(action->getBusinessRuleId().toInt()))) {
            OV_LOG(QStringLiteral("All recipients: ") + allRecipients.join(QLatin1String("; ")), OV_LOG_WARNING);
        }
        return false;
    }
    if (OvLog::instance()->logLevel() >= OV_LOG_DEBUG) {
        OV_LOG(QStringLiteral("Processing action SendMail. Sending mail to %1")
                   .arg(recipients.join(QLatin1String("; "))),
               OV_LOG_DEBUG);
    }
    if (MailsAfterUnlock *mails = MailsAfterUnlock::current(this)) {
        mails->add(action, recipients);
        return true;
    }
    return sendMail(action, recipients);
}

bool OvBusinessRuleProcessor::sendMail(const QSharedPointer<OvSendMailBusinessAction> &action,
                                       const QStringList &recipients)
{
    const OvBusinessAggregationInfo aggregationInfo = action->getAggregationInfo();
    QVariantHash context = OvBusinessStringsHelper::eventDescriptionContext(action, aggregationInfo, true);
    const OvBusinessEventParameters runtimeParams = action->getRuntimeParams();
    const OvEmailTypeInfo typeInfo = OvBusinessStringsHelper::emailTypeInfo(runtimeParams.getEventType());
    if (!typeInfo.sectionKey.isEmpty())
        context.insert(typeInfo.sectionKey, QStringLiteral("true"));

    const QString pictureFolder = OvEmailKeys::kPicturePath;
    OvEmailAttachmentList attachments;
    attachments << OvEmailAttachmentPtr(new OvEmailAttachment(
        OvEmailKeys::kProductLogoAttachment, pictureFolder + OvEmailKeys::kProductLogoAttachment,
        OvEmailKeys::kPngMimeType));
    attachments << OvEmailAttachmentPtr(new OvEmailAttachment(
        typeInfo.pictureFileName, pictureFolder + typeInfo.pictureFileName, OvEmailKeys::kPngMimeType));

    const QString cid = QStringLiteral("cid:");
    const OvEmailBranding branding = ovEmailBranding();
    context.insert(OvEmailKeys::kProductLogoFilename, QString(cid + OvEmailKeys::kProductLogoAttachment));
    context.insert(OvEmailKeys::kEventLogoFilename, QString(cid + typeInfo.pictureFileName));
    context.insert(OvEmailKeys::kCompanyName, branding.companyName);
    context.insert(OvEmailKeys::kCompanyUrl, branding.companyUrl);
    context.insert(OvEmailKeys::kSupportEmail, branding.supportEmail);
    context.insert(OvEmailKeys::kSystemName, OvAppServerConnectionFactory::systemName());
    attachments += typeInfo.attachments;

    const QImage snapshot = eventSnapshot(runtimeParams, kSnapshotSize);
    if (!snapshot.isNull()) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        if (snapshot.save(&buffer, "JPEG")) {
            OvEmailAttachmentPtr picture(new OvEmailAttachment());
            picture->fileName = OvEmailKeys::kScreenshotAttachment;
            picture->content = jpeg;
            picture->mimeType = QStringLiteral("image/jpeg");
            attachments << picture;
            context.insert(OvEmailKeys::kScreenshot, QString(cid + OvEmailKeys::kScreenshotAttachment));
        }
    }

    const QString body = OvBusinessStringsHelper::renderTemplateFromFile(
        OvEmailKeys::kTemplatePath, OvEmailKeys::kContainerTemplate, context);
    const QString subject = OvBusinessStringsHelper::eventAtResource(runtimeParams, true);

    const OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
    {
        // Held until the handle is noted: the answer comes in this
        // processor's thread, which may not be this one, and may come at once.
        QMutexLocker lock(&d->mailMutex);
        const int handle = connection ? connection->sendEmailAsync(recipients, subject, body, attachments,
                                                                   kEmailTimeout, this,
                                                                   SLOT(at_sendEmailFinished(int, bool, int)))
                                      : -1;
        if (handle == -1) {
            lock.unlock();
            d->pendingActions.release();
            return false;
        }
        d->mailRules.insert(handle, action->getBusinessRuleId().toInt());
    }
    OvBusinessActionParameters params = action->getParams();
    params.setEmailAddress(joinRecipients(recipients));
    action->setParams(params);
    return true;
}

QString OvBusinessRuleProcessor::joinRecipients(const QStringList &recipients)
{
    QStringList trimmed;
    for (const QString &recipient: recipients)
        trimmed << recipient.trimmed();
    return trimmed.join(QLatin1Char(' '));
}

void OvBusinessRuleProcessor::at_sendEmailFinished(int status, bool result, int handle)
{
    d->pendingActions.release();
    int ruleId = 0;
    {
        QMutexLocker lock(&d->mailMutex);
        ruleId = d->mailRules.take(handle);
    }
    if (result)
        return;
    // The client was stopped under the request: no failure of the mail's.
    OvSessionManager *sessions = OvSessionManager::instance();
    if (status == -1 && !(sessions && sessions->isReady())) {
        tellAbandonedMails({ruleId});
        return;
    }
    broadcastAction(OvAbstractBusinessActionPtr(new OvSystemHealthBusinessAction(5, OvId())));
    QString reason;
    if (status == 0) {
        reason = QStringLiteral("the central server did not answer OK");
    } else if (status == -1) {
        reason = QStringLiteral("the request could not be sent");
    } else {
        const QString name = OvSessionManager::errorName(status);
        reason = QStringLiteral("the request to the central server failed (%1)")
                     .arg(name.isEmpty() ? QString::number(status) : name);
    }
    static OvLogLimiter limiter(QStringLiteral("failed mail"));
    limiter.log(QStringLiteral("Error processing action SendMail. Rule %1: %2.").arg(ruleId).arg(reason));
}

void OvBusinessRuleProcessor::at_actionDelivered(const OvAbstractBusinessActionPtr &action)
{
    d->releaseForward(action);
}

void OvBusinessRuleProcessor::at_actionDeliveryFailed(const OvAbstractBusinessActionPtr &action)
{
    d->releaseForward(action);
}
