#pragma once

// Stand-in for the software version of the foundation, which the media-server
// resource stores and which is not there yet. It mirrors the published name
// and behaviour; when the real one lands, include it instead and drop this
// file.

#include <QtCore/QMetaType>
#include <QtCore/QString>

class OvSoftwareVersion
{
public:
    OvSoftwareVersion() = default;
    OvSoftwareVersion(int major, int minor, int bugfix = 0, int build = 0):
        m_data{major, minor, bugfix, build} {}
    // Up to four decimal pieces separated by "."; missing or bad pieces are 0.
    explicit OvSoftwareVersion(const QString &text);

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

Q_DECLARE_METATYPE(OvSoftwareVersion)
