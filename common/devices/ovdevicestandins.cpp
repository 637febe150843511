/*
 * Converts a four-part version from and to dotted text.
 */
#include "devices/ovdevicestandins.h"

#include <QtCore/QStringList>

OvSoftwareVersion::OvSoftwareVersion(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    for (int i = 0; i < 4 && i < parts.size(); ++i)
        m_data[i] = parts[i].toInt();
}

QString OvSoftwareVersion::toString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(m_data[0]).arg(m_data[1]).arg(m_data[2]).arg(m_data[3]);
}
