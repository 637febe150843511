/*
 * Converts a four-part version between dotted text, numbers and a binary stream, with absent or
 * unreadable parts becoming 0.
 */
#include "devices/ovsoftwareversion.h"

#include <QtCore/QDataStream>
#include <QtCore/QStringList>

OvSoftwareVersion::OvSoftwareVersion(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    for (int i = 0; i < 4 && i < parts.size(); ++i)
        m_data[i] = parts[i].toInt();
}

OvSoftwareVersion::OvSoftwareVersion(const char *text):
    OvSoftwareVersion(QString::fromLatin1(text))
{
}

QString OvSoftwareVersion::toString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(m_data[0]).arg(m_data[1]).arg(m_data[2]).arg(m_data[3]);
}

QDataStream &operator<<(QDataStream &stream, const OvSoftwareVersion &version)
{
    return stream << qint32(version.major()) << qint32(version.minor()) << qint32(version.bugfix())
                  << qint32(version.build());
}

QDataStream &operator>>(QDataStream &stream, OvSoftwareVersion &version)
{
    // Read into locals first, so a short stream never leaves a mix of old and new numbers in the
    // version.
    qint32 major = 0, minor = 0, bugfix = 0, build = 0;
    stream >> major >> minor >> bugfix >> build;
    version = stream.status() == QDataStream::Ok ? OvSoftwareVersion(major, minor, bugfix, build)
                                                 : OvSoftwareVersion();
    return stream;
}
