/*
 * Holds a rule's settings and tests its weekly schedule by looking up one bit per hour in a mask
 * decoded from the schedule text.
 */
#include "business/ovbusinesseventrule.h"

OvBusinessEventRule::OvBusinessEventRule():
    m_id(0),
    m_eventType(OvBusiness::ET_NotDefined),
    m_eventState(OvBusiness::TS_On),
    m_actionType(OvBusiness::AT_NotDefined),
    m_aggregationPeriod(0),
    m_disabled(false),
    m_system(false)
{
}

OvBusinessEventRule::~OvBusinessEventRule() = default;

void OvBusinessEventRule::setSchedule(const QString &value)
{
    // Text and mask are set together, since the tests read only the mask and getSchedule only the
    // text.
    m_schedule = value;
    m_scheduleMask = QByteArray::fromHex(value.toUtf8());
}

QString OvBusinessEventRule::getUniqueId() const
{
    return QStringLiteral("OvBusinessEventRule_%1_").arg(m_id.toInt());
}

bool OvBusinessEventRule::isScheduleMatchTime(const QDateTime &localTime) const
{
    if (m_scheduleMask.isEmpty())
        return true;
    return isScheduleMatchHour(hourOfWeek(localTime));
}

int OvBusinessEventRule::hourOfWeek(const QDateTime &localTime)
{
    // Qt numbers Monday as 1, so Wednesday 13:30 gives 2 * 24 + 13 = 61.
    return (localTime.date().dayOfWeek() - 1) * 24 + localTime.time().hour();
}

bool OvBusinessEventRule::isScheduleMatchHour(int hour) const
{
    if (m_scheduleMask.isEmpty())
        return true;
    if (hour < 0 || hour / 8 >= m_scheduleMask.size())
        return false;
    // The earliest hour of a byte is its highest bit: hour 61 is in byte 7, shifted right by 2. A
    // full week takes 21 bytes.
    return (quint8(m_scheduleMask[hour / 8]) >> (7 - hour % 8)) & 1;
}
