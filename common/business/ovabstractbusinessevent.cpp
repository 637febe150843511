/*
 * Holds the fields common to the events and copies three of them into the parameter record that an
 * action made from the event carries.
 */
#include "business/ovabstractbusinessevent.h"

OvAbstractBusinessEvent::OvAbstractBusinessEvent(OvBusiness::EventType eventType, const OvResourcePtr &resource,
                                                 OvBusiness::ToggleState toggleState, qint64 timestamp):
    m_eventType(eventType),
    m_timestamp(timestamp),
    m_resource(resource),
    m_toggleState(toggleState)
{
}

OvAbstractBusinessEvent::~OvAbstractBusinessEvent() = default;

// An override has to start from this result or set these three fields itself.
OvBusinessEventParameters OvAbstractBusinessEvent::getRuntimeParams() const
{
    OvBusinessEventParameters params;
    params.setEventType(m_eventType);
    params.setEventTimestamp(m_timestamp);
    params.setEventResourceId(m_resource ? m_resource->getId() : OvId(0));
    return params;
}
