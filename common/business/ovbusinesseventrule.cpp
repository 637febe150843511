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
    const int hour = (localTime.date().dayOfWeek() - 1) * 24 + localTime.time().hour();
    if (hour < 0 || hour / 8 >= m_scheduleMask.size())
        return false;
    return (quint8(m_scheduleMask[hour / 8]) >> (7 - hour % 8)) & 1;
}
