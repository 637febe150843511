#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>

class QDataStream;

// A software version: four 32-bit numbers, the most significant first, all 0
// by default. Its text form is the four numbers in decimal joined by ".".
class OvSoftwareVersion
{
public:
    OvSoftwareVersion() = default;
    OvSoftwareVersion(int major, int minor, int bugfix = 0, int build = 0):
        m_data{major, minor, bugfix, build} {}

    // The text is split at "."; at most the first four pieces are read as
    // decimal integers, a missing or bad piece gives 0, further pieces are
    // ignored.
    explicit OvSoftwareVersion(const QString &text);
    // The same for Latin-1 text; a null pointer gives 0.0.0.0.
    explicit OvSoftwareVersion(const char *text);

    int major() const { return m_data[0]; }
    int minor() const { return m_data[1]; }
    int bugfix() const { return m_data[2]; }
    int build() const { return m_data[3]; }
    QString toString() const;

    friend bool operator==(const OvSoftwareVersion &a, const OvSoftwareVersion &b)
    {
        return a.m_data[0] == b.m_data[0] && a.m_data[1] == b.m_data[1]
            && a.m_data[2] == b.m_data[2] && a.m_data[3] == b.m_data[3];
    }
    friend bool operator!=(const OvSoftwareVersion &a, const OvSoftwareVersion &b) { return !(a == b); }

private:
    int m_data[4] = {0, 0, 0, 0};
};

// The data-stream form: the four numbers as qint32, the most significant
// first. A stream that runs short leaves the version 0.0.0.0 and the stream's
// status set.
QDataStream &operator<<(QDataStream &stream, const OvSoftwareVersion &version);
QDataStream &operator>>(QDataStream &stream, OvSoftwareVersion &version);

Q_DECLARE_METATYPE(OvSoftwareVersion)
