/*
 * Parses dotted text into four integers; comparing and printing use only these, not the text.
 */
#include "ovsoftwareversion.h"

#include <QtCore/QStringList>

OvSoftwareVersion::OvSoftwareVersion(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    // Parts past the fourth are dropped, so "1.2.3.4.5" gives 1, 2, 3, 4.
    for (int i = 0; i < 4 && i < parts.size(); ++i)
        m_data[i] = parts[i].toInt(); // not a number reads as 0
}

OvSoftwareVersion::OvSoftwareVersion(const char *text):
    OvSoftwareVersion(QString::fromLatin1(text))
{
}

QString OvSoftwareVersion::toString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(m_data[0]).arg(m_data[1]).arg(m_data[2]).arg(m_data[3]);
}

bool OvSoftwareVersion::operator==(const OvSoftwareVersion &other) const
{
    for (int i = 0; i < 4; ++i) {
        if (m_data[i] != other.m_data[i])
            return false;
    }
    return true;
}
