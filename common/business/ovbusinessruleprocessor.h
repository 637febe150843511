#pragma once

#include <QtGui/QImage>
#include <QtCore/QMap>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <memory>
#include <vector>

#include "business/ovabstractbusinessaction.h"
#include "business/ovabstractbusinessevent.h"
#include "business/ovbusinesseventrule.h"
#include "business/ovpendingactionlimit.h"
#include "connection/ovsessionmanager.h"
#include "devices/ovmediaserverresource.h"
#include "resource/ovresource.h"

class OvSendMailBusinessAction;

// The engine of the business rules: keeps the installation's rules, turns
// each incoming event into the actions of the rules that take it (with the
// toggle state of prolonged events and the aggregation periods of rules) and
// runs those actions here (mail, popups and sounds through the central
// server, diagnostics) or forwards them, through the message bus, to the
// media server that owns the action's resource. At most 1000 mails,
// broadcasts and forwards wait for their outcome at once; beyond that new
// ones are dropped, with one warning a minute (OvPendingActionLimit).
//
// Threads: the object belongs to the thread that created it and is not moved;
// its one-second timer and every queued call (replies of the central server,
// actions arriving from the bus) run in that thread's event loop. Its own
// thread, started at construction, only idles. Direct callers run in their
// own threads: the event connector calls processBusinessEvent in its worker.
// One non-recursive mutex guards the rules, the run-time state, the pending
// aggregations and the toggle counts; processBusinessEvent, at_timer and the
// rule slots hold it for their whole run, including the actions they
// execute, so nothing that runs under it may call one of them.
//
// One process-wide instance is published with init and deleted by fini (or
// at process exit).
class OvBusinessRuleProcessor: public QThread
{
    Q_OBJECT

public:
    // At most pendingActionLimit actions wait for their outcome at once (at
    // least 1).
    explicit OvBusinessRuleProcessor(int pendingActionLimit = OvPendingActionLimit::kDefaultLimit);
    // Quits and joins the processor's thread; call it in the owning thread.
    ~OvBusinessRuleProcessor() override;

    // The guid of the media server this processor runs on; actions for
    // resources of that server are run here. Empty in the base.
    virtual QString ownServerGuid() const;
    // A picture of the event for its mail; a null image (none) in the base.
    virtual QImage eventSnapshot(const OvBusinessEventParameters &runtimeParams, const QSize &size);

    // The global processor; null before init and after fini.
    static OvBusinessRuleProcessor *instance();
    // Publishes the processor (not checked, the previous one not deleted).
    static void init(OvBusinessRuleProcessor *processor);
    // Deletes the global processor, if any, and clears the pointer.
    static void fini();

    // Sends the action to the central server, which passes it on to the
    // clients; returns at once (true). Takes no lock.
    bool broadcastAction(const OvAbstractBusinessActionPtr &action);

    // Stores a rule of the initial load.
    void addBusinessRule(const OvBusinessEventRulePtr &rule);

    // Test views of the guarded state, taken under the mutex.
    OvBusinessEventRuleList rulesForTest() const;
    QMap<QString, int> toggleCountsForTest() const;
    QStringList pendingKeysForTest() const;
    // Actions handed on whose outcome has not come yet.
    int pendingActionsForTest() const;
    bool hasRuntimeForTest(const QString &ruleUniqueId) const;
    // Stops the one-second timer, so that only explicit at_timer calls
    // release aggregations.
    void stopTimerForTest();

public slots:
    // Matches the event against the rules and executes the actions; the
    // mails among them are built and sent after the mutex is released.
    void processBusinessEvent(const OvAbstractBusinessEventPtr &event);
    // Per network resource of the action: here or on its media server.
    // Takes no lock.
    void executeAction(const OvAbstractBusinessActionPtr &action);

    // Stores a new or changed rule; a changed rule's action is switched off
    // and its state and pending aggregations are dropped.
    void at_businessRuleChanged(const OvBusinessEventRulePtr &rule);
    // An unknown id changes nothing.
    void at_businessRuleDeleted(int id);
    // Replaces every rule. An interruption requested of the calling thread (a
    // stop) ends it between two rules, the old ones dropped and only some
    // (or none) of the new ones stored.
    void at_businessRuleReset(const OvBusinessEventRuleList &rules);

    // Runs the action here; true when this program handled it. Takes no
    // lock.
    virtual bool executeActionInternal(const OvAbstractBusinessActionPtr &action, const OvResourcePtr &resource);

    void at_broadcastBusinessActionFinished(const OvHTTPRawResponse &response, int handle);
    void at_sendEmailFinished(int status, bool result, int handle);
    void at_actionDelivered(const OvAbstractBusinessActionPtr &action);
    void at_actionDeliveryFailed(const OvAbstractBusinessActionPtr &action);
    // Releases the aggregations that are due.
    void at_timer();

private slots:
    // An action the bus received, queued into the owning thread and run
    // under the mutex.
    void at_actionReceived(const OvAbstractBusinessActionPtr &action, const OvResourcePtr &resource);

private:
    struct Private;
    struct EventTime;
    struct RuleCache;
    struct EventFacts;
    class MailsAfterUnlock;

    // One INFO line for the mails of these rules that a stop left without an
    // answer.
    static void tellAbandonedMails(QList<int> ruleIds);

    // All with the mutex held.
    void storeRule(const OvBusinessEventRulePtr &rule);
    void stopRunningRule(const OvBusinessEventRulePtr &rule);
    void updateCameraListeners(const OvBusinessEventRulePtr &rule, bool added);
    void actionsForEvent(const OvAbstractBusinessEventPtr &event, EventTime &time,
                         std::vector<OvAbstractBusinessActionPtr> &result);
    // Keeps the latest "on" event of a toggled event per resource (id 0
    // without resource).
    void noteEventState(const OvAbstractBusinessEventPtr &event, OvId resourceId, const QString &uniqueId);
    bool eventConditionHolds(const OvAbstractBusinessEventPtr &event, const OvBusinessEventRulePtr &rule,
                             EventTime &time);
    OvAbstractBusinessActionPtr toggleActionFor(EventFacts &facts, const OvBusinessEventRulePtr &rule,
                                                const QString &uniqueId, EventTime &time);
    OvAbstractBusinessActionPtr instantActionFor(EventFacts &facts, const OvBusinessEventRulePtr &rule,
                                                 const QString &uniqueId, EventTime &time);

    // Without lock.
    OvMediaServerResourcePtr ownerServerFor(const OvAbstractBusinessActionPtr &action,
                                            const OvResourcePtr &resource) const;
    // Checks the recipients; the mail itself is built and sent at once, or,
    // when the mutex is held, once the entry point has released it.
    bool runSendMail(const QSharedPointer<OvSendMailBusinessAction> &action);
    // Builds the text (which looks the central server's names up) and hands
    // the mail to the central server; false when it could not be handed.
    bool sendMail(const QSharedPointer<OvSendMailBusinessAction> &action, const QStringList &recipients);
    static QString joinRecipients(const QStringList &recipients);

    std::unique_ptr<Private> d;
};
