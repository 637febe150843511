#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include "business/ovbusiness.h"
#include "business/ovbusinessactionparameters.h"
#include "business/ovbusinesseventparameters.h"
#include "resource/ovid.h"
#include "resource/ovresource.h"

// One rule of the installation: when this kind of event happens on these
// resources, with these parameters and in this state, during these hours of
// the week, run this action on those resources with those parameters, at most
// once per aggregation period. No lock of its own: its creator fills it once,
// afterwards it is only read. Getters return copies, setters replace whole
// values.
class OvBusinessEventRule: public QObject
{
    Q_OBJECT

public:
    OvBusinessEventRule();
    ~OvBusinessEventRule() override;

    OvId getId() const { return m_id; }
    void setId(OvId value) { m_id = value; }

    // May be a group (600 to 602).
    OvBusiness::EventType getEventType() const { return m_eventType; }
    void setEventType(OvBusiness::EventType value) { m_eventType = value; }
    // Empty: any resource.
    OvResourceList getEventResources() const { return m_eventResources; }
    void setEventResources(const OvResourceList &value) { m_eventResources = value; }
    OvBusinessEventParameters getEventParams() const { return m_eventParams; }
    void setEventParams(const OvBusinessEventParameters &value) { m_eventParams = value; }
    // TS_NotDefined: both states.
    OvBusiness::ToggleState getEventState() const { return m_eventState; }
    void setEventState(OvBusiness::ToggleState value) { m_eventState = value; }

    OvBusiness::ActionType getActionType() const { return m_actionType; }
    void setActionType(OvBusiness::ActionType value) { m_actionType = value; }
    OvResourceList getActionResources() const { return m_actionResources; }
    void setActionResources(const OvResourceList &value) { m_actionResources = value; }
    OvBusinessActionParameters getActionParams() const { return m_actionParams; }
    void setActionParams(const OvBusinessActionParameters &value) { m_actionParams = value; }

    // Seconds; 0 means every event fires at once.
    int getAggregationPeriod() const { return m_aggregationPeriod; }
    void setAggregationPeriod(int seconds) { m_aggregationPeriod = seconds; }
    bool isDisabled() const { return m_disabled; }
    void setDisabled(bool value) { m_disabled = value; }
    QString getComments() const { return m_comments; }
    void setComments(const QString &value) { m_comments = value; }
    bool isSystem() const { return m_system; }
    void setSystem(bool value) { m_system = value; }

    // The weekly schedule as hexadecimal text: one bit per hour of the week,
    // Monday 00:00 in the most significant bit of the first byte. The setter
    // also decodes the text into the mask: non-hexadecimal characters are
    // skipped, digits pair from the end (an odd first digit stands alone).
    QString getSchedule() const { return m_schedule; }
    void setSchedule(const QString &value);

    // "OvBusinessEventRule_<id>_".
    QString getUniqueId() const;
    // Whether the schedule lets the rule fire at that local time: always with
    // no schedule, never in an hour beyond the mask's end.
    bool isScheduleMatchTime(const QDateTime &localTime) const;
    // The same for an hour of the week (0 is Monday 00:00 to 01:00), so that
    // a caller testing many rules takes the local time apart once.
    bool isScheduleMatchHour(int hourOfWeek) const;
    static int hourOfWeek(const QDateTime &localTime);
    // A schedule that limits the hours (an empty one allows all).
    bool hasSchedule() const { return !m_scheduleMask.isEmpty(); }

private:
    OvId m_id;
    OvBusiness::EventType m_eventType;
    OvResourceList m_eventResources;
    OvBusinessEventParameters m_eventParams;
    OvBusiness::ToggleState m_eventState;
    OvBusiness::ActionType m_actionType;
    OvResourceList m_actionResources;
    OvBusinessActionParameters m_actionParams;
    int m_aggregationPeriod;
    bool m_disabled;
    QString m_schedule;
    QByteArray m_scheduleMask;
    QString m_comments;
    bool m_system;
};

typedef QSharedPointer<OvBusinessEventRule> OvBusinessEventRulePtr;
typedef QList<OvBusinessEventRulePtr> OvBusinessEventRuleList;

Q_DECLARE_METATYPE(OvBusinessEventRulePtr)
Q_DECLARE_METATYPE(OvBusinessEventRuleList)
