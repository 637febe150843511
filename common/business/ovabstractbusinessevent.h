#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>

#include "business/ovbusiness.h"
#include "business/ovbusinesseventparameters.h"
#include "resource/ovresource.h"

// Something that happened on a resource (or on none), as the event sources
// report it and the rule processor matches it against the rules. Not a
// QObject; held by OvAbstractBusinessEventPtr because it crosses threads in
// queued signals. Immutable after construction, so any thread may read it.
class OvAbstractBusinessEvent
{
public:
    virtual ~OvAbstractBusinessEvent();

    OvBusiness::EventType getEventType() const { return m_eventType; }
    // Microseconds since 1970-01-01 UTC.
    qint64 getTimestamp() const { return m_timestamp; }
    // May be null.
    OvResourcePtr getResource() const { return m_resource; }
    OvBusiness::ToggleState getToggleState() const { return m_toggleState; }

    // Whether a rule with this event state and these event parameters takes
    // the event.
    virtual bool checkCondition(OvBusiness::ToggleState state,
                                const OvBusinessEventParameters &ruleParams) const = 0;
    // The parameters an action made from the event carries: the type, the
    // timestamp and the resource's id (0 without resource), and what the
    // kind adds.
    virtual OvBusinessEventParameters getRuntimeParams() const;

protected:
    OvAbstractBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource,
                            OvBusiness::ToggleState toggleState, qint64 timestamp);

private:
    const OvBusiness::EventType m_eventType;
    const qint64 m_timestamp;
    const OvResourcePtr m_resource;
    const OvBusiness::ToggleState m_toggleState;
};

typedef QSharedPointer<OvAbstractBusinessEvent> OvAbstractBusinessEventPtr;

Q_DECLARE_METATYPE(OvAbstractBusinessEventPtr)
